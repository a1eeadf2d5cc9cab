/*
 * Holds the process-wide module configuration as three separate pieces of state: the stored
 * keyword list with its poison flag under one mutex, the memory budget under a second mutex, and
 * an atomic DiskANN flag. replace_config holds the configuration mutex while it applies each
 * keyword, so the budget's mutex and the worker pool's creation are always taken inside it. Both
 * structs are built on first use and never freed, so they stay valid for any caller during
 * shutdown.
 */
#include "service/config.h"

#include <atomic>
#include <limits>

#include "concurrency/mutex.h"
#include "concurrency/worker_pool.h"
#include "service/registry.h"

namespace tarn_core::service {

namespace {

struct GlobalConfig {
  concurrency::Mutex mu;
  Poison poison;
  ConfigEntries entries TARN_GUARDED_BY(mu);
};

GlobalConfig& global_config() {
  static GlobalConfig* config = new GlobalConfig();  // never destroyed
  return *config;
}

struct MemoryLimit {
  concurrency::Mutex mu;
  uint64_t mib TARN_GUARDED_BY(mu) = 0;
};

MemoryLimit& memory_limit() {
  static MemoryLimit* limit = new MemoryLimit();
  return *limit;
}

std::atomic<bool> DISKANN_LOADED{false};

// The value as a non-negative integer, when it is one (a bool is not).
std::optional<uint64_t> non_negative_integer(const model::JsonValue& v) {
  // Unsigned JSON integers come first; signed ones pass only when non-negative. For example, 5
  // gives 5, while -3, 2.5 and true all give nullopt.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

void apply_keyword(const std::string& key, const model::JsonValue& value) {
  if (key == "query_threads") {
    auto n = non_negative_integer(value);
    // Zero and counts above the unsigned range are ignored, so 8 builds an 8-thread pool while 0
    // leaves the pool unbuilt.
    if (n && *n > 0 && *n <= std::numeric_limits<unsigned>::max()) {
      (void)concurrency::build_worker_pool(static_cast<unsigned>(*n));  // no-op when built
    }
  } else if (key == "memory_limit_mb") {
    // Zero is accepted and means no budget.
    if (auto n = non_negative_integer(value)) {
      MemoryLimit& limit = memory_limit();
      concurrency::MutexLock lock(limit.mu);
      limit.mib = *n;
    }
  }
}

}  // namespace

Result<std::vector<std::string>> replace_config(ConfigEntries entries) {
  GlobalConfig& config = global_config();
  std::vector<std::string> unapplied;
  concurrency::MutexLock lock(config.mu);
  // A poisoned lock is refused before the stored list is touched.
  if (config.poison.poisoned()) return TarnError::internal("config lock poisoned");
  // If an exception leaves apply_keyword or the copy, the lock is poisoned. Later calls then
  // refuse the half-replaced list instead of reading it.
  PoisonOnUnwind guard(config.poison);
  // The list is replaced as a whole, so keywords from an earlier init that are not given again are
  // gone.
  config.entries.clear();
  for (auto& [key, value] : entries) {
    apply_keyword(key, value);
    // Each occurrence is pushed, so a keyword given twice is reported twice.
    if (key == "log_level" || key == "log_type") unapplied.push_back(key);
    config.entries.emplace_back(std::move(key), std::move(value));
  }
  return unapplied;
}

Result<ConfigEntries> config_entries() {
  GlobalConfig& config = global_config();
  concurrency::MutexLock lock(config.mu);
  if (config.poison.poisoned()) return TarnError::internal("config lock poisoned");
  // The copy is made under the lock, so the caller never sees a list mid-replacement.
  return config.entries;
}

uint64_t memory_limit_mb() {
  MemoryLimit& limit = memory_limit();
  concurrency::MutexLock lock(limit.mu);
  return limit.mib;
}

void set_diskann_loaded() {
  DISKANN_LOADED.store(true, std::memory_order_seq_cst);
}

bool diskann_loaded() {
  return DISKANN_LOADED.load(std::memory_order_seq_cst);
}

}  // namespace tarn_core::service

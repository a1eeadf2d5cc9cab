#pragma once
// Module configuration: the stored keywords of the last init (GLOBAL_CONFIG),
// the memory budget index builds check (MEMORY_LIMIT_MB), the size of the
// worker pool, and the flag of the built-in DiskANN runtime.
//
// Built on first use and never reset: a later init replaces only the stored
// keywords; the budget keeps its value until an init sets it; the pool,
// once built, keeps its size; the DiskANN flag, once set, stays set.
// Thread safety: every function may be called from any thread. Lock order:
// GLOBAL_CONFIG, then MEMORY_LIMIT_MB and the pool's creation.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/doc.h"
#include "result.h"

namespace tarn_core::service {

// Keyword and converted value, in the order init was given them.
using ConfigEntries = std::vector<std::pair<std::string, model::JsonValue>>;

// Replaces the stored configuration with `entries`, applying each in order:
// "query_threads" holding an integer above 0 builds the worker pool with
// that many threads unless it exists already (or the number does not fit 32
// bits); "memory_limit_mb" holding a non-negative integer sets the budget (0:
// none); values of another kind are stored without effect, as is every
// other keyword. Returns the names among "log_level" and "log_type" that
// were given, in keyword order, for the caller's warning.
// Error (internal) "config lock poisoned".
Result<std::vector<std::string>> replace_config(ConfigEntries entries);

// A copy of the stored configuration. Error: "config lock poisoned".
Result<ConfigEntries> config_entries();

// The memory budget in MiB; 0 means none.
uint64_t memory_limit_mb();

void set_diskann_loaded();
bool diskann_loaded();

}  // namespace tarn_core::service

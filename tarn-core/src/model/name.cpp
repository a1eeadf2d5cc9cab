#include "model/name.h"

#include <array>
#include <functional>
#include <mutex>
#include <ostream>
#include <unordered_set>

namespace tarn_core::model {

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The shared names. Nodes of an unordered_set never move, so a pointer to
// a stored string stays valid for the life of the process; the table is
// never destroyed (Names may outlive static destruction).
struct SharedTable {
  std::mutex mu;
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts;  // guarded by mu
};

SharedTable& shared_table() {
  static SharedTable* table = new SharedTable();
  return *table;
}

// Each thread remembers the shared names it met lately, by hash, so making
// the Names of a document being read takes no lock: a documents file names
// the same few fields in every document.
constexpr size_t RECENT_SLOTS = 64;
thread_local std::array<const std::string*, RECENT_SLOTS> recent{};

}  // namespace

const std::string* Name::empty_text() {
  static const std::string* empty = new std::string();
  return empty;
}

uintptr_t Name::copy_own(std::string_view text) {
  return reinterpret_cast<uintptr_t>(new std::string(text)) | OWN;
}

uintptr_t Name::make(std::string_view text) {
  if (text.empty()) return reinterpret_cast<uintptr_t>(empty_text());
  if (text.size() > SHARED_LEN_MAX) return copy_own(text);
  const size_t hash = TextHash{}(text);
  const std::string*& slot = recent[hash % RECENT_SLOTS];
  if (slot != nullptr && *slot == text) return reinterpret_cast<uintptr_t>(slot);
  SharedTable& table = shared_table();
  std::lock_guard lock(table.mu);
  auto it = table.texts.find(text);
  if (it == table.texts.end()) {
    if (table.texts.size() >= SHARED_MAX) return copy_own(text);
    it = table.texts.emplace(text).first;
  }
  slot = &*it;
  return reinterpret_cast<uintptr_t>(slot);
}

std::ostream& operator<<(std::ostream& out, const Name& name) {
  return out << name.str();
}

}  // namespace tarn_core::model

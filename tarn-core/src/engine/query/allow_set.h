#pragma once
// AllowSet: the documents an exact-match filter admits through the inverted
// indexes, before the filter itself is checked on each document. For each
// field of the filter the index names the documents holding the value; the
// set of their ids is taken per field and the sets are intersected, so a
// document is admitted when, for every field, some document with its id
// holds the value (with repeated ids that may be another document than
// itself). Kept as positions: the admitted positions in order, and, when
// they are many, a bit per document, so that testing a document costs one
// bit (a few admitted documents are found by binary search instead, so a
// narrow filter costs nothing per document of a large collection).
// Thread safety: an immutable value once built.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/doc.h"
#include "model/string_map.h"

namespace tarn_core::engine {
class Collection;
}

namespace tarn_core::engine::query {

class IdPositions;

class AllowSet {
 public:
  // None when the map is absent or empty, or a field of it has no inverted
  // index. REQUIRES: `ids` describes the collection as it is.
  static std::optional<AllowSet> build(
      const Collection& c, const std::optional<model::StringMap<model::JsonValue>>& filter,
      const IdPositions& ids);

  // False for NO_POS and positions past the end.
  bool admits(uint64_t pos) const {
    if (bits_.empty()) return std::binary_search(positions_.begin(), positions_.end(), pos);
    return pos < doc_count_ && (bits_[pos >> 6] >> (pos & 63) & 1) != 0;
  }
  // How many distinct ids are admitted.
  uint64_t id_count() const { return id_count_; }
  // Every admitted position, ascending.
  const std::vector<uint64_t>& positions() const { return positions_; }

 private:
  uint64_t doc_count_ = 0;
  uint64_t id_count_ = 0;
  std::vector<uint64_t> bits_;  // empty when the positions are few
  std::vector<uint64_t> positions_;
};

}  // namespace tarn_core::engine::query

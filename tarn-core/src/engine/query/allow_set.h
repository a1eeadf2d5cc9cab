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
// The same form holds the documents that pass a whole filter (exact-match
// map and filter text), each tested once (select).
// Thread safety: an immutable value once built.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/query/plan.h"
#include "model/doc.h"
#include "model/query.h"
#include "model/string_map.h"

namespace tarn_core::engine {
struct CollectionState;
}

namespace tarn_core::engine::query {

class CacheSnapshot;
class IdPositions;

class AllowSet {
 public:
  // None when the map is absent or empty, or a field of it has no inverted
  // index. REQUIRES: `ids` describes the state as it is.
  static std::optional<AllowSet> build(
      const CollectionState& s, const std::optional<model::StringMap<model::JsonValue>>& filter,
      const IdPositions& ids);

  // The positions of `base` (every position below doc_count when null) for
  // which passes(pos) holds, calling it once per position, in order.
  template <class Passes>
  static AllowSet select(uint64_t doc_count, const AllowSet* base, Passes passes) {
    AllowSet out;
    out.doc_count_ = doc_count;
    if (base) {
      for (uint64_t pos : base->positions_) {
        if (passes(pos)) out.positions_.push_back(pos);
      }
    } else {
      for (uint64_t pos = 0; pos < doc_count; ++pos) {
        if (passes(pos)) out.positions_.push_back(pos);
      }
    }
    out.id_count_ = out.positions_.size();
    out.fill_bits();
    return out;
  }

  // The set `before`, made by select (with no base) over an earlier state
  // of the same documents, brought to a state of `doc_count` documents
  // after the documents at `touched` (ascending, distinct) were appended or
  // modified in place and no other changed (DocStore::written_since): the
  // others keep their verdict and passes(pos) is called once for each of
  // `touched`. Equal to select over the present documents.
  template <class Passes>
  static AllowSet follow(const AllowSet& before, uint64_t doc_count,
                         std::span<const uint64_t> touched, Passes passes) {
    AllowSet out;
    out.doc_count_ = doc_count;
    out.positions_.reserve(before.positions_.size() + touched.size());
    std::set_difference(before.positions_.begin(), before.positions_.end(), touched.begin(),
                        touched.end(), std::back_inserter(out.positions_));
    const auto kept = static_cast<std::ptrdiff_t>(out.positions_.size());
    for (uint64_t pos : touched) {
      if (passes(pos)) out.positions_.push_back(pos);
    }
    std::inplace_merge(out.positions_.begin(), out.positions_.begin() + kept, out.positions_.end());
    out.id_count_ = out.positions_.size();
    out.fill_bits();
    return out;
  }

  // False for NO_POS and positions past the end.
  bool admits(uint64_t pos) const {
    if (bits_.empty()) return std::binary_search(positions_.begin(), positions_.end(), pos);
    return pos < doc_count_ && (bits_[pos >> 6] >> (pos & 63) & 1) != 0;
  }
  // How many distinct ids are admitted (by build; select counts positions).
  uint64_t id_count() const { return id_count_; }
  // Every admitted position, ascending.
  const std::vector<uint64_t>& positions() const { return positions_; }

 private:
  // The bits, when the positions are many enough to pay for them.
  void fill_bits();

  uint64_t doc_count_ = 0;
  uint64_t id_count_ = 0;
  std::vector<uint64_t> bits_;  // empty when the positions are few
  std::vector<uint64_t> positions_;
};

// The documents a filtered query admits, for the roads that walk a graph or
// probe lists. When the exact-match map, through its inverted indexes, is
// the whole filter, its allow-set serves (admitting by id: scoring still
// checks the map on each document). Otherwise each document the allow-set
// admits (or each document) is tested against the whole filter once, here:
// the set is then exact, and its documents need no test again. A filter
// text alone is kept in the snapshot and brought forward to the next
// state by testing the written documents alone, so the same text is tested
// once per document write.
struct Admitted {
  const AllowSet* set = nullptr;
  bool exact = false;  // every admitted document passes the whole filter
  std::shared_ptr<const AllowSet> owned;
};

// REQUIRES: the query has a filter (a non-empty map or a filter text);
// `allow` is its allow-set (AllowSet::build), or null when it has none;
// `snap` describes the state as it is.
Admitted admit(const CollectionState& s, const model::Query& query, const scan::FilterState& filter,
               const AllowSet* allow, CacheSnapshot& snap);

// Whether scoring the `admitted` documents exactly costs no more than a walk
// that scores `walk_visits` documents without a filter: passing through the
// refused ones, it scores about walk_visits x doc_count / admitted of them.
inline bool exact_is_cheaper(uint64_t admitted, uint64_t walk_visits, uint64_t doc_count) {
  using Wide = unsigned __int128;
  return Wide{admitted} * admitted <= Wide{walk_visits} * doc_count;
}

}  // namespace tarn_core::engine::query

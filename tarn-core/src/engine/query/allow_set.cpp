/*
 * Builds the positions a filtered query admits. build intersects, field by field, the sorted first
 * positions of the ids each field's inverted index names, then expands every surviving id to all
 * positions sharing it; admit either serves that index set as is or tests documents against the
 * whole filter, taking filter-text-only sets from the snapshot; fill_bits adds a bitmap when
 * positions are dense.
 */
#include "engine/query/allow_set.h"

#include <algorithm>
#include <iterator>

#include "engine/collection_state.h"
#include "engine/query/cache.h"

namespace tarn_core::engine::query {

std::optional<AllowSet> AllowSet::build(
    const CollectionState& s, const std::optional<model::StringMap<model::JsonValue>>& filter,
    const IdPositions& ids) {
  if (!filter || filter->empty()) return std::nullopt;
  const auto& indexes = s.inverted_indexes;
  for (const auto& [name, value] : *filter) {
    // A field without an index cannot be narrowed, so no set is built and nothing is looked up.
    if (!indexes.contains(name)) return std::nullopt;
  }
  const DocStore& store = s.store;
  // Each id is named by its first position, so the per-field sets are
  // sorted lists of first positions and intersect as such.
  std::vector<uint64_t> acc, keys, both;
  bool first_field = true;
  for (const auto& [name, value] : *filter) {
    keys.clear();
    for (uint32_t number : indexes.find(name)->second.lookup_eq(value)) {
      // Index entries whose document is no longer in the store are skipped; mapping to the id's
      // first position makes documents sharing an id count once.
      if (auto pos = store.position_of(number)) keys.push_back(ids.first_of(*pos));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (first_field) {
      acc.swap(keys);
      first_field = false;
    } else {
      both.clear();
      std::set_intersection(acc.begin(), acc.end(), keys.begin(), keys.end(),
                            std::back_inserter(both));
      acc.swap(both);
    }
    // An empty intersection stays empty, so later fields are not looked up.
    if (acc.empty()) break;
  }
  AllowSet out;
  out.doc_count_ = store.size();
  out.id_count_ = acc.size();
  for (uint64_t first : acc) {
    for (uint64_t p = first; p != NO_POS; p = ids.next_same(p)) out.positions_.push_back(p);
  }
  // Chains of repeated ids interleave, so the positions are sorted to keep admits' binary search
  // valid.
  if (!ids.ids_unique()) std::sort(out.positions_.begin(), out.positions_.end());
  out.fill_bits();
  return out;
}

Admitted admit(const CollectionState& s, const model::Query& q, const scan::FilterState& filter,
               const AllowSet* allow, CacheSnapshot& snap) {
  const bool has_map = q.filter && !q.filter->empty();
  // Without filter text the index set is the whole filter, returned as not exact and unowned.
  if (allow && !q.filter_expr) return {allow, false, nullptr};
  const std::span<const model::Doc> docs = s.store.docs();
  auto passes = [&](uint64_t pos) { return scan::matches_filter(docs[pos], q.filter, filter); };
  std::shared_ptr<const AllowSet> set;
  if (!has_map) {
    set = snap.filtered(s, q.filter_expr->text, passes);
  } else {
    set = std::make_shared<const AllowSet>(AllowSet::select(docs.size(), allow, passes));
  }
  return {set.get(), true, set};
}

void AllowSet::fill_bits() {
  // The bits cost a word per 64 documents: worth it once there are as many
  // positions.
  if (positions_.size() >= doc_count_ / 64) {
    // For 6400 documents bits are kept from 100 positions on: 100 words, the same 800 bytes the
    // positions take.
    bits_.assign((doc_count_ + 63) / 64, 0);
    for (uint64_t p : positions_) bits_[p >> 6] |= uint64_t{1} << (p & 63);
  }
}

}  // namespace tarn_core::engine::query

#include "engine/query/diskann_road.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_set>

#include "engine/collection_state.h"
#include "engine/diskann/reader.h"
#include "engine/query/allow_set.h"
#include "engine/query/cache.h"
#include "engine/query/plan.h"
#include "engine/query/road_telemetry.h"
#include "engine/query/scores.h"
#include "engine/query/topk.h"

namespace tarn_core::engine::query {

namespace {

constexpr uint64_t BEAM_WIDTH = 2;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > std::numeric_limits<uint64_t>::max() / b
             ? std::numeric_limits<uint64_t>::max()
             : a * b;
}

}  // namespace

uint64_t diskann_candidate_count(uint64_t topk) {
  return std::max(saturating_mul(topk, 4), saturating_add(topk, 16));
}

std::vector<model::Doc> run_diskann_query(const CollectionState& s,
                                          const diskann::DiskAnnIndex& index, const model::Query& q,
                                          uint64_t topk, uint32_t metric, uint64_t list_size,
                                          CacheSnapshot* snapshot) {
  if (!q.vector) return {};
  const model::Dense& query = *q.vector;

  std::unique_ptr<CacheSnapshot> local;
  if (!snapshot) local = std::make_unique<CacheSnapshot>(0);
  CacheSnapshot& snap = snapshot ? *snapshot : *local;
  const ColumnVectors& column = snap.column(s, q.field_name);
  const std::span<const model::Doc> docs = s.store.docs();
  const scoring::DenseScorer scorer(query, metric);
  const scan::FilterState filter = scan::compile_filter(q.filter_expr);
  const bool any_filter = (q.filter && !q.filter->empty()) || q.filter_expr.has_value();

  // Under a filter, the admitted documents: the file search passes through
  // the others, or, when there are few enough, they are scored exactly
  // instead of searching.
  std::optional<AllowSet> allow;
  Admitted admitted;
  if (any_filter) {
    allow = AllowSet::build(s, q.filter, snap.ids(s));
    admitted = admit(s, q, filter, allow ? &*allow : nullptr, snap);
  }
  const uint64_t wanted = diskann_candidate_count(topk);
  // The search expands about max(wanted, list size) nodes and visits up to
  // max_degree neighbours of each.
  const uint64_t search_visits =
      saturating_mul(std::max(wanted, list_size), std::max<uint64_t>(index.header().max_degree, 1));
  const bool exact =
      any_filter && exact_is_cheaper(admitted.set->positions().size(), search_visits, docs.size());

  // Every candidate in arrival order; the seq of Scored is that order.
  std::vector<Scored> candidates;
  auto add = [&](uint64_t pos) {
    const float s = scorer.one(column.dense(pos));
    candidates.push_back({s, candidates.size(), pos});
  };
  // The walk down the ranked candidates: among the documents that pass the
  // filter, the first of each id, until topk are kept.
  std::vector<model::Doc> out;
  auto rank = [&] {
    std::stable_sort(candidates.begin(), candidates.end(), ranks_before);
    std::unordered_set<std::string_view> met;
    out.clear();
    for (const Scored& s : candidates) {
      if (out.size() >= topk) break;
      const model::Doc& doc = docs[s.payload];
      if (any_filter && !admitted.exact && !scan::matches_filter(doc, q.filter, filter)) continue;
      if (!met.insert(doc.id).second) continue;
      out.push_back(doc);
      out.back().score = s.score;
    }
  };
  // Every admitted document with a vector, in list order.
  auto score_admitted = [&] {
    candidates.clear();
    for (uint64_t pos : admitted.set->positions()) {
      if (column.has_dense(pos)) add(pos);
    }
    rank();
  };
  if (exact) {
    // Counted with the documents scored in place of a search.
    record_diskann_query(*s.telemetry, admitted.set->positions().size());
    score_admitted();
    return out;
  }

  // A node is admitted when its document is, and the file holds that
  // document as it is now (a changed one is among those beyond the file).
  const CacheSnapshot::NodePositions& node_pos = snap.diskann_positions(s, q.field_name, index);
  struct Filter final : diskann::NodeFilter {
    const CacheSnapshot::NodePositions* node_pos;
    const ColumnVectors* column;
    const AllowSet* set;
    bool admits(uint32_t node) const override {
      const uint64_t pos = node_pos->of(node);
      return pos != NO_POS && !column->is_changed(pos) && set->admits(pos);
    }
  };
  Filter node_filter;
  node_filter.node_pos = &node_pos;
  node_filter.column = &column;
  node_filter.set = admitted.set;
  const diskann::SearchResult found =
      index.search_raw(query, wanted, list_size, BEAM_WIDTH, any_filter ? &node_filter : nullptr);
  record_diskann_query(*s.telemetry, found.visited);

  candidates.reserve(found.hits.size());
  // The file's candidates: each id's document as it is now. An id no longer
  // held by any document with a vector of the column was deleted (or lost
  // its vector) since the build; a document changed since the build is
  // among those beyond the file.
  for (const diskann::SearchHit& hit : found.hits) {
    if (hit.node >= index.num_nodes()) continue;
    const uint64_t pos = node_pos.of(hit.node);
    if (pos != NO_POS && !column.is_changed(pos)) add(pos);
  }
  // The documents beyond the file.
  for (uint64_t pos : snap.diskann_unheld(s, q.field_name, index)) {
    if (!any_filter || admitted.set->admits(pos)) add(pos);
  }
  rank();
  // A search that found fewer than topk admitted documents: every admitted
  // document, scored exactly.
  if (any_filter && out.size() < topk) score_admitted();
  return out;
}

}  // namespace tarn_core::engine::query

#include "engine/query/diskann_road.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_set>

#include "engine/collection.h"
#include "engine/diskann/reader.h"
#include "engine/query/cache.h"
#include "engine/query/plan.h"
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

std::vector<model::Doc> run_diskann_query(const Collection& c, const diskann::DiskAnnIndex& index,
                                          const model::Query& q, uint64_t topk, uint32_t metric,
                                          uint64_t list_size, CacheSnapshot* snapshot) {
  if (!q.vector) return {};
  model::Dense query;
  query.reserve(q.vector->size());
  for (double x : *q.vector) query.push_back(static_cast<float>(x));

  const diskann::SearchResult found =
      index.search_raw(query, diskann_candidate_count(topk), list_size, BEAM_WIDTH);
  c.record_diskann_query(found.visited);

  std::unique_ptr<CacheSnapshot> local;
  if (!snapshot) local = std::make_unique<CacheSnapshot>(0);
  CacheSnapshot& snap = snapshot ? *snapshot : *local;
  const ColumnVectors& column = snap.column(c, q.field_name);
  const std::span<const model::Doc> docs = c.docs();
  const scoring::DenseScorer scorer(query, metric);

  // Every candidate in arrival order; the seq of Scored is that order.
  std::vector<Scored> candidates;
  candidates.reserve(found.hits.size());
  auto add = [&](uint64_t pos) {
    const float s = scorer.one(column.dense(pos));
    candidates.push_back({s, candidates.size(), pos});
  };
  // The file's candidates: each id's document as it is now. An id no longer
  // held by any document with a vector of the column was deleted (or lost
  // its vector) since the build; a document changed since the build is
  // among those beyond the file.
  for (const diskann::SearchHit& hit : found.hits) {
    if (hit.node >= index.num_nodes()) continue;
    const uint64_t pos = column.vec_pos_of_id(index.id(hit.node));
    if (pos != NO_POS && !column.is_changed(pos)) add(pos);
  }
  // The documents beyond the file.
  for (uint64_t pos : snap.diskann_unheld(c, q.field_name, index)) add(pos);
  std::stable_sort(candidates.begin(), candidates.end(), ranks_before);

  const scan::FilterState filter = scan::compile_filter(q.filter_expr);
  const bool any_filter = (q.filter && !q.filter->empty()) || q.filter_expr.has_value();
  std::unordered_set<std::string_view> met;
  std::vector<model::Doc> out;
  for (const Scored& s : candidates) {
    if (out.size() >= topk) break;
    const model::Doc& doc = docs[s.payload];
    if (!met.insert(doc.id).second) continue;
    if (any_filter && !scan::matches_filter(doc, q.filter, filter)) continue;
    out.push_back(doc);
    out.back().score = s.score;
  }
  return out;
}

}  // namespace tarn_core::engine::query

/*
 * Fuses several ranked lists of documents into one by document id, and runs a multi-query: each
 * sub-query goes through run_query on its own column, the lists and weights it yields feed a
 * FusionRule, and fuse_lists scores and orders the ids. FusedEntry values only point into the
 * lists by position, so the lists must stay alive and unmoved until the caller has copied the
 * documents out. run_multi_query then moves each kept document out of its first-met position and
 * gives it the fused score.
 */
#include "engine/query/fusion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "engine/collection_state.h"
#include "engine/query/pipeline.h"
#include "engine/query/scores.h"
#include "model/string_map.h"

namespace tarn_core::engine::query {

bool column_has_graph(const CollectionState& s, std::string_view field_name) {
  const model::JsonValue* params = column_params(s.schema, field_name);
  if (!params || !params->is_object()) return false;
  auto g = params->find("graph");
  if (g == params->end() || !g->is_object()) return false;
  auto adj = g->find("adj");
  return adj != g->end() && adj->is_object();
}

std::vector<FusedEntry> fuse_lists(std::vector<std::vector<model::Doc>>& lists,
                                   const FusionRule& rule) {
  // Entries in order of first sight; `slot` finds an id's entry.
  std::vector<FusedEntry> fused;
  model::StringMap<size_t> slot;
  for (size_t i = 0; i < lists.size(); ++i) {
    std::vector<model::Doc>& list = lists[i];
    // Normalisation rewrites the list's scores in place before any contribution is read, so
    // by-score fusion sums normalised scores.
    if (!rule.by_rank) scoring::normalize_scores(list, rule.normalization);
    const double weight = i < rule.weights.size() ? rule.weights[i] : 1.0;
    for (size_t r = 0; r < list.size(); ++r) {
      const double contribution =
          (rule.by_rank ? 1.0 / (rule.rank_constant + static_cast<double>(r) + 1.0)
                        : list[r].score.value_or(0.0)) *
          weight;
      // The first sight of an id records its list and rank; later copies, even in the same list,
      // only add to that entry's score.
      auto [it, added] = slot.try_emplace(list[r].id, fused.size());
      if (added) fused.push_back({i, r, rule.empty_sum});
      fused[it->second].score += contribution;
    }
  }
  const auto id_of = [&](const FusedEntry& e) -> std::string_view {
    return lists[e.list][e.rank].id;
  };
  // A total order (each entry holds another id), so the first `keep` come
  // out as a stable sort of the whole would give them.
  const auto before = [&](const FusedEntry& a, const FusedEntry& b) {
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return bn;
    if (!an && a.score != b.score) return a.score > b.score;
    if (rule.ties == FusionRule::Ties::ID) return id_of(a) < id_of(b);
    return std::tie(a.list, a.rank) < std::tie(b.list, b.rank);
  };
  // A topk of 0 keeps nothing, and partial_sort then orders no entries.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(rule.topk, fused.size()));
  std::partial_sort(fused.begin(), fused.begin() + static_cast<std::ptrdiff_t>(keep), fused.end(),
                    before);
  fused.resize(keep);
  return fused;
}

std::vector<model::Doc> run_multi_query(const CollectionState& s, const model::MultiQuery& m,
                                        uint32_t metric, CacheSnapshot* snapshot) {
  if (m.sub_queries.empty()) return {};
  std::vector<std::vector<model::Doc>> lists;
  std::vector<double> weights;
  lists.reserve(m.sub_queries.size());
  weights.reserve(m.sub_queries.size());
  for (const model::SubQuery& sub : m.sub_queries) {
    model::Query q = sub.query;
    if (!q.filter && m.filter) q.filter = m.filter;
    if (!q.filter_expr && m.filter_expr) q.filter_expr = m.filter_expr;
    // A sub-query with topk 0 still fetches one document, so its list can contribute.
    const uint64_t k = std::max<uint64_t>(sub.topk, 1);
    if (!q.param && column_has_graph(s, q.field_name)) {
      q.param = model::JsonValue{{"type", "hnsw"}, {"ef", k}};
    }
    lists.push_back(run_query(s, q, k, column_metric(s, q.field_name, metric), snapshot));
    weights.push_back(sub.weight);
  }
  FusionRule rule;
  rule.by_rank = m.fusion && *m.fusion == "rrf";
  rule.rank_constant = m.rank_constant.value_or(60.0);
  rule.normalization = scoring::normalization_named(m.normalization.value_or("none"));
  // The span points into the local `weights`, which outlives the fuse_lists call below.
  rule.weights = weights;
  rule.topk = m.topk;
  std::vector<model::Doc> out;
  for (const FusedEntry& f : fuse_lists(lists, rule)) {
    // Each entry names a distinct id and thus a distinct position, so every document is moved out
    // at most once.
    out.push_back(std::move(lists[f.list][f.rank]));
    out.back().score = f.score;
  }
  return out;
}

}  // namespace tarn_core::engine::query

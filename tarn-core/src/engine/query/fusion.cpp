#include "engine/query/fusion.h"

#include <algorithm>
#include <cmath>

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

std::vector<model::Doc> run_multi_query(const CollectionState& s, const model::MultiQuery& m,
                                        uint32_t metric, CacheSnapshot* snapshot) {
  if (m.sub_queries.empty()) return {};
  const bool rrf = m.fusion && *m.fusion == "rrf";
  const double rank_constant = m.rank_constant.value_or(60.0);
  const std::string_view normalization =
      m.normalization ? std::string_view(*m.normalization) : std::string_view("none");
  struct Fused {
    double score;
    model::Doc doc;
  };
  // Records in order of first sight, so equal fused scores come out in that
  // order rather than in hash order.
  std::vector<Fused> fused;
  model::StringMap<size_t> slot;
  for (const model::SubQuery& sub : m.sub_queries) {
    model::Query q = sub.query;
    if (!q.filter && m.filter) q.filter = m.filter;
    if (!q.filter_expr && m.filter_expr) q.filter_expr = m.filter_expr;
    const uint64_t k = std::max<uint64_t>(sub.topk, 1);
    if (!q.param && column_has_graph(s, q.field_name)) {
      q.param = model::JsonValue{{"type", "hnsw"}, {"ef", k}};
    }
    std::vector<model::Doc> results =
        run_query(s, q, k, column_metric(s, q.field_name, metric), snapshot);
    scoring::normalize_scores(results, normalization);
    for (size_t i = 0; i < results.size(); ++i) {
      const double contribution = (rrf ? 1.0 / (rank_constant + static_cast<double>(i) + 1.0)
                                       : results[i].score.value_or(0.0)) *
                                  sub.weight;
      auto [it, added] = slot.try_emplace(results[i].id, fused.size());
      if (added) {
        fused.push_back({contribution, std::move(results[i])});
      } else {
        fused[it->second].score += contribution;
      }
    }
  }
  std::stable_sort(fused.begin(), fused.end(), [](const Fused& a, const Fused& b) {
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return bn;
    return !an && a.score > b.score;
  });
  std::vector<model::Doc> out;
  for (size_t i = 0; i < fused.size() && i < m.topk; ++i) {
    out.push_back(std::move(fused[i].doc));
    out.back().score = fused[i].score;
  }
  return out;
}

}  // namespace tarn_core::engine::query

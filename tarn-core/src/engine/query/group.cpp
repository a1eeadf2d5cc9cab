/*
 * Answers a grouped query by running one enlarged query, then splitting its results by a field's
 * value into groups kept in order of first sight. Each group is cut to group_topk documents, and
 * when max_groups is set the groups are ranked by their leading score and cut to that many. The
 * result is returned as a map from group key to documents.
 */
#include "engine/query/group.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/query/pipeline.h"
#include "json/writer.h"

namespace tarn_core::engine::query {

uint64_t group_fetch_size(uint64_t group_topk, uint64_t max_groups) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  const uint64_t groups = max_groups == 0 ? 128 : max_groups;
  uint64_t fetch = group_topk;
  for (uint64_t factor : {groups, uint64_t{4}}) {
    // Saturating product: group_topk 3 with max_groups 0 gives 3 x 128 x 4 = 1,536; an overflow
    // gives the largest uint64_t.
    fetch = fetch != 0 && factor > MAX / fetch ? MAX : fetch * factor;
  }
  // A group_topk of 0 makes the product 0, so at least 256 documents are always fetched.
  return std::max<uint64_t>(256, fetch);
}

std::string group_key(const model::Doc& doc, std::string_view group_field) {
  const model::JsonValue* v = doc.field(group_field);
  if (!v) return "__null__";
  if (v->is_string()) return v->get<std::string>();
  return json::to_text(*v);
}

model::StringMap<std::vector<model::Doc>> run_group_by_query(const CollectionState& s,
                                                             const model::GroupByQuery& g,
                                                             uint32_t metric,
                                                             CacheSnapshot* snapshot) {
  model::Query q = g.query;
  if (!q.param) q.param = model::JsonValue{{"type", "hnsw"}};
  std::vector<model::Doc> results =
      run_query(s, q, group_fetch_size(g.group_topk, g.max_groups), metric, snapshot);
  // Groups in order of first sight, so the output does not depend on hashing.
  std::vector<std::pair<std::string, std::vector<model::Doc>>> groups;
  model::StringMap<size_t> slot;
  for (auto& d : results) {
    std::string key = group_key(d, g.group_field);
    auto [it, added] = slot.try_emplace(key, groups.size());
    if (added) groups.emplace_back(std::move(key), std::vector<model::Doc>{});
    groups[it->second].second.push_back(std::move(d));
  }
  for (auto& [key, list] : groups) {
    // Each group keeps the query's order, so truncation keeps its best documents.
    if (list.size() > g.group_topk) list.resize(g.group_topk);
  }
  if (g.max_groups != 0 && groups.size() > g.max_groups) {
    auto lead = [](const std::vector<model::Doc>& list) {
      // A group emptied by a group_topk of 0 leads with 0.0, as does a leading document without a
      // score.
      return list.empty() ? 0.0 : list.front().score.value_or(0.0);
    };
    // Best leading score first, a NaN below every number, ties in order of
    // first sight.
    std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
      const double sa = lead(a.second), sb = lead(b.second);
      const bool an = std::isnan(sa), bn = std::isnan(sb);
      if (an != bn) return bn;
      return !an && sa > sb;
    });
    // After the stable sort, the resize drops the groups with the weakest leading scores.
    groups.resize(g.max_groups);
  }
  model::StringMap<std::vector<model::Doc>> out;
  // Keys are unique through `slot`, so every emplace inserts; the map does not keep the groups'
  // order.
  for (auto& [key, list] : groups) out.emplace(std::move(key), std::move(list));
  return out;
}

}  // namespace tarn_core::engine::query

#include "engine/query/hnsw.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/index_settings.h"
#include "engine/query/topk.h"

namespace tarn_core::engine::query::hnsw {

using model::JsonValue;

bool is_graph_type(const scan::MergedParams& merged) {
  return merged.is_object() && read_type_key(merged.find("type")).is_graph_kind();
}

uint64_t graph_ef(const scan::MergedParams& merged, uint64_t window) {
  for (const char* key : {"ef", "ef_construction", "search_list_size", "list_size"}) {
    if (const JsonValue* v = merged.find(key)) return non_negative_integer(*v).value_or(window);
  }
  return window;
}

std::vector<Seed> collect_seeds(const GraphData& graph, std::span<const model::Doc> docs,
                                const ColumnVectors& column) {
  std::vector<Seed> seeds;
  if (column.first_dense() == NO_POS) return seeds;
  if (graph.entry_ids_nonempty) {
    for (uint32_t node : graph.entry_ids) {
      if (graph.vec_pos[node] != NO_POS) {
        seeds.push_back({graph.node_id[node], node, graph.vec_pos[node]});
      }
    }
    if (!seeds.empty()) return seeds;
  }
  if (graph.entry_id && graph.vec_pos[*graph.entry_id] != NO_POS) {
    const uint32_t node = *graph.entry_id;
    seeds.push_back({graph.node_id[node], node, graph.vec_pos[node]});
    return seeds;
  }
  const uint64_t pos = column.first_dense();
  const std::string_view id = docs[pos].id;
  auto it = graph.node_of.find(id);
  const uint32_t node = it == graph.node_of.end() ? NO_NODE : it->second;
  seeds.push_back({id, node, column.vec_pos_of(pos)});
  return seeds;
}

namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

// Visit marks by graph node. A walk starts a new epoch instead of clearing
// the marks, so it costs nothing per node of the graph; each thread keeps
// its own marks.
class VisitMarks {
 public:
  void start(size_t nodes) {
    if (mark_.size() < nodes) mark_.resize(nodes, 0);  // 0 is never a current epoch
    if (++epoch_ == 0) {
      std::fill(mark_.begin(), mark_.end(), 0u);
      epoch_ = 1;
    }
  }
  bool has(uint32_t node) const { return mark_[node] == epoch_; }
  void set(uint32_t node) { mark_[node] = epoch_; }

 private:
  std::vector<uint32_t> mark_;
  uint32_t epoch_ = 0;
};

thread_local VisitMarks visit_marks;

struct HeapEntry {
  float score;
  uint32_t visit;  // index into the visited list
};

}  // namespace

std::vector<Visited> expand_graph(const GraphData& graph, std::span<const Seed> seeds, uint64_t ef,
                                  const scoring::DenseScorer& scorer, const ColumnVectors& column,
                                  const AllowSet* allow) {
  const uint64_t e = std::max<uint64_t>(ef, 1);
  const uint64_t pop_limit = std::max<uint64_t>(saturating_mul(4, e), seeds.size());
  const uint64_t visit_limit =
      std::max(saturating_mul(8, e), saturating_mul(4, static_cast<uint64_t>(seeds.size())));

  std::vector<Visited> visited;
  // Visit marks by node; seeds outside the graph are checked by id.
  VisitMarks& seen = visit_marks;
  seen.start(graph.node_id.size());
  auto is_seen = [&](const Seed& s) {
    if (s.node != NO_NODE) return seen.has(s.node);
    for (const Visited& v : visited) {
      if (v.node == NO_NODE && v.id == s.id) return true;
    }
    return false;
  };
  // Highest score first, a NaN below every number; ties: the larger id.
  auto lower = [&](const HeapEntry& a, const HeapEntry& b) {
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return an;
    if (!an && a.score != b.score) return a.score < b.score;
    return visited[a.visit].id < visited[b.visit].id;
  };
  std::vector<HeapEntry> heap;
  auto push = [&](uint32_t visit) {
    heap.push_back({visited[visit].score, visit});
    std::push_heap(heap.begin(), heap.end(), lower);
  };

  for (const Seed& s : seeds) {
    if (is_seen(s)) continue;
    if (s.node != NO_NODE) seen.set(s.node);
    Visited v{s.id, s.node, s.vec_pos, 0.0f};
    if (s.vec_pos != NO_POS) v.score = scorer.one(column.dense(s.vec_pos));
    visited.push_back(v);
    if (s.vec_pos != NO_POS) push(static_cast<uint32_t>(visited.size() - 1));
  }
  uint64_t pops = 0;
  while (!heap.empty() && visited.size() < visit_limit) {
    std::pop_heap(heap.begin(), heap.end(), lower);
    const uint32_t node = visited[heap.back().visit].node;
    heap.pop_back();
    ++pops;
    if (node != NO_NODE) {
      for (uint32_t i = graph.adj_begin[node]; i < graph.adj_begin[node + 1]; ++i) {
        const uint32_t nb = graph.adj[i];
        if (seen.has(nb) || graph.vec_pos[nb] == NO_POS) continue;
        seen.set(nb);
        visited.push_back({graph.node_id[nb], nb, graph.vec_pos[nb],
                           scorer.one(column.dense(graph.vec_pos[nb]))});
        if (!allow || allow->admits(graph.doc_pos[nb])) {
          push(static_cast<uint32_t>(visited.size() - 1));
        }
        if (visited.size() >= visit_limit) return visited;
      }
    }
    if (pops >= pop_limit) break;
  }
  return visited;
}

std::optional<std::vector<uint64_t>> hnsw_candidate_docs(
    const scan::MergedParams& merged, const GraphData* graph, std::span<const model::Doc> docs,
    const IdPositions& ids, const ColumnVectors& column, const scoring::DenseScorer& scorer,
    uint64_t window, const AllowSet* allow) {
  if (!is_graph_type(merged) || !graph) return std::nullopt;
  const uint64_t ef = graph_ef(merged, window);
  const std::vector<Seed> seeds = collect_seeds(*graph, docs, column);
  if (seeds.empty()) return std::nullopt;
  const std::vector<Visited> visited = expand_graph(*graph, seeds, ef, scorer, column, allow);
  TopK top(std::max<uint64_t>(window, 1));
  for (uint32_t i = 0; i < visited.size(); ++i) {
    const Visited& v = visited[i];
    if (v.vec_pos == NO_POS) continue;
    // The last document of the id (a fallback seed may be outside the graph).
    const uint64_t doc_pos = v.node != NO_NODE ? graph->doc_pos[v.node] : ids.last(v.id);
    if (doc_pos == NO_POS) continue;
    if (allow && !allow->admits(doc_pos)) continue;
    top.push(v.score, doc_pos);
  }
  return top.take_positions();
}

}  // namespace tarn_core::engine::query::hnsw

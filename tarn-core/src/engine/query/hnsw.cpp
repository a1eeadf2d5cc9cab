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
                                const IdPositions& ids, const ColumnVectors& column) {
  std::vector<Seed> seeds;
  if (column.first_dense() == NO_POS) return seeds;
  auto of_node = [&](uint32_t node) {
    return Seed{graph.node_id[node], node, graph.vec_pos[node], graph.doc_pos[node]};
  };
  if (graph.entry_ids_nonempty) {
    for (uint32_t node : graph.entry_ids) {
      if (graph.vec_pos[node] != NO_POS) seeds.push_back(of_node(node));
    }
    if (!seeds.empty()) return seeds;
  }
  if (graph.entry_id && graph.vec_pos[*graph.entry_id] != NO_POS) {
    seeds.push_back(of_node(*graph.entry_id));
    return seeds;
  }
  const uint64_t pos = column.first_dense();
  const std::string_view id = docs[pos].id;
  auto it = graph.node_of.find(id);
  const uint32_t node = it == graph.node_of.end() ? NO_NODE : it->second;
  seeds.push_back({id, node, column.vec_pos_of(pos), ids.last(id)});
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
// its own marks. 16-bit marks keep the array small enough to stay in the
// core's cache on large graphs; a wrap clears it once every 65535 walks.
class VisitMarks {
 public:
  void start(size_t nodes) {
    if (mark_.size() < nodes) mark_.resize(nodes, 0);  // 0 is never a current epoch
    if (++epoch_ == 0) {
      std::fill(mark_.begin(), mark_.end(), uint16_t{0});
      epoch_ = 1;
    }
  }
  bool has(uint32_t node) const { return mark_[node] == epoch_; }
  void set(uint32_t node) { mark_[node] = epoch_; }

 private:
  std::vector<uint16_t> mark_;
  uint16_t epoch_ = 0;
};

struct HeapEntry {
  float score;
  uint32_t visit;  // index into the visited list
};

// Per-thread scratch of the walk, reused from query to query.
struct WalkScratch {
  VisitMarks marks;
  std::vector<uint32_t> fresh;        // nodes to be scored together
  std::vector<const float*> rows;     // their rows (nullptr: another length)
  std::vector<const float*> batch;    // the rows among them, for the kernel
  std::vector<float> scores;          // their scores
  std::vector<float> cosine_scratch;  // the scorer's per-row norms
  std::vector<HeapEntry> heap;
};

thread_local WalkScratch walk_scratch;

// Asks for the first cache lines of a row that is about to be scored.
inline void prefetch_row(const float* row, size_t dim) {
  const size_t lines = std::min<size_t>((dim * sizeof(float) + 63) / 64, 8);
  for (size_t k = 0; k < lines; ++k) __builtin_prefetch(row + 16 * k);
}

}  // namespace

uint64_t pop_limit(uint64_t ef, size_t seeds) {
  return std::max<uint64_t>(saturating_mul(4, std::max<uint64_t>(ef, 1)), seeds);
}

uint64_t visit_limit(uint64_t ef, size_t seeds) {
  return std::max(saturating_mul(8, std::max<uint64_t>(ef, 1)),
                  saturating_mul(4, static_cast<uint64_t>(seeds)));
}

// How the walk hides memory latency without changing what it visits:
// - Scores are taken a batch at a time (the seeds together, then the new
//   neighbours of each pop together), so that the rows' reads overlap and
//   the kernel scores several rows side by side.
// - Once a pop's new nodes are in the heap, the heap's front is the next
//   pop: the rows of its unvisited neighbours are asked for before the
//   heap is popped.
// - A list is asked for when its node is scored (any new node may be
//   popped soon), and the lists of the heap's first entries after each pop.
// - Neighbour entries hold the row's index beside the node, so a list is
//   one short run of cache lines and a row is one lookup away.
// All of this only reads ahead. Which ids are visited, in what order, with
// which scores, stays the literal walk's (a neighbour is taken only while
// the visit limit allows it); the heap's order is total (score, then id
// bytes, ids being distinct), so the pops do not depend on the order in
// which entries were pushed.
std::vector<Visited> expand_graph(const GraphData& graph, std::span<const Seed> seeds, uint64_t ef,
                                  const scoring::DenseScorer& scorer, const ColumnVectors& column,
                                  const AllowSet* allow) {
  const uint64_t pops_allowed = pop_limit(ef, seeds.size());
  const uint64_t visits_allowed = visit_limit(ef, seeds.size());
  const size_t dim = column.dim();
  const float* const* rows = column.rows().data();

  WalkScratch& w = walk_scratch;
  std::vector<Visited> visited;
  visited.reserve(static_cast<size_t>(std::min<uint64_t>(visits_allowed, 4096)));
  // Only admitted ids count toward the limits. (Without an allow-set every
  // id counts, and no document position is read.)
  auto admitted_node = [&](uint32_t node) { return !allow || allow->admits(graph.doc_pos[node]); };
  uint64_t admitted_visits = 0;
  VisitMarks& seen = w.marks;
  seen.start(graph.node_id.size());
  auto id_of = [&](const Visited& v) {
    return v.node != NO_NODE ? graph.node_id[v.node] : seeds[v.seed].id;
  };
  // Seeds outside the graph are checked by id.
  auto is_seen = [&](const Seed& s) {
    if (s.node != NO_NODE) return seen.has(s.node);
    for (const Visited& v : visited) {
      if (v.node == NO_NODE && seeds[v.seed].id == s.id) return true;
    }
    return false;
  };
  // Highest score first, a NaN below every number; ties: the larger id.
  auto lower = [&](const HeapEntry& a, const HeapEntry& b) {
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return an;
    if (!an && a.score != b.score) return a.score < b.score;
    return id_of(visited[a.visit]) < id_of(visited[b.visit]);
  };
  std::vector<HeapEntry>& heap = w.heap;
  heap.clear();
  // Scores w.fresh (rows in w.rows) into w.scores: the rows of the
  // column's length in one batch, vectors of another length one by one.
  auto score_fresh = [&] {
    const size_t count = w.fresh.size();
    w.scores.resize(count);
    w.batch.clear();
    for (size_t k = 0; k < count; ++k) {
      if (w.rows[k] != nullptr) w.batch.push_back(w.rows[k]);
    }
    if (w.batch.size() == count) {
      scorer.rows(w.batch.data(), dim, count, w.scores.data(), w.cosine_scratch);
      return;
    }
    std::vector<float> row_scores(w.batch.size());
    scorer.rows(w.batch.data(), dim, w.batch.size(), row_scores.data(), w.cosine_scratch);
    size_t r = 0;
    for (size_t k = 0; k < count; ++k) {
      w.scores[k] = w.rows[k] != nullptr ? row_scores[r++]
                                         : scorer.one(column.dense(graph.vec_pos[w.fresh[k]]));
    }
  };
  // Asks for the first cache lines of the node's list.
  auto prefetch_list = [&](uint32_t node) {
    const GraphData::Span span = graph.list[node];
    const char* first = reinterpret_cast<const char*>(graph.adj.data() + span.begin);
    const char* last = reinterpret_cast<const char*>(graph.adj.data() + span.end);
    for (const char* p = first; p < last && p < first + 512; p += 64) __builtin_prefetch(p);
  };
  // Asks for the rows of the node's neighbours not yet visited.
  auto prefetch_unseen_rows = [&](uint32_t node) {
    if (node == NO_NODE) return;
    const GraphData::Span span = graph.list[node];
    for (uint32_t i = span.begin; i < span.end; ++i) {
      const GraphData::Neighbour& nb = graph.adj[i];
      if (nb.row != GraphData::NO_ROW && !seen.has(nb.node)) prefetch_row(rows[nb.row], dim);
    }
  };
  // Asks for the lists of the heap's first entries: one of them is
  // usually the next pop, or the one after.
  auto prefetch_lists = [&] {
    for (size_t h = 0; h < 3 && h < heap.size(); ++h) {
      const uint32_t node = visited[heap[h].visit].node;
      if (node != NO_NODE) prefetch_list(node);
    }
  };

  // The seeds, in order; those in the graph scored together.
  w.fresh.clear();
  w.rows.clear();
  for (uint32_t k = 0; k < seeds.size(); ++k) {
    const Seed& s = seeds[k];
    if (is_seen(s)) continue;
    if (s.node != NO_NODE) seen.set(s.node);
    Visited v{s.node, k, 0.0f, s.vec_pos != NO_POS};
    admitted_visits += !allow || allow->admits(s.doc_pos) ? 1 : 0;
    if (v.has_vector && s.node != NO_NODE) {
      w.fresh.push_back(s.node);
      w.rows.push_back(column.rows()[s.vec_pos]);
      prefetch_row(column.dense(s.vec_pos).data(), dim);
      __builtin_prefetch(graph.list.data() + s.node);
    } else if (v.has_vector) {
      v.score = scorer.one(column.dense(s.vec_pos));
    }
    visited.push_back(v);
  }
  score_fresh();
  size_t scored = 0;
  for (uint32_t i = 0; i < visited.size(); ++i) {
    Visited& v = visited[i];
    if (!v.has_vector) continue;
    if (v.node != NO_NODE) v.score = w.scores[scored++];
    heap.push_back({v.score, i});
  }
  std::make_heap(heap.begin(), heap.end(), lower);
  prefetch_lists();
  if (!heap.empty()) prefetch_unseen_rows(visited[heap.front().visit].node);

  uint64_t admitted_pops = 0;
  while (!heap.empty() && admitted_visits < visits_allowed) {
    std::pop_heap(heap.begin(), heap.end(), lower);
    const Visited& popped = visited[heap.back().visit];
    const uint32_t node = popped.node;
    const bool popped_admitted =
        node != NO_NODE ? admitted_node(node) : !allow || allow->admits(seeds[popped.seed].doc_pos);
    heap.pop_back();
    admitted_pops += popped_admitted ? 1 : 0;
    if (node != NO_NODE) {
      // The neighbours this pop visits: unseen (every listed one has a
      // vector), and no more admitted ones than the visit limit still
      // allows. A neighbour listed twice is taken once: the first copy
      // marks it.
      const uint64_t room = visits_allowed - admitted_visits;
      uint64_t taken = 0;
      const GraphData::Span span = graph.list[node];
      w.fresh.clear();
      w.rows.clear();
      for (uint32_t i = span.begin; i < span.end && taken < room; ++i) {
        const uint32_t nb = graph.adj[i].node;
        const uint32_t row_index = graph.adj[i].row;
        if (seen.has(nb)) continue;
        seen.set(nb);
        const float* row = row_index != GraphData::NO_ROW ? rows[row_index] : nullptr;
        w.fresh.push_back(nb);
        w.rows.push_back(row);
        taken += admitted_node(nb) ? 1 : 0;
        prefetch_row(row != nullptr ? row : column.dense(graph.vec_pos[nb]).data(), dim);
        __builtin_prefetch(graph.list.data() + nb);
      }
      score_fresh();
      // Any of them may be popped soon: their lists are asked for now.
      for (uint32_t nb : w.fresh) prefetch_list(nb);
      for (size_t k = 0; k < w.fresh.size(); ++k) {
        visited.push_back({w.fresh[k], 0, w.scores[k], true});
        heap.push_back({w.scores[k], static_cast<uint32_t>(visited.size() - 1)});
        std::push_heap(heap.begin(), heap.end(), lower);
      }
      admitted_visits += taken;
      if (admitted_visits >= visits_allowed) return visited;
      prefetch_lists();
      // The heap's front is the next pop: the rows of its unvisited
      // neighbours are asked for while the heap is popped.
      if (!heap.empty()) prefetch_unseen_rows(visited[heap.front().visit].node);
    }
    if (admitted_pops >= pops_allowed) break;
  }
  return visited;
}

std::optional<WalkPlan> plan_walk(const scan::MergedParams& merged, const GraphData* graph,
                                  std::span<const model::Doc> docs, const IdPositions& ids,
                                  const ColumnVectors& column, uint64_t window) {
  if (!is_graph_type(merged) || !graph) return std::nullopt;
  WalkPlan plan{graph_ef(merged, window), collect_seeds(*graph, docs, ids, column)};
  if (plan.seeds.empty()) return std::nullopt;
  return plan;
}

std::optional<std::vector<uint64_t>> hnsw_candidate_docs(
    const scan::MergedParams& merged, const GraphData* graph, std::span<const model::Doc> docs,
    const IdPositions& ids, const ColumnVectors& column, const scoring::DenseScorer& scorer,
    uint64_t window, const AllowSet* allow) {
  const std::optional<WalkPlan> plan = plan_walk(merged, graph, docs, ids, column, window);
  if (!plan) return std::nullopt;
  return walk(*plan, *graph, column, scorer, window, allow);
}

std::vector<uint64_t> walk(const WalkPlan& plan, const GraphData& graph,
                           const ColumnVectors& column, const scoring::DenseScorer& scorer,
                           uint64_t window, const AllowSet* allow) {
  const std::vector<Seed>& seeds = plan.seeds;
  const std::vector<Visited> visited = expand_graph(graph, seeds, plan.ef, scorer, column, allow);
  // The last document of each visited id (a fallback seed may be outside
  // the graph). Every visited node with a vector has one: its vector was
  // found through the id's positions.
  auto doc_pos_of = [&](const Visited& v) {
    return v.node != NO_NODE ? graph.doc_pos[v.node] : seeds[v.seed].doc_pos;
  };
  // A visited id the graph does not hold (no key of "adj": a fallback seed,
  // an entry id or a neighbour; or a document changed since the build)
  // belongs to a document the pipeline adds on its own (GraphData::unheld):
  // leaving it out here lists every document once.
  auto held = [&](const Visited& v) { return v.node != NO_NODE && graph.held[v.node]; };
  TopK top(std::max<uint64_t>(window, 1));
  if (allow) {
    for (const Visited& v : visited) {
      if (!v.has_vector || !held(v)) continue;
      const uint64_t doc_pos = doc_pos_of(v);
      if (doc_pos == NO_POS || !allow->admits(doc_pos)) continue;
      top.push(v.score, doc_pos);
    }
    return top.take_positions();
  }
  // Without an allow-set every visited vector counts: select by visit
  // number and look up only the kept documents.
  for (uint32_t i = 0; i < visited.size(); ++i) {
    if (visited[i].has_vector && held(visited[i])) top.push(visited[i].score, i);
  }
  std::vector<uint64_t> out;
  for (const Scored& s : top.take()) {
    const uint64_t doc_pos = doc_pos_of(visited[s.payload]);
    if (doc_pos != NO_POS) out.push_back(doc_pos);
  }
  return out;
}

}  // namespace tarn_core::engine::query::hnsw

#include "engine/query/hnsw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/index_settings.h"
#include "engine/query/graph_rows.h"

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
  auto it = graph.node_of->find(id);
  const uint32_t node = it == graph.node_of->end() ? NO_NODE : it->second;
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

// Visit marks by graph node, a bit each, so that the marks of a large
// graph stay in the core's first-level cache (12.5 KiB for 100,000
// nodes). A walk clears the bits it set when it ends (clear), which costs
// a store per visited node rather than one per node of the graph; each
// thread keeps its own marks.
class VisitMarks {
 public:
  void start(size_t nodes) {
    if (bits_.size() * 64 < nodes) bits_.resize((nodes + 63) / 64, 0);
  }
  bool has(uint32_t node) const { return (bits_[node >> 6] >> (node & 63) & 1) != 0; }
  void set(uint32_t node) { bits_[node >> 6] |= uint64_t{1} << (node & 63); }
  // Clears the word that holds the node's bit: called for every visited
  // node, so every bit set in it goes.
  void clear(uint32_t node) { bits_[node >> 6] = 0; }

 private:
  std::vector<uint64_t> bits_;
};

// The heap's order of scores as one unsigned number: a NaN below every
// number (0), the others in their order, -0 and +0 equal.
inline uint32_t score_key(float score) {
  if (std::isnan(score)) return 0;
  if (score == 0.0f) score = 0.0f;
  uint32_t bits;
  std::memcpy(&bits, &score, sizeof bits);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

struct HeapEntry {
  uint32_t key;    // score_key of the score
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
// - Where the graph has its rows copied beside its lists (GraphRows), a
//   node's row and list are one run of lines, the row a neighbour's
//   number leads to is found by arithmetic, and the lines after a row
//   (its list) come with it.
// All of this only reads ahead. Which ids are visited, in what order, with
// which scores, stays the literal walk's (a neighbour is taken only while
// the visit limit allows it); the heap's order is total (score, then id
// bytes, ids being distinct), so the pops do not depend on the order in
// which entries were pushed.
namespace {

// One walk of expand_graph: its inputs and limits, the ids visited so far
// and the heap of those still to expand, a member per step.
class GraphWalk {
 public:
  GraphWalk(const GraphData& graph, std::span<const Seed> seeds, uint64_t ef,
            const scoring::DenseScorer& scorer, const ColumnVectors& column, const AllowSet* allow)
      : graph_(graph),
        seeds_(seeds),
        scorer_(scorer),
        column_(column),
        allow_(allow),
        pops_allowed_(pop_limit(ef, seeds.size())),
        visits_allowed_(visit_limit(ef, seeds.size())),
        dim_(column.dim()),
        rows_(column.rows().data()),
        copy_(graph.rows_copy.get()),
        w_(walk_scratch) {}

  // The seeds, then best-first pops, each visiting the popped node's
  // neighbours, until the heap is empty or a limit is reached. Returns
  // every visited id in visit order.
  std::vector<Visited> run() &&;

 private:
  // Only admitted ids count toward the limits. (Without an allow-set every
  // id counts, and no document position is read.)
  bool admitted_node(uint32_t node) const {
    return !allow_ || allow_->admits(graph_.doc_pos[node]);
  }
  bool admitted_seed(const Seed& s) const { return !allow_ || allow_->admits(s.doc_pos); }
  std::string_view id_of(const Visited& v) const {
    return v.node != NO_NODE ? graph_.node_id[v.node] : seeds_[v.seed].id;
  }
  bool is_seen(const Seed& s) const;
  // The heap's order, as a comparator for the heap algorithms.
  auto lower() const {
    return [this](const HeapEntry& a, const HeapEntry& b) { return ranks_lower(a, b); };
  }
  // These two run for every heap step and every expanded node: inlined, as
  // the walk's hottest code, like the loop body they were split out of.
  [[gnu::always_inline]] inline bool ranks_lower(const HeapEntry& a, const HeapEntry& b) const;
  [[gnu::always_inline]] inline void score_fresh();
  void prefetch_list(uint32_t node) const;
  void prefetch_unseen_rows(uint32_t node) const;
  void prefetch_next_pops() const;
  // The row of a node of the copy: the copy's, unless the node's document
  // was written since the copy was made.
  const float* copied_row(uint32_t node) const {
    return graph_.is_stale(node) ? rows_[graph_.vec_pos[node]] : copy_->row(node);
  }
  void visit_seeds();
  uint32_t pop_best();
  bool expand(uint32_t node);
  bool expand_copied(uint32_t node);
  bool push_fresh(uint64_t taken);

  const GraphData& graph_;
  const std::span<const Seed> seeds_;
  const scoring::DenseScorer& scorer_;
  const ColumnVectors& column_;
  const AllowSet* const allow_;
  const uint64_t pops_allowed_;
  const uint64_t visits_allowed_;
  const size_t dim_;
  const float* const* const rows_;
  const GraphRows* const copy_;  // null: rows and lists are read apart
  WalkScratch& w_;
  std::vector<Visited> visited_;
  uint64_t admitted_visits_ = 0;
  uint64_t admitted_pops_ = 0;
};

std::vector<Visited> GraphWalk::run() && {
  visited_.reserve(static_cast<size_t>(std::min<uint64_t>(visits_allowed_, 4096)));
  w_.marks.start(graph_.node_id.size());
  w_.heap.clear();
  visit_seeds();
  while (!w_.heap.empty() && admitted_visits_ < visits_allowed_) {
    const uint32_t node = pop_best();
    if (node != NO_NODE && !(copy_ ? expand_copied(node) : expand(node))) break;
    if (admitted_pops_ >= pops_allowed_) break;
  }
  for (const Visited& v : visited_) {
    if (v.node != NO_NODE) w_.marks.clear(v.node);
  }
  return std::move(visited_);
}

// Seeds outside the graph are checked by id.
bool GraphWalk::is_seen(const Seed& s) const {
  if (s.node != NO_NODE) return w_.marks.has(s.node);
  for (const Visited& v : visited_) {
    if (v.node == NO_NODE && seeds_[v.seed].id == s.id) return true;
  }
  return false;
}

// Highest score first, a NaN below every number; ties: the larger id.
bool GraphWalk::ranks_lower(const HeapEntry& a, const HeapEntry& b) const {
  if (a.key != b.key) return a.key < b.key;
  return id_of(visited_[a.visit]) < id_of(visited_[b.visit]);
}

// Scores w_.fresh (rows in w_.rows) into w_.scores: the rows of the
// column's length in one batch, vectors of another length one by one.
void GraphWalk::score_fresh() {
  const size_t count = w_.fresh.size();
  w_.scores.resize(count);
  w_.batch.clear();
  for (size_t k = 0; k < count; ++k) {
    if (w_.rows[k] != nullptr) w_.batch.push_back(w_.rows[k]);
  }
  if (w_.batch.size() == count) {
    scorer_.rows(w_.batch.data(), dim_, count, w_.scores.data(), w_.cosine_scratch);
    return;
  }
  std::vector<float> row_scores(w_.batch.size());
  scorer_.rows(w_.batch.data(), dim_, w_.batch.size(), row_scores.data(), w_.cosine_scratch);
  size_t r = 0;
  for (size_t k = 0; k < count; ++k) {
    w_.scores[k] = w_.rows[k] != nullptr ? row_scores[r++]
                                         : scorer_.one(column_.dense(graph_.vec_pos[w_.fresh[k]]));
  }
}

// Asks for the first cache lines of the node's list.
void GraphWalk::prefetch_list(uint32_t node) const {
  if (copy_) {
    const char* first = reinterpret_cast<const char*>(copy_->list(node));
    for (size_t b = 0; b < copy_->list_bytes(); b += 64) __builtin_prefetch(first + b);
    return;
  }
  const GraphData::Span span = graph_.list[node];
  const char* first = reinterpret_cast<const char*>(graph_.adj.data() + span.begin);
  const char* last = reinterpret_cast<const char*>(graph_.adj.data() + span.end);
  for (const char* p = first; p < last && p < first + 512; p += 64) __builtin_prefetch(p);
}

// Asks for the rows of the node's neighbours not yet visited.
void GraphWalk::prefetch_unseen_rows(uint32_t node) const {
  if (node == NO_NODE) return;
  if (copy_) {
    const uint32_t* list = copy_->list(node);
    for (uint32_t i = 1; i <= list[0]; ++i) {
      if (!w_.marks.has(list[i])) prefetch_row(copied_row(list[i]), dim_);
    }
    return;
  }
  const GraphData::Span span = graph_.list[node];
  for (uint32_t i = span.begin; i < span.end; ++i) {
    const GraphData::Neighbour& nb = graph_.adj[i];
    if (nb.row != GraphData::NO_ROW && !w_.marks.has(nb.node)) prefetch_row(rows_[nb.row], dim_);
  }
}

// Asks for the lists of the heap's first entries (one of them is usually
// the next pop, or the one after), and for the rows of the unvisited
// neighbours of the heap's front, the next pop.
void GraphWalk::prefetch_next_pops() const {
  for (size_t h = 0; h < 3 && h < w_.heap.size(); ++h) {
    const uint32_t node = visited_[w_.heap[h].visit].node;
    if (node != NO_NODE) prefetch_list(node);
  }
  if (!w_.heap.empty()) prefetch_unseen_rows(visited_[w_.heap.front().visit].node);
}

// The seeds, in order, each visited once; those in the graph scored
// together. Every seed with a vector enters the heap.
void GraphWalk::visit_seeds() {
  w_.fresh.clear();
  w_.rows.clear();
  for (uint32_t k = 0; k < seeds_.size(); ++k) {
    const Seed& s = seeds_[k];
    if (is_seen(s)) continue;
    if (s.node != NO_NODE) w_.marks.set(s.node);
    Visited v{s.node, k, 0.0f, s.vec_pos != NO_POS};
    admitted_visits_ += admitted_seed(s) ? 1 : 0;
    if (v.has_vector && s.node != NO_NODE) {
      const float* row = copy_ ? copied_row(s.node) : column_.rows()[s.vec_pos];
      w_.fresh.push_back(s.node);
      w_.rows.push_back(row);
      prefetch_row(row != nullptr ? row : column_.dense(s.vec_pos).data(), dim_);
      __builtin_prefetch(graph_.list.data() + s.node);
    } else if (v.has_vector) {
      v.score = scorer_.one(column_.dense(s.vec_pos));
    }
    visited_.push_back(v);
  }
  score_fresh();
  size_t scored = 0;
  for (uint32_t i = 0; i < visited_.size(); ++i) {
    Visited& v = visited_[i];
    if (!v.has_vector) continue;
    if (v.node != NO_NODE) v.score = w_.scores[scored++];
    w_.heap.push_back({score_key(v.score), i});
  }
  std::make_heap(w_.heap.begin(), w_.heap.end(), lower());
  prefetch_next_pops();
}

// Pops the heap's best entry, counting the pop when its id is admitted;
// returns its node (NO_NODE for a seed outside the graph, which has no
// list).
uint32_t GraphWalk::pop_best() {
  std::pop_heap(w_.heap.begin(), w_.heap.end(), lower());
  const Visited& popped = visited_[w_.heap.back().visit];
  const uint32_t node = popped.node;
  const bool admitted = node != NO_NODE ? admitted_node(node) : admitted_seed(seeds_[popped.seed]);
  w_.heap.pop_back();
  admitted_pops_ += admitted ? 1 : 0;
  return node;
}

// Visits the neighbours of a popped node: those not yet seen (every listed
// one has a vector), and no more admitted ones than the visit limit still
// allows; a neighbour listed twice is taken once, the first copy marking
// it. They are scored together and enter the heap. Returns false once the
// visit limit is reached.
bool GraphWalk::expand(uint32_t node) {
  const uint64_t room = visits_allowed_ - admitted_visits_;
  uint64_t taken = 0;
  const GraphData::Span span = graph_.list[node];
  w_.fresh.clear();
  w_.rows.clear();
  for (uint32_t i = span.begin; i < span.end && taken < room; ++i) {
    const uint32_t nb = graph_.adj[i].node;
    const uint32_t row_index = graph_.adj[i].row;
    if (w_.marks.has(nb)) continue;
    w_.marks.set(nb);
    const float* row = row_index != GraphData::NO_ROW ? rows_[row_index] : nullptr;
    w_.fresh.push_back(nb);
    w_.rows.push_back(row);
    taken += admitted_node(nb) ? 1 : 0;
    prefetch_row(row != nullptr ? row : column_.dense(graph_.vec_pos[nb]).data(), dim_);
    __builtin_prefetch(graph_.list.data() + nb);
  }
  return push_fresh(taken);
}

// expand over the copy: the same neighbours in the same order (the copy's
// lists are GraphData::adj's), each with a row of the column's length.
bool GraphWalk::expand_copied(uint32_t node) {
  const uint64_t room = visits_allowed_ - admitted_visits_;
  uint64_t taken = 0;
  const uint32_t* list = copy_->list(node);
  const uint32_t count = list[0];
  w_.fresh.clear();
  w_.rows.clear();
  for (uint32_t i = 1; i <= count && taken < room; ++i) {
    const uint32_t nb = list[i];
    if (w_.marks.has(nb)) continue;
    w_.marks.set(nb);
    const float* row = copied_row(nb);
    w_.fresh.push_back(nb);
    w_.rows.push_back(row);
    taken += admitted_node(nb) ? 1 : 0;
    prefetch_row(row, dim_);
  }
  return push_fresh(taken);
}

// Scores the nodes of an expansion (w_.fresh, `taken` of them admitted),
// records their visits and pushes them on the heap. Returns false once the
// visit limit is reached.
bool GraphWalk::push_fresh(uint64_t taken) {
  score_fresh();
  // Any of them may be popped soon: their lists are asked for now.
  for (uint32_t nb : w_.fresh) prefetch_list(nb);
  for (size_t k = 0; k < w_.fresh.size(); ++k) {
    visited_.push_back({w_.fresh[k], 0, w_.scores[k], true});
    w_.heap.push_back({score_key(w_.scores[k]), static_cast<uint32_t>(visited_.size() - 1)});
    std::push_heap(w_.heap.begin(), w_.heap.end(), lower());
  }
  admitted_visits_ += taken;
  if (admitted_visits_ >= visits_allowed_) return false;
  prefetch_next_pops();
  return true;
}

}  // namespace

std::vector<Visited> expand_graph(const GraphData& graph, std::span<const Seed> seeds, uint64_t ef,
                                  const scoring::DenseScorer& scorer, const ColumnVectors& column,
                                  const AllowSet* allow) {
  return GraphWalk(graph, seeds, ef, scorer, column, allow).run();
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
  // Best walk score first, a NaN last, ties in visit order, as a TopK fed
  // in visit order keeps them: one number per candidate (score_key's
  // complement above the visit number), so that selecting and sorting
  // compare integers. With a large window (every document, for the graph
  // types other than HNSW) all of the visited are kept.
  std::vector<uint64_t> keys;
  keys.reserve(visited.size());
  for (uint32_t i = 0; i < visited.size(); ++i) {
    const Visited& v = visited[i];
    if (!v.has_vector || !held(v)) continue;
    // Under a filter only the admitted documents compete for the window.
    if (allow) {
      const uint64_t doc_pos = doc_pos_of(v);
      if (doc_pos == NO_POS || !allow->admits(doc_pos)) continue;
    }
    keys.push_back(uint64_t{~score_key(v.score)} << 32 | i);
  }
  const uint64_t keep = std::min<uint64_t>(keys.size(), std::max<uint64_t>(window, 1));
  if (keep < keys.size()) {
    std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(keep), keys.end());
    keys.resize(keep);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<uint64_t> out;
  out.reserve(keys.size());
  for (uint64_t key : keys) {
    const uint64_t doc_pos = doc_pos_of(visited[static_cast<uint32_t>(key)]);
    if (doc_pos != NO_POS) out.push_back(doc_pos);
  }
  return out;
}

}  // namespace tarn_core::engine::query::hnsw

#pragma once
// HNSW graph builder: inserts the column's vectors one by one into a
// layered graph and returns the bottom level's lists and entry ids chosen
// by entry_ids.h. Upper levels and the insertion entry point serve the
// construction only.
//
// No random numbers: a node's level is a fixed mix of its position, so the
// same documents in the same order give the same graph. Each insertion
// sees the graph of every node before it, as in a sequential build; the
// worker pool computes the next insertions ahead against the graph so far
// and applies each in order only when nothing it read has changed since
// (else it is computed again), so the graph, like the entry-id choice,
// does not depend on the pool's size.
// A cancelled build (concurrency/cancel.h) stops early with a partial graph
// the caller drops.
// Thread safety: pure functions of their arguments.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/index/ann_graph.h"
#include "engine/index/build_metric.h"
#include "engine/index/node_vectors.h"
#include "result.h"

namespace tarn_core::engine::index {

// Levels are capped here: with m = 1 the level multiplier is 1e10 and
// uncapped levels would run into the billions; no level above this is
// reached with m >= 2 by any node count a build can hold.
inline constexpr uint32_t HNSW_MAX_LEVEL = 48;

// The level of each node 0..n-1: SplitMix64 of (i + 1) * 0x9e3779b97f4a7c15,
// one xorshift64 step, u = top 53 bits * 2^-53 floored at 1e-10, level =
// floor(-ln(u) * ml) converted with saturation (negative or NaN: 0) and
// capped at HNSW_MAX_LEVEL.
std::vector<uint32_t> hnsw_node_level(size_t n, double ml);

// One level's adjacency: a neighbour list per node, empty for a node that
// has none there (a list that exists is never empty), and how many nodes
// have one. With a capacity (the bottom level of a build), lists live in
// one flat array, each node's slot holding its count and up to `cap`
// entries, so a walk reads a node's list without chasing a pointer and can
// ask for it ahead; without one, in vectors of their own.
class HnswLevel {
 public:
  HnswLevel() = default;
  // Lists of nodes 0..n-1, flat when 0 < cap <= FLAT_CAP.
  HnswLevel(size_t n, size_t cap);
  // Vector lists given as they are (tests).
  explicit HnswLevel(std::vector<std::vector<uint32_t>> lists);

  static constexpr size_t FLAT_CAP = 256;

  std::span<const uint32_t> list(uint32_t node) const {
    if (stride_ > 0) {
      const uint32_t* slot = flat_.data() + size_t{node} * stride_;
      return {slot + 1, slot[0]};
    }
    if (node >= lists_.size()) return {};
    return lists_[node];
  }
  bool has(uint32_t node) const { return !list(node).empty(); }
  size_t listed() const { return listed_; }
  // Asks for the cache line that holds node's list.
  void prefetch(uint32_t node) const {
    if (stride_ > 0) __builtin_prefetch(flat_.data() + size_t{node} * stride_);
  }
  // Replaces node's list. REQUIRES: at most the capacity, when flat.
  void set(uint32_t node, std::span<const uint32_t> list);
  // Appends to node's list. REQUIRES: below the capacity, when flat.
  void push(uint32_t node, uint32_t value);
  // Every node's list as a vector (the level's nodes 0..n-1).
  std::vector<std::vector<uint32_t>> take_lists(size_t n);

 private:
  size_t stride_ = 0;  // cap + 1 when flat
  std::vector<uint32_t> flat_;
  std::vector<std::vector<uint32_t>> lists_;
  size_t listed_ = 0;
};

// Scratch reused by the layer searches of one build.
struct HnswScratch {
  struct Scored {
    float score;
    uint32_t node;
  };
  std::vector<uint32_t> mark;  // mark[node] == epoch: visited
  uint32_t epoch = 0;
  std::vector<Scored> results;
  std::vector<Scored> heap;
  std::vector<uint32_t> fresh;
  std::vector<float> fresh_scores;
  // Every node whose list the last search looked up, in order.
  std::vector<uint32_t> looked;
};

// Beam search of one level from `entry` for q (q_norm = NodeMetric::norm_of(q)):
// a max-heap by score starts with the entry; each pop expands the node's
// list (unvisited neighbours are scored, kept and pushed) until the heap is
// empty or 4 * ef nodes were expanded. Returns at most ef nodes, best
// score first (ties in discovery order, NaN scores last), in `out`.
void hnsw_search_layer(const NodeMetric& metric, const HnswLevel& level, uint32_t entry,
                       std::span<const float> q, float q_norm, uint64_t ef, HnswScratch& scratch,
                       std::vector<uint32_t>& out);

// Neighbour choice among `candidates` (in preference order) for `base`:
// all of them when there are at most M; otherwise walk at most 4 * M of
// them and keep a candidate unless its squared distance to an already kept
// one is below 1e-4, stopping at M kept. The base takes no part.
std::vector<uint32_t> select_neighbors_heuristic(const NodeVectors& rows, uint32_t base,
                                                 std::span<const uint32_t> candidates,
                                                 uint64_t max_links);

// The most links a node keeps on level 0, the level the graph returns: 2m,
// saturating (m on every other level).
uint64_t hnsw_base_degree(uint64_t m);

// The graph of `rows` with `m` links per node (2m on level 0) under
// `metric`; entry ids from the rows of length `ref_len`. REQUIRES: m > 0.
AnnGraph build_hnsw(const NodeVectors& rows, uint64_t m, uint32_t metric, size_t ref_len);

// build_hnsw over column `field` of `store` (gather_dense_rows), entry ids
// from the rows of the column's declared dimension (reference_length).
// Errors (invalid argument): "hnsw m must be > 0"; error::cancelled_error()
// when the thread's work was cancelled.
Result<AnnGraph> build_hnsw_graph(const DocStore& store, const model::CollectionSchema& schema,
                                  std::string_view field, uint64_t m, uint32_t metric);

}  // namespace tarn_core::engine::index

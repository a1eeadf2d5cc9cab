#pragma once
// Vamana graph builder: one level; every node of the reference length gets
// at most R out-neighbours, chosen by robust_prune's occlusion rule from the
// exact list of its nearest nodes (pass 1), then reverse edges are added in
// node order and lists that grow past R are pruned again (pass 2).
//
// Pass 1 is independent per node and runs on the worker pool, each node's
// candidates written to its own slot. Under the squared distance the
// nearest lists come from cluster bounds (exact_nearest.h) that skip the
// pairs which cannot make a list and score the rest with the same kernel;
// otherwise (cosine, or non-finite values) from a cache-blocked scan of
// every pair. Both keep every pair's summation order. Pass 2 changes lists
// as node order does; steps that touch disjoint lists run side by side on
// the pool, the others in node order. A list pruned again in pass 2 keeps
// its entries' distances to its node and, for alpha up to 1.2, which of
// the prune's breakpoints each pair of entries exceeds, so that only the
// pairs of new entries are measured (about 1 KiB per such list while the
// build runs). The result does not depend on the pool's size. A cancelled build
// (concurrency/cancel.h) stops early with a partial graph the caller drops. Thread safety: pure
// functions of their arguments.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/index/ann_graph.h"
#include "engine/index/build_metric.h"
#include "engine/index/interleaved_rows.h"
#include "engine/index/node_vectors.h"
#include "result.h"

namespace tarn_core::engine::index {

inline constexpr uint64_t VAMANA_DEFAULT_MAX_CANDIDATES = 750;
inline constexpr double VAMANA_DEFAULT_ALPHA = 1.2;

struct VamanaCandidate {
  uint32_t node;
  float dist;  // vamana_dist to the node being pruned
};

struct PruneParams {
  uint64_t max_degree;      // R
  uint64_t max_candidates;  // maxc; only the first max(maxc, 1) candidates count
  bool saturate;
  double alpha;
};

// The out-list of node p from `candidates` (ascending distance to p): rounds
// at thresholds 1.0, 1.2, 1.44, ... while alpha + 1e-6 >= threshold; in each
// round a candidate whose occlusion factor is at most the threshold is used
// up and, unless it is p, selected, raising the factor of every later
// candidate to dist(l, p) / dist(s, l) (the largest finite value when
// dist(s, l) <= 0). With alpha > 1 and saturation, unselected candidates
// fill the list up to R in order. At most R nodes, in selection order.
// Rounds also stop once the threshold is no longer finite (alpha = +inf):
// a used-up candidate would otherwise be selected a second time.
std::vector<uint32_t> robust_prune(uint32_t p, std::span<const VamanaCandidate> candidates,
                                   const NodeMetric& metric, const PruneParams& params);

// robust_prune's working storage, kept by a thread between calls so that a
// build allocates it once per thread instead of once per pruned list.
struct PruneScratch {
  InterleavedRows packed;  // the candidates, when all have p's length
  std::vector<uint32_t> nodes;
  std::vector<double> factor;
  std::vector<double> to_p;  // each candidate's distance to p
  std::vector<uint8_t> classes, taken;
  std::vector<uint32_t> later, later_nodes;
  std::vector<float> later_dist;
  // After a call: the distance to p of each chosen node, in list order.
  std::vector<float> chosen_dist;
  // The caller's: a list ranked for pruning.
  std::vector<Ranked> order;
  std::vector<VamanaCandidate> ranked;
  std::vector<uint8_t> rank_slot;
  std::vector<uint32_t> unknown_rank;
  std::vector<uint8_t> is_new;
  std::vector<uint32_t> chosen;
};
// The same list as above, with `scratch` as working storage.
std::vector<uint32_t> robust_prune(uint32_t p, std::span<const VamanaCandidate> candidates,
                                   const NodeMetric& metric, const PruneParams& params,
                                   PruneScratch& scratch);

// The graph of `rows` with out-degree at most `max_degree` (> 0), candidate
// pools of max(list_size, max_degree) nearest nodes, and the given prune
// parameters (max_candidates 0 means 750; alpha not above 0, or NaN, means
// 1.2). Only rows of length `ref_len` are graph nodes.
AnnGraph build_vamana(const NodeVectors& rows, uint64_t max_degree, uint64_t list_size,
                      uint64_t max_candidates, bool saturate, uint32_t metric, double alpha,
                      size_t ref_len);

// build_vamana over column `field` of `store` (gather_dense_rows), graph
// nodes the rows of the column's declared dimension (reference_length).
// Errors (invalid argument): "vamana max_degree must be > 0";
// error::cancelled_error() when the thread's work was cancelled.
Result<AnnGraph> build_vamana_graph(const DocStore& store, const model::CollectionSchema& schema,
                                    std::string_view field, uint64_t max_degree, uint64_t list_size,
                                    uint64_t max_candidates, bool saturate, uint32_t metric,
                                    double alpha);

}  // namespace tarn_core::engine::index

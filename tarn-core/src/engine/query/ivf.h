#pragma once
// The IVF candidate road: probe the stored coarse centroids nearest to the
// query and collect their posting lists (the fast path), or, when the
// column has no usable stored lists, cluster the eligible documents on the
// fly and probe those clusters (the slow path, linear in the collection).
// Distances are squared Euclidean over the shorter length (simd l2 kernel).
// Thread safety: pure functions over immutable inputs.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/query/allow_set.h"
#include "engine/query/cache.h"
#include "engine/query/plan.h"
#include "model/string_map.h"

namespace tarn_core::engine::query::ivf {

struct IvfParams {
  uint64_t n_list = 0;
  uint64_t nprobe = 0;  // 0 already replaced by ceil(sqrt(n_list))
};

// None unless "type" is "ivf" or 2 and "n_list" is an integer of at least 2.
std::optional<IvfParams> ivf_params(const scan::MergedParams& merged);

// A non-empty array of arrays of numbers, else none.
std::optional<std::vector<model::Dense>> parse_centroids(const model::JsonValue* value);
// An array of arrays of strings, else none.
std::optional<std::vector<std::vector<std::string>>> parse_postings(const model::JsonValue* value);

// (squared distance, index into `centroids`), nearest first (a NaN distance
// after every number, ties in list order), at most `limit`.
std::vector<std::pair<float, size_t>> sorted_centroid_probes(
    std::span<const std::span<const float>> centroids, std::span<const float> query,
    uint64_t limit);

// Farthest-point seeds: vector 0, then repeatedly the vector whose nearest
// seed is farthest (NaN distances ignored; ties to the lower index); at
// most k seeds. Returns the chosen indices.
std::vector<size_t> choose_diverse_seed_indices(std::span<const std::span<const float>> vectors,
                                                uint64_t k);

// The fast path's probe order: the stored centroids of the query's length
// (at most the first n_list of them), nearest first; the first nprobe of
// them, or with `every_list` all (a filtered probe may read beyond nprobe).
// None when no stored centroid has the query's length.
struct ProbePlan {
  std::vector<size_t> lists;  // stored positions of the probed lists, in probe order
  uint64_t nprobe = 0;        // how many of them a probe without a filter reads
};
// `rows`, when given, are the lists' rows made from `data`: their
// slabs of the centroids, where there are some, give the same
// distances at less cost.
std::optional<ProbePlan> plan_probe(const IvfData& data, std::span<const float> query,
                                    const IvfParams& params, bool every_list,
                                    const IvfRows* rows = nullptr);

// How many documents the probe of the plan gathers without a filter: those
// of the first nprobe lists (ids without a document skipped), at most
// max(window, 1).
uint64_t unfiltered_count(const IvfData& data, const ProbePlan& plan, uint64_t window);

// The documents of the probed lists in probe and list order. Without an
// allow-set: those of the first nprobe lists, at most max(window, 1). With
// one: the admitted documents of the lists in probe order, beyond nprobe
// when needed, until there are `width` of them (only admitted documents
// count toward the width: pass unfiltered_count).
std::vector<uint64_t> probe(const IvfData& data, const ProbePlan& plan, uint64_t window,
                            const AllowSet* allow, uint64_t width);

// plan_probe, then probe.
std::optional<std::vector<uint64_t>> ivf_fast_path(const IvfData& data,
                                                   std::span<const float> query,
                                                   const IvfParams& params, const AllowSet* allow,
                                                   uint64_t window);

// The slow path over the documents from position `skip` on. (A filtered
// query never takes it: the pipeline scores the admitted documents, which
// costs less than clustering them.)
std::vector<uint64_t> ivf_slow_path(std::span<const model::Doc> docs, const ColumnVectors& column,
                                    std::span<const float> query, const IvfParams& params,
                                    uint64_t skip, uint64_t window);

}  // namespace tarn_core::engine::query::ivf

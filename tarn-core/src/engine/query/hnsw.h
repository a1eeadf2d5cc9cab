#pragma once
// The graph candidate road: a best-first walk over a stored "graph"
// (HNSW, HNSW-RaBitQ, Vamana or DiskANN-typed columns) from its entry
// points, bounded by pop and visit limits derived from ef. Under a filter
// the walk passes through the documents it refuses (visits, scores and
// expands them, never returns them) and counts only admitted ones toward
// its limits, so a narrow filter widens the walk instead of ending it.
// Ids are matched against the documents through the id map of the column
// (the last document of each id whose vector decodes; quantised vectors
// decode, so quantised columns stay searchable).
// Thread safety: pure functions over immutable inputs.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/query/allow_set.h"
#include "engine/query/cache.h"
#include "engine/query/plan.h"
#include "engine/query/scores.h"
#include "model/string_map.h"

namespace tarn_core::engine::query::hnsw {

inline constexpr uint32_t NO_NODE = UINT32_MAX;

// True when "type" is "hnsw", "hnsw_rabitq", "vamana", "diskann" or one of
// the integers 1, 4, 5, 6, 12, 13, 14.
bool is_graph_type(const scan::MergedParams& merged);

// The first of "ef", "ef_construction", "search_list_size", "list_size"
// that is present decides: a non-negative integer is ef, anything else
// gives `window`; none present gives `window`.
uint64_t graph_ef(const scan::MergedParams& merged, uint64_t window);

// A start point of the walk: a graph node, or (when the graph names no
// usable entry) an id of the id map that the graph may not hold.
struct Seed {
  std::string_view id;
  uint32_t node = NO_NODE;  // NO_NODE when the graph does not name the id
  uint64_t vec_pos = NO_POS;
  uint64_t doc_pos = NO_POS;  // the id's last document, which a filter judges
};

// The entry ids that have a vector in the id map, in order; else the entry
// id when it has one; else the id of the first document (list order) with a
// decodable vector; else none.
std::vector<Seed> collect_seeds(const GraphData& graph, std::span<const model::Doc> docs,
                                const IdPositions& ids, const ColumnVectors& column);

// One id reached by the walk, in visit order: a graph node, or a seed
// outside the graph (node NO_NODE; `seed` is its index in the seeds).
struct Visited {
  uint32_t node = NO_NODE;
  uint32_t seed = 0;
  float score = 0.0f;
  bool has_vector = false;  // scored (a seed without a vector is only visited)
};

// The walk's limits: e = max(ef, 1), at most max(4e, seeds) pops and
// max(8e, 4 x seeds) visited ids (saturating).
uint64_t pop_limit(uint64_t ef, size_t seeds);
uint64_t visit_limit(uint64_t ef, size_t seeds);

// Best-first expansion within the limits above. The heap pops the highest
// score first (a NaN score below every number), ties by the larger id
// bytes. Neighbours without a vector are skipped unvisited. With an
// allow-set, an id is admitted when the set admits its last document; a
// refused id is visited, scored and expanded like any other, but only
// admitted ids count toward the limits (a pop or visit of a refused id is
// free). Returns every visited id in visit order (seeds included).
std::vector<Visited> expand_graph(const GraphData& graph, std::span<const Seed> seeds, uint64_t ef,
                                  const scoring::DenseScorer& scorer, const ColumnVectors& column,
                                  const AllowSet* allow);

// What a walk needs before it starts; none when the parameters select no
// graph search, the graph does not decode (null) or there are no seeds.
struct WalkPlan {
  uint64_t ef;
  std::vector<Seed> seeds;
};
std::optional<WalkPlan> plan_walk(const scan::MergedParams& merged, const GraphData* graph,
                                  std::span<const model::Doc> docs, const IdPositions& ids,
                                  const ColumnVectors& column, uint64_t window);

// The walk of `plan`: the document positions of the visited ids that the
// graph holds (GraphData::held), that the allow-set admits and that have a
// vector and a document, best walk score first (ties in visit order, NaN
// last), at most max(window, 1). The documents the graph does not hold are
// GraphData::unheld.
std::vector<uint64_t> walk(const WalkPlan& plan, const GraphData& graph,
                           const ColumnVectors& column, const scoring::DenseScorer& scorer,
                           uint64_t window, const AllowSet* allow);

// plan_walk, then walk.
std::optional<std::vector<uint64_t>> hnsw_candidate_docs(
    const scan::MergedParams& merged, const GraphData* graph, std::span<const model::Doc> docs,
    const IdPositions& ids, const ColumnVectors& column, const scoring::DenseScorer& scorer,
    uint64_t window, const AllowSet* allow);

}  // namespace tarn_core::engine::query::hnsw

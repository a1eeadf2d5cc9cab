#pragma once
// Query execution, the Python-free half of Collection.query, query_status
// and GroupByQuery: the column-metric rule, the choice between the DiskANN
// road and the engine pipeline for one query, natively fused and
// custom-fused multi-queries, the reranker classes' fusion of given lists,
// grouped queries, and the DiskANN index files a handle opens and keeps.
//
// The `_locked` functions read the engine collection under its shared lock,
// which the caller holds; the binding calls them with the interpreter lock
// released and builds its Python objects after the lock is given back. They
// return complete documents; trimming them to the caller's output fields is
// left to the caller, outside the lock.
//
// Thread safety: every function may run on any thread; DiskAnnCache has its
// own mutex, taken after the engine collection's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/query/fusion.h"
#include "model/doc.h"
#include "model/query.h"
#include "model/schema.h"
#include "model/string_map.h"
#include "result.h"
#include "service/diskann_cache.h"

namespace tarn_core::engine {
class Collection;
struct IndexSettings;
struct IndexSettingsTable;
}  // namespace tarn_core::engine
namespace tarn_core::engine::persistence {
class Fs;
}

namespace tarn_core::service {

// ---- The column-metric rule and the DiskANN settings of a column.

// The metric a query on `field_name` is scored with: the "metric_type" of
// the first vector column of that name (as `settings`, the table of
// `schema`, read it) when it holds a non-negative integer, else 2 (inner
// product; also for an unknown column or one without index parameters).
// Error (invalid argument) "unsupported MetricType value: {}" for a value
// above 4.
Result<uint32_t> column_metric(const model::CollectionSchema& schema,
                               const engine::IndexSettingsTable& settings,
                               std::string_view field_name);

// The DiskANN search-list size of `query` on a column with the settings
// `column`: the query parameter "ef", else its "list_size", when it is a
// non-negative integer; the column's "list_size" (a non-negative integer)
// or 300 when the query names neither or the one it names (looked up in
// that order) is not such an integer.
uint64_t resolve_diskann_list_size(const engine::IndexSettings& column, const model::Query& query);

// The index file `file` (a column's "file" entry) inside the collection
// directory `dir`. Error (internal) "diskann open {path:?}: {reason}" when
// `file` is absolute or has a ".." component: the entry comes from
// schema.json, and a query must not open files outside the collection.
Result<std::string> diskann_file_path(std::string_view dir, std::string_view file);

// The "file" entry of the DiskANN index that answers `query`, or nullptr
// when the query takes the engine pipeline: the first vector column named by
// the query must have an index parameter object of the DiskANN type with a
// string "file", and the query a dense vector. Points into `settings`, the
// table of `schema`.
const std::string* diskann_file_of(const model::CollectionSchema& schema,
                                   const engine::IndexSettingsTable& settings,
                                   const model::Query& query);

// The opened index of the column `column`, whose "file" entry is `file`,
// for a collection in `dir` whose files go through `fs`: the cached one, or
// the file opened now and cached. Errors: those of diskann_file_path and
// DiskAnnCache::find_or_open.
Result<DiskAnnCache::IndexRef> load_diskann_index(engine::persistence::Fs& fs, std::string_view dir,
                                                  DiskAnnCache& cache, const std::string& column,
                                                  std::string_view file);

// ---- Queries. REQUIRES for each `_locked` function: the collection's lock
// held, shared at least. A call's filter comes as the caller parsed it
// (model::FilterText, text and tree), and each query of the call shares that
// one parse.

// One query, whose filter expression is already the call's filter where the
// call gave one: through the DiskANN index file of its column when
// diskann_file_of names one (opened through `cache` from `dir`), else
// through the engine pipeline; at most `topk` documents, best first, each
// scored by the column's metric. Both roads apply the query's exact-match
// map and filter expression.
// Errors: column_metric's; load_diskann_index's.
Result<std::vector<model::Doc>> query_one_locked(const engine::Collection& c, std::string_view dir,
                                                 DiskAnnCache& cache, const model::Query& query,
                                                 uint64_t topk);

// How many results each sub-query of a multi-query fetches: 2 x max(topk,
// 10), saturating.
uint64_t per_sub_query_topk(uint64_t topk);

// The built-in fusions of a multi-query.
enum class FusionKind { NONE, RRF, WEIGHTED };
struct Fusion {
  FusionKind kind = FusionKind::NONE;
  double rank_constant = 60.0;  // RRF
  std::vector<double> weights;  // WEIGHTED: per sub-query; 1.0 past the end
};

// The fusion of the reranker classes' own rerank, over lists the caller
// gives (each best first; the scores are normalised in place): by rank for
// RRF with its rank constant; else by score, each WEIGHTED list normalised
// (MINMAX_OR_ONE, scores.h), with the weights (1.0 past the end), NONE
// summing the scores as they are. At most `topn` entries, each naming the
// first document met under its id (fuse_lists, fusion.h). Where the rule
// of a multi-query (build_native_multi_query) differs, the rerank keeps its
// own: equal fused scores in ascending id order, a list whose scores span
// no more than DBL_EPSILON scoring 1.0 each instead of being spread by a
// range floored at 1e-12, and sums starting at +0.0, so none is -0.0.
std::vector<engine::query::FusedEntry> rerank_lists(const Fusion& fusion,
                                                    std::vector<std::vector<model::Doc>>& lists,
                                                    uint64_t topn);

// The engine multi-query of `queries`: each a sub-query fetching
// per_sub_query_topk(topk) results with its fusion weight, the call's filter
// as the multi-query's (given only to sub-queries without their own), min-max
// normalisation for the weighted fusion, reciprocal-rank fusion for RRF and
// weighted sums otherwise.
model::MultiQuery build_native_multi_query(const Fusion& fusion, std::vector<model::Query> queries,
                                           uint64_t topk,
                                           const std::optional<model::FilterText>& filter);

// The multi-query fused by the engine, each sub-query scored by the metric
// of its own column. Error (invalid argument), checked for every sub-query
// before any runs: "invalid argument: unsupported MetricType value: {}".
Result<std::vector<model::Doc>> multi_query_locked(const engine::Collection& c,
                                                   const model::MultiQuery& query);

// Each query run by the engine pipeline for a reranker of the caller's own:
// the call's filter, when given, replaces each query's filter expression;
// one list of at most `per_topk` documents per query, in order. Error: as
// multi_query_locked's, for the first query whose column fails the rule;
// then nothing is returned.
Result<std::vector<std::vector<model::Doc>>> each_query_locked(
    const engine::Collection& c, std::vector<model::Query> queries, uint64_t per_topk,
    const std::optional<model::FilterText>& filter);

// The grouped query of `query`: the call's filter, when given, replaces its
// filter expression; group_topk is raised to 1 at least; max_groups is kept
// (0 keeps every group).
model::GroupByQuery build_group_by_query(model::Query query, std::string group_field,
                                         uint64_t group_topk, uint64_t max_groups,
                                         const std::optional<model::FilterText>& filter);

// Group key -> the group's documents, best first, by the engine pipeline
// (never the DiskANN road). Error: column_metric's.
Result<model::StringMap<std::vector<model::Doc>>> group_by_query_locked(
    const engine::Collection& c, const model::GroupByQuery& query);

}  // namespace tarn_core::service

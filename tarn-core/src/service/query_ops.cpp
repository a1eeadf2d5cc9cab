/*
 * Runs the queries of a collection handle and builds the engine's multi-query and grouped-query
 * requests. Every query entry point first applies column_metric to the queried column, so an
 * invalid metric code stops the call before the engine scores anything. query_one_locked uses
 * diskann_file_of to choose between a DiskANN index file and the engine pipeline. On the DiskANN
 * road it takes the search-list size from resolve_diskann_list_size and gets the index through
 * load_diskann_index, which checks the path with diskann_file_path and then asks the cache.
 * Multi-queries are either fused by the engine (build_native_multi_query, then multi_query_locked)
 * or run one list per query (each_query_locked) and fused by rerank_lists.
 */
#include "service/query_ops.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "engine/collection.h"
#include "engine/diskann/reader.h"
#include "engine/index_settings.h"
#include "engine/persistence/files.h"
#include "unicode/debug_quote.h"

namespace tarn_core::service {

namespace {

// The metric code used when a column names none, and the fallback passed to the engine's
// multi-query; the header's rule calls it inner product.
constexpr uint32_t METRIC_INNER_PRODUCT = 2;
// Used only when neither the query nor the column gives a list size.
constexpr uint64_t DEFAULT_DISKANN_LIST_SIZE = 300;

// A sub-query's metric error, reported with its text form as its message.
TarnError sub_query_error(const TarnError& e) {
  // The message becomes the error's full text form, kind included, e.g. "invalid argument:
  // unsupported MetricType value: 7".
  return TarnError(e.kind(), e.to_string());
}

// Walks the path's slash-separated components, so "a/../b" and a trailing "a/.." are caught while
// "..." or "a..b" are not. Empty components from "a//b" are simply skipped.
bool has_dotdot_component(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Checks before multiplying so the product cannot wrap: any n above max/2 gives max instead.
uint64_t saturating_double(uint64_t n) {
  return n > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                      : n * 2;
}

}  // namespace

Result<uint32_t> column_metric(const model::CollectionSchema& schema,
                               const engine::IndexSettingsTable& settings,
                               std::string_view field_name) {
  const engine::IndexSettings* column = engine::vector_settings(schema, settings, field_name);
  // An unknown column, or one without a metric code, gets the default rather than an error.
  if (!column || !column->metric_code) return METRIC_INNER_PRODUCT;
  const uint64_t code = *column->metric_code;
  // The code is accepted only if the types module maps it to a metric; otherwise the raw number
  // goes into the message.
  if (!types::metric_type_from_code(code)) {
    return TarnError::invalid_argument("unsupported MetricType value: " + std::to_string(code));
  }
  return static_cast<uint32_t>(code);
}

uint64_t resolve_diskann_list_size(const engine::IndexSettings& column, const model::Query& query) {
  const uint64_t fallback = column.list_size.value_or(DEFAULT_DISKANN_LIST_SIZE);
  // asked_list_size reads the query's own parameters and falls back to the column's value or 300.
  return query.param ? engine::asked_list_size(*query.param, fallback) : fallback;
}

Result<std::string> diskann_file_path(std::string_view dir, std::string_view file) {
  const bool absolute = !file.empty() && file.front() == '/';
  // The joined path is built before the check so the error message can show the path that was
  // rejected.
  std::string path = absolute ? std::string(file) : engine::persistence::join_path(dir, file);
  if (absolute || has_dotdot_component(file)) {
    return TarnError::internal("diskann open " + unicode::debug_quote(path) +
                               ": index file must be a relative path inside the collection "
                               "directory, without \"..\"");
  }
  return path;
}

const std::string* diskann_file_of(const model::CollectionSchema& schema,
                                   const engine::IndexSettingsTable& settings,
                                   const model::Query& query) {
  // Without a dense vector the query always takes the engine pipeline.
  if (!query.vector) return nullptr;
  const engine::IndexSettings* column = engine::vector_settings(schema, settings, query.field_name);
  if (!column || !column->is_diskann_search() || !column->file) return nullptr;
  return &*column->file;
}

Result<DiskAnnCache::IndexRef> load_diskann_index(engine::persistence::Fs& fs, std::string_view dir,
                                                  DiskAnnCache& cache, const std::string& column,
                                                  std::string_view file) {
  auto path = diskann_file_path(dir, file);
  if (!path) return path.error();
  return cache.find_or_open(column, fs, *path);
}

// ---- Queries

Result<std::vector<model::Doc>> query_one_locked(const engine::Collection& c, std::string_view dir,
                                                 DiskAnnCache& cache, const model::Query& query,
                                                 uint64_t topk) {
  // Holding the shared_ptr keeps this settings snapshot alive for the whole call, including the
  // `column` reference taken from it below.
  const std::shared_ptr<const engine::IndexSettingsTable> settings = c.index_settings();
  const auto metric = column_metric(c.schema(), *settings, query.field_name);
  if (!metric) return metric.error();
  const std::string* file = diskann_file_of(c.schema(), *settings, query);
  if (!file) return c.query(query, topk, *metric);
  const engine::IndexSettings& column = *settings->find(query.field_name);
  const uint64_t list_size = resolve_diskann_list_size(column, query);
  auto index = load_diskann_index(c.fs(), dir, cache, query.field_name, *file);
  if (!index) return index.error();
  return c.diskann_query(**index, query, topk, *metric, list_size);
}

uint64_t per_sub_query_topk(uint64_t topk) {
  // For example, topk 3 is raised to 10 and gives 20; topk 50 gives 100.
  return saturating_double(std::max<uint64_t>(topk, 10));
}

std::vector<engine::query::FusedEntry> rerank_lists(const Fusion& fusion,
                                                    std::vector<std::vector<model::Doc>>& lists,
                                                    uint64_t topn) {
  using engine::query::FusionRule;
  FusionRule rule;
  // By rank for RRF only; WEIGHTED and NONE fuse by score, and only WEIGHTED normalises and
  // weights its lists.
  rule.by_rank = fusion.kind == FusionKind::RRF;
  rule.rank_constant = fusion.rank_constant;
  if (fusion.kind == FusionKind::WEIGHTED) {
    rule.normalization = engine::scoring::Normalization::MINMAX_OR_ONE;
    rule.weights = fusion.weights;
  }
  // Sums start at +0.0 and equal fused scores are ordered by ascending id; this is where the
  // rerank's rule differs from the multi-query's.
  rule.empty_sum = 0.0;
  rule.ties = FusionRule::Ties::ID;
  rule.topk = topn;
  return engine::query::fuse_lists(lists, rule);
}

model::MultiQuery build_native_multi_query(const Fusion& fusion, std::vector<model::Query> queries,
                                           uint64_t topk,
                                           const std::optional<model::FilterText>& filter) {
  model::MultiQuery m;
  // The non-RRF fusions get 60.0, the same value as Fusion's default.
  m.rank_constant = fusion.kind == FusionKind::RRF ? fusion.rank_constant : 60.0;
  const uint64_t per_topk = per_sub_query_topk(topk);
  m.sub_queries.reserve(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    // A sub-query past the end of the weights, or under any fusion other than WEIGHTED, gets
    // weight 1.0.
    const double weight =
        fusion.kind == FusionKind::WEIGHTED && i < fusion.weights.size() ? fusion.weights[i] : 1.0;
    m.sub_queries.push_back({std::move(queries[i]), weight, per_topk});
  }
  m.filter_expr = filter;
  m.normalization = fusion.kind == FusionKind::WEIGHTED ? "minmax" : "none";
  m.fusion = fusion.kind == FusionKind::RRF ? "rrf" : "weighted";
  m.topk = topk;
  return m;
}

Result<std::vector<model::Doc>> multi_query_locked(const engine::Collection& c,
                                                   const model::MultiQuery& query) {
  // Every sub-query's column is checked before the engine runs any of them, so a bad metric costs
  // no search work.
  for (const model::SubQuery& sub : query.sub_queries) {
    const auto metric = column_metric(c.schema(), *c.index_settings(), sub.query.field_name);
    if (!metric) return sub_query_error(metric.error());
  }
  // The engine scores each sub-query with its own column's metric, and with
  // the one given here where the column names none: that is the rule's 2.
  return c.multi_query(query, METRIC_INNER_PRODUCT);
}

Result<std::vector<std::vector<model::Doc>>> each_query_locked(
    const engine::Collection& c, std::vector<model::Query> queries, uint64_t per_topk,
    const std::optional<model::FilterText>& filter) {
  std::vector<std::vector<model::Doc>> lists;
  lists.reserve(queries.size());
  for (model::Query& query : queries) {
    // The metric is checked only when its query's turn comes, so an error on a later query
    // discards the lists already computed.
    if (filter) query.filter_expr = filter;
    const auto metric = column_metric(c.schema(), *c.index_settings(), query.field_name);
    if (!metric) return sub_query_error(metric.error());
    lists.push_back(c.query(query, per_topk, *metric));
  }
  return lists;
}

model::GroupByQuery build_group_by_query(model::Query query, std::string group_field,
                                         uint64_t group_topk, uint64_t max_groups,
                                         const std::optional<model::FilterText>& filter) {
  if (filter) query.filter_expr = filter;
  // A group_topk of 0 is raised to 1, so every group keeps at least one document.
  return {std::move(query), std::move(group_field), std::max<uint64_t>(group_topk, 1), max_groups};
}

Result<model::StringMap<std::vector<model::Doc>>> group_by_query_locked(
    const engine::Collection& c, const model::GroupByQuery& query) {
  // Grouped queries never take the DiskANN road; only the column's metric is resolved here.
  const auto metric = column_metric(c.schema(), *c.index_settings(), query.query.field_name);
  if (!metric) return metric.error();
  return c.group_by_query(query, *metric);
}

}  // namespace tarn_core::service

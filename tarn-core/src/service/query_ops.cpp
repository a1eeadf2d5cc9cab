#include "service/query_ops.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/collection.h"
#include "engine/diskann/reader.h"
#include "engine/index_settings.h"
#include "engine/persistence/files.h"
#include "unicode/debug_quote.h"

namespace tarn_core::service {

namespace {

using engine::member;
using engine::non_negative_integer;

constexpr uint32_t METRIC_INNER_PRODUCT = 2;
constexpr uint64_t MAX_METRIC_CODE = 4;
constexpr uint64_t DEFAULT_DISKANN_LIST_SIZE = 300;

const model::VectorSchema* vector_column(const model::CollectionSchema& schema,
                                         std::string_view name) {
  for (const auto& v : schema.vectors) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// A sub-query's metric error, reported with its text form as its message.
TarnError sub_query_error(const TarnError& e) {
  return TarnError(e.kind(), e.to_string());
}

bool has_dotdot_component(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

uint64_t saturating_double(uint64_t n) {
  return n > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                      : n * 2;
}

}  // namespace

Result<uint32_t> column_metric(const model::CollectionSchema& schema, std::string_view field_name) {
  const model::VectorSchema* column = vector_column(schema, field_name);
  if (!column || !column->index_param) return METRIC_INNER_PRODUCT;
  const model::JsonValue* m = member(*column->index_param, "metric_type");
  const std::optional<uint64_t> code = m ? non_negative_integer(*m) : std::nullopt;
  if (!code) return METRIC_INNER_PRODUCT;
  if (*code > MAX_METRIC_CODE) {
    return TarnError::invalid_argument("unsupported MetricType value: " + std::to_string(*code));
  }
  return static_cast<uint32_t>(*code);
}

bool is_diskann_type(const model::JsonValue& index_param) {
  const model::JsonValue* type = member(index_param, "type");
  if (!type) return false;
  if (type->is_string()) return type->get_ref<const std::string&>() == "diskann";
  const std::optional<uint64_t> code = non_negative_integer(*type);
  return code == index_type_code(IndexType::DISKANN) || code == engine::EARLIER_DISKANN_CODE_12;
}

uint64_t resolve_diskann_list_size(const model::JsonValue& index_param, const model::Query& query) {
  const model::JsonValue* own = member(index_param, "list_size");
  const uint64_t fallback = own ? non_negative_integer(*own).value_or(DEFAULT_DISKANN_LIST_SIZE)
                                : DEFAULT_DISKANN_LIST_SIZE;
  if (!query.param) return fallback;
  const model::JsonValue* asked = member(*query.param, "ef");
  if (!asked) asked = member(*query.param, "list_size");
  if (!asked) return fallback;
  return non_negative_integer(*asked).value_or(fallback);
}

Result<std::string> diskann_file_path(std::string_view dir, std::string_view file) {
  const bool absolute = !file.empty() && file.front() == '/';
  std::string path = absolute ? std::string(file) : engine::persistence::join_path(dir, file);
  if (absolute || has_dotdot_component(file)) {
    return TarnError::internal("diskann open " + unicode::debug_quote(path) +
                               ": index file must be a relative path inside the collection "
                               "directory, without \"..\"");
  }
  return path;
}

const std::string* diskann_file_of(const model::CollectionSchema& schema,
                                   const model::Query& query) {
  if (!query.vector) return nullptr;
  const model::VectorSchema* column = vector_column(schema, query.field_name);
  if (!column || !column->index_param || !column->index_param->is_object()) return nullptr;
  if (!is_diskann_type(*column->index_param)) return nullptr;
  const model::JsonValue* file = member(*column->index_param, "file");
  if (!file || !file->is_string()) return nullptr;
  return &file->get_ref<const std::string&>();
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
  const auto metric = column_metric(c.schema(), query.field_name);
  if (!metric) return metric.error();
  const std::string* file = diskann_file_of(c.schema(), query);
  if (!file) return c.query(query, topk, *metric);
  const model::VectorSchema& column = *vector_column(c.schema(), query.field_name);
  const uint64_t list_size = resolve_diskann_list_size(*column.index_param, query);
  auto index = load_diskann_index(c.fs(), dir, cache, column.name, *file);
  if (!index) return index.error();
  return c.diskann_query(**index, query, topk, *metric, list_size);
}

uint64_t per_sub_query_topk(uint64_t topk) {
  return saturating_double(std::max<uint64_t>(topk, 10));
}

model::MultiQuery build_native_multi_query(const Fusion& fusion, std::vector<model::Query> queries,
                                           uint64_t topk,
                                           const std::optional<model::FilterText>& filter) {
  model::MultiQuery m;
  m.rank_constant = fusion.kind == FusionKind::RRF ? fusion.rank_constant : 60.0;
  const uint64_t per_topk = per_sub_query_topk(topk);
  m.sub_queries.reserve(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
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
  for (const model::SubQuery& sub : query.sub_queries) {
    const auto metric = column_metric(c.schema(), sub.query.field_name);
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
    if (filter) query.filter_expr = filter;
    const auto metric = column_metric(c.schema(), query.field_name);
    if (!metric) return sub_query_error(metric.error());
    lists.push_back(c.query(query, per_topk, *metric));
  }
  return lists;
}

model::GroupByQuery build_group_by_query(model::Query query, std::string group_field,
                                         uint64_t group_topk, uint64_t max_groups,
                                         const std::optional<model::FilterText>& filter) {
  if (filter) query.filter_expr = filter;
  return {std::move(query), std::move(group_field), std::max<uint64_t>(group_topk, 1), max_groups};
}

Result<model::StringMap<std::vector<model::Doc>>> group_by_query_locked(
    const engine::Collection& c, const model::GroupByQuery& query) {
  const auto metric = column_metric(c.schema(), query.query.field_name);
  if (!metric) return metric.error();
  return c.group_by_query(query, *metric);
}

}  // namespace tarn_core::service

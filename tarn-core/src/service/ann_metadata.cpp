/*
 * Builds the stored metadata of approximate-nearest-neighbour indexes for a collection's vector
 * columns. A column's index parameter object selects the index kind and its settings, with
 * defaults for keys that are missing or invalid. Metric, graph degree and planned memory are
 * checked against the budget before any build starts. IVF, HNSW and Vamana results are written
 * back into the parameter object as JSON. A DiskANN column instead becomes a file:
 * prepare_diskann_file gathers the vectors, builds and renumbers a Vamana graph, connects it and
 * encodes it with PQ, then write_prepared_diskann_file stores the file and records it in the
 * parameters. Long builds check for a stop request and return a cancelled error.
 */
#include "service/ann_metadata.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "concurrency/cancel.h"
#include "engine/collection.h"
#include "engine/diskann/connect.h"
#include "engine/diskann/pq.h"
#include "engine/diskann/writer.h"
#include "engine/index/ann_graph.h"
#include "engine/index/hnsw.h"
#include "engine/index/node_vectors.h"
#include "engine/index/reach.h"
#include "engine/index_settings.h"
#include "engine/persistence/files.h"
#include "service/build_budget.h"
#include "unicode/debug_quote.h"

namespace tarn_core::service {
namespace {

using engine::member;
using engine::non_negative_integer;
using model::JsonValue;

// A missing key, or a value for which non_negative_integer gives nothing, yields `fallback`.
uint64_t integer_or(const JsonValue& param, std::string_view key, uint64_t fallback) {
  const JsonValue* v = member(param, key);
  if (v == nullptr) return fallback;
  return non_negative_integer(*v).value_or(fallback);
}

// The first key when present (whatever it holds), else the second.
uint64_t integer_either(const JsonValue& param, std::string_view first, std::string_view second,
                        uint64_t fallback) {
  // Example: {"m": "x", "max_degree": 32} yields the fallback, not 32, because "m" is present and
  // so "max_degree" is never read.
  return member(param, first) != nullptr ? integer_or(param, first, fallback)
                                         : integer_or(param, second, fallback);
}

// Clamps instead of truncating: 5000000000 becomes 4294967295.
uint32_t saturate_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// Produces {"adj": {id: [neighbour ids]}, "entry_id": first entry id or "", "entry_ids": [...]}.
// list_nodes[k] is the node number that owns lists[k], and node_ids turns node numbers into ids.
// Only nodes that have a list get a key, and for a repeated id the later list replaces the earlier
// one.
JsonValue graph_json(const engine::index::AnnGraph& graph) {
  JsonValue adj = JsonValue::object();
  for (size_t k = 0; k < graph.list_nodes.size(); ++k) {
    JsonValue ids = JsonValue::array();
    ids.get_ref<JsonValue::array_t&>().reserve(graph.lists[k].size());
    for (uint32_t nb : graph.lists[k]) ids.push_back(graph.node_ids[nb]);
    adj[graph.node_ids[graph.list_nodes[k]]] = std::move(ids);
  }
  JsonValue out = JsonValue::object();
  out["adj"] = std::move(adj);
  out["entry_id"] = graph.entry_ids.empty() ? std::string() : graph.entry_ids.front();
  out["entry_ids"] = graph.entry_ids;
  return out;
}

// A query walks a stored graph from all its entry ids at once and follows
// the lists (engine/query/hnsw.h). The builders can leave ids that no such
// walk reaches (a cluster without an entry id, a node whose in-edges were
// pruned away), and those documents would never be found: every id is
// joined to what the entry ids reach, each list kept within `max_degree`
// (engine/index/reach.h). A graph whose ids are all reached is unchanged.
void join_unreached_ids(const engine::Collection& c, std::string_view field, uint32_t metric,
                        uint64_t max_degree, engine::index::AnnGraph& graph) {
  // The column's dense rows feed join_unreached, which edits `graph` in place.
  const engine::index::NodeVectors rows = engine::index::gather_dense_rows(c.store(), field);
  engine::index::join_unreached(rows, metric, max_degree, graph);
}

// Each coordinate is widened to double. NaN and infinities become null, because JSON numbers
// cannot hold them.
JsonValue centroids_json(const std::vector<std::vector<float>>& centroids) {
  JsonValue out = JsonValue::array();
  for (const auto& centroid : centroids) {
    JsonValue row = JsonValue::array();
    for (float x : centroid) {
      if (std::isfinite(x)) {
        row.push_back(static_cast<double>(x));
      } else {
        row.push_back(nullptr);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

AnnKind ann_kind_from_obj(const JsonValue& index_param) {
  // HNSW and HNSW_RABITQ both map to kHnsw; any other kind maps to kNone.
  switch (engine::read_type_key(member(index_param, "type")).kind()) {
    case engine::IndexKind::IVF:
      return AnnKind::kIvf;
    case engine::IndexKind::HNSW:
    case engine::IndexKind::HNSW_RABITQ:
      return AnnKind::kHnsw;
    case engine::IndexKind::VAMANA:
      return AnnKind::kVamana;
    case engine::IndexKind::DISKANN:
      return AnnKind::kDiskAnn;
    default:
      return AnnKind::kNone;
  }
}

bool is_diskann_index(const JsonValue& index_param) {
  return ann_kind_from_obj(index_param) == AnnKind::kDiskAnn;
}

// Defaults come from IvfParams' member initialisers; only keys that are present and valid replace
// them.
IvfParams resolve_ivf_params(const JsonValue& p) {
  IvfParams out;
  out.n_list = integer_or(p, "n_list", out.n_list);
  out.n_iters = integer_or(p, "n_iters", out.n_iters);
  return out;
}

HnswParams resolve_hnsw_params(const JsonValue& p) {
  HnswParams out;
  // "m" takes precedence over "max_degree".
  out.m = integer_either(p, "m", "max_degree", out.m);
  out.metric = integer_or(p, "metric_type", out.metric);
  return out;
}

VamanaParams resolve_vamana_params(const JsonValue& p) {
  VamanaParams out;
  out.max_degree = integer_or(p, "max_degree", out.max_degree);
  // "search_list_size" takes precedence over "list_size", the reverse of the DiskANN order. alpha
  // and saturate_graph are taken only when they are a number and a boolean.
  out.list_size = integer_either(p, "search_list_size", "list_size", out.list_size);
  if (const JsonValue* a = member(p, "alpha"); a != nullptr && a->is_number()) {
    out.alpha = a->get<double>();
  }
  if (const JsonValue* s = member(p, "saturate_graph"); s != nullptr && s->is_boolean()) {
    out.saturate = s->get<bool>();
  }
  out.metric = integer_or(p, "metric_type", out.metric);
  return out;
}

DiskAnnParams resolve_diskann_params(const JsonValue& p) {
  DiskAnnParams out;
  out.max_degree = integer_or(p, "max_degree", out.max_degree);
  // Here "list_size" takes precedence over "search_list_size".
  out.list_size = integer_either(p, "list_size", "search_list_size", out.list_size);
  out.pq_chunk_num = integer_or(p, "pq_chunk_num", out.pq_chunk_num);
  out.metric = integer_or(p, "metric_type", out.metric);
  return out;
}

Result<uint32_t> build_metric(uint64_t metric) {
  // An unknown metric code is refused, and the code is named in the message.
  if (!types::metric_type_from_code(metric)) {
    return TarnError::invalid_argument("invalid argument: unsupported MetricType value: " +
                                       std::to_string(metric));
  }
  return static_cast<uint32_t>(metric);
}

Result<void> check_index_file_name(std::string_view field) {
  // The name becomes part of a file path, so empty, ".", ".." and any name containing '/' or NUL
  // are refused. The view is built with length 2 so that the NUL is among the characters searched.
  if (field.empty() || field == "." || field == ".." ||
      field.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return TarnError::invalid_argument("invalid column name for an index file: " +
                                       unicode::debug_quote(field));
  }
  return ok();
}

// The path is relative to the collection directory; for example, column "emb" gives
// "index/emb.diskann".
std::string diskann_file_entry(std::string_view field) {
  return "index/" + std::string(field) + ".diskann";
}

Result<void> populate_ann_metadata(const engine::Collection& c, std::string_view field,
                                   JsonValue& param) {
  // `param` is changed only after every check and build has succeeded, so a failure or
  // cancellation leaves it as it was.
  switch (ann_kind_from_obj(param)) {
    case AnnKind::kIvf: {
      const IvfParams p = resolve_ivf_params(param);
      // The IVF build checks memory but not metric or degree; coarse centroids are built first,
      // then postings that assign vectors to them.
      TARN_RETURN_IF_ERROR(check_planned_memory(planned_ivf_bytes(column_shape(c, field), p.n_list),
                                                current_memory_budget()));
      auto centroids = c.build_ivf_coarse_centroids(field, p.n_list, p.n_iters);
      if (!centroids) return std::move(centroids).error();
      auto postings = c.build_ivf_postings(field, *centroids);
      if (!postings) return std::move(postings).error();
      param["coarse_centroids"] = centroids_json(*centroids);
      param["postings"] = *postings;
      return ok();
    }
    case AnnKind::kHnsw: {
      const HnswParams p = resolve_hnsw_params(param);
      auto metric = build_metric(p.metric);
      if (!metric) return std::move(metric).error();
      TARN_RETURN_IF_ERROR(check_graph_degree("hnsw", "m", p.m));
      TARN_RETURN_IF_ERROR(check_planned_memory(planned_hnsw_bytes(column_shape(c, field), p.m),
                                                current_memory_budget()));
      auto graph = c.build_hnsw_graph(field, p.m, *metric);
      if (!graph) return std::move(graph).error();
      // HNSW joins unreached ids within hnsw_base_degree(m), while Vamana below uses max_degree
      // directly.
      join_unreached_ids(c, field, *metric, engine::index::hnsw_base_degree(p.m), *graph);
      if (concurrency::stop_requested()) return error::cancelled_error();
      param["graph"] = graph_json(*graph);
      return ok();
    }
    case AnnKind::kVamana: {
      const VamanaParams p = resolve_vamana_params(param);
      auto metric = build_metric(p.metric);
      if (!metric) return std::move(metric).error();
      TARN_RETURN_IF_ERROR(check_graph_degree("vamana", "max_degree", p.max_degree));
      TARN_RETURN_IF_ERROR(check_planned_memory(
          planned_vamana_bytes(column_shape(c, field), p.max_degree), current_memory_budget()));
      // A candidate pool of 0 asks the builder for its own default.
      auto graph =
          c.build_vamana_graph(field, p.max_degree, p.list_size, 0, p.saturate, *metric, p.alpha);
      if (!graph) return std::move(graph).error();
      join_unreached_ids(c, field, *metric, p.max_degree, *graph);
      if (concurrency::stop_requested()) return error::cancelled_error();
      param["graph"] = graph_json(*graph);
      return ok();
    }
    // DiskANN data goes to a file through build_diskann_metadata, not into the parameter object;
    // kNone has nothing to build.
    case AnnKind::kDiskAnn:
    case AnnKind::kNone:
      return ok();
  }
  // Reached only for a kind value outside the enumerators.
  return ok();
}

// Returns no file when the column has no vector of a usable length. Errors come from the column
// name, metric, degree, memory budget, chunk count, graph build or a stop request.
Result<std::optional<DiskAnnFile>> prepare_diskann_file(const engine::Collection& c,
                                                        std::string_view field,
                                                        const JsonValue& param) {
  TARN_RETURN_IF_ERROR(check_index_file_name(field));
  const DiskAnnParams p = resolve_diskann_params(param);
  auto metric = build_metric(p.metric);
  if (!metric) return std::move(metric).error();
  TARN_RETURN_IF_ERROR(check_graph_degree("diskann", "max_degree", p.max_degree));
  {
    // Checked before the vectors are copied out; the chunk count as below.
    const ColumnShape shape = column_shape(c, field);
    // The dimension is clamped so that the uint32 cast passed to default_chunk_count cannot
    // truncate.
    const uint64_t dim = std::min<uint64_t>(shape.dim, std::numeric_limits<uint32_t>::max());
    // A requested chunk count is capped at the dimension: 64 chunks at dimension 32 gives 32. A
    // count of 0 takes the default for the dimension.
    const uint64_t chunks =
        p.pq_chunk_num != 0 ? std::min(p.pq_chunk_num, dim)
                            : engine::diskann::pq::default_chunk_count(static_cast<uint32_t>(dim));
    TARN_RETURN_IF_ERROR(check_planned_memory(planned_diskann_bytes(shape, p.max_degree, chunks),
                                              current_memory_budget()));
  }

  // The plain f32 vectors of the column, in collection order.
  std::vector<const model::Doc*> docs;
  // Parallel to `docs`: dense[i] belongs to docs[i].
  std::vector<const model::Dense*> dense;
  for (const model::Doc& doc : c.docs()) {
    if (const model::Dense* v = doc.dense_vec(field)) {
      docs.push_back(&doc);
      dense.push_back(v);
    }
  }
  // With no vectors there is no file, and build_diskann_metadata leaves `param` unchanged.
  if (dense.empty()) return std::optional<DiskAnnFile>();
  // The file's dimension: the declared one when some vector has it, so that
  // a backfilled vector of another length cannot decide it.
  size_t dim = dense.front()->size();
  const uint32_t declared = engine::index::declared_dimension(c.schema(), field);
  // Example: declared 128 with vectors of lengths 96 and 128 gives 128. If every vector has length
  // 96, the first vector's 96 is used.
  if (declared != 0 &&
      std::any_of(dense.begin(), dense.end(), [&](auto* v) { return v->size() == declared; })) {
    dim = declared;
  }
  // A zero-length or oversized dimension yields no file rather than an error.
  if (dim == 0 || dim > std::numeric_limits<uint32_t>::max()) return std::optional<DiskAnnFile>();

  DiskAnnFile file;
  file.dim = static_cast<uint32_t>(dim);
  file.metric = *metric;
  file.max_degree = saturate_u32(p.max_degree);
  std::vector<std::string>& ids = file.ids;
  std::vector<std::vector<float>>& vectors = file.vectors;
  for (size_t i = 0; i < dense.size(); ++i) {
    // Vectors of any other length are left out, so a node's file number is its index in `ids` and
    // `vectors`.
    if (dense[i]->size() != dim) continue;
    ids.push_back(docs[i]->id);
    vectors.emplace_back(dense[i]->begin(), dense[i]->end());
  }
  // Recomputed from the final dimension, which can differ from the shape used in the memory
  // estimate.
  const uint32_t chunks =
      p.pq_chunk_num != 0 ? saturate_u32(std::min<uint64_t>(p.pq_chunk_num, dim))
                          : engine::diskann::pq::default_chunk_count(static_cast<uint32_t>(dim));
  if (chunks > engine::diskann::pq::MAX_FILE_CHUNKS) {
    return TarnError::invalid_argument("diskann pq chunk count " + std::to_string(chunks) +
                                       " is above " +
                                       std::to_string(engine::diskann::pq::MAX_FILE_CHUNKS));
  }

  // Built with a fixed alpha of 1.2 and no saturation. Neighbours whose id is not in `ids` are
  // dropped below.
  auto graph = c.build_vamana_graph(field, p.max_degree, p.list_size, 0, false, *metric, 1.2);
  if (!graph) return std::move(graph).error();

  // Node numbers by id (a repeated id takes its last document's number) and
  // the builder's list of each id.
  std::unordered_map<std::string_view, uint32_t> number_of;
  number_of.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) number_of[ids[i]] = static_cast<uint32_t>(i);
  // The keys view graph->node_ids, which lives as long as `graph`.
  std::unordered_map<std::string_view, size_t> list_of;
  list_of.reserve(graph->list_nodes.size());
  for (size_t k = 0; k < graph->list_nodes.size(); ++k) {
    list_of[graph->node_ids[graph->list_nodes[k]]] = k;
  }
  std::vector<std::vector<uint32_t>>& neighbours = file.neighbours;
  neighbours.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto k = list_of.find(ids[i]);
    // A file node without a builder list keeps an empty list until connect_lists runs.
    if (k == list_of.end()) continue;
    for (uint32_t nb : graph->lists[k->second]) {
      auto n = number_of.find(graph->node_ids[nb]);
      // Neighbour ids become file numbers; every neighbour sharing a repeated id points at that
      // id's last number.
      if (n != number_of.end()) neighbours[i].push_back(n->second);
    }
  }
  // Falls back to node 0 when the graph has no entry ids or its first entry is not in the file.
  uint32_t entry_point = 0;
  if (!graph->entry_ids.empty()) {
    if (auto n = number_of.find(graph->entry_ids.front()); n != number_of.end()) {
      entry_point = n->second;
    }
  }
  file.entry_point = entry_point;
  // The file is searched from its entry point alone: link the graph's entry
  // nodes to each other and join every node the walk from the entry point
  // does not reach (diskann/connect.h).
  {
    std::vector<uint32_t> hubs;
    for (const std::string& id : graph->entry_ids) {
      if (auto n = number_of.find(id); n != number_of.end()) hubs.push_back(n->second);
    }
    engine::index::NodeVectors rows;
    // The rows borrow the file's own ids and vectors, which outlive the call.
    for (size_t i = 0; i < ids.size(); ++i) rows.push_borrowed(&ids[i], vectors[i]);
    engine::diskann::connect_lists(rows, *metric, p.max_degree, entry_point, hubs, neighbours);
  }
  // Checked before PQ training, the last long step.
  if (concurrency::stop_requested()) return error::cancelled_error();

  // The codebook is trained on every vector of the file, split into `chunks` parts.
  file.codebook =
      engine::diskann::pq::PqCodebook::train(vectors, static_cast<uint32_t>(dim), chunks);
  file.codes.reserve(vectors.size());
  for (const auto& v : vectors) {
    // A stop request is polled every 4096 encodings, starting at 0. A break leaves the codes
    // incomplete, so the check after the loop returns the cancelled error instead of the file.
    if (file.codes.size() % 4096 == 0 && concurrency::stop_requested()) break;
    file.codes.push_back(file.codebook.encode(v));
  }
  if (concurrency::stop_requested()) return error::cancelled_error();
  return std::optional<DiskAnnFile>(std::move(file));
}

Result<void> write_prepared_diskann_file(const engine::Collection& c, const std::string& dir,
                                         std::string_view field, const DiskAnnFile& file,
                                         JsonValue& param) {
  // Creates the collection's index directory before the file is written; a failure becomes an
  // internal error that keeps the file system's message.
  const std::string index_dir = engine::persistence::join_path(dir, "index");
  if (auto r = c.fs().create_dirs(index_dir); !r) {
    return TarnError::internal("diskann mkdir: " + r.error().message());
  }
  const std::string entry = diskann_file_entry(field);
  TARN_RETURN_IF_ERROR(engine::diskann::format::write_diskann_file(
      c.fs(), engine::persistence::join_path(dir, entry), file.dim, file.metric, file.max_degree,
      file.entry_point, file.codebook, file.codes, file.neighbours, file.vectors, file.ids));

  // The parameters are updated only after the file is written, so a failed write leaves them
  // unchanged.
  param["file"] = entry;
  param["entry_point"] = file.entry_point;
  // Counts the file's vectors, which are only those of the file's dimension, not every document.
  param["doc_count"] = static_cast<uint64_t>(file.ids.size());
  param["pq_chunk_num"] = file.codebook.num_chunks;
  // Removes any "graph" member; the file's entry now takes its place.
  param.erase("graph");
  return ok();
}

Result<void> build_diskann_metadata(const engine::Collection& c, const std::string& dir,
                                    std::string_view field, JsonValue& param) {
  auto file = prepare_diskann_file(c, field, param);
  if (!file) return std::move(file).error();
  // No file to write: succeed with `param` untouched.
  if (!*file) return ok();
  return write_prepared_diskann_file(c, dir, field, **file, param);
}

}  // namespace tarn_core::service

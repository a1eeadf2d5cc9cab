#pragma once
// ANN metadata: what an index build writes into a vector column's index
// parameter object. The object's "type" picks the kind; its keys, read
// leniently with defaults, give the build parameters; the engine builders
// run; their result is written back into the object:
//
//   HNSW, Vamana  "graph": {"adj": {id: [neighbour ids]}, "entry_id": first
//                 entry id or "", "entry_ids": [entry ids]}, the builder's
//                 lists with every id joined to what a walk from the entry
//                 ids reaches (engine/index/reach.h), each list within the
//                 builder's degree (2m for HNSW, max_degree for Vamana)
//   IVF           "coarse_centroids": [[numbers]], "postings": [[ids]] (one
//                 list per centroid, empty ones included)
//   DiskANN       the file "index/{field}.diskann" in the collection
//                 directory, and "file", "entry_point", "doc_count",
//                 "pq_chunk_num" (any "graph" removed)
//
// The caller decides where the object is stored. A failure leaves the object
// unchanged.
//
// Before a builder runs, its parameters and the memory it plans to take are
// checked (build_budget.h): a graph degree above 1024 is refused (invalid
// argument), and so is a build whose plan does not fit the memory limit or
// the machine (resource exhausted). A build whose work is cancelled
// (concurrency/cancel.h) returns error::cancelled_error() with nothing
// written.
// Thread safety: the functions read the collection, whose lock the caller
// holds (exclusively, since the DiskANN file of a column is rewritten); the
// builders and the codebook training run loops on the worker pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/diskann/pq.h"
#include "model/doc.h"
#include "result.h"

namespace tarn_core::engine {
class Collection;
}

namespace tarn_core::service {

enum class AnnKind { kNone, kIvf, kHnsw, kVamana, kDiskAnn };

// By "type": "ivf" or 2 -> kIvf; "hnsw", "hnsw_rabitq", 1 or 4 -> kHnsw;
// "vamana" or 6 -> kVamana; "diskann" or 5 -> kDiskAnn; anything else
// (no "type", other words or codes, a negative or fractional number, another
// JSON kind, an object that is no JSON object) -> kNone.
AnnKind ann_kind_from_obj(const model::JsonValue& index_param);
// ann_kind_from_obj(index_param) == kDiskAnn.
bool is_diskann_index(const model::JsonValue& index_param);

// The build parameters, each read from its key when that holds a
// non-negative integer (alpha: any number; saturate: a bool), else the
// default. Where two keys are named, the second is read only when the first
// is absent.
struct IvfParams {
  uint64_t n_list = 16;  // "n_list"
  uint64_t n_iters = 0;  // "n_iters"
};
struct HnswParams {
  uint64_t m = 16;      // "m", else "max_degree"
  uint64_t metric = 2;  // "metric_type"
};
struct VamanaParams {
  uint64_t max_degree = 64;  // "max_degree"
  uint64_t list_size = 100;  // "search_list_size", else "list_size"
  double alpha = 1.2;        // "alpha"
  bool saturate = false;     // "saturate_graph"
  uint64_t metric = 2;       // "metric_type"
};
struct DiskAnnParams {
  uint64_t max_degree = 64;   // "max_degree"
  uint64_t list_size = 50;    // "list_size", else "search_list_size"
  uint64_t pq_chunk_num = 0;  // "pq_chunk_num"; 0: derived from the dimension
  uint64_t metric = 2;        // "metric_type"
};
IvfParams resolve_ivf_params(const model::JsonValue& index_param);
HnswParams resolve_hnsw_params(const model::JsonValue& index_param);
VamanaParams resolve_vamana_params(const model::JsonValue& index_param);
DiskAnnParams resolve_diskann_params(const model::JsonValue& index_param);

// The metric code as a build uses it. Error (invalid argument) whose message
// is "invalid argument: unsupported MetricType value: {}" for a code above 4
// (the Python layer reports the error's text form there).
Result<uint32_t> build_metric(uint64_t metric);

// A column name that becomes part of a file name: refused when it is empty,
// "." or "..", or holds "/" or NUL, which would put the index file outside
// the collection's "index" directory. Error (invalid argument): "invalid
// column name for an index file: {name:?}".
Result<void> check_index_file_name(std::string_view field);

// Adds the metadata of an IVF, HNSW or Vamana object; does nothing for
// DiskANN and kNone. Errors: build_metric's; check_graph_degree's and
// check_planned_memory's (build_budget.h); the builders' (invalid argument:
// "hnsw m must be > 0", "vamana max_degree must be > 0", "ivf n_list must be
// > 0", "no dense vectors found for field: {}"; cancelled_error()).
Result<void> populate_ann_metadata(const engine::Collection& c, std::string_view field,
                                   model::JsonValue& index_param);

// Builds the DiskANN file of `field` in the collection directory `dir`,
// through the collection's file system, and writes its keys. The file holds
// the documents whose vector under `field` is plain f32 (quantised, sparse
// and missing vectors are left out), in collection order, numbered from 0.
// Of those, only vectors of the file's dimension go in: the column's
// declared dimension when some vector has it, else the first vector's
// length; a document whose vector has another length (a backfilled empty
// vector, say) is left out like a quantised one, and the query road finds
// it beside the file. Without such vectors nothing is written and the
// object is unchanged. The graph is a Vamana graph with alpha 1.2 and no
// saturation; the file is searched from its entry point alone, so its lists
// are the graph's with the graph's entry nodes linked to each other and
// every node joined to what the entry point reaches (diskann/connect.h;
// the object's "graph" keys are not involved). The chunk count is the
// asked one, or dim / 2 for dim > 3, else 1 (at most 989). Errors:
// check_index_file_name's; build_metric's; check_graph_degree's and
// check_planned_memory's; the Vamana builder's; invalid argument "diskann
// pq chunk count {} is above 989" before any training; cancelled_error()
// before the writing begins (the writing does not look at the flag);
// internal "diskann mkdir: {}" when the "index" directory cannot be made;
// the file writer's (diskann/writer.h). The file is replaced by rename,
// synced; a reader that mapped the old one keeps it. It is
// prepare_diskann_file, then write_prepared_diskann_file.
Result<void> build_diskann_metadata(const engine::Collection& c, const std::string& dir,
                                    std::string_view field, model::JsonValue& index_param);

// A DiskANN file made in memory and not yet written.
struct DiskAnnFile {
  uint32_t dim = 0;
  uint32_t metric = 0;
  uint32_t max_degree = 0;
  uint32_t entry_point = 0;
  engine::diskann::pq::PqCodebook codebook;
  std::vector<engine::diskann::pq::Code> codes;
  std::vector<std::vector<uint32_t>> neighbours;
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> ids;
};
// The steps of build_diskann_metadata before the writing, with their
// errors; none when the column has no vector for a file (nothing is then
// written and the object stays as it is). Changes nothing.
Result<std::optional<DiskAnnFile>> prepare_diskann_file(const engine::Collection& c,
                                                        std::string_view field,
                                                        const model::JsonValue& index_param);
// Writes `file` as the DiskANN file of `field` under `dir` and its keys into
// the object. Errors: "diskann mkdir: {}", the file writer's.
Result<void> write_prepared_diskann_file(const engine::Collection& c, const std::string& dir,
                                         std::string_view field, const DiskAnnFile& file,
                                         model::JsonValue& index_param);

// The relative path of a column's DiskANN file: "index/{field}.diskann".
std::string diskann_file_entry(std::string_view field);

}  // namespace tarn_core::service

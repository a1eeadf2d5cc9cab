#pragma once
// The option classes handed to the collection service (CollectionOption,
// IndexOption, OptimizeOption, AddColumnOption, AlterColumnOption) and
// CollectionStats, the statistics snapshot it returns. Each keeps what its
// constructor was given and shows it through read-only getters.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <cstdint>
#include <optional>

#include "model/stats.h"

namespace tarn_native::options {

// Each returns the class, built on first use and kept for the life of the
// process (borrowed), or nullptr with the error set.
PyTypeObject* collection_option_type();
PyTypeObject* index_option_type();
PyTypeObject* optimize_option_type();
PyTypeObject* add_column_option_type();
PyTypeObject* alter_column_option_type();
PyTypeObject* collection_stats_type();

// What a CollectionOption keeps; index_cache_size, max_doc_id and
// latency_mode only draw a warning when set.
struct CollectionOptionValues {
  bool read_only = false;
  bool enable_mmap = true;
  uint32_t segment_num = 0;
};

struct OptimizeOptionValues {
  uint32_t concurrency = 0;
  bool compact_docs = false;
  bool sort_by_id = false;
  bool prune_orphan_columns = false;
  bool rebuild_ann_metadata = true;
  bool checkpoint = true;
};

// The values of an instance of the class, or none when `obj` is not one.
std::optional<CollectionOptionValues> collection_option_values(PyObject* obj);
std::optional<OptimizeOptionValues> optimize_option_values(PyObject* obj);
// The concurrency of an IndexOption, AddColumnOption or AlterColumnOption
// (each checked by its own function), or none when `obj` is not one.
std::optional<uint32_t> index_option_concurrency(PyObject* obj);
std::optional<uint32_t> add_column_option_concurrency(PyObject* obj);
std::optional<uint32_t> alter_column_option_concurrency(PyObject* obj);

// A new CollectionStats holding `stats`, or nullptr with the error set.
PyObject* wrap_collection_stats(tarn_core::model::CollectionStats stats);

}  // namespace tarn_native::options

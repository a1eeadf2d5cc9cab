/*
 * Implements the schema and index changes of a handle. Each public entry point refuses a read-only
 * handle, then enters change_writable, which takes the collection's exclusive lock, runs one
 * *_locked body, and on success checkpoints and resets the handle's counters. create_index and
 * optimize additionally run on run_cancellable's thread, so the cancel flag reaches the bodies.
 * DiskANN rebuilds drop this handle's cached mapping through a callback, so its next search maps
 * the new file.
 */
#include "service/index_ops.h"

#include <cmath>
#include <utility>
#include <vector>

#include "concurrency/cancel.h"
#include "engine/collection.h"
#include "engine/crud.h"
#include "engine/index_settings.h"
#include "json/reader.h"
#include "service/ann_metadata.h"
#include "service/cancellable.h"
#include "service/config.h"
#include "service/handle.h"
#include "unicode/unicode.h"

namespace tarn_core::service {
namespace {

using engine::member;
using engine::non_negative_integer;
using model::JsonValue;

// A missing key and a negative or non-integer value both give nullopt.
std::optional<uint64_t> integer_member(const JsonValue& param, std::string_view key) {
  const JsonValue* v = member(param, key);
  return v == nullptr ? std::nullopt : non_negative_integer(*v);
}

bool is_vector_column(const model::CollectionSchema& schema, std::string_view name) {
  for (const auto& v : schema.vectors) {
    if (v.name == name) return true;
  }
  return false;
}

bool is_field_column(const model::CollectionSchema& schema, std::string_view name) {
  for (const auto& f : schema.fields) {
    if (f.name == name) return true;
  }
  return false;
}

// `text` without the Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
  // begin starts at the size as an "unset" mark. For "  7 ", begin becomes 2 and end becomes 3,
  // giving "7".
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t cp = unicode::next_code_point(text, pos);
    if (unicode::is_white_space(cp)) continue;
    if (begin == text.size()) begin = start;
    end = pos;
  }
  // All-white-space or empty text leaves begin at or past end, giving an empty view.
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

// The frame of a schema or index change past the read-only refusal: `body`
// runs on the collection under its exclusive lock; on success (and when
// `checkpoint`) a synced checkpoint follows and the handle's counters are
// reset. Work cancelled while it waited for the lock stops before the body;
// once the body succeeded, nothing is cancelled.
template <class F>
Result<void> change_writable(Handle& h, bool checkpoint, F&& body) {
  // Checked before the lock is taken: in a forked child, the lock may be held by a parent thread
  // that no longer exists.
  TARN_RETURN_IF_ERROR(check_owned_here(h));
  EngineCollection& e = h.engine();
  return with_write_lock(e, [&](engine::Collection& c) -> Result<void> {
    TARN_RETURN_IF_ERROR(check_directory_held(h));
    // This catches a collection opened read-only, even through a writable handle.
    if (c.read_only) return read_only_error();
    // Cancellation is checked once, after the lock wait and before any change.
    if (concurrency::stop_requested()) return error::cancelled_error();
    TARN_RETURN_IF_ERROR(body(c));
    // Clears the cancel flag for the rest of this frame, so a checkpoint after a successful body
    // runs to its end.
    concurrency::CancelScope not_cancelled(nullptr);
    if (!checkpoint) return ok();
    TARN_RETURN_IF_ERROR(c.checkpoint(h.io_dir()));
    // Counters are reset only after the checkpoint succeeded; a failed checkpoint leaves them
    // counting.
    h.ops_counter.store(0, std::memory_order_seq_cst);
    h.wal_bytes_counter.store(0, std::memory_order_seq_cst);
    e.refresh_disk_mark(h.io_dir());
    return ok();
  });
}

// The whole frame: a read-only handle refused first.
template <class F>
Result<void> schema_change(Handle& h, bool checkpoint, F&& body) {
  // A read-only handle is refused before the ownership check and the lock.
  if (h.read_only()) return read_only_error();
  return change_writable(h, checkpoint, std::forward<F>(body));
}

DropCachedIndex drop_from_cache(Handle& h) {
  // Captures the handle by reference, so the callback is valid only while the call that made it
  // runs.
  return [&h](const std::string& column) { h.drop_cached_diskann(column); };
}

}  // namespace

Result<void> create_index_locked(engine::Collection& c, const std::string& dir,
                                 std::string_view field, JsonValue param, uint32_t concurrency,
                                 const DropCachedIndex& drop_cached) {
  // The field may name either a vector column or a scalar column.
  if (!is_vector_column(c.schema(), field) && !is_field_column(c.schema(), field)) {
    return TarnError::invalid_argument("column not found for build_index: " + std::string(field));
  }
  if (ann_kind_from_obj(param) == AnnKind::kDiskAnn) {
    TARN_RETURN_IF_ERROR(build_diskann_metadata(c, dir, field, param));
    // Only this handle's cached mapping of the column is dropped, after the new file is written.
    if (drop_cached) drop_cached(std::string(field));
  } else {
    TARN_RETURN_IF_ERROR(build_index_for_type(c, field, param));
  }
  apply_quantization(c, field, param);
  // The stored param is marked built and records the concurrency used, 0 when neither the caller
  // nor set_index_option gave one.
  param["built"] = true;
  param["concurrency"] = concurrency;
  return c.store_index_param(field, std::move(param));
}

Result<void> build_index_for_type(engine::Collection& c, std::string_view field, JsonValue& param) {
  // Only the integer codes select these two builds; a word goes on below.
  const engine::IndexSettings settings = engine::read_index_settings(param);
  if (settings.type_code == index_type_code(IndexType::FTS)) {
    // The default tokenizer is written back into param, so the stored param names it.
    const std::string tokenizer = settings.tokenizer_name.value_or("standard");
    param["tokenizer"] = tokenizer;
    c.build_fts_index(field, tokenizer);
    return ok();
  }
  if (settings.type_code == index_type_code(IndexType::INVERT)) {
    c.build_inverted_index(field, settings.range_optimization);
    return ok();
  }
  return populate_ann_metadata(c, field, param);
}

void apply_quantization(engine::Collection& c, std::string_view field, const JsonValue& param) {
  const auto q = integer_member(param, "quantize_type");
  // A missing or unknown code matches none of the branches and leaves the field unquantized.
  if (q == quantize_type_code(QuantizeType::FP16)) {
    c.quantize_field_fp16(field);
  } else if (q == quantize_type_code(QuantizeType::INT8)) {
    c.quantize_field_int8(field);
  } else if (q == quantize_type_code(QuantizeType::INT4)) {
    c.quantize_field_int4(field);
  }
}

std::optional<JsonValue> parse_expression_literal(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Empty or white-space-only text means no default at all, not an empty string.
  if (trimmed.empty()) return std::nullopt;
  json::Parser parser;
  // Text that parses as JSON gives its value: "42" gives a number and "true" a bool.
  if (auto root = parser.parse(trimmed)) return json::to_json_value(*root);
  // Otherwise the trimmed text itself becomes a string default, so abc gives "abc".
  return JsonValue(std::string(trimmed));
}

model::StoredVector default_vector(const JsonValue& value) {
  if (value.is_array()) {
    model::Dense dense;
    for (const JsonValue& element : value) {
      // Non-numeric elements are skipped: [1, "x", 2] gives the dense vector [1, 2].
      if (element.is_number()) dense.push_back(static_cast<float>(element.get<double>()));
    }
    return dense;
  }
  if (value.is_object()) {
    model::Sparse sparse;
    for (const auto& [key, weight] : value.items()) {
      if (weight.is_number()) sparse[key] = weight.get<double>();
    }
    return sparse;
  }
  // Any other value, such as a plain number or a string, gives an empty dense vector.
  return model::Dense();
}

Result<void> add_column_locked(engine::Collection& c, ColumnSchema column,
                               const std::optional<JsonValue>& default_value) {
  if (auto* field = std::get_if<model::FieldSchema>(&column)) {
    // The name is copied first because the schema is moved into add_field_column.
    const std::string name = field->name;
    TARN_RETURN_IF_ERROR(c.add_field_column(std::move(*field)));
    if (default_value) c.backfill_field_column(name, *default_value);
    return ok();
  }
  auto& vector = std::get<model::VectorSchema>(column);
  const std::string name = vector.name;
  std::optional<model::StoredVector> fill;
  // The default is converted and checked before the column is added, so a bad default leaves the
  // schema unchanged.
  if (default_value) {
    fill = default_vector(*default_value);
    // Written as null, such a value would make the documents unreadable.
    if (!engine::vector_values_finite(*fill)) {
      return TarnError::invalid_argument("non-finite vector value in the default of column '" +
                                         name + "'");
    }
  }
  TARN_RETURN_IF_ERROR(c.add_vector_column(std::move(vector)));
  // Backfill runs only after the column exists.
  if (fill) c.backfill_vector_column(name, std::move(*fill));
  return ok();
}

SchemaChanges extract_schema_changes(const std::optional<ColumnSchema>& column) {
  SchemaChanges out;
  // Without a column, every change is empty and nothing is altered.
  if (!column) return out;
  if (const auto* vector = std::get_if<model::VectorSchema>(&*column)) {
    out.data_type = vector->data_type;
    // A dimension of 0 means "keep the current one" and is not sent.
    if (vector->dimension != 0) out.dimension = vector->dimension;
    return out;
  }
  const auto& field = std::get<model::FieldSchema>(*column);
  out.data_type = field.data_type;
  out.nullable = field.nullable;
  return out;
}

Result<void> alter_column_locked(engine::Collection& c, std::string_view old_name,
                                 const std::optional<std::string>& new_name_in,
                                 const SchemaChanges& changes) {
  // An empty new name counts as none.
  const std::string new_name = new_name_in.value_or(std::string());
  // Renaming to the same name is a no-op, not a conflict.
  const bool renames = !new_name.empty() && new_name != old_name;
  // The target is checked against both kinds of column before anything changes.
  if (renames &&
      (is_field_column(c.schema(), new_name) || is_vector_column(c.schema(), new_name))) {
    return TarnError::invalid_argument("rename target already exists: " + new_name);
  }
  if (is_field_column(c.schema(), old_name)) {
    // Only a vector schema sets dimension, so this refuses a vector schema given for a scalar
    // column.
    if (changes.dimension) {
      return TarnError::invalid_argument("scalar alter_column does not support dimension update");
    }
    TARN_RETURN_IF_ERROR(c.alter_field_column(old_name, changes.data_type, changes.nullable));
    if (renames) TARN_RETURN_IF_ERROR(c.rename_field_column(old_name, new_name));
    return ok();
  }
  // Any name that is not a scalar column is passed to the vector path.
  TARN_RETURN_IF_ERROR(c.alter_vector_column(old_name, changes.data_type, changes.dimension));
  if (renames) TARN_RETURN_IF_ERROR(c.rename_vector_column(old_name, new_name));
  return ok();
}

Result<void> optimize_locked(engine::Collection& c, const std::string& dir,
                             const OptimizeSteps& steps, const DropCachedIndex& drop_cached) {
  // The steps always run in this order: compaction, then sort, then pruning, then rebuild.
  if (steps.compact_docs) c.compact_keep_latest_by_id();
  if (steps.sort_by_id) c.sort_docs_by_id();
  if (steps.prune_orphan_columns) c.prune_orphan_columns();
  if (steps.rebuild_ann_metadata) {
    TARN_RETURN_IF_ERROR(rebuild_all_ann_metadata_locked(c, dir, drop_cached));
  }
  return ok();
}

Result<void> rebuild_all_ann_metadata_locked(engine::Collection& c, const std::string& dir,
                                             const DropCachedIndex& drop_cached) {
  struct Rebuilt {
    std::string name;
    JsonValue param;
    bool diskann = false;
    std::optional<DiskAnnFile> file;  // to write
  };
  std::vector<Rebuilt> rebuilt;
  for (const model::VectorSchema& column : c.schema().vectors) {
    // Vector columns without an object param have no index and are skipped.
    if (!column.index_param || !column.index_param->is_object()) continue;
    Rebuilt r{column.name, *column.index_param, false, std::nullopt};
    if (is_diskann_index(r.param)) {
      auto file = prepare_diskann_file(c, column.name, r.param);
      // A failed preparation returns before any file is written or param stored.
      if (!file) return std::move(file).error();
      r.diskann = true;
      r.file = std::move(*file);
    } else {
      TARN_RETURN_IF_ERROR(populate_ann_metadata(c, column.name, r.param));
    }
    rebuilt.push_back(std::move(r));
  }
  // Every build succeeded: the files are written (nothing here looks at
  // the cancel flag any more).
  for (Rebuilt& r : rebuilt) {
    if (!r.diskann) continue;
    if (r.file) {
      TARN_RETURN_IF_ERROR(write_prepared_diskann_file(c, dir, r.name, *r.file, r.param));
      r.file.reset();
    }
    // Drops run column by column, each right after that column's file is written.
    if (drop_cached) drop_cached(r.name);
  }
  // Params are stored last, only after every file was written.
  for (Rebuilt& r : rebuilt) TARN_RETURN_IF_ERROR(c.store_index_param(r.name, std::move(r.param)));
  return ok();
}

Result<void> create_index(Handle& h, std::string_view field, JsonValue param,
                          std::optional<uint32_t> concurrency, const CancelPoll& poll) {
  if (h.read_only()) return read_only_error();
  // The budget is checked before the worker thread starts or the lock is taken.
  TARN_RETURN_IF_ERROR(check_memory_budget(memory_limit_mb(), current_rss_mb()));
  // An explicit concurrency wins; otherwise the handle's set_index_option value is used, which is
  // 0 if it was never set.
  const uint32_t used = concurrency.value_or(h.default_index_concurrency.load());
  return run_cancellable(poll, [&] {
    return change_writable(h, true, [&](engine::Collection& c) {
      // The process-wide flag is set under the lock, before the build runs.
      if (is_diskann_index(param)) set_diskann_loaded();
      return create_index_locked(c, h.io_dir(), field, std::move(param), used, drop_from_cache(h));
    });
  });
}

Result<void> drop_index(Handle& h, std::string_view field) {
  return schema_change(h, true, [&](engine::Collection& c) { return c.drop_index(field); });
}

Result<void> drop_column(Handle& h, std::string_view field) {
  return schema_change(h, true, [&](engine::Collection& c) { return c.drop_column(field); });
}

Result<void> add_column(Handle& h, ColumnSchema column, std::string_view expression) {
  // The expression is parsed before the lock, so the lock is held only for the change itself.
  const std::optional<JsonValue> default_value = parse_expression_literal(expression);
  return schema_change(h, true, [&](engine::Collection& c) {
    return add_column_locked(c, std::move(column), default_value);
  });
}

Result<void> alter_column(Handle& h, std::string_view old_name,
                          const std::optional<std::string>& new_name,
                          const std::optional<ColumnSchema>& column) {
  const SchemaChanges changes = extract_schema_changes(column);
  return schema_change(h, true, [&](engine::Collection& c) {
    return alter_column_locked(c, old_name, new_name, changes);
  });
}

Result<void> optimize(Handle& h, const OptimizeSteps& steps, bool checkpoint,
                      const CancelPoll& poll) {
  return run_cancellable(poll, [&] {
    // The read-only refusal happens inside the cancellable call, so with a poll it runs on the
    // worker thread.
    return schema_change(h, checkpoint, [&](engine::Collection& c) {
      return optimize_locked(c, h.io_dir(), steps, drop_from_cache(h));
    });
  });
}

}  // namespace tarn_core::service

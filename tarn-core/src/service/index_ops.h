#pragma once
// Index and column operations, the Python-free half of create_index,
// drop_index, drop_column, add_column, alter_column and optimize: which
// builder runs for an index parameter object, what is added to it and where
// it is stored, when vectors are re-stored quantised, the default value of
// an added column, the checks of a rename, and the steps of optimize.
//
// The `_locked` functions change the engine collection, whose lock the
// caller holds exclusively; they write no checkpoint (the caller follows a
// successful one with a synced checkpoint). Each checks what it can before
// it changes anything: a failure leaves the collection as it was, except
// where a function says otherwise.
//
// The handle operations at the end wrap them in the frame every schema or
// index change shares: a read-only handle is refused first; the engine
// collection is locked exclusively; the body runs; on success a synced
// checkpoint follows and resets the handle's two counters. A failed
// checkpoint is the call's error with the change kept in memory (its log is
// then held until a checkpoint completes, persistence/checkpoint.h).
//
// create_index and optimize can be cancelled while they build
// (cancellable.h): they then return error::cancelled_error() and leave the
// collection, its files and the handle's opened files as they were. Once
// the builds succeeded nothing is cancelled: files are renamed into place,
// the index is stored and the checkpoint runs to its end. (Of optimize, the
// steps that run before the rebuild - compaction, sorting, pruning - stay
// applied in memory, as when the rebuild fails; they are quick.)
//
// Thread safety: the `_locked` functions as above; the handle operations
// may run on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/doc.h"
#include "model/schema.h"
#include "result.h"
#include "service/build_budget.h"
#include "service/cancellable.h"
#include "types.h"

namespace tarn_core::engine {
class Collection;
}

namespace tarn_core::service {

class Handle;

// Forgets the handle's opened DiskANN file of a column, so that its next
// query opens the file just built.
using DropCachedIndex = std::function<void(const std::string& column)>;

// ---- create_index.

// Builds the index `param` asks for on `field` and stores it:
//  1. `field` must be a column: error (invalid argument) "column not found
//     for build_index: {}" before anything is built, so that a failed call
//     leaves no index behind.
//  2. A DiskANN object (ann_metadata.h): the file is built and the handle's
//     opened file of `field` dropped; otherwise build_index_for_type.
//  3. apply_quantization; "built": true; "concurrency": `concurrency`.
//  4. The object becomes the index parameters of the column (vector column
//     first, then scalar).
// Errors: those of the builders (ann_metadata.h); nothing is stored then,
// and no vector re-stored (a DiskANN file written before a later failure
// stays, but none follows the write).
Result<void> create_index_locked(engine::Collection& c, const std::string& dir,
                                 std::string_view field, model::JsonValue param,
                                 uint32_t concurrency, const DropCachedIndex& drop_cached);

// By the object's integer "type": 11 builds the full-text index of `field`
// with the tokenizer named by "tokenizer_name" when it is a string (the
// empty one included), else "standard", and writes it to "tokenizer"; 10
// builds the equality index with the "enable_range_optimization" flag (a
// bool, else false); anything else is populate_ann_metadata's.
Result<void> build_index_for_type(engine::Collection& c, std::string_view field,
                                  model::JsonValue& param);

// "quantize_type" 1, 2 or 3 (a non-negative integer) re-stores the column's
// plain f32 vectors as fp16, int8 or int4; anything else does nothing.
void apply_quantization(engine::Collection& c, std::string_view field,
                        const model::JsonValue& param);

// ---- add_column.

// The default of an added column: `text` with Unicode white space trimmed
// from both ends; none when nothing is left; the JSON value when the rest is
// one JSON value; else the rest as a JSON string.
std::optional<model::JsonValue> parse_expression_literal(std::string_view text);

// The stored vector a JSON default fills a vector column with: an array
// gives the plain f32 vector of its numbers (other elements skipped, each
// rounded to 32 bits), an object the sparse vector of its number members,
// anything else an empty dense vector.
model::StoredVector default_vector(const model::JsonValue& value);

using ColumnSchema = std::variant<model::FieldSchema, model::VectorSchema>;

// Adds the column, then fills every document with `default_value` when
// there is one. A vector default with a non-finite value (an element beyond
// the 32-bit range) is refused before anything changes: error (invalid
// argument) "non-finite vector value in the default of column '{}'".
// Errors: also those of Collection::add_field_column / add_vector_column.
Result<void> add_column_locked(engine::Collection& c, ColumnSchema column,
                               const std::optional<model::JsonValue>& default_value);

// ---- alter_column.

struct SchemaChanges {
  std::optional<DataType> data_type;
  std::optional<bool> nullable;
  std::optional<uint32_t> dimension;  // vector columns; never 0
};

// What a schema object given to alter_column changes: none -> nothing; a
// vector column -> its type and its dimension when not 0; a scalar column ->
// its type and nullable flag. Names and index parameters are not used.
SchemaChanges extract_schema_changes(const std::optional<ColumnSchema>& column);

// Alters `old_name` and renames it to `new_name` (an empty one counts as
// none). Checked first: a rename onto another existing column ("rename
// target already exists: {}"), a dimension change of a scalar column
// ("scalar alter_column does not support dimension update"), both invalid
// argument; then the engine's alter and rename errors. A failed rename
// after a successful alter leaves the alter applied.
Result<void> alter_column_locked(engine::Collection& c, std::string_view old_name,
                                 const std::optional<std::string>& new_name,
                                 const SchemaChanges& changes);

// ---- optimize.

struct OptimizeSteps {
  bool compact_docs = false;
  bool sort_by_id = false;
  bool prune_orphan_columns = false;
  bool rebuild_ann_metadata = false;
};

// Runs the asked steps in that order; the first error (only the rebuild
// fails) ends it with the earlier steps applied.
Result<void> optimize_locked(engine::Collection& c, const std::string& dir,
                             const OptimizeSteps& steps, const DropCachedIndex& drop_cached);

// Builds the metadata of every vector column whose index parameters are a
// JSON object, in schema order, each on a copy: DiskANN objects rebuild
// their file (and the column's opened file is dropped), the others through
// populate_ann_metadata. "built" and "concurrency" are left alone; nothing
// is quantised. The DiskANN files are made in memory first and written
// once every column's build succeeded, then the copies replace the columns'
// parameters. The first error is returned with no parameters replaced: a
// build error (a cancel included) before any file is written; a file's
// write error after the files before it were written.
Result<void> rebuild_all_ann_metadata_locked(engine::Collection& c, const std::string& dir,
                                             const DropCachedIndex& drop_cached);

// ---- The handle operations (the frame above). Each refuses first a
// read-only handle (invalid argument "collection is read-only"), then a
// handle inherited through fork() (check_owned_here, handle.h), then, under
// the lock, a retired collection or a directory no longer held
// (check_directory_held) and a collection opened read-only; "collection
// lock poisoned" as every locked call.

// The memory budget is checked before the lock (memory_limit_mb, config.h);
// the concurrency stored is `concurrency`, else the handle's default. A
// DiskANN object marks the DiskANN runtime loaded whatever follows, and the
// handle's opened file of the column is dropped after the build.
// `poll`, when given, may cancel the build (cancellable.h).
Result<void> create_index(Handle& h, std::string_view field, model::JsonValue param,
                          std::optional<uint32_t> concurrency, const CancelPoll& poll = {});
// Errors: also the engine's "column not found for drop_index: {}" /
// "column not found for drop_column: {}" (not found). Neither touches an
// index file or the DiskANN files the handle has opened.
Result<void> drop_index(Handle& h, std::string_view field);
Result<void> drop_column(Handle& h, std::string_view field);
// `expression` gives the default (parse_expression_literal).
Result<void> add_column(Handle& h, ColumnSchema column, std::string_view expression);
// `column`, when given, says what changes (extract_schema_changes).
Result<void> alter_column(Handle& h, std::string_view old_name,
                          const std::optional<std::string>& new_name,
                          const std::optional<ColumnSchema>& column);
// With `checkpoint` false the changes stay in memory and the counters keep
// their values. `poll`, when given, may cancel the rebuild (cancellable.h).
Result<void> optimize(Handle& h, const OptimizeSteps& steps, bool checkpoint,
                      const CancelPoll& poll = {});

}  // namespace tarn_core::service

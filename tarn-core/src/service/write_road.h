#pragma once
// The write road of a handle: document writes logged and synced before they
// are applied, the checkpoint policy that follows each write call, and the
// manual checkpoint (flush).
//
// write_logged(h, record), the part the binding runs without the
// interpreter lock, under the engine collection's exclusive lock:
//  1. Validate the documents of an insert, upsert or update
//     (validate_write below); nothing is logged or counted on failure.
//  0. Before the lock: refuse a handle a child made by fork() inherited
//     (check_owned_here, handle.h).
//  2. Refuse a read-only handle, a retired collection (reopened or
//     destroyed), a directory whose lock file is no longer the one the
//     handle holds (check_directory_held) and a collection whose own
//     read-only flag is set: an acknowledged write must be applied, and the
//     engine skips writes on a read-only collection.
//  3. When the log is held by a failed checkpoint (a schema or index
//     change's, or one that failed after committing its snapshot:
//     persistence/checkpoint.h), run that checkpoint again; success resets
//     both counters.
//  4. Append the record to the log and sync it (fsync in "always" mode,
//     fdatasync otherwise); on failure nothing is applied or counted. While
//     the log is still held the append is refused: "append wal segment
//     failed: {dir}: a change outside the log is not saved yet; a
//     checkpoint must complete first (call flush)".
//  5. Add the appended bytes to the handle's byte counter, apply the record
//     in memory (Collection::apply_wal_record, as replay does), and note
//     the directory's state (DiskMark).
//  6. Count the call; when the policy says so (durability.h), checkpoint.
//     Success resets both counters; a failed checkpoint is the call's error,
//     the write staying logged and applied, the counters kept, so the next
//     call tries again.
// So a write is acknowledged only after its log line is synced, and every
// acknowledged write is applied.
//
// Thread safety: any thread; the engine collection's lock orders writes of
// every handle sharing it, so log order is apply order.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/persistence/wal_record.h"
#include "model/doc.h"
#include "result.h"
#include "service/cancellable.h"
#include "service/handle.h"

namespace tarn_core::service {

// Container levels a field value may have: an array holding an array is 2,
// a scalar 0. The log line puts a field value four levels deep (record,
// "docs", document, "fields") and the JSON reader takes at most 1023 nested
// containers in one text (simdjson's depth of 1024 counts the document
// itself), so a deeper value would be logged and then never read back.
inline constexpr unsigned MAX_FIELD_NESTING = 1019;

// Checks what the log and the documents files must be able to read back:
// first the vectors (Collection::validate_doc_vectors: lengths, then finite
// values), then each document's field values in list and field order.
// Errors (invalid argument): those of validate_doc_vectors, "non-finite
// field value for doc '{}' field '{}'" (a NaN or infinity would be written
// as null), "field value nested too deeply for doc '{}' field '{}': more
// than 1019 levels".
Result<void> validate_write(const engine::Collection& c, std::span<const model::Doc> docs);

// The logged write (steps above). Errors: internal "collection was opened in
// another process: {path}"; "collection lock poisoned"; those of
// validate_write; invalid argument "collection is read-only"; internal
// "collection was reopened: {path}", "collection was destroyed: {path}";
// the log append's; the checkpoint's.
Result<void> write_logged(Handle& h, engine::persistence::WalRecord record);

// The write calls of a handle: each makes the log record of its kind from
// what it is given and writes it through write_logged (errors: its own).
Result<void> insert_docs(Handle& h, std::vector<model::Doc> docs);
Result<void> upsert_docs(Handle& h, std::vector<model::Doc> docs);
Result<void> update_docs(Handle& h, std::vector<model::Doc> docs);
Result<void> delete_ids(Handle& h, std::vector<std::string> ids);

// Deletes every document `filter` matches and returns how many (repeated
// ids each counted): their ids are chosen and the delete logged and applied
// under one exclusive lock, so a document another call changes meanwhile
// is judged as it is when it is deleted. In order:
//  1. a read-only handle: invalid argument "collection is read-only",
//     before the filter is read;
//  2. a filter blank after trimming Unicode white space selects nothing:
//     0, with nothing checked, logged or counted;
//  3. a filter that does not parse: invalid argument with the parser's
//     error in text form ("invalid argument: invalid filter: ...");
//  4. check_owned_here; under the lock, when no document matches: 0, with
//     nothing logged or counted; else steps 2 to 6 of write_logged for the
//     delete of their ids, with their errors.
Result<uint64_t> delete_by_filter(Handle& h, std::string_view filter);

// The manual checkpoint, under the shared lock. Errors: invalid argument
// "collection is read-only" for a read-only handle (before anything else),
// "collection was opened in another process: {path}", "collection lock
// poisoned", those of check_directory_held, the checkpoint's (the counters
// then keep their values). `poll`, when given, may cancel it
// (cancellable.h, persistence/checkpoint.h): the error is then
// error::cancelled_error(), the manifest and the log are as they were and
// the directory loads the same collection.
Result<void> flush(Handle& h, const CancelPoll& poll = {});

}  // namespace tarn_core::service

#pragma once
// The write-ahead log of a collection directory: appending a record to the
// active segment, replaying the live segments and pruning the covered ones.
// Segment numbers come from the manifest (manifest.h): segments
// wal_checkpoint_seq + 1 .. wal_active_seq are live, the active one receives
// appends, the ones at or below wal_checkpoint_seq are covered by the data
// files and go at the next prune.
//
// Thread safety: none. One process writes a directory (the service's lock
// file) and the caller serialises appends (the collection's exclusive lock).

#include <cstdint>
#include <functional>
#include <string>

#include "engine/persistence/files.h"
#include "engine/persistence/manifest.h"
#include "engine/persistence/wal_record.h"
#include "result.h"

namespace tarn_core::engine::persistence {

// Appends `record` as one line to the active segment of `dir` and syncs it
// (fsync when `full_sync`, else fdatasync). Returns the bytes appended: the
// record's JSON text plus 1 for its newline. Steps:
//  1. Create `dir` and its parents. Error "create_dir_all failed: {}".
//  2. Read the manifest (load_or_init_manifest; its errors). When its active
//     number is not above its checkpoint number (a directory whose manifest
//     was lost, or whose creation was cut short), the active number is
//     raised above every existing segment and the manifest saved, synced,
//     so the line lands in a segment that replay reads and that holds
//     nothing older than it. Error "read_dir failed: {}" from the listing.
//  3. Open the active segment, creating it; an empty segment (just created,
//     or left empty by a process that died before syncing its name) has its
//     directory synced before anything is written to it, so an acknowledged
//     line never sits in a file whose name a crash can take away (when that
//     sync fails the empty file is removed again and the next append
//     retries). Error "open wal segment failed: {}".
//  4. Cut a torn tail left by a crash (wal_writer.h), then append and sync
//     (append_line: "append wal segment failed: {}", "fsync wal segment
//     failed: {}", "fdatasync wal segment failed: {}").
// A failure leaves nothing to apply; the line may or may not reach the disk
// only when the sync failed, and the segment then takes no more appends in
// this process until a checkpoint moves the log on (wal_writer.h).
Result<uint64_t> append_wal_record(Fs& fs, const std::string& dir, const WalRecord& record,
                                   bool full_sync);

// Hands the records of the live segments after `m`'s checkpoint, in order,
// to `apply`. The segments are found by listing `dir` (names exactly as
// wal_file_name writes them); a live number without a file is skipped. The
// active segment's unterminated last line is ignored (wal_reader.h).
// With `sync`, each segment is synced (fdatasync) once read: a process that
// died between writing a line and syncing it left that line in the kernel's
// cache only, and what a load has applied must not be taken back by a
// later machine crash.
// Errors: "read_dir failed: {}", "read_dir entry failed: {}", "open wal
// segment failed: {}", "read wal segment failed: {}", "parse wal record
// failed: {}", "fdatasync wal segment failed: {}".
// Records handed out before an error stay handed out.
Result<void> replay_wal_segments(Fs& fs, const std::string& dir, const Manifest& m,
                                 const std::function<void(WalRecord&&)>& apply,
                                 bool sync = false);

// Removes the segments of `dir` numbered at or below m.wal_checkpoint_seq,
// as named by parse_wal_file_name (layout.h), in listing order.
// Errors: "read_dir failed: {}", "read_dir entry failed: {}", "remove old
// wal segment failed: {}" (files removed before stay removed).
Result<void> prune_wal_segments(Fs& fs, const std::string& dir, const Manifest& m);

}  // namespace tarn_core::engine::persistence

#pragma once
// The write-ahead log of a collection directory: appending a record to the
// active segment, replaying the live segments and pruning the covered ones.
// Segment numbers come from the manifest (manifest.h): segments
// wal_checkpoint_seq + 1 .. wal_active_seq are live, the active one receives
// appends, the ones at or below wal_checkpoint_seq are covered by the data
// files and go at the next prune.
//
// One process writes a directory (the service's lock file).
// Thread safety: the functions none; WalWriter below.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "concurrency/mutex.h"
#include "engine/persistence/files.h"
#include "engine/persistence/manifest.h"
#include "engine/persistence/wal_record.h"
#include "engine/persistence/wal_writer.h"
#include "result.h"

namespace tarn_core::engine::persistence {

// The appending end of a directory's log. The collection keeps one and the
// holder of its exclusive lock appends through it: the active segment stays
// open with its length between appends, so an append reads no manifest and
// opens no file once the segment is open.
//
// append(fs, dir, record, full_sync) appends `record` as one line to the
// active segment of `dir` and syncs it (fsync when `full_sync`, else
// fdatasync). Returns the bytes appended: the record's JSON text plus 1 for
// its newline. Steps:
//  1. Only when no segment of `dir` is open yet:
//     a. Create `dir` and its parents. Error "create_dir_all failed: {}".
//     b. Unless a checkpoint named the active number (move_to), read the
//        manifest. A missing or all-zero manifest beside log segments is
//        refused with "manifest missing but log segments exist: {dir}" and
//        nothing is written: the segments may hold acknowledged writes
//        that only the lost manifest placed. Otherwise a missing manifest
//        is created all zero, and when the active number is not above the
//        checkpoint number (a directory whose creation was cut short) it is
//        raised above every existing segment and the manifest saved,
//        synced, so the line lands in a segment that replay reads and that
//        holds nothing older than it. Errors: those of the manifest,
//        "read_dir failed: {}", "read_dir entry failed: {}".
//     c. Open the active segment, creating it; an empty segment (just
//        created, or left empty by a process that died before syncing its
//        name) has its directory synced before anything is written to it,
//        so an acknowledged line never sits in a file whose name a crash
//        can take away (when that sync fails the empty file is removed
//        again and the next append retries). A torn tail left by a crash
//        is cut (wal_writer.h). Errors "open wal segment failed: {}",
//        "append wal segment failed: {}".
//  2. Append and sync (SegmentWriter::append and its errors).
// A failure leaves nothing to apply; the line may or may not reach the disk
// only when the sync failed, and the segment then takes no more appends
// until a checkpoint moves the log on: the writer remembers, for the
// directory, every segment whose tail is unknown.
//
// Thread safety: the members may be called from any thread; each takes the
// writer's own mutex. (Appends run under the collection's exclusive lock; a
// checkpoint, which moves the writer on, may run under the shared lock.)
class WalWriter {
 public:
  WalWriter() = default;
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;

  Result<uint64_t> append(Fs& fs, const std::string& dir, const WalRecord& record, bool full_sync)
      TARN_EXCLUDES(mu_);
  // A checkpoint of `dir` saved a manifest whose active number is
  // `active_seq`: the open segment is closed and later appends go to that
  // segment, opened by the next append without reading the manifest.
  void move_to(const std::string& dir, uint64_t active_seq) TARN_EXCLUDES(mu_);
  // Closes the open segment and forgets the active number, so the next
  // append reads the manifest again (a checkpoint whose manifest save
  // failed leaves the number on disk in doubt). Unknown tails are kept.
  void close() TARN_EXCLUDES(mu_);
  // Forgets everything, unknown tails included: `dir` is written afresh.
  void reset() TARN_EXCLUDES(mu_);
  // Refuses every append to `dir` until a checkpoint moves the writer on
  // (move_to) or it is reset: a checkpoint failed after committing its
  // snapshot, or while a schema change was not on disk (checkpoint.h), and
  // a line logged now would be covered by that snapshot and never replayed,
  // or written against a schema the directory does not hold. The refusal:
  // "append wal segment failed: {dir}: a change outside the log is not
  // saved yet; a checkpoint must complete first (call flush)".
  void hold(const std::string& dir) TARN_EXCLUDES(mu_);
  // True while appends to `dir` are refused by hold().
  bool held(const std::string& dir) TARN_EXCLUDES(mu_);

 private:
  Result<void> open_locked(Fs& fs, const std::string& dir) TARN_REQUIRES(mu_);

  concurrency::Mutex mu_;
  Fs* fs_ TARN_GUARDED_BY(mu_) = nullptr;  // with dir_: the directory this writer serves
  std::string dir_ TARN_GUARDED_BY(mu_);
  // Known once the manifest was read or a checkpoint named it.
  std::optional<uint64_t> active_seq_ TARN_GUARDED_BY(mu_);
  std::optional<SegmentWriter> segment_ TARN_GUARDED_BY(mu_);
  std::set<uint64_t> unknown_tails_ TARN_GUARDED_BY(mu_);
  std::optional<std::string> held_dir_ TARN_GUARDED_BY(mu_);  // hold()
};

// The load's refusal of a lost manifest: when `m` is all zero (as a missing
// manifest reads) and `dir` holds any log segment, the error "manifest
// missing but log segments exist: {dir}" (internal). Errors also: "read_dir
// failed: {}", "read_dir entry failed: {}".
Result<void> refuse_lost_manifest(Fs& fs, const std::string& dir, const Manifest& m);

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
                                 const std::function<void(WalRecord&&)>& apply, bool sync = false);

// Removes the segments of `dir` numbered at or below m.wal_checkpoint_seq,
// as named by parse_wal_file_name (layout.h), in listing order.
// Errors: "read_dir failed: {}", "read_dir entry failed: {}", "remove old
// wal segment failed: {}" (files removed before stay removed).
Result<void> prune_wal_segments(Fs& fs, const std::string& dir, const Manifest& m);

}  // namespace tarn_core::engine::persistence

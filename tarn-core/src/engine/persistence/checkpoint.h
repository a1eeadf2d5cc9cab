#pragma once
// Checkpoint: rewrites a collection directory from the collection in memory
// and moves the log on. The files it replaces and the log position they
// cover are committed as one step, by a pending snapshot (pending.h), so a
// load applies every logged record exactly once: either the old files and
// the log after the old position, or the new files and the log after the
// new one. The steps, and what a load finds when the process or the machine
// dies right after each one:
//
//  1 kDirReady        the directory exists.
//                     Load: the previous checkpoint and the log.
//  2 kManifestRead    m = the manifest (created all zero when absent).
//                     Load: as before.
//  3 kStaged          every file the snapshot replaces is written under its
//                     staged name and synced: "schema.json" when the file on
//                     disk holds another schema, the documents in the layout
//                     of `segment_num`, each non-empty index map, and the
//                     changed vectors when some document changed after its
//                     column's index was built (changed_vectors.h). Then
//                     the directory is synced, so no staged name the marker
//                     will list can be lost.
//                     Load: as before; no load reads a staged file yet.
//  4 kCommitted       the marker {n, m.active, m.checkpoint, files} written,
//                     synced, renamed into place, the directory synced: the
//                     commit point.
//                     Load: the snapshot; the log after m.active (none).
//  5 kReplaced        each staged file renamed over its live name; the
//                     documents files of another layout (up to the first
//                     missing segment), the index-map files and the changed
//                     vectors file the snapshot lacks removed (a stale one
//                     would be trusted by a later load). Nothing is synced
//                     between these changes and the manifest's rename
//                     below.
//                     Load: the snapshot, whichever of these changes a
//                     crash kept: the marker names each file, staged or
//                     renamed, and no other.
//  6 kManifestSaved   manifest {m.active + 1, m.active, 0, 0} written,
//                     synced, renamed into place, the directory synced; the
//                     log writer moves on to segment m.active + 1.
//                     Load: the snapshot (the marker stays live for this
//                     manifest), the log from m.active + 1.
//  7 kPruned          the segments up to m.active, the marker and the
//                     staged files an earlier failed checkpoint left
//                     removed, the directory synced.
//                     Load: the files, the log from m.active + 1.
//
// Why this order. The documents are written once, under their staged
// names, and renamed into place after the commit: writing them again under
// the live names would double a large checkpoint's I/O. The marker stays
// live for the manifest step 6 saves (pending.h), so the renames of step 5
// and the manifest's need no directory sync between them. A small
// collection's checkpoint thus syncs three files (documents, marker,
// manifest; one more for a changed schema, for each index map and for
// changed vectors) and the directory four times, each keeping one order on
// disk that a load relies on: the staged names before the marker, the
// marker before any live name, the live names and the manifest before the
// marker's removal, and that removal (a marker left behind could turn live
// again were a lost manifest numbered anew). Replacing each file on its
// own, the manifest last, would take a directory sync per file.
//
// From the commit until the manifest is saved, a failure holds the log
// writer (wal.h): a line appended now to segment m.active would be covered
// by the snapshot and never replayed. It holds it too for a failure at any
// step while the schema on disk is another (schema changes are not logged,
// so a line logged against the new schema would meet the old one) or while
// an earlier checkpoint's snapshot is committed and unfinished. A checkpoint
// that completes releases it.
//
// Cancelling (concurrency/cancel.h): a checkpoint whose work is cancelled
// before its commit (step 4) stops as if a step had failed there, with
// error::cancelled_error(): the manifest, the live files and the log stay as
// they were and the directory loads the same collection as before. One that
// writes a pending snapshot runs to its end, since stopping it would hold
// the log.
//
// Thread safety: reads the collection only; the caller holds its lock (shared
// suffices) and the directory's lock file. Checkpoints of one directory
// path run one at a time (two flushes may hold the shared lock together).
// The log writer has its own mutex.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/persistence/files.h"
#include "result.h"

namespace tarn_core::engine {
struct CollectionState;
}
namespace tarn_core::engine::persistence {
class WalWriter;
}

namespace tarn_core::engine::persistence {

enum class CheckpointStep : int {
  kDirReady = 1,
  kManifestRead,
  kStaged,
  kCommitted,
  kReplaced,
  kManifestSaved,
  kPruned,
};

// Called after each step; returning true stops the checkpoint there, which
// then fails with "checkpoint stopped after step {n}" (and holds the log
// writer as any failure at that step does). Tests use it to crash at a
// chosen step.
using CheckpointProbe = std::function<bool(CheckpointStep)>;

// Writes the collection `s` into `dir` by the steps above, its documents in
// `segment_num` files ("docs.json" alone below 2); returns at the first error with
// the files written before it in place and the directory loadable. `log` is
// the writer that appends to `dir`'s log (null when none does); step 6 moves
// it on. Errors (internal): "create_dir_all failed: {}", "read_dir failed:
// {}", "read schema.json failed: {}", "rename staged file failed: {}",
// "remove stale file failed: {}", "sync directory failed: {}", "remove
// pending file failed: {}", those of the atomic write (files.h), the
// manifest, the pending marker and the prune.
Result<void> checkpoint(Fs& fs, const CollectionState& s, uint32_t segment_num,
                        const std::string& dir, WalWriter* log,
                        const CheckpointProbe& probe = nullptr);

}  // namespace tarn_core::engine::persistence

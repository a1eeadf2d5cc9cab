#pragma once
// Checkpoint: rewrites a collection directory from the collection in memory
// and moves the log on. Every file is replaced atomically (files.h) and
// synced. The steps, and what a load finds when the process or the machine
// dies right after each one (a load reads the data files, then replays the
// live log segments over them; replaying records whose effects the files
// already hold gives the same documents again, and the index maps follow
// the documents):
//
//  1 kDirReady           the directory exists.
//                        Load: the previous checkpoint and the log.
//  2 kManifestRead       m = the manifest (created all zero when absent).
//                        Load: as before.
// 2a kPendingCommitted  only when the schema differs from the one a load
//                        reads (that of a live pending snapshot, else
//                        "schema.json"): the whole state is written as a
//                        pending snapshot and committed by its marker
//                        (pending.h). Until the manifest is saved, every
//                        load reads that snapshot and replays no log, so
//                        steps 3 to 7 below cannot pair the schema with
//                        documents of another state; a failure from here
//                        to step 8 holds the log writer (wal.h), since a
//                        line logged against the new schema would meet the
//                        old one. Schema changes are not logged: this is
//                        what makes a schema and its documents commit
//                        together.
//  3 kSchemaWritten      "schema.json" holds the current schema.
//                        Load: with a snapshot committed, the snapshot.
//                        Otherwise the schema is the one on disk already,
//                        and the load finds the previous documents and
//                        index maps with the log.
//  4 kIndexMapsRemoved   "inverted_indexes.json" and "fts_indexes.json" are
//                        gone. Load: no index file, so the maps are rebuilt
//                        from the schema over the documents after replay.
//                        Index maps written next to documents of another
//                        checkpoint would keep entries of replaced values.
//  5 kDocsWritten        the document files hold the current documents in
//                        the layout of `segment_num`, stale ones removed.
//                        Each crash point inside this step loads one whole
//                        layout, old or new (write_docs below); within one
//                        segment count each file holds whole documents of
//                        its ids, so a mix of old and new files is a state
//                        the log replays to the current one.
//                        Load: current documents (+ log again), maps rebuilt.
//  6 kIndexMapsWritten   the non-empty maps are written: both synced as
//                        temporary files, then renamed back to back.
//                        Load: as after step 5 until step 7 makes the two
//                        names durable together; then current documents
//                        and maps (+ log again). (A file system that
//                        commits one rename without the other can load one
//                        map with the other empty, which a later index
//                        build restores; never a map of other documents.)
//  7 kDirSynced          the directory's names are durable, so no later
//                        step can be on disk while a rename above is not.
//  8 kManifestSaved      manifest {m.active + 1, m.active, 0, 0}, synced,
//                        and the directory synced again; the log writer
//                        moves on to segment m.active + 1 (when this step
//                        fails, the writer reads the manifest again).
//                        Load: the current state; the log from m.active + 1.
//  9 kPruned             segments at or below m.active removed, then the
//                        pending files, now stale (pending.h).
//
// Cancelling (concurrency/cancel.h): a checkpoint whose work is cancelled
// before step 8 stops as if a step had failed there, with
// error::cancelled_error(): the manifest and the log stay as they were and
// the directory loads the same collection as before (index maps removed in
// step 4 are rebuilt by that load). One that writes a pending snapshot runs
// to its end, since stopping it would hold the log.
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
class Collection;
}
namespace tarn_core::engine::persistence {
class WalWriter;
}

namespace tarn_core::engine::persistence {

enum class CheckpointStep : int {
  kDirReady = 1,
  kManifestRead,
  kSchemaWritten,
  kIndexMapsRemoved,
  kDocsWritten,
  kIndexMapsWritten,
  kDirSynced,
  kManifestSaved,
  kPruned,
  // Numbered after the others so the steps above keep their numbers.
  kPendingCommitted,
};

// Called after each step; returning true stops the checkpoint there, which
// then fails with "checkpoint stopped after step {n}". Tests use it to crash
// at a chosen step.
using CheckpointProbe = std::function<bool(CheckpointStep)>;

// Writes `c` into `dir` by the steps above; returns at the first error with
// the files written before it in place and the manifest not advanced, so the
// directory stays loadable. `log` is the writer that appends to `dir`'s log
// (null when none does); step 8 moves it on. Errors (internal):
// "create_dir_all failed: {}",
// "read_dir failed: {}", "remove stale file failed: {}", "sync directory
// failed: {}", those of the atomic write, the manifest and the prune.
Result<void> checkpoint(Fs& fs, const Collection& c, const std::string& dir, WalWriter* log,
                        const CheckpointProbe& probe = nullptr);

}  // namespace tarn_core::engine::persistence

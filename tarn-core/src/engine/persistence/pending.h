#pragma once
// Pending snapshots: how a checkpoint commits a schema together with its
// documents.
//
// Schema changes, index builds, backfills and quantisation change the
// collection outside the log. The checkpoint that follows one rewrites
// "schema.json" and the documents files one after the other; a crash between
// them would pair the new schema with the old documents (a renamed column's
// values under a name the schema no longer has, an added column without its
// backfill), and no log record can repair that. So when the schema a
// checkpoint writes differs from the one a load would read, the checkpoint
// first writes the whole state as a pending snapshot and commits it with one
// atomic rename, before any live file is touched:
//
//   pending-schema-{n}.json   the schema, as "schema.json" holds it
//   pending-docs-{n}.json     every document, as "docs.json" holds them
//   pending.json              the commit: {"number": n,
//                                          "wal_active_seq": A,
//                                          "wal_checkpoint_seq": C}
//
// A and C are the manifest's numbers when the snapshot was taken: the
// snapshot holds every record of the live log segments. The marker is live
// while the manifest still holds A and C, that is until the checkpoint that
// wrote it (or the one finishing it) saves its manifest. While a marker is
// live, a load reads the snapshot instead of the live files and replays no
// log; a writable load then finishes the checkpoint. Once the manifest moved
// on, the marker is stale and the files are removed by the next checkpoint.
// A snapshot written again while one is live takes the next number, so the
// marker's rename switches from one complete snapshot to the other.
//
// Directories without these files load as before.
// Thread safety: plain functions; the caller holds the directory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/persistence/files.h"
#include "engine/persistence/manifest.h"
#include "result.h"

namespace tarn_core::engine {
class Collection;
}

namespace tarn_core::engine::persistence {

inline constexpr std::string_view PENDING_FILE = "pending.json";

// "pending-schema-{n}.json" and "pending-docs-{n}.json".
std::string pending_schema_file(uint64_t n);
std::string pending_docs_file(uint64_t n);
// True for the names above and for the marker and their temporary siblings.
bool is_pending_file(std::string_view name);

struct PendingMarker {
  uint64_t number = 0;
  uint64_t wal_active_seq = 0;
  uint64_t wal_checkpoint_seq = 0;
  friend bool operator==(const PendingMarker&, const PendingMarker&) = default;
};

std::string pending_marker_to_json(const PendingMarker& marker);
// Errors (invalid argument): "pending marker: {}" for text that is not an
// object holding the three unsigned integers.
Result<PendingMarker> parse_pending_marker(std::string_view text);

// The marker of `dir` when it is live for the manifest `m`; none when there
// is no marker or it is stale. Errors (internal): "read pending.json failed:
// {}", "parse pending.json failed: {}": a marker that exists but does not
// read could be live, and the live files beside it may be half written.
Result<std::optional<PendingMarker>> live_pending_marker(Fs& fs, const std::string& dir,
                                                         const Manifest& m);

// Writes snapshot `marker.number` of `c` (its schema text given as
// `schema_text`), both files synced, syncs the directory, then saves the
// marker synced and syncs the directory again: from then on a load reads
// this snapshot. Errors: those of the writes, "sync directory failed: {}".
// A failure before the marker's rename leaves any earlier marker in force.
Result<void> commit_pending_snapshot(Fs& fs, const Collection& c, const std::string& dir,
                                     std::string_view schema_text, const PendingMarker& marker);

// Removes the marker, syncs the directory, then removes every other pending
// file and syncs again. Errors: "read_dir failed: {}", "remove pending file
// failed: {}", "sync directory failed: {}".
Result<void> remove_pending_files(Fs& fs, const std::string& dir);

}  // namespace tarn_core::engine::persistence

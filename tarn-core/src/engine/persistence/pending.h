#pragma once
// Pending snapshots: how a checkpoint commits its files and the log position
// they cover as one step.
//
// A checkpoint replaces several files (schema, documents, index maps, the
// changed vectors) and then the manifest. Replaced one by one, a crash in
// between would pair new documents with the old manifest, whose live log
// segments the documents already hold: replayed again, a logged insert
// would add its documents a second time. So a checkpoint first writes
// every file it replaces under a staged name, and commits them all with one
// atomic rename of the marker:
//
//   pending-{n}-{name}      the new content of the live file {name}
//                           ("pending-3-docs.json", "pending-3-schema.json")
//   pending.json            the commit: {"number": n,
//                                        "wal_active_seq": A,
//                                        "wal_checkpoint_seq": C,
//                                        "files": [name, ...]}
//
// A and C are the manifest's numbers when the snapshot was taken: the
// snapshot holds every record of the log segments up to A. "files" lists,
// by live name, what the snapshot holds: "schema.json" when it was staged
// (else the live "schema.json" already holds the snapshot's schema), the
// documents in one layout ("docs.json", or "docs-0.json" .. "docs-{k-1}.json"
// for k >= 2 segments), each index-map file the snapshot has (an absent
// one means no map of that kind) and "changed_vectors.json" when some
// document changed after its column's index was built (absent: none did,
// changed_vectors.h). After the commit the checkpoint renames each staged
// file over its live name, so a snapshot file is the staged one while it
// exists, else the live one.
//
// The marker is live while the manifest holds (A, C) (its checkpoint has
// not saved the manifest) or (A + 1, A) (the manifest is saved, the marker
// not removed yet). While it is live a load reads the snapshot's files
// (each staged file if it still exists, else the live one; nothing beyond
// the listed layout) and replays only the segments after A; a writable
// load then checkpoints at once. Otherwise the marker is stale and the next
// checkpoint removes it. A snapshot written while one is live takes the
// next number, so the marker's rename switches from one complete snapshot
// to the other.
//
// Markers written before the "files" member existed name a snapshot of two
// files that are never renamed, "pending-schema-{n}.json" and
// "pending-docs-{n}.json" (every document, as "docs.json" holds them), and
// no index map and no changed vectors; they load the same way.
//
// Thread safety: plain functions; the caller holds the directory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/persistence/files.h"
#include "engine/persistence/manifest.h"
#include "result.h"

namespace tarn_core::engine::persistence {

inline constexpr std::string_view PENDING_FILE = "pending.json";

// "pending-{n}-{name}": where snapshot `n` stages the live file `name`.
std::string staged_file(uint64_t n, std::string_view name);
// True for the marker, every staged name (of either form) and their
// temporary siblings.
bool is_pending_file(std::string_view name);

struct PendingMarker {
  uint64_t number = 0;
  uint64_t wal_active_seq = 0;
  uint64_t wal_checkpoint_seq = 0;
  // The snapshot's files by live name; none for a marker of the older form.
  std::optional<std::vector<std::string>> files;
  friend bool operator==(const PendingMarker&, const PendingMarker&) = default;
};

std::string pending_marker_to_json(const PendingMarker& marker);
// Errors (invalid argument): "pending marker: {}" for text that is not an
// object holding the three unsigned integers, and for a "files" member that
// is not a list of the collection's file names holding exactly one
// documents layout, each name once.
Result<PendingMarker> parse_pending_marker(std::string_view text);

// Where a load reads the snapshot of a live marker.
struct SnapshotFiles {
  // Each file as a list of names to try in order: the first that exists is
  // read (a staged name, then its live one).
  using Candidates = std::vector<std::string>;
  Candidates schema;
  std::vector<Candidates> docs;  // in layout order
  std::optional<Candidates> inverted;
  std::optional<Candidates> fts;
  std::optional<Candidates> changed_vectors;
};
SnapshotFiles snapshot_files(const PendingMarker& marker);

// The marker of `dir` when it is live for the manifest `m`; none when there
// is no marker or it is stale. Errors (internal): "read pending.json failed:
// {}", "parse pending.json failed: {}": a marker that exists but does not
// read could be live, and the live files beside it may be half replaced.
Result<std::optional<PendingMarker>> live_pending_marker(Fs& fs, const std::string& dir,
                                                         const Manifest& m);

}  // namespace tarn_core::engine::persistence

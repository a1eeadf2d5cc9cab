#pragma once
// Manifest: the log's sequence numbers, kept in "manifest.json".
//
//   {
//     "wal_active_seq": <u64>,              segment receiving appends
//     "wal_checkpoint_seq": <u64>,          last segment covered by the data files
//     "wal_ops_since_checkpoint": <u64>,    written as 0 (the live count is the handle's)
//     "wal_bytes_since_checkpoint": <u64>   written as 0 (likewise)
//   }
//
// Written pretty, keys in this order. Read back in any key order with all
// four keys required, a repeated key refused and other keys skipped; an
// array of the four numbers in this order is read too.
// Thread safety: plain values and functions; the directory is the caller's.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/persistence/files.h"
#include "result.h"

namespace tarn_core::engine::persistence {

struct Manifest {
  uint64_t wal_active_seq = 0;
  uint64_t wal_checkpoint_seq = 0;
  uint64_t wal_ops_since_checkpoint = 0;
  uint64_t wal_bytes_since_checkpoint = 0;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The pretty JSON text of `m`.
std::string manifest_to_json(const Manifest& m);
// Errors: the JSON reader's message (kind invalid argument), unchanged.
Result<Manifest> parse_manifest(std::string_view text);

// Writes dir/"manifest.json" through an atomic write (files.h), synced when
// `sync`. Errors: those of the atomic write.
Result<void> save_manifest(Fs& fs, const std::string& dir, const Manifest& m, bool sync);

// Reads dir/"manifest.json". Only when the file does not exist (ENOENT) is
// an all-zero manifest saved, synced, and returned; any other failure to
// stat or read it is "read manifest failed: {}" (creating a fresh manifest
// over an unreadable one would restart the log numbering and hide every
// live segment from replay). Errors: "read manifest failed: {}", "parse
// manifest failed: {}", those of save_manifest.
Result<Manifest> load_or_init_manifest(Fs& fs, const std::string& dir);

// Reads dir/"manifest.json" like load_or_init_manifest but writes nothing:
// a missing file reads as all zeros (statistics and read-only opens).
// Errors: "read manifest failed: {}", "parse manifest failed: {}".
Result<Manifest> read_manifest_or_zero(Fs& fs, const std::string& dir);

}  // namespace tarn_core::engine::persistence

#pragma once
// The documents files: "docs.json" and "docs-{i}.json", each one pretty JSON
// array of Doc (model/doc_json.h).
//
// Writing streams the array in chunks through an atomic write, so a large
// collection is never held twice in memory as text. Chunks are serialised
// on up to `threads` threads of the process's worker pool and written in
// order on the calling thread; the bytes do not depend on the count.
// Thread safety: pure functions over the caller's documents, which must not
// change during the call.

#include <span>
#include <string>

#include "engine/persistence/files.h"
#include "model/doc.h"
#include "result.h"

namespace tarn_core::engine::persistence {

// The worker pool's size, at most 8.
unsigned default_write_threads();

// The pretty JSON array of `docs`, as one string (small files, tests).
std::string docs_to_json(std::span<const model::Doc* const> docs, unsigned threads = 1);

// Writes `docs` as a pretty JSON array to `path` through an atomic write,
// synced and renamed into place; the directory is not synced (the caller
// syncs it once for every file it writes). Errors: those of the atomic
// write; error::cancelled_error() when the thread's work is cancelled
// (concurrency/cancel.h) before the file is replaced (the file stays as it
// was and its temporary file is removed).
Result<void> write_docs_file(Fs& fs, const std::string& path,
                             std::span<const model::Doc* const> docs,
                             unsigned threads = default_write_threads());

}  // namespace tarn_core::engine::persistence

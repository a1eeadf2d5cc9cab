#pragma once
// The documents files: "docs.json" and "docs-{i}.json", each one pretty JSON
// array of Doc (model/doc_json.h).
//
// Writing streams the array in chunks through an atomic write, so a large
// collection is never held twice in memory as text.
// Thread safety: pure functions over the caller's documents.

#include <span>
#include <string>

#include "engine/persistence/files.h"
#include "model/doc.h"
#include "result.h"

namespace tarn_core::engine::persistence {

// The pretty JSON array of `docs`, as one string (small files, tests).
std::string docs_to_json(std::span<const model::Doc* const> docs);

// Writes `docs` as a pretty JSON array to `path` through an atomic write,
// synced. Errors: those of the atomic write.
Result<void> write_docs_file(Fs& fs, const std::string& path,
                             std::span<const model::Doc* const> docs);

}  // namespace tarn_core::engine::persistence

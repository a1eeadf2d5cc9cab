#pragma once
// The changed-vectors file, "changed_vectors.json": for each vector column
// whose index holds documents (a graph, IVF lists or a DiskANN file: index
// parameters of a graph kind or IVF), the ids of the documents whose vector
// changed, or that came, after its build (DocStore::vector_stamp,
// index_built_at). The index holds such a document with an old vector or
// not at all, so the query roads score it exactly; saved with the
// documents, this outlives the log records that stamped them, which a
// checkpoint prunes.
//
//   file := "{" [column ":" ids {"," column ":" ids}] "}"   columns in byte order
//   ids  := "[" id {"," id} "]"                             byte order, each id once
//
// A checkpoint writes the file only when some column lists an id and
// removes it otherwise, as it does an empty index map (checkpoint.h); the
// pending marker names it among the snapshot's files, so every crash point
// loads a file that agrees with its documents. Directories without the file
// load as having nothing changed since any build.
//
// A file that exists but does not read or parse makes every document count
// as changed for every column whose index holds documents: those columns'
// queries then score every document exactly until the next build, slower
// but never missing one, where trusting the index would find a moved
// document through its old vector only. Entries of other columns, and ids
// of no document, are ignored. A listed id marks every document of that id
// (the file names documents by id, and ids may repeat).
//
// Thread safety: pure functions; restore_changed_vectors changes the
// document store it is given, which nobody else may use meanwhile.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_core::model {
struct CollectionSchema;
}
namespace tarn_core::engine {
class DocStore;
}

namespace tarn_core::engine::persistence {

// Column -> ids, both in byte order.
using ChangedVectors = std::map<std::string, std::vector<std::string>, std::less<>>;

// The ids of the documents of `store` that changed after their column's index
// was built, for each column whose index holds documents; columns that
// list none are left out. Costs no pass over the documents when nothing
// changed since any build.
ChangedVectors changed_vectors_of(const DocStore& store, const model::CollectionSchema& schema);

std::string changed_vectors_to_json(const ChangedVectors& changed);
// None when `text` is not an object of arrays of strings (any reader
// error). A column repeated lists the ids of every occurrence.
std::optional<ChangedVectors> parse_changed_vectors(std::string_view text);

// Marks in `store`, as made by a load and before any write, the documents
// `listed` names as changed after their column's index was built
// (DocStore::restore_changed); nullptr stands for a file that did not read:
// every document, for every column whose index holds documents.
void restore_changed_vectors(DocStore& store, const model::CollectionSchema& schema,
                             const ChangedVectors* listed);

}  // namespace tarn_core::engine::persistence

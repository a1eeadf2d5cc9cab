#pragma once
// Reading a whole document file: one top-level JSON array of Doc, of any
// size. The array is cut into element spans by json/array_scanner.h and the
// spans are parsed a chunk at a time, so texts beyond the 4 GiB that one
// simdjson parse can hold load, and parser memory stays bounded by the
// chunk size. Chunks may be parsed on several threads.
//
// A chunk in the common shapes is read straight from the text
// (direct_doc_reader.h); the parse tree is built only for a chunk that
// reader gives up on, with the same documents and errors as if it were
// built for every chunk.
//
// The result never depends on the chunk size or the thread count: documents
// come back in array order, and on failure the error is the one of the
// first element (in array order) that is not valid JSON or not a valid Doc,
// as if each element had been parsed on its own; errors in the frame of the
// array (see json/array_scanner.h) come first.
// Thread safety: a pure function; the chunks are parsed on the process's
// worker pool (concurrency/worker_pool.h), which starts no thread per call.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "model/doc.h"
#include "model/float_arena.h"
#include "result.h"

namespace tarn_core::model {

struct DocArrayOptions {
  // Most text parsed at once by one thread (an element longer than this is
  // parsed alone). The parser holds about fifteen times this in memory, so
  // it must stay far below 4 GiB; 1 MiB keeps the parse in cache and was
  // the fastest measured (bench/json_bench).
  size_t chunk_bytes = size_t{1} << 20;
  // Most threads that parse, the caller's included, taken from the
  // process's worker pool (0 counts as 1); 1 parses on the calling thread
  // only. With more, the chunks are made small enough that every thread
  // gets several.
  unsigned threads = 1;
  // When set, plain dense vectors borrow their floats from arenas appended
  // here (float_arena.h), one per chunk, instead of owning them. The caller
  // keeps the arenas until the documents went into a document store (which
  // copies every vector it keeps) or were destroyed.
  std::vector<FloatArena>* arenas = nullptr;
  // When set, called with each byte range [begin, end) of the text once its
  // documents are read, on the thread that read them (so it must be safe to
  // call from several at once): a mapped file can let those pages go
  // (engine/persistence/files.h). The text stays readable afterwards.
  std::function<void(size_t begin, size_t end)> release_text = nullptr;
};

// The documents of `text`, a JSON array of Doc.
// Errors (kind invalid argument): the scanner's frame errors, then the
// parse or record error of the first bad element, unchanged.
Result<std::vector<Doc>> read_doc_array(std::string_view text, const DocArrayOptions& options = {});

}  // namespace tarn_core::model

#pragma once
// The names of a collection directory's files and the placement of documents
// in segment files.
//
//   schema.json               the collection schema
//   docs.json                 every document, when the segment count is < 2
//   docs-{i}.json             the documents of segment i (i = 0, 1, ...)
//   inverted_indexes.json     field name -> inverted index, when there is any
//   fts_indexes.json          field name -> full-text index, when there is any
//   changed_vectors.json      vector column -> ids of the documents changed
//                             after its index was built, when there is any
//                             (changed_vectors.h)
//   manifest.json             the log sequence numbers (manifest.h)
//   wal-{seq:020}.jsonl       log segments (wal_record.h)
//   {name}.tmp                temporary sibling during an atomic write
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_core::engine::persistence {

inline constexpr std::string_view SCHEMA_FILE = "schema.json";
inline constexpr std::string_view DOCS_FILE = "docs.json";
inline constexpr std::string_view INVERTED_FILE = "inverted_indexes.json";
inline constexpr std::string_view FTS_FILE = "fts_indexes.json";
inline constexpr std::string_view CHANGED_VECTORS_FILE = "changed_vectors.json";
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";

// "docs-{i}.json".
std::string docs_segment_file(uint64_t i);
// The i of a name "docs-{i}.json" written by docs_segment_file, else none.
std::optional<uint64_t> parse_docs_segment_file(std::string_view name);

// FNV-1a, 64 bits, over the bytes of `s` (offset basis 0xcbf29ce484222325,
// prime 0x100000001b3).
uint64_t fnv1a64(std::string_view s);
// The segment of a document with id `id` among `segment_count` >= 1 segments.
inline uint64_t segment_of(std::string_view id, uint64_t segment_count) {
  return fnv1a64(id) % segment_count;
}

// "wal-" + seq in decimal zero-padded to 20 digits + ".jsonl".
std::string wal_file_name(uint64_t seq);
// The sequence number of a log segment name as a prune reads it: "wal-", a
// decimal number with an optional single leading "+" and any leading zeros
// that fits in 64 bits, ".jsonl". Any other name gives none.
std::optional<uint64_t> parse_wal_file_name(std::string_view name);

}  // namespace tarn_core::engine::persistence

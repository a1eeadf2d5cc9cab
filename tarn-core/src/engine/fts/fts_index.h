#pragma once
// FtsIndex: the full-text index of one string field, with BM25 scoring.
// A document is indexed when its field holds a JSON string. Sequence numbers
// are handed out in indexing order from 0 and never reused.
// Thread safety: none of its own; the owning collection's lock covers it
// (tokenizing with the segmenter takes the segmenter's own lock).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/doc.h"

namespace tarn_core::engine::fts {

class FtsIndex {
 public:
  // Indexes every document of `docs` whose `field` is a string.
  static FtsIndex build(std::span<const model::Doc> docs, std::string_view field,
                        std::string_view tokenizer);

  // Indexes one more document (nothing when its field is missing or not a string).
  void add_doc(const model::Doc& doc, std::string_view field);
  // Un-indexes the document `id` whose stored version is `doc` (its text is
  // tokenized again to find its terms).
  void remove_doc(std::string_view id, const model::Doc& doc, std::string_view field);

  // Ids of the documents holding all (or any) of `terms`, ascending by bytes,
  // each id once.
  std::vector<std::string> posting_candidates(std::span<const std::string> terms,
                                              bool require_all) const;
  // BM25 (k1 = 1.2, b = 0.75) of document `id` for `terms`; a repeated term
  // counts again; 0 when `require_all` and a term is missing from the document.
  double bm25_score(std::string_view id, std::span<const std::string> terms,
                    bool require_all) const;

  const std::string& tokenizer() const;
  uint64_t doc_count() const;
  float avg_doc_len() const;
  uint32_t next_seq() const;
};

}  // namespace tarn_core::engine::fts

#pragma once
// Scores: the similarity of two dense vectors under a metric (higher is
// closer for every metric), the rescaling of a result list's scores before
// fusion, the term-count score of a full-text query against a string field
// that has no full-text index, and the same term tests for candidates of a
// full-text index.
// Thread safety: pure functions; a DenseScorer is immutable once built.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fts/fts_index.h"
#include "engine/fts/tokenizer.h"
#include "model/doc.h"
#include "model/query.h"
#include "model/string_map.h"

namespace tarn_core::engine::scoring {

// Metric codes: 1 L2, 3 cosine; every other code (0, 2, 4, unknown) scores
// the inner product. With n = min(|a|, |b|), all sums in 32-bit floats in the
// four-lane order of simd/kernels.h:
//   L2:     -(sum over i < n of (a[i] - b[i])^2)   (-0.0 for n = 0)
//   cosine: d / (sqrt(A) * sqrt(B)) with d the dot product over i < n and
//           A, B the sums of squares of all of a and all of b; 0 when A or
//           B is 0
//   other:  the dot product over i < n (0 for n = 0)
float score(std::span<const float> a, std::span<const float> b, uint32_t metric);

// score() with the query side fixed, so a scan picks its kernel and the
// query's sum of squares once. Results equal score(query, b, metric) bit
// for bit. The query span must outlive the scorer.
class DenseScorer {
 public:
  DenseScorer(std::span<const float> query, uint32_t metric);

  float one(std::span<const float> b) const;
  // out[r] = one({rows[r], dim}), for `count` rows of `dim` floats each.
  // `scratch` is reused between calls (cosine keeps the row norms there).
  void rows(const float* const* rows, size_t dim, size_t count, float* out,
            std::vector<float>& scratch) const;
  // True when slabs() can score rows of `dim` floats: the query holds at
  // least that many.
  bool reads_slabs(size_t dim) const { return query_.size() >= dim; }
  // out[t] = one({row t, dim}) for the 16 * nslabs rows of `slabs` and
  // `tails` (simd::l2sq_slabs); `sumsq[t]` is simd::sumsq_f32 of row t
  // (read for cosine only).
  // REQUIRES: reads_slabs(dim); out holds 16 * nslabs.
  void slabs(const float* slabs, const float* tails, const float* sumsq, size_t dim, size_t nslabs,
             float* out) const;

 private:
  std::span<const float> query_;
  uint32_t metric_;
  float query_sumsq_ = 0.0f;  // cosine only
};

// How a result list's scores are rescaled before fusion. With r a
// document's score or 0.0 when absent, and lo and hi the least and greatest
// r that is not NaN:
//   NONE           nothing changes (an absent score stays absent);
//   MINMAX         (r - lo) / range, the range hi - lo floored at 1e-12 (a
//                  NaN range counts as 1e-12), so a list of equal scores
//                  gives 0 each and a NaN score stays NaN;
//   ZSCORE         (r - mean) / sd, sd floored at 1e-12;
//   MINMAX_OR_ONE  (r - lo) / (hi - lo), lo and hi starting from DBL_MAX and
//                  -DBL_MAX, except that a range not above DBL_EPSILON (a
//                  list of equal scores, of NaN scores only, or one whose
//                  range is NaN) gives 1.0 to every document, a NaN one too.
enum class Normalization { NONE, MINMAX, ZSCORE, MINMAX_OR_ONE };

// The normalisation a multi-query names: "minmax" and "zscore" (exact,
// case-sensitive); any other text, "none" included, is NONE.
Normalization normalization_named(std::string_view method);

// Rewrites every document's score in place by `method` (above). The order
// of the list never changes.
void normalize_scores(std::vector<model::Doc>& docs, Normalization method);

// Splits a full-text query string into terms, phrases in double quotes and
// "+" / "-" markers (see the .cpp for the character rules). Markers become
// the first character of the token they precede.
std::vector<std::string> parse_query_string_tokens(std::string_view text);

// Whether `term` occurs in a document whose standard tokens are `doc_tokens`
// (text order) and `doc_token_set`: a one-word term by the set, a phrase of
// several words as a contiguous run of the list; a term without words never.
bool term_present(std::span<const std::string> doc_tokens, const model::StringSet& doc_token_set,
                  std::string_view term);

// The term-count score of `text` for the query's full-text part; none only
// when the query has no full-text part. With a match string: how many of
// its tokens the text holds (0 under operator "and" when any is missing);
// else with a query string: 0 when a "+" term is missing or a "-" term
// present, otherwise the "+" terms plus the plain terms present.
std::optional<double> fts_score(std::string_view text, const model::Query& query);

// True when the query's own parameter object has "operator" exactly "and".
bool operator_is_and(const model::Query& query);

// The term tests of the indexed full-text road. A candidate the index found
// counts only where the term-count score would admit its document (the one
// the road returns: the last document of the candidate id). For a query
// string: every "+" term present, no "-" term present, and, when there is
// no "+" term, at least one plain term present. For a match string: one of
// its terms present, or every one under operator "and".
//
// Each term of a query string is cut into words by the index's own
// tokenizer (a word: a piece holding a letter or digit; the segmenter's
// punctuation pieces are passed over, as the standard tokenizer drops
// punctuation); the terms of a match string are the pieces of that cut as
// they are. Then
// - a term of one word is present when the document's own text, cut by
//   the same tokenizer, holds that word, so a word the index found is never
//   refused because another tokenizer cuts the text differently (the
//   standard tokenizer keeps a run of Chinese characters as one word);
// - a term of several words (a phrase, quoted or not) is present when each
//   of its words is and they occur as a contiguous run, in order, among the
//   words of the document's own text;
// - a term without words is never present.
// Where the index's postings of the id are the document's own (no other
// document shares its id), a word is looked up there instead of cutting
// the text, which then is cut only for a phrase. Another document of the
// same id must not decide: its words would admit a document without them,
// or refuse one for a word it lacks.
// Under the standard tokenizer these are the term-count score's own tests.
class IndexedTermTests {
 public:
  // `tokens`: parse_query_string_tokens of the query string; `tokenizer`:
  // the index's tokenizer name.
  static IndexedTermTests for_query_string(std::span<const std::string> tokens,
                                           std::string_view tokenizer);
  // `terms`: the match string cut by the index's tokenizer.
  static IndexedTermTests for_match_string(std::span<const std::string> terms, bool require_all,
                                           std::string_view tokenizer);

  // Whether the candidate `id`, whose document's field text is `text`,
  // counts. `own_postings`: the index's postings of `id` are that document's
  // alone.
  bool admits(const fts::FtsIndex& index, std::string_view id, std::string_view text,
              bool own_postings) const;

 private:
  using Words = std::vector<std::string>;
  explicit IndexedTermTests(std::string_view tokenizer);

  fts::TokenizerKind kind_;
  std::vector<Words> required_, excluded_, optional_;
  bool match_string_ = false;
};

}  // namespace tarn_core::engine::scoring

#pragma once
// The steps of the BM25 score (k1 = 1.2, b = 0.75), shared by every road that
// computes it so that all of them give the same bits.
// Thread safety: pure functions.

#include <algorithm>
#include <cmath>

namespace tarn_core::engine::fts::bm25 {

// The mean length as the score uses it: at least 1, and 1 for NaN.
inline double mean_length(float avg_doc_len) {
  const auto avg = static_cast<double>(avg_doc_len);
  return std::isnan(avg) ? 1.0 : std::max(avg, 1.0);
}

// The length normalisation of a document of `dl` tokens.
inline double norm(double dl, double mean) {
  return 1.2 * (0.25 + 0.75 * dl / mean);
}

// The inverse document frequency of a term in `n` of `total` documents.
inline double idf(double total, double n) {
  return std::log((total - n + 0.5) / (n + 0.5) + 1.0);
}

// What one occurrence of a query term adds for a term frequency `tf`.
inline double term(double idf, double tf, double norm) {
  return idf * (tf * 2.2) / (norm + tf);
}

}  // namespace tarn_core::engine::fts::bm25

#include "engine/query/scores.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "engine/fts/tokenizer.h"
#include "engine/simd/kernels.h"
#include "unicode/unicode.h"

namespace tarn_core::engine::scoring {

namespace {

constexpr uint32_t METRIC_L2 = 1;
constexpr uint32_t METRIC_COSINE = 3;

float cosine_of(float d, float a_sumsq, float b_sumsq) {
  if (a_sumsq == 0.0f || b_sumsq == 0.0f) return 0.0f;
  return d / (std::sqrt(a_sumsq) * std::sqrt(b_sumsq));
}

std::vector<std::string> standard_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  fts::tokenize(text, fts::TokenizerKind::Standard, tokens);
  return tokens;
}

// The white-space characters that separate query-string tokens.
bool is_query_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

float score(std::span<const float> a, std::span<const float> b, uint32_t metric) {
  if (metric == METRIC_L2) return -simd::l2sq_f32(a, b);
  const float d = simd::dot_f32(a, b);
  if (metric == METRIC_COSINE) return cosine_of(d, simd::sumsq_f32(a), simd::sumsq_f32(b));
  return d;
}

DenseScorer::DenseScorer(std::span<const float> query, uint32_t metric)
    : query_(query), metric_(metric) {
  if (metric_ == METRIC_COSINE) query_sumsq_ = simd::sumsq_f32(query_);
}

float DenseScorer::one(std::span<const float> b) const {
  if (metric_ == METRIC_L2) return -simd::l2sq_f32(query_, b);
  const float d = simd::dot_f32(query_, b);
  if (metric_ == METRIC_COSINE) return cosine_of(d, query_sumsq_, simd::sumsq_f32(b));
  return d;
}

void DenseScorer::rows(const float* const* rows, size_t dim, size_t count, float* out,
                       std::vector<float>& scratch) const {
  const size_t n = std::min(dim, query_.size());
  if (metric_ == METRIC_L2) {
    simd::l2sq_rows(query_.data(), n, rows, count, out);
    for (size_t r = 0; r < count; ++r) out[r] = -out[r];
    return;
  }
  simd::dot_rows(query_.data(), n, rows, count, out);
  if (metric_ != METRIC_COSINE) return;
  scratch.resize(count);
  simd::sumsq_rows(rows, dim, count, scratch.data());
  for (size_t r = 0; r < count; ++r) out[r] = cosine_of(out[r], query_sumsq_, scratch[r]);
}

void DenseScorer::slabs(const float* slabs, const float* tails, const float* sumsq, size_t dim,
                        size_t nslabs, float* out) const {
  const size_t count = 16 * nslabs;
  if (metric_ == METRIC_L2) {
    simd::l2sq_slabs(query_.data(), dim, slabs, nslabs, tails, out);
    for (size_t r = 0; r < count; ++r) out[r] = -out[r];
    return;
  }
  simd::dot_slabs(query_.data(), dim, slabs, nslabs, tails, out);
  if (metric_ != METRIC_COSINE) return;
  for (size_t r = 0; r < count; ++r) out[r] = cosine_of(out[r], query_sumsq_, sumsq[r]);
}

Normalization normalization_named(std::string_view method) {
  if (method == "minmax") return Normalization::MINMAX;
  if (method == "zscore") return Normalization::ZSCORE;
  return Normalization::NONE;
}

void normalize_scores(std::vector<model::Doc>& docs, Normalization method) {
  if (docs.empty() || method == Normalization::NONE) return;
  auto raw = [](const model::Doc& d) { return d.score.value_or(0.0); };
  if (method == Normalization::MINMAX || method == Normalization::MINMAX_OR_ONE) {
    const bool or_one = method == Normalization::MINMAX_OR_ONE;
    double lo = or_one ? DBL_MAX : std::numeric_limits<double>::infinity();
    double hi = or_one ? -DBL_MAX : -std::numeric_limits<double>::infinity();
    for (const auto& d : docs) {
      const double r = raw(d);
      if (std::isnan(r)) continue;
      lo = std::min(lo, r);
      hi = std::max(hi, r);
    }
    const double diff = hi - lo;
    if (or_one && !(diff > DBL_EPSILON)) {
      for (auto& d : docs) d.score = 1.0;
      return;
    }
    const double range = or_one ? diff : std::isnan(diff) ? 1e-12 : std::max(diff, 1e-12);
    for (auto& d : docs) d.score = (raw(d) - lo) / range;
    return;
  }
  const double count = static_cast<double>(docs.size());
  double sum = 0.0;
  for (const auto& d : docs) sum += raw(d);
  const double mean = sum / count;
  double sq = 0.0;
  for (const auto& d : docs) {
    const double dev = raw(d) - mean;
    sq += dev * dev;
  }
  const double sd = std::max(std::sqrt(sq / count), 1e-12);
  for (auto& d : docs) d.score = (raw(d) - mean) / sd;
}

// Scans characters with the current token, an in-quotes flag and a pending
// marker ('+', '-' or none):
// - white space outside quotes ends a non-empty token and drops the marker;
// - '"' outside quotes opens a run (a pending marker starts an empty token);
//   inside quotes it closes the run and ends a non-empty token;
// - '+' or '-' outside quotes with an empty token sets the marker (a later
//   one replaces it); after other characters it is an ordinary character;
// - anything else, and every character inside quotes, is appended, after
//   the pending marker when the token is empty.
// At the end a non-empty token is emitted; a lone marker is dropped.
std::vector<std::string> parse_query_string_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  bool in_quotes = false;
  char marker = 0;
  auto emit = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = unicode::next_code_point_fast(text, pos);
    const std::string_view bytes = text.substr(start, pos - start);
    if (!in_quotes && is_query_space(c)) {
      emit();
      marker = 0;
    } else if (c == '"' && !in_quotes) {
      in_quotes = true;
      if (current.empty() && marker != 0) {
        current.push_back(marker);
        marker = 0;
      }
    } else if (c == '"') {
      in_quotes = false;
      emit();
    } else if (!in_quotes && (c == '+' || c == '-') && current.empty()) {
      marker = static_cast<char>(c);
    } else {
      if (current.empty() && marker != 0) {
        current.push_back(marker);
        marker = 0;
      }
      current.append(bytes);
    }
  }
  emit();
  return tokens;
}

bool term_present(std::span<const std::string> doc_tokens, const model::StringSet& doc_token_set,
                  std::string_view term) {
  const std::vector<std::string> words = standard_tokens(term);
  if (words.empty()) return false;
  if (words.size() == 1) return doc_token_set.contains(words[0]);
  if (doc_tokens.size() < words.size()) return false;
  for (size_t start = 0; start + words.size() <= doc_tokens.size(); ++start) {
    if (std::equal(words.begin(), words.end(), doc_tokens.begin() + start)) return true;
  }
  return false;
}

bool operator_is_and(const model::Query& query) {
  if (!query.param || !query.param->is_object()) return false;
  auto it = query.param->find("operator");
  return it != query.param->end() && it->is_string() && it->get_ref<const std::string&>() == "and";
}

namespace {

// The document's standard tokens and their set.
struct DocTokens {
  std::vector<std::string> list;
  model::StringSet set;
  explicit DocTokens(std::string_view text) : list(standard_tokens(text)) {
    set.reserve(list.size());
    for (const auto& t : list) set.insert(t);
  }
  bool has(std::string_view term) const { return term_present(list, set, term); }
};

// The pieces of `text` under `kind` that hold a letter or digit: the
// segmenter keeps punctuation as pieces of its own, which the term tests
// pass over as the standard tokenizer does.
void words_of(std::string_view text, fts::TokenizerKind kind, std::vector<std::string>& words) {
  fts::tokenize(text, kind, words);
  std::erase_if(words, [](const std::string& piece) {
    for (size_t pos = 0; pos < piece.size();) {
      if (unicode::is_alphanumeric(unicode::next_code_point_fast(piece, pos))) return false;
    }
    return true;
  });
}

}  // namespace

IndexedTermTests::IndexedTermTests(std::string_view tokenizer)
    : kind_(fts::tokenizer_kind(tokenizer)) {}

IndexedTermTests IndexedTermTests::for_query_string(std::span<const std::string> tokens,
                                                    std::string_view tokenizer) {
  IndexedTermTests tests(tokenizer);
  for (const auto& t : tokens) {
    const char first = t[0];
    const bool marked = first == '+' || first == '-';
    if (marked && t.size() == 1) continue;  // a bare marker goes nowhere
    auto& list = first == '+' ? tests.required_ : first == '-' ? tests.excluded_ : tests.optional_;
    Words words;
    words_of(marked ? std::string_view(t).substr(1) : std::string_view(t), tests.kind_, words);
    list.push_back(std::move(words));
  }
  return tests;
}

IndexedTermTests IndexedTermTests::for_match_string(std::span<const std::string> terms,
                                                    bool require_all, std::string_view tokenizer) {
  IndexedTermTests tests(tokenizer);
  tests.match_string_ = true;
  auto& list = require_all ? tests.required_ : tests.optional_;
  for (const auto& term : terms) list.push_back(Words{term});
  return tests;
}

bool IndexedTermTests::admits(const fts::FtsIndex& index, std::string_view id,
                              std::string_view text, bool own_postings) const {
  // The postings that found a match string's candidate hold one of its
  // terms, all of them under "and" (a candidate lacking one scores 0 and
  // is dropped): when they are its own, it counts.
  if (match_string_ && own_postings) return true;
  // The text's pieces and their set, cut when first asked.
  std::optional<Words> pieces;
  model::StringSet piece_set;
  std::optional<Words> doc_words;  // the pieces that are words, in text order
  auto cut = [&] {
    if (pieces) return;
    pieces.emplace();
    fts::tokenize(text, kind_, *pieces);
    piece_set.insert(pieces->begin(), pieces->end());
  };
  auto holds = [&](const std::string& word) {
    if (own_postings) return index.holds(id, word);
    cut();
    return piece_set.contains(word);
  };
  auto present = [&](const Words& words) {
    if (words.empty()) return false;
    for (const auto& w : words)
      if (!holds(w)) return false;
    if (words.size() == 1) return true;
    if (!doc_words) {
      doc_words.emplace();
      words_of(text, kind_, *doc_words);
    }
    return std::search(doc_words->begin(), doc_words->end(), words.begin(), words.end()) !=
           doc_words->end();
  };
  for (const Words& w : required_)
    if (!present(w)) return false;
  for (const Words& w : excluded_)
    if (present(w)) return false;
  if (!required_.empty()) return true;
  return std::any_of(optional_.begin(), optional_.end(), present);
}

std::optional<double> fts_score(std::string_view text, const model::Query& query) {
  if (!query.fts) return std::nullopt;
  const DocTokens doc(text);
  if (query.fts->match_string) {
    const std::vector<std::string> m = standard_tokens(*query.fts->match_string);
    if (m.empty()) return 0.0;
    size_t hits = 0;
    for (const auto& t : m) hits += doc.set.contains(t) ? 1 : 0;
    if (operator_is_and(query) && hits < m.size()) return 0.0;
    return static_cast<double>(hits);
  }
  if (!query.fts->query_string) return 0.0;
  size_t required = 0, optional_present = 0;
  for (const auto& t : parse_query_string_tokens(*query.fts->query_string)) {
    const char first = t[0];
    if (first == '+' || first == '-') {
      if (t.size() == 1) continue;  // a bare marker goes nowhere
      const bool present = doc.has(std::string_view(t).substr(1));
      if (first == '+' && !present) return 0.0;
      if (first == '-' && present) return 0.0;
      required += first == '+' ? 1 : 0;
    } else if (doc.has(t)) {
      ++optional_present;
    }
  }
  return static_cast<double>(required + optional_present);
}

}  // namespace tarn_core::engine::scoring

/*
 * Turns text into tokens by one of three strategies picked from a tokenizer name: tokenizer_kind
 * maps the name to a kind, tokenize dispatches on it, and tokenize_with wraps both into a fresh
 * vector. The standard path scans bytes itself so that ASCII runs skip Unicode lower-casing. The
 * whitespace path uses the generic run splitter. The segmenter path filters the shared segmenter's
 * pieces. Every path appends to the caller's vector without clearing it.
 */
#include "engine/fts/tokenizer.h"

#include "engine/fts/default_segmenter.h"
#include "unicode/unicode.h"

namespace tarn_core::engine::fts {
namespace {

// Appends the maximal runs of characters for which `keep` holds, each passed
// through `finish`.
template <class Keep, class Finish>
void split_runs(std::string_view text, std::vector<std::string>& tokens, Keep keep, Finish finish) {
  size_t run_start = 0;
  bool in_run = false;
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos;
    // next_code_point moves pos past the whole character, so `at` keeps the character's start byte
    // for the run boundary.
    const char32_t cp = unicode::next_code_point(text, pos);
    if (keep(cp)) {
      if (!in_run) run_start = at;
      in_run = true;
    } else if (in_run) {
      tokens.push_back(finish(text.substr(run_start, at - run_start)));
      in_run = false;
    }
  }
  // A run that reaches the end of the text has no closing character, so it is flushed here; under
  // "whitespace", "a b" yields "a" at the space and "b" here.
  if (in_run) tokens.push_back(finish(text.substr(run_start)));
}

bool is_ascii_alnum(unsigned char c) {
  // OR with 0x20 maps A..Z onto a..z, for example 'Q' (0x51) to 'q' (0x71); no other byte lands in
  // a..z this way.
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// The standard tokenizer: runs of Alphabetic or Numeric characters, each
// lower-cased. Runs of ASCII letters and digits, the bulk of most text, are
// lower-cased as they are copied; any other run goes through the Unicode path.
void split_standard(std::string_view text, std::vector<std::string>& tokens) {
  size_t run_start = 0;
  bool in_run = false;
  bool ascii_run = true;
  const auto finish = [&](size_t end) {
    const std::string_view run = text.substr(run_start, end - run_start);
    if (!ascii_run) {
      tokens.push_back(unicode::to_lower(run));
      return;
    }
    std::string& token = tokens.emplace_back(run);
    // An all-ASCII run only needs A..Z lowered, so OR with 0x20 does it in place: "HeLLo9" becomes
    // "hello9".
    for (char& c : token) c = static_cast<char>(c | ((c >= 'A' && c <= 'Z') ? 0x20 : 0));
  };
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos;
    const auto byte = static_cast<unsigned char>(text[pos]);
    bool word;
    if (byte < 0x80) {
      word = is_ascii_alnum(byte);
      ++pos;
    } else {
      word = unicode::is_alphanumeric(unicode::next_code_point(text, pos));
      if (word) ascii_run = false;
    }
    if (word) {
      if (!in_run) {
        run_start = at;
        // A run that opens with a multi-byte character starts as non-ASCII; a run that opens with
        // ASCII is still demoted by any later non-ASCII word character.
        ascii_run = byte < 0x80;
      }
      in_run = true;
    } else if (in_run) {
      finish(at);
      in_run = false;
    }
  }
  if (in_run) finish(text.size());
}

}  // namespace

TokenizerKind tokenizer_kind(std::string_view name) {
  if (name == "jieba" || name == "jieba_accurate") return TokenizerKind::Segmenter;
  if (name == "whitespace") return TokenizerKind::Whitespace;
  return TokenizerKind::Standard;
}

void tokenize(std::string_view text, TokenizerKind kind, std::vector<std::string>& tokens) {
  switch (kind) {
    case TokenizerKind::Standard:
      split_standard(text, tokens);
      return;
    case TokenizerKind::Whitespace:
      split_runs(
          text, tokens, [](char32_t cp) { return !unicode::is_white_space(cp); },
          [](std::string_view piece) { return std::string(piece); });
      return;
    case TokenizerKind::Segmenter: {
      const std::shared_ptr<const Segmenter> segmenter = current_segmenter();
      std::vector<std::string_view> pieces;
      segmenter->cut(text, pieces);
      for (std::string_view piece : pieces) {
        // Pieces made only of White_Space, such as CR LF, are dropped; the pieces that are kept
        // are lower-cased without trimming.
        if (!unicode::trim(piece).empty()) tokens.push_back(unicode::to_lower(piece));
      }
      return;
    }
  }
}

std::vector<std::string> tokenize_with(std::string_view text, std::string_view tokenizer) {
  std::vector<std::string> tokens;
  tokenize(text, tokenizer_kind(tokenizer), tokens);
  return tokens;
}

}  // namespace tarn_core::engine::fts

#pragma once
// Segmenter: cuts text into words by a word-frequency dictionary alone, with
// no model for words the dictionary lacks (a maximum-probability cut).
//
// The cut, for a text decoded as UTF-8 (an ill-formed byte is a character of
// its own):
// - Runs of word characters (CJK unified ideographs U+4E00..U+9FD5, ASCII
//   letters and digits, and + # & . _ % -) are cut along the route through
//   the run that maximises the sum of ln(frequency / total) of its pieces.
//   A piece is a dictionary word of non-zero frequency, or a single character
//   where no such word starts (scored as frequency 1). Of two equal routes
//   the one whose piece at the current position is longer wins.
//   Single-character pieces that are ASCII letters or digits and follow each
//   other are joined into one piece ("abc" when no dictionary word covers it).
// - Every other character is a piece of its own, except CR LF, which stays
//   one piece.
// The pieces cover the text: concatenated they give it back byte for byte.
//
// Thread safety: immutable; const methods are safe from any thread.

#include <string_view>
#include <vector>

#include "engine/fts/word_dict.h"

namespace tarn_core::engine::fts {

class Segmenter {
 public:
  explicit Segmenter(WordDict dict) : dict_(std::move(dict)) {}

  // Appends the pieces of `text` to `pieces`; they are views into `text`.
  void cut(std::string_view text, std::vector<std::string_view>& pieces) const;

 private:
  WordDict dict_;
};

}  // namespace tarn_core::engine::fts

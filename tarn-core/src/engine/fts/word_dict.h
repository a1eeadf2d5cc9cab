#pragma once
// WordDict: the segmenter's word-frequency dictionary, held as a prefix tree
// over code points so that every word starting at a position of a text is
// found by walking forward one character at a time.
//
// Text format, one entry per line (LF or CRLF line ends, an optional UTF-8
// byte-order mark at the start):
//   line  := blank* word blank+ frequency (blank+ tag)* blank*
//   blank := ' ' | '\t'
//   frequency := decimal digits, an unsigned 64-bit integer
// Empty lines are skipped; the tag (a part of speech) is not used. A word
// listed twice keeps its last frequency, but both count toward the total,
// as they do in the reference dictionary's own tooling. Words are decoded as
// UTF-8; an ill-formed byte stands for U+FFFD.
//
// Thread safety: immutable after parse; const methods are safe from any thread.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tarn_core::engine::fts {

class WordDict {
 public:
  static constexpr uint32_t ROOT = 0;
  static constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

  // Parses dictionary text. Errors: INVALID_ARGUMENT whose message is the
  // diagnostic description of the first bad line, of the form
  //   InvalidEntry { line: 3, text: "...", frequency: "...", reason: "..." }
  // (line numbers from 1; strings in unicode::debug_quote's form).
  static Result<WordDict> parse(std::string_view text);

  // The node reached from `node` by the character `cp`, or NONE when no word
  // continues that way.
  uint32_t child(uint32_t node, char32_t cp) const {
    const uint64_t key = pack(node, cp);
    for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.child == EMPTY) return NONE;
      if (s.parent == node && s.cp == cp) return s.child;
    }
  }
  // ln(frequency) - ln(total frequency) of the word ending at `node`, or
  // -infinity when the node is only a prefix (or a word of frequency 0).
  double word_score(uint32_t node) const { return word_score_[node]; }
  // ln(total frequency): the score of a character that is no word is -log_total().
  double log_total() const { return log_total_; }

 private:
  struct Slot {
    uint32_t parent;
    uint32_t cp;
    uint32_t child;  // EMPTY marks a free slot (the root is nobody's child)
  };
  static constexpr uint32_t EMPTY = 0;

  static uint64_t pack(uint32_t node, char32_t cp) { return (uint64_t{node} << 21) | cp; }
  size_t slot_of(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  uint32_t child_or_insert(uint32_t node, char32_t cp);
  void grow();

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t used_ = 0;
  std::vector<double> word_score_;  // by node
  double log_total_ = 0.0;
};

}  // namespace tarn_core::engine::fts

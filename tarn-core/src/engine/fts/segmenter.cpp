#include "engine/fts/segmenter.h"

#include <cstdint>
#include <limits>

#include "unicode/unicode.h"

namespace tarn_core::engine::fts {
namespace {

bool is_ascii_alnum(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

bool is_word_char(char32_t cp) {
  if (cp >= 0x4E00 && cp <= 0x9FD5) return true;
  if (cp >= 0x80) return false;
  if (is_ascii_alnum(cp)) return true;
  switch (cp) {
    case '+':
    case '#':
    case '&':
    case '.':
    case '_':
    case '%':
    case '-':
      return true;
    default:
      return false;
  }
}

// The text as code points; offsets[i] is the byte offset of code point i and
// offsets[n] the text's length.
struct Decoded {
  std::vector<char32_t> cps;
  std::vector<size_t> offsets;
};

// Cuts the run of word characters [begin, end) of `d` (see the header).
void cut_run(const WordDict& dict, std::string_view text, const Decoded& d, size_t begin,
             size_t end, std::vector<std::string_view>& pieces) {
  const size_t n = end - begin;
  // best[i]: the best score of the rest of the run from begin + i, and
  // last[i]: the last character of the first piece of that route. Filled from
  // the end so every route extends an already best suffix.
  std::vector<double> best(n + 1, 0.0);
  std::vector<uint32_t> last(n);
  const double single_score = 0.0 - dict.log_total();  // ln(1) - ln(total)
  for (size_t i = n; i-- > 0;) {
    double top = 0.0;
    size_t top_last = SIZE_MAX;
    uint32_t node = WordDict::ROOT;
    for (size_t j = i; j < n; ++j) {
      node = dict.child(node, d.cps[begin + j]);
      if (node == WordDict::NONE) break;
      const double score = dict.word_score(node);
      if (!(score > -std::numeric_limits<double>::infinity())) continue;
      const double route = score + best[j + 1];
      // >= : of equal routes the longer first piece wins.
      if (top_last == SIZE_MAX || route >= top) {
        top = route;
        top_last = j;
      }
    }
    if (top_last == SIZE_MAX) {
      top = single_score + best[i + 1];
      top_last = i;
    }
    best[i] = top;
    last[i] = static_cast<uint32_t>(top_last);
  }

  const auto piece = [&](size_t from, size_t to) {  // code points [from, to) of the run
    pieces.push_back(
        text.substr(d.offsets[begin + from], d.offsets[begin + to] - d.offsets[begin + from]));
  };
  size_t pending = SIZE_MAX;  // start of a group of single ASCII letters and digits
  for (size_t i = 0; i < n;) {
    const size_t next = last[i] + size_t{1};
    if (next - i == 1 && is_ascii_alnum(d.cps[begin + i])) {
      if (pending == SIZE_MAX) pending = i;
    } else {
      if (pending != SIZE_MAX) piece(pending, i);
      pending = SIZE_MAX;
      piece(i, next);
    }
    i = next;
  }
  if (pending != SIZE_MAX) piece(pending, n);
}

}  // namespace

void Segmenter::cut(std::string_view text, std::vector<std::string_view>& pieces) const {
  Decoded d;
  d.cps.reserve(text.size());
  d.offsets.reserve(text.size() + 1);
  for (size_t pos = 0; pos < text.size();) {
    d.offsets.push_back(pos);
    d.cps.push_back(unicode::next_code_point(text, pos));
  }
  d.offsets.push_back(text.size());

  const size_t n = d.cps.size();
  for (size_t i = 0; i < n;) {
    if (is_word_char(d.cps[i])) {
      size_t end = i + 1;
      while (end < n && is_word_char(d.cps[end])) ++end;
      cut_run(dict_, text, d, i, end, pieces);
      i = end;
      continue;
    }
    const size_t len = (d.cps[i] == '\r' && i + 1 < n && d.cps[i + 1] == '\n') ? 2 : 1;
    pieces.push_back(text.substr(d.offsets[i], d.offsets[i + len] - d.offsets[i]));
    i += len;
  }
}

}  // namespace tarn_core::engine::fts

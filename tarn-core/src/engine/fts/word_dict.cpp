#include "engine/fts/word_dict.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "json/number.h"
#include "unicode/debug_quote.h"
#include "unicode/unicode.h"

namespace tarn_core::engine::fts {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits off the next blank-separated field of `rest`.
std::string_view next_field(std::string_view& rest) {
  size_t end = 0;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  const std::string_view field = rest.substr(0, end);
  while (end < rest.size() && is_blank(rest[end])) ++end;
  rest.remove_prefix(end);
  return field;
}

// Why `s` is not an unsigned 64-bit decimal integer, or nullptr when it is.
const char* parse_frequency(std::string_view s, uint64_t& value) {
  if (s.empty()) return "missing";
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return "invalid digit";
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return "too large";
    value = value * 10 + digit;
  }
  return nullptr;
}

}  // namespace

Result<WordDict> WordDict::parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  WordDict dict;
  // Most dictionaries have about 1.5 prefixes per word; start the table at
  // a load near one half so that the common case never rehashes.
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  const size_t capacity = std::bit_ceil(std::max<size_t>(16, lines * 5 / 2));
  dict.slots_.assign(capacity, Slot{0, 0, EMPTY});
  dict.mask_ = capacity - 1;
  dict.shift_ = 64 - std::countr_zero(capacity);

  std::vector<uint64_t> freq(1, 0);  // by node; the root is no word
  freq.reserve(lines * 3 / 2);
  unsigned __int128 total = 0;  // a sum of 64-bit frequencies cannot overflow this

  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const size_t eol = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(std::min(eol + 1, text.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string_view rest = trim_blanks(line);
    if (rest.empty()) continue;
    const std::string_view word = next_field(rest);
    const std::string_view freq_text = next_field(rest);
    uint64_t word_freq = 0;
    if (const char* reason = parse_frequency(freq_text, word_freq)) {
      std::string msg = "InvalidEntry { line: ";
      json::append_u64(msg, line_no);
      msg += ", text: " + unicode::debug_quote(line) +
             ", frequency: " + unicode::debug_quote(freq_text) +
             ", reason: " + unicode::debug_quote(reason) + " }";
      return TarnError::invalid_argument(std::move(msg));
    }

    uint32_t node = ROOT;
    for (size_t pos = 0; pos < word.size();) {
      node = dict.child_or_insert(node, unicode::next_code_point(word, pos));
      if (node >= freq.size()) freq.push_back(0);
    }
    freq[node] = word_freq;
    total += word_freq;
  }

  // Scores are ln(f) - ln(total), computed once here exactly as the cut would
  // compute them per word. A node of frequency 0 (a prefix, or a word listed
  // with 0) is no word: -inf.
  const double log_total = std::log(static_cast<double>(total));
  dict.log_total_ = log_total;
  dict.word_score_.resize(freq.size());
  for (size_t n = 0; n < freq.size(); ++n) {
    dict.word_score_[n] = freq[n] == 0 ? -std::numeric_limits<double>::infinity()
                                       : std::log(static_cast<double>(freq[n])) - log_total;
  }
  return dict;
}

uint32_t WordDict::child_or_insert(uint32_t node, char32_t cp) {
  const uint64_t key = pack(node, cp);
  size_t i = slot_of(key);
  for (;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.child == EMPTY) break;
    if (s.parent == node && s.cp == cp) return s.child;
  }
  const auto child = static_cast<uint32_t>(++used_);  // node ids: 0 is the root
  slots_[i] = Slot{node, static_cast<uint32_t>(cp), child};
  if (used_ * 10 > slots_.size() * 7) grow();
  return child;
}

void WordDict::grow() {
  std::vector<Slot> old = std::move(slots_);
  const size_t capacity = old.size() * 2;
  slots_.assign(capacity, Slot{0, 0, EMPTY});
  mask_ = capacity - 1;
  shift_ = 64 - std::countr_zero(capacity);
  for (const Slot& s : old) {
    if (s.child == EMPTY) continue;
    size_t i = slot_of(pack(s.parent, s.cp));
    while (slots_[i].child != EMPTY) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace tarn_core::engine::fts

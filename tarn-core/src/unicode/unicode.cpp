/*
 * Decodes and encodes UTF-8 by hand and answers Unicode property questions, handling ASCII inline
 * and deferring other code points to ICU. Decoding is strict: a byte that cannot start a
 * well-formed sequence, or whose sequence is cut short or broken, yields U+FFFD and consumes that
 * one byte, so scanning resumes at the next byte. to_lower and trim are built on this decoder, and
 * to_lower re-encodes ill-formed input first so ICU only sees well-formed UTF-8.
 */
#include "unicode/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

namespace tarn_core::unicode {

char32_t next_code_point(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms and F5 and above would exceed U+10FFFF, so these,
  // like stray continuation bytes 80 to BF, take the replacement branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;
    return REPLACEMENT;
  }
  // The whole sequence must fit before any continuation byte is read, so a truncated tail never
  // reads past the view.
  if (s.size() - pos < len) {
    ++pos;
    return REPLACEMENT;
  }
  // 0x7F >> len keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, then (3 << 6) |
  // 0x29 gives 0xE9.
  char32_t cp = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const uint8_t b = byte(pos + i);
    // Only the second byte has the narrowed range; later bytes need just the 10xxxxxx pattern.
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) {
      ++pos;
      return REPLACEMENT;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replacing bad values first means the branches below only ever emit valid UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) {
  // ASCII white space is the space plus tab through carriage return, 0x09 to 0x0D.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t cp) {
  // OR-ing 0x20 folds A-Z onto a-z, so one range test covers both cases.
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const auto t = u_charType(static_cast<UChar32>(cp));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_grapheme_extend(char32_t cp) {
  if (cp < 0x80) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

bool is_printable(char32_t cp) {
  // ASCII printables are 0x20 to 0x7E, which leaves out DEL along with the controls.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Re-encodes ill-formed input with U+FFFD so ICU sees well-formed UTF-8.
std::string well_formed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) append_utf8(out, next_code_point(s, pos));
  return out;
}

// Lets the unique_ptr close the case map on every return path.
struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  const std::string src = well_formed(s);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapDeleter> map(ucasemap_open("", 0, &status));
  // On a failed open, or input too long for the int32_t sizes ICU takes, the well-formed copy is
  // returned unlowered instead of an error.
  if (U_FAILURE(status) || src.size() > INT32_MAX / 3) return src;
  // Lower-casing grows UTF-8 text by at most a factor of three (İ -> i̇).
  std::string out(src.size() * 3 + 4, '\0');
  const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                         src.data(), static_cast<int32_t>(src.size()), &status);
  if (U_FAILURE(status)) return src;
  // n is the number of bytes ICU wrote, which trims the oversized buffer.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  // Each step decodes one code point and advances begin only if it is white space.
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  // The rest is scanned once, remembering the end of the last non-space code point: "  ab \n"
  // gives begin 2 and end 4, so "ab"; all-white-space input gives an empty view.
  size_t end = begin, last_non_space_end = begin;
  while (end < s.size()) {
    const char32_t cp = next_code_point(s, end);
    if (!is_white_space(cp)) last_non_space_end = end;
  }
  return s.substr(begin, last_non_space_end - begin);
}

}  // namespace tarn_core::unicode

#include "json/number.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tarn_core::json {

namespace {

// Rewrites the shortest scientific form from std::to_chars ("1.5e+20",
// "1e-05") into ours ("1.5e20", "1e-5").
void append_exponent_form(std::string& out, const char* first, const char* last) {
  const char* e = static_cast<const char*>(std::memchr(first, 'e', last - first));
  out.append(first, e);
  out += 'e';
  const char* p = e + 1;
  if (*p == '+') {
    ++p;
  } else if (*p == '-') {
    out += '-';
    ++p;
  }
  while (p + 1 < last && *p == '0') ++p;
  out.append(p, last);
}

// Readers parse a number as a 64-bit float and round that to 32 bits
// (json/reader.h). For one float magnitude, 0x1.5c87fap-84, the shortest
// text 7.038531e-26 parses to the exact midpoint between it and its upper
// neighbour, and the second rounding goes up. A search of every float found
// no other; this one is written with one more digit, which reads back.
constexpr uint32_t F32_MISREAD_BITS = 0x15ae43fd;

// Lays out the digits of a scientific form from std::to_chars ("1.2345679e+08")
// in plain decimal notation ("123456790.0"). The digits are the shortest
// that read back; the plain form of std::to_chars would print the exact
// value of a large float instead ("123456792"), which is longer.
void append_plain_form(std::string& out, const char* first, const char* last) {
  const char* e = static_cast<const char*>(std::memchr(first, 'e', last - first));
  const char* p = first;
  if (*p == '-') out += *p++;
  std::string_view mantissa(p, e - p);
  char digits[24];
  size_t count = 0;
  for (char ch : mantissa) {
    if (ch != '.') digits[count++] = ch;
  }
  int exponent = 0;
  std::from_chars(*(e + 1) == '+' ? e + 2 : e + 1, last, exponent);
  // The decimal point goes after `point` digits; it may lie before the
  // first digit (0.000123) or after the last (1230.0).
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, count);
  } else if (static_cast<size_t>(point) >= count) {
    out.append(digits, count);
    out.append(static_cast<size_t>(point) - count, '0');
    out += ".0";
  } else {
    out.append(digits, static_cast<size_t>(point));
    out += '.';
    out.append(digits + point, count - static_cast<size_t>(point));
  }
}

template <class F>
void append_float(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  const F mag = std::fabs(value);
  std::to_chars_result r;
  if constexpr (std::is_same_v<F, float>) {
    if (std::bit_cast<uint32_t>(mag) == F32_MISREAD_BITS) {
      r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 7);
      append_exponent_form(out, buf, r.ptr);
      return;
    }
  }
  if (mag != 0 && (mag >= F(1e16) || mag < F(1e-4))) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    append_exponent_form(out, buf, r.ptr);
    return;
  }
  // Below 2^24 (2^53 for doubles) every integer is exact, and the plain
  // form of std::to_chars carries the shortest digits; above, it would
  // print the exact value of a large float, so the digits come from the
  // scientific form.
  constexpr F EXACT_INTEGERS = std::is_same_v<F, float> ? F(16777216.0) : F(9007199254740992.0);
  if (mag < EXACT_INTEGERS) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, r.ptr);
    if (std::memchr(buf, '.', r.ptr - buf) == nullptr) out += ".0";
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  append_plain_form(out, buf, r.ptr);
}

}  // namespace

void append_f64(std::string& out, double value) {
  append_float(out, value);
}

char* write_f32(char* out, float value) {
  // The values vectors mostly hold, from 1e-4 up to 2^24, written as
  // append_float writes them but straight into `out`.
  const float mag = std::fabs(value);
  if (mag >= 1e-4f && mag < 16777216.0f) {
    char* end = std::to_chars(out, out + MAX_F32_TEXT, value, std::chars_format::fixed).ptr;
    // Below 2^24 the shortest fixed form has a point unless the value is
    // an integer, which int32_t holds exactly.
    if (static_cast<float>(static_cast<int32_t>(value)) == value) {
      std::memcpy(end, ".0", 2);
      end += 2;
    }
    return end;
  }
  std::string text;
  append_float(text, value);
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}
void append_f32(std::string& out, float value) {
  append_float(out, value);
}

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string format_f32(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

void append_u64(std::string& out, uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace tarn_core::json

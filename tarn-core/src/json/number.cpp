#include "json/number.h"

#include <algorithm>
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

// The floats written in plain notation with their shortest digits: from
// 1e-4f up to 2^24 (excluded).
constexpr uint32_t FAST_F32_FROM = 0x38d1b717;
constexpr uint32_t FAST_F32_TO = 0x4b800000;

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

// Floats from 1e-4 up to 2^24 are written in plain notation with the
// shortest digits. Their text is found here with exact integer arithmetic
// and laid out in registers, several times cheaper than the general
// formatter, since a documents file holds one per vector element. The
// result is std::to_chars's: the decimal with the fewest significant
// digits that reads back as the same float (rounding to nearest, ties to
// even), and of those the closest, ties to an even last digit; every float
// of the range is checked against it by a test.

constexpr uint64_t POW10[] = {1,
                              10,
                              100,
                              1000,
                              10000,
                              100000,
                              1000000,
                              10000000,
                              100000000,
                              1000000000,
                              10000000000,
                              100000000000,
                              1000000000000,
                              10000000000000,
                              100000000000000,
                              1000000000000000,
                              10000000000000000};

// The eight digits of x < 10^8 as text, the first in the lowest byte.
inline uint64_t eight_digits(uint64_t x) {
  // Two halves of four digits, each split into two pairs, each pair into
  // two digits; the multiplications divide by 100 and 10 exactly in range.
  uint64_t v = (x / 10000) | ((x % 10000) << 32);
  const uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007F0000007F;
  v = hundreds | ((v - hundreds * 100) << 16);
  const uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000F;
  v = tens | ((v - tens * 10) << 8);
  return v + 0x3030303030303030;
}

// Writes the text of `value` (1e-4 <= |value| < 2^24) at `out`, which has
// room for MAX_F32_TEXT bytes; returns its end, or nullptr for the rare
// value whose shortest digits end in zeros before the point (1e7), left to
// the general formatter.
char* write_f32_plain_range(char* out, float value) {
  using u128 = unsigned __int128;
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t fraction = bits & 0x7fffff;
  // |value| = m * 2^e. Its rounding interval in quarters of 2^e: up to
  // half a step above; down to half a step below, or a quarter at a power
  // of two, where the step below is half as large. Ends belong to it when
  // m is even (ties round to the even float).
  const int e = static_cast<int>((bits >> 23) & 0xff) - 150;
  const uint64_t m = fraction | (uint32_t{1} << 23);
  const int shift = 2 - e;  // from 2 (near 2^24) up to 39 (near 1e-4)
  const uint64_t mid = 4 * m;
  const uint64_t hi = mid + 2;
  const uint64_t lo = fraction == 0 ? mid - 1 : mid - 2;
  const bool closed = (m & 1) == 0;
  // The multiples d * 10^k in the interval, for a k whose steps are finer
  // than it (10^lower <= |value|, and the interval is wider than
  // |value| * 2^-25), so there is at least one.
  const int lower = ((e + 23) * 78913) >> 18;  // floor((e + 23) * log10(2)), or one more
  int k = lower - 9;                           // from -14 up to -3
  const u128 a = u128{lo} * POW10[-k];
  const u128 b = u128{hi} * POW10[-k];
  const u128 below = (u128{1} << shift) - 1;
  uint64_t d_min = static_cast<uint64_t>(closed ? (a + below) >> shift : (a >> shift) + 1);
  uint64_t d_max = static_cast<uint64_t>(closed ? b >> shift : ((b + below) >> shift) - 1);
  // The multiples of 10^(k+j) among them are those of 10^j in [d_min,
  // d_max]: the coarsest step that still has one gives the fewest
  // significant digits. Up to three steps are tried side by side, more in
  // a loop.
  const uint64_t min1 = (d_min + 9) / 10, max1 = d_max / 10;
  const uint64_t min2 = (d_min + 99) / 100, max2 = d_max / 100;
  const uint64_t min3 = (d_min + 999) / 1000, max3 = d_max / 1000;
  const int steps = int{min1 <= max1} + int{min2 <= max2} + int{min3 <= max3};
  if (steps == 3) {
    d_min = min3;
    d_max = max3;
    k += 3;
    for (;;) {
      const uint64_t next_min = (d_min + 9) / 10;
      const uint64_t next_max = d_max / 10;
      if (next_min > next_max) break;
      d_min = next_min;
      d_max = next_max;
      ++k;
    }
  } else {
    d_min = steps == 2 ? min2 : steps == 1 ? min1 : d_min;
    d_max = steps == 2 ? max2 : steps == 1 ? max1 : d_max;
    k += steps;
  }
  if (k > 0) return nullptr;
  // Of those, the one nearest the value, ties to even.
  const u128 scaled = u128{mid} * POW10[-k];
  const u128 rest = scaled & below;
  const u128 half = u128{1} << (shift - 1);
  uint64_t d = static_cast<uint64_t>(scaled >> shift);
  if (rest > half || (rest == half && (d & 1) != 0)) ++d;
  d = std::clamp(d, d_min, d_max);
  if (d >= 1000000000) return nullptr;  // more than nine digits: not shortest
  // The text of d as sixteen digits with leading zeros, the first in the
  // lowest byte, kept in registers: a text put together in memory and read
  // back at once would stall the read.
  const u128 text = u128{eight_digits(d / 100000000)} | (u128{eight_digits(d % 100000000)} << 64);
  const int count = 1 + int{d >= 10} + int{d >= 100} + int{d >= 1000} + int{d >= 10000} +
                    int{d >= 100000} + int{d >= 1000000} + int{d >= 10000000} + int{d >= 100000000};
  *out = '-';
  out += bits >> 31;
  const int after_point = -k;  // at most 14
  const int point = count - after_point;
  if (point <= 0) {
    // "0.", zeros, the digits: the last `after_point` bytes of the text.
    const u128 tail = text >> (8 * (16 - after_point));
    std::memcpy(out, "0.", 2);
    std::memcpy(out + 2, &tail, sizeof tail);
    return out + 2 + after_point;
  }
  // The digits (the last `count` bytes of the text), with a point after the
  // first `point` of them, or ".0" after all.
  const u128 digits = text >> (8 * (16 - count));
  u128 laid;
  int length;
  if (after_point == 0) {
    laid = digits | (u128{0x302e} << (8 * count));
    length = count + 2;
  } else {
    const u128 low = (u128{1} << (8 * point)) - 1;
    laid = (digits & low) | (u128{'.'} << (8 * point)) | ((digits & ~low) << 8);
    length = count + 1;
  }
  std::memcpy(out, &laid, sizeof laid);
  return out + length;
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
  const uint32_t magnitude = std::bit_cast<uint32_t>(value) & 0x7fffffff;
  if (magnitude >= FAST_F32_FROM && magnitude < FAST_F32_TO) {
    if (char* end = write_f32_plain_range(out, value)) return end;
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

#include "json/number_parse.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

namespace tarn_core::json {

namespace {

// 10^0 ... 10^22: every one an exact double.
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

constexpr uint64_t POW10_U64[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Eight bytes at `p` as one word, the first byte lowest.
inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Bytes of `t` (each a byte of text less '0') that are not digits, as
// their high bits. Borrows and carries only move upwards, from a byte after
// the first non-digit, so the bytes below the first one found are exact.
inline uint64_t not_digit_bytes(uint64_t t) {
  return ((t + 0x7676767676767676) | t) & 0x8080808080808080;
}

// The number of digits that lead `t` (0 to 8).
inline int digit_run(uint64_t t) {
  const uint64_t not_digit = not_digit_bytes(t);
  return not_digit == 0 ? 8 : std::countr_zero(not_digit) >> 3;
}

// The value of the first `run` digits of `t` (1 to 8): moved to the high
// bytes with zeros below them as leading zeros, then eight digits in three
// multiplications.
inline uint64_t digits_value(uint64_t t, int run) {
  uint64_t v = run == 8 ? t : t << (8 * (8 - run));
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FF) * (100 + (uint64_t{1000000} << 32))) +
       (((v >> 16) & 0x000000FF000000FF) * (1 + (uint64_t{10000} << 32)))) >>
      32;
  return static_cast<uint32_t>(v);
}

// The shape of most vector elements, "-0.12345678": a sign, one integer
// digit, a point and 1 to 15 fraction digits with no exponent after them,
// read with two or three loads. Returns the first byte after the number,
// or nullptr for any other shape (the general scan then reads it). Needs
// 24 readable bytes at `p`.
inline const char* scan_short_decimal(const char* p, double& out) {
  const bool negative = *p == '-';
  const char* q = p + (negative ? 1 : 0);
  const uint64_t head = load8(q) - 0x3030303030303030;
  // A digit, then '.' ('.' less '0' wraps to 0xfe); the digit borrows
  // nothing from the point's byte.
  if ((head & 0xff) > 9 || ((head >> 8) & 0xff) != 0xfe) return nullptr;
  const uint64_t first = load8(q + 2) - 0x3030303030303030;
  const int run = digit_run(first);
  if (run == 0) return nullptr;
  uint64_t mantissa = (head & 0xff) * POW10_U64[run] + digits_value(first, run);
  int fraction = run;
  if (run == 8) {
    const uint64_t second = load8(q + 10) - 0x3030303030303030;
    const int more = digit_run(second);
    if (more == 8) return nullptr;
    if (more != 0) {
      mantissa = mantissa * POW10_U64[more] + digits_value(second, more);
      fraction += more;
    }
  }
  const char* after = q + 2 + fraction;
  if (*after == 'e' || *after == 'E') return nullptr;
  // At most 16 digits: exact as a double up to 2^53, and 10^fraction is
  // exact, so the one division rounds correctly.
  if (mantissa > (uint64_t{1} << 53)) return nullptr;
  const double d = static_cast<double>(mantissa) / EXACT_POWERS_OF_TEN[fraction];
  out = negative ? -d : d;
  return after;
}

// The digits at `p` gathered eight bytes at a time, as the scalar loop
// would: at most `room` more digits into `mantissa`. Returns the first byte
// after them, or nullptr when there are more than `room`. Needs eight
// readable bytes at every step, so it stops short of `end` and leaves the
// last few digits to the caller.
inline const char* gather_digits(const char* p, const char* end, uint64_t& mantissa, int& digits) {
  while (end - p >= 8) {
    const uint64_t t = load8(p) - 0x3030303030303030;
    const int run = digit_run(t);
    if (run == 0) return p;
    if (digits + run > 19) return nullptr;
    mantissa = mantissa * POW10_U64[run] + digits_value(t, run);
    digits += run;
    p += run;
    if (run < 8) return p;
  }
  return p;
}

}  // namespace

const char* scan_number(const char* p, const char* end, ScannedNumber& out) {
  if (end - p >= 24) {
    if (const char* after = scan_short_decimal(p, out.real)) {
      out.is_float = true;
      return after;
    }
  }
  const char* const first = p;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  // Integer part: "0" alone or a digit 1-9 and more digits.
  uint64_t mantissa = 0;
  int digits = 0;  // significant digits gathered into `mantissa`
  const char* int_begin = p;
  if (*p == '0') {
    ++p;
  } else {
    p = gather_digits(p, end, mantissa, digits);
    if (p == nullptr) return nullptr;  // too long for the fast forms
    while (p < end && is_digit(*p)) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
      ++digits;
      ++p;
      if (digits > 19) return nullptr;
    }
  }
  const bool leading_zero = *int_begin == '0';
  if (leading_zero && p < end && is_digit(*p)) return nullptr;  // "01" is not JSON
  int exponent = 0;
  bool is_float = false;
  if (p < end && *p == '.') {
    is_float = true;
    ++p;
    const char* frac_begin = p;
    // Zeros right after the point of "0.000123" are not significant.
    if (digits == 0) {
      while (p < end && *p == '0') ++p;
    }
    p = gather_digits(p, end, mantissa, digits);
    if (p == nullptr) return nullptr;
    while (p < end && is_digit(*p)) {
      if (digits == 19) return nullptr;
      mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
      ++digits;
      ++p;
    }
    if (p == frac_begin) return nullptr;  // "1." is not JSON
    exponent = -static_cast<int>(p - frac_begin);
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
      exp_negative = *p == '-';
      ++p;
    }
    if (p == end || !is_digit(*p)) return nullptr;
    int e = 0;
    while (p < end && is_digit(*p)) {
      if (e > 10000) return nullptr;  // far outside any double
      e = e * 10 + (*p - '0');
      ++p;
    }
    exponent += exp_negative ? -e : e;
  }
  out.is_float = is_float;
  if (!is_float) {
    if (digits > 18) return nullptr;  // may leave the signed range
    out.integer = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
    return p;
  }
  // Both the mantissa and 10^|exponent| are exact doubles here, so one
  // division or multiplication rounds once, correctly.
  constexpr uint64_t EXACT_MANTISSA = uint64_t{1} << 53;
  if (mantissa <= EXACT_MANTISSA && exponent >= -22 && exponent <= 22) {
    double d = static_cast<double>(mantissa);
    d = exponent < 0 ? d / EXACT_POWERS_OF_TEN[-exponent] : d * EXACT_POWERS_OF_TEN[exponent];
    out.real = negative ? -d : d;
    return p;
  }
  double d = 0;
  const auto r = std::from_chars(first, p, d);
  if (r.ec != std::errc() || r.ptr != p) return nullptr;
  out.real = d;
  return p;
}

}  // namespace tarn_core::json

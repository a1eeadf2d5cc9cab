#include "json/number_parse.h"

#include <charconv>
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

}  // namespace

const char* scan_number(const char* p, const char* end, ScannedNumber& out) {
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
    while (p < end && is_digit(*p)) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
      ++digits;
      ++p;
      if (digits > 19) return nullptr;  // too long for the fast forms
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

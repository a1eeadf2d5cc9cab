#pragma once
// Reading a JSON number straight from text, for readers that walk the text
// themselves instead of building a parse tree (model/direct_doc_reader.h).
//
// The value is the one the parse tree of json/reader.h gives for the same
// text, bit for bit: an integer of at most 18 digits is signed ("-0" is the
// integer 0); a number with a fraction or exponent is the correctly rounded
// 64-bit float of its decimal value. A short mantissa with a small exponent
// is converted exactly by one multiplication or division of two exact
// doubles; other numbers go through std::from_chars, which rounds
// correctly too.
//
// The scanner decides only the common shapes. It answers "undecided"
// (nullptr) for text that is not a JSON number, for integers of 19 digits or
// more, and for floats whose value overflows or underflows, so that the
// caller hands the text to the full parser, which then gives its own value
// or error: nothing here produces an error of its own.
// Thread safety: pure functions.

#include <cstdint>

namespace tarn_core::json {

struct ScannedNumber {
  bool is_float = false;
  int64_t integer = 0;  // when !is_float
  double real = 0;      // when is_float
};

// Scans the number starting at `p` (before `end`). Returns the first byte
// after it, or nullptr when undecided (see above). The byte after the
// number is not checked: the caller's grammar decides what may follow.
const char* scan_number(const char* p, const char* end, ScannedNumber& out);

// The same number as a 64-bit float, as the reader's read_f64 gives it (an
// integer converted to the nearest double).
inline const char* scan_f64(const char* p, const char* end, double& out) {
  ScannedNumber n;
  const char* after = scan_number(p, end, n);
  out = n.is_float ? n.real : static_cast<double>(n.integer);
  return after;
}

}  // namespace tarn_core::json

#pragma once
// The one number formatter of the system: JSON files, log lines, index keys
// and messages all print numbers through it, so a value has one text form.
//
// Floats are written with the fewest significant digits that read back, through
// the JSON reader, as the same value of their width (for one 32-bit float
// that is a digit longer than its shortest form; see number.cpp), in plain
// notation padded with zeros where needed (123456789.0f gives "123456790.0",
// not the exact "123456792.0"). An integral value keeps a ".0" so the text
// stays a float ("5.0"). Magnitudes
// of at least 1e16, and non-zero magnitudes below 1e-4, use exponent form
// with a lower-case "e" and no "+" ("1e16", "1e-5", "1.5e20"). Non-finite
// values print as "NaN", "inf" and "-inf"; the JSON writer checks
// finiteness first and writes null instead.
// Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn_core::json {

std::string format_f64(double value);
std::string format_f32(float value);
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);
// Writes the text append_f32 appends at `out`, which has room for
// MAX_F32_TEXT bytes; returns the end of the text.
constexpr size_t MAX_F32_TEXT = 24;
char* write_f32(char* out, float value);
void append_u64(std::string& out, uint64_t value);
void append_i64(std::string& out, int64_t value);

}  // namespace tarn_core::json

#include "json/number.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/reader.h"

namespace tarn_core::json {
namespace {

TEST(NumberFormatTest, F64Forms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {5.0, "5.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1.5e20, "1.5e20"},
      {1e-5, "1e-5"},
      {1e-4, "0.0001"},
      {-1.25e-7, "-1.25e-7"},
      {123456.789, "123456.789"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(NumberFormatTest, F32IsShortestForItsWidth) {
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(1.0f / 3.0f), "0.33333334");
  EXPECT_EQ(format_f32(2.0f), "2.0");
  EXPECT_EQ(format_f32(3e-8f), "3e-8");
  EXPECT_EQ(format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
}

// Plain notation from 1e-4 up to 1e16 carries the shortest digits too, not
// the exact value of a large float.
TEST(NumberFormatTest, F32ShortestDigitsAtEveryMagnitude) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1e-4f, "0.0001"},
      {0.00012345f, "0.00012345"},
      {1.5f, "1.5"},
      {16777216.0f, "16777216.0"},
      {16777217.0f, "16777216.0"},
      {67108864.0f, "67108864.0"},
      {123456789.0f, "123456790.0"},
      {-123456789.0f, "-123456790.0"},
      {3.4e9f, "3400000000.0"},
      {1e15f, "1000000000000000.0"},
      {9.999999e15f, "9999999000000000.0"},
      {1e16f, "1e16"},
      {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

// Significant digits of a number text: no sign, point, exponent, or zeros
// at either end of the digit string.
size_t significant_digits(std::string_view text) {
  std::string digits;
  for (char ch : text) {
    if (ch == 'e') break;
    if (ch >= '0' && ch <= '9') digits += ch;
  }
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  return digits.find_last_not_of('0') - first + 1;
}

// Across every magnitude, a float's text has exactly as many significant
// digits as its shortest scientific form.
TEST(NumberFormatTest, F32TextIsNoLongerThanTheShortestForm) {
  for (uint64_t b = 0; b < 0x7f800000; b += 4099) {
    const float f = std::bit_cast<float>(static_cast<uint32_t>(b));
    if (b == 0x15ae43fd) continue;  // the one float written with a digit more
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    const std::string text = format_f32(f);
    ASSERT_EQ(significant_digits(text), significant_digits(std::string_view(buf, r.ptr - buf)))
        << text << " " << std::string_view(buf, r.ptr - buf);
  }
}

// The floats among `bits_from`, `bits_from + step`, ... whose text does not
// read back, through the JSON reader, as the same 32-bit value.
std::vector<uint32_t> f32_misreads(uint64_t bits_from, uint64_t step) {
  std::vector<uint32_t> bad;
  Parser parser;
  std::string text;
  for (uint64_t b = bits_from; b <= UINT32_MAX; b += step) {
    const float f = std::bit_cast<float>(static_cast<uint32_t>(b));
    if (!std::isfinite(f)) continue;
    text.clear();
    append_f32(text, f);
    auto root = parser.parse(text);
    auto back = root ? read_f32(*root) : Result<float>(root.error());
    if (!back || std::bit_cast<uint32_t>(*back) != b) bad.push_back(static_cast<uint32_t>(b));
  }
  return bad;
}

// The reader parses a number as a 64-bit float and rounds that to 32 bits.
// The shortest text of 7.038531e-26 parses to the exact midpoint between
// that float and its neighbour, and the second rounding goes the wrong way;
// it is written with one more digit. Every other float reads back from its
// shortest text (the disabled test below checks all of them).
TEST(NumberFormatTest, F32TextReadsBackThroughTheReader) {
  const float tricky = std::bit_cast<float>(uint32_t{0x15ae43fd});
  EXPECT_EQ(format_f32(tricky), "7.0385307e-26");
  EXPECT_EQ(format_f32(-tricky), "-7.0385307e-26");
  for (uint32_t bits : {0x15ae43fdu, 0x95ae43fdu}) {
    EXPECT_TRUE(f32_misreads(bits, uint64_t{1} << 32).empty()) << std::hex << bits;
  }
  EXPECT_TRUE(f32_misreads(0, 65521).empty());
}

TEST(NumberFormatTest, DISABLED_EveryF32TextReadsBack) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::vector<uint32_t>> bad(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] { bad[t] = f32_misreads(t, threads); });
  }
  for (auto& th : pool) th.join();
  for (const auto& b : bad) EXPECT_TRUE(b.empty()) << std::hex << b.front();
}

// write_f32 writes into a buffer what append_f32 appends, at every
// magnitude and in both forms.
TEST(NumberFormatTest, WriteF32MatchesAppend) {
  std::string text;
  char written[MAX_F32_TEXT];
  auto check = [&](float f) {
    text.clear();
    append_f32(text, f);
    ASSERT_LE(text.size(), MAX_F32_TEXT);
    EXPECT_EQ(std::string_view(written, static_cast<size_t>(write_f32(written, f) - written)), text)
        << text;
  };
  for (uint64_t b = 0; b < 0x7f800000; b += 4099) {
    check(std::bit_cast<float>(static_cast<uint32_t>(b)));
    check(-std::bit_cast<float>(static_cast<uint32_t>(b)));
  }
  for (float f : {0.0f, -0.0f, 1e-4f, 9.999999e-5f, 16777216.0f, 16777215.0f, 1e16f, -9.999999e15f,
                  3.4028235e38f, -1.17549435e-38f, 7.0385307e-26f}) {
    check(f);
  }
}

// The floats of [from, to) at `step`, both signs, whose text from
// write_f32 differs from append_f32's (std::to_chars's digits).
std::vector<uint32_t> write_f32_mismatches(uint32_t from, uint32_t to, uint32_t step) {
  std::vector<uint32_t> bad;
  std::string text;
  char written[MAX_F32_TEXT];
  for (uint64_t b = from; b < to; b += step) {
    for (const uint32_t sign : {0u, 0x80000000u}) {
      const float f = std::bit_cast<float>(static_cast<uint32_t>(b) | sign);
      text.clear();
      append_f32(text, f);
      if (std::string_view(written, static_cast<size_t>(write_f32(written, f) - written)) != text) {
        bad.push_back(static_cast<uint32_t>(b) | sign);
      }
    }
  }
  return bad;
}

// From 1e-4 up to 2^24 write_f32 finds the digits itself: the ends of the
// range, each power of two with its neighbours (the interval below is half
// as wide there), integers, one binade whole and a spread over the rest.
TEST(NumberFormatTest, WriteF32PlainRangeMatchesToChars) {
  const uint32_t from = std::bit_cast<uint32_t>(1e-4f);
  const uint32_t to = std::bit_cast<uint32_t>(16777216.0f);
  EXPECT_TRUE(write_f32_mismatches(from - 64, from + 4096, 1).empty());
  EXPECT_TRUE(write_f32_mismatches(to - 4096, to + 64, 1).empty());
  for (uint32_t power = from & 0xff800000; power <= to; power += 0x800000) {
    EXPECT_TRUE(write_f32_mismatches(power - 3, power + 4, 1).empty()) << std::hex << power;
  }
  for (float f = 1; f < 2e6f; f = f * 3 + 1) {
    EXPECT_TRUE(
        write_f32_mismatches(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(f) + 1, 1).empty())
        << f;
  }
  EXPECT_TRUE(write_f32_mismatches(0x3f000000, 0x3f800000, 3).empty());
  EXPECT_TRUE(write_f32_mismatches(from, to, 211).empty());
}

TEST(NumberFormatTest, DISABLED_WriteF32MatchesToCharsOnEveryFloat) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::vector<uint32_t>> bad(threads);
  std::vector<std::thread> pool;
  const uint32_t span = 0x7f800000 / threads + 1;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const uint32_t from = t * span;
      bad[t] = write_f32_mismatches(from, std::min<uint32_t>(0x7f800000, from + span), 1);
    });
  }
  for (auto& th : pool) th.join();
  for (const auto& b : bad) EXPECT_TRUE(b.empty()) << std::hex << b.front();
}

TEST(NumberFormatTest, Integers) {
  std::string s;
  append_u64(s, 18446744073709551615ull);
  s += ' ';
  append_i64(s, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s, "18446744073709551615 -9223372036854775808");
}

}  // namespace
}  // namespace tarn_core::json

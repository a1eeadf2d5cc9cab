#include "json/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarn_core::json {
namespace {

TEST(NumberFormatTest, F64Forms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {5.0, "5.0"},      {-2.5, "-2.5"},    {0.1, "0.1"},       {0.0, "0.0"},
      {-0.0, "-0.0"},    {1e16, "1e16"},    {1e15, "1000000000000000.0"},
      {1.5e20, "1.5e20"}, {1e-5, "1e-5"},   {1e-4, "0.0001"},   {-1.25e-7, "-1.25e-7"},
      {123456.789, "123456.789"}, {1e300, "1e300"},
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

TEST(NumberFormatTest, Integers) {
  std::string s;
  append_u64(s, 18446744073709551615ull);
  s += ' ';
  append_i64(s, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s, "18446744073709551615 -9223372036854775808");
}

}  // namespace
}  // namespace tarn_core::json

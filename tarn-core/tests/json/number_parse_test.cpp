#include "json/number_parse.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace tarn_core::json {
namespace {

// What the parse tree gives for `text` as the one element of an array:
// whether it parsed, its kind and value.
struct TreeNumber {
  bool parsed = false;
  bool is_float = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  bool is_unsigned = false;
  double real = 0;
};

TreeNumber parse_with_tree(Parser& parser, std::string_view text) {
  TreeNumber out;
  auto root = parser.parse("[" + std::string(text) + "]");
  if (!root) return out;
  Element e = root->at(0).value_unsafe();
  out.parsed = true;
  switch (e.type()) {
    case simdjson::dom::element_type::INT64:
      out.integer = e.get_int64().value_unsafe();
      break;
    case simdjson::dom::element_type::UINT64:
      out.is_unsigned = true;
      out.unsigned_integer = e.get_uint64().value_unsafe();
      break;
    case simdjson::dom::element_type::DOUBLE:
      out.is_float = true;
      out.real = e.get_double().value_unsafe();
      break;
    default:
      out.parsed = false;  // not a number at all
      break;
  }
  return out;
}

// The scanner either leaves `text` undecided or gives exactly the parse
// tree's kind and bits (and read_f64's double through scan_f64). Answers
// whether it decided.
bool check_same_as_tree(Parser& parser, std::string_view text) {
  ScannedNumber n;
  const char* end = text.data() + text.size();
  const char* after = scan_number(text.data(), end, n);
  if (after == nullptr) return false;
  const TreeNumber tree = parse_with_tree(parser, text);
  EXPECT_EQ(after, end) << text;
  EXPECT_TRUE(tree.parsed) << text << " decided, but the parse tree refuses it";
  if (!tree.parsed) return true;
  EXPECT_FALSE(tree.is_unsigned) << text;
  EXPECT_EQ(n.is_float, tree.is_float) << text;
  if (n.is_float) {
    EXPECT_EQ(std::bit_cast<uint64_t>(n.real), std::bit_cast<uint64_t>(tree.real))
        << text << ": scanned " << n.real << ", tree " << tree.real;
  } else {
    EXPECT_EQ(n.integer, tree.integer) << text;
  }
  double d = 0;
  EXPECT_EQ(scan_f64(text.data(), end, d), end);
  const double tree_f64 = tree.is_float ? tree.real : static_cast<double>(tree.integer);
  EXPECT_EQ(std::bit_cast<uint64_t>(d), std::bit_cast<uint64_t>(tree_f64)) << text;
  // Inside a file the number is followed by more text, which the scanner
  // reads ahead eight bytes at a time (and, with 24 bytes at hand, takes
  // the short decimals of vectors by a path of their own): the same
  // number, ending in the same place.
  for (const char* next : {",\n                              1", "]", "}\n  }"}) {
    const std::string in_file = std::string(text) + next;
    const char* in_end = in_file.data() + in_file.size();
    double again = 0;
    EXPECT_EQ(scan_f64(in_file.data(), in_end, again), in_file.data() + text.size()) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(again), std::bit_cast<uint64_t>(d)) << in_file;
  }
  return true;
}

// Hard cases for the conversion, each either decided exactly as the parse
// tree decides it or left undecided.
TEST(NumberParseTest, HardCasesMatchTheParseTree) {
  Parser parser;
  const char* cases[] = {
      // Halfway between two doubles, and just beside halfway.
      "9007199254740993", "9007199254740993.0", "9007199254740992.5", "9007199254740993e0",
      "2.2250738585072011e-308", "2.2250738585072012e-308", "1.00000000000000011102230246251565",
      "0.500000000000000166533453693773481063544750213623046875",
      "1.797693134862315708145274237317043567980705675258449965989174768031572607800285"
      "3876058955863276687817154045895351438246423432132688946418276846754670353751698"
      "604991057655128207624549009038932894407586850845513394230458323690322294816580"
      "8559332123348274797826204144723168738177180919299881250404026184124858368e308",
      // Subnormals and the ends of the range.
      "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-320",
      "2.2250738585072014e-308", "1.7976931348623157e308", "1.7976931348623159e308", "1e-400",
      "-1e-400", "1e400", "1e308", "1e-308", "0e99999",
      // 17 significant digits.
      "0.30000000000000004", "0.10000000149011612", "1.0000000000000002", "123456789012345678",
      "12345678901234567.0", "9.999999999999999e22", "8.98846567431158e307",
      // Exponents at and beyond the exact powers of ten.
      "1e22", "1e23", "9007199254740992e22", "9007199254740993e22", "1e-22", "1e-23", "123e-22",
      "123e-23", "1E5", "1e+5", "1e-5", "1.5E-07", "-2.5e+10",
      // Zeros and signs.
      "0", "-0", "0.0", "-0.0", "0e0", "-0e-5", "0.000", "-0.0000001",
      // Integers at the edges of 18 and 19 digits.
      "999999999999999999", "-999999999999999999", "1000000000000000000", "9223372036854775807",
      "-9223372036854775808", "18446744073709551615", "18446744073709551616",
      // Very long mantissas.
      "0.1000000000000000055511151231257827021181583404541015625",
      "3.14159265358979323846264338327950288419716939937510582097494459",
      "0.0000000000000000000000000000000000000000001",
      "1000000000000000000000000000000000000000000000000000000000000.5",
      // Not JSON numbers: never decided.
      "01", "-", "1.", ".5", "1e", "1e+", "+1", "-.5", "1.e5"};
  size_t decided = 0;
  for (const char* c : cases) decided += check_same_as_tree(parser, c);
  // The common shapes are decided, not passed on.
  for (const char* c : {"0.1", "-0.84738344", "0.0022408962", "1e22", "-0", "123e-22", "1E5"}) {
    ScannedNumber n;
    EXPECT_NE(scan_number(c, c + std::strlen(c), n), nullptr) << c;
  }
  EXPECT_GT(decided, 0u);
  for (const char* c : {"01", "-", "1.", ".5", "1e", "1e+", "+1", "-.5", "1.e5"}) {
    ScannedNumber n;
    EXPECT_EQ(scan_number(c, c + std::strlen(c), n), nullptr) << c;
  }
}

// Texts of random doubles and floats in the forms writers produce: the
// shortest round trip, 17 and 9 significant digits, fixed forms.
TEST(NumberParseTest, RandomBitPatternsMatchTheParseTree) {
  Parser parser;
  std::mt19937_64 rng(2026);
  char buf[64];
  size_t decided = 0;
  for (int i = 0; i < 40000; ++i) {
    const uint64_t bits = rng();
    double d = std::bit_cast<double>(bits);
    if (!std::isfinite(d)) continue;
    const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
    std::string texts[5];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    texts[0].assign(buf, r.ptr);
    std::snprintf(buf, sizeof buf, "%.17g", d);
    texts[1] = buf;
    if (std::isfinite(f)) {
      r = std::to_chars(buf, buf + sizeof buf, f);
      texts[2].assign(buf, r.ptr);
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
      texts[3] = buf;
    }
    // Values of the size vectors hold, in fixed notation.
    const double small = static_cast<double>(bits >> 11) / 9007199254740992.0 - 0.5;
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(bits % 19), small);
    texts[4] = buf;
    for (const std::string& t : texts) {
      // %g may leave "inf", "nan" or a bare integer of any size: all
      // handled, as undecided or decided alike.
      if (!t.empty()) decided += check_same_as_tree(parser, t);
    }
  }
  EXPECT_GT(decided, 150000u);
}

}  // namespace
}  // namespace tarn_core::json

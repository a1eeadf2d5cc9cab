#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarn_core::json {
namespace {

using nlohmann::json;

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},                                // DEL and slash stay as they are
      {"\xc3\xa9\xe4\xb8\xad", "\"\xc3\xa9\xe4\xb8\xad\""},  // UTF-8 copied
      {std::string("\x03") + "abc", R"("\u0003abc")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriterTest, CompactAndPrettyForms) {
  const json v = json::parse(R"({"b":[1,-2,2.5,{}],"a":{"x":null,"y":[]},"c":"s"})");
  EXPECT_EQ(to_text(v), R"({"a":{"x":null,"y":[]},"b":[1,-2,2.5,{}],"c":"s"})");
  EXPECT_EQ(to_text(v, Style::Pretty),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": null,\n"
            "    \"y\": []\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": \"s\"\n"
            "}");
  EXPECT_EQ(to_text(json::array(), Style::Pretty), "[]");
  EXPECT_EQ(to_text(json(7u), Style::Pretty), "7");
}

// Pretty indentation at every depth, past the width written in one piece.
TEST(JsonWriterTest, PrettyIndentAtAnyDepth) {
  for (int depth : {1, 31, 32, 33, 40}) {
    std::string out, expected;
    Writer w(out, Style::Pretty);
    for (int d = 0; d < depth; ++d) w.begin_array();
    w.u64(7);
    for (int d = 0; d < depth; ++d) w.end_array();
    for (int d = 0; d < depth; ++d) expected += (d ? "\n" + std::string(d * 2, ' ') : "") + "[";
    expected += "\n" + std::string(depth * 2, ' ') + "7";
    for (int d = depth - 1; d >= 0; --d) expected += "\n" + std::string(d * 2, ' ') + "]";
    EXPECT_EQ(out, expected) << depth;
  }
}

TEST(JsonWriterTest, ValueKeysInByteOrder) {
  json v = json::object();
  for (const char* k : {"b", "\xc3\xa9", "B", "a", "aa", ""}) v[k] = 1;
  EXPECT_EQ(to_text(v), "{\"\":1,\"B\":1,\"a\":1,\"aa\":1,\"b\":1,\"\xc3\xa9\":1}");
}

TEST(JsonWriterTest, Numbers) {
  const double inf = std::numeric_limits<double>::infinity();
  std::string out;
  Writer w(out);
  w.begin_array();
  w.f32(0.1f);
  w.f64(0.1f);  // widened: the f64 form of the same value is longer
  w.f64(5.0);
  w.f64(1e16);
  w.f32(std::nanf(""));
  w.f64(-inf);
  w.u64(std::numeric_limits<uint64_t>::max());
  w.i64(std::numeric_limits<int64_t>::min());
  w.value(json(std::nan("")));
  w.value(json(-0.0));
  w.end_array();
  EXPECT_EQ(out,
            "[0.1,0.10000000149011612,5.0,1e16,null,null,18446744073709551615,"
            "-9223372036854775808,null,-0.0]");
}

// Records write their members in the order the caller writes them, and a
// nested JSON value inside a pretty record is indented at its depth.
// f32_array writes what begin_array, f32 per element and end_array write,
// in both forms, at any depth, as a member value or an array element.
TEST(JsonWriterTest, F32ArrayWritesAsElementByElement) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<float>> arrays = {
      {}, {0.1f}, {-0.84738344f, 0.0022408962f, 1e-5f, 3.0f, -0.0f, inf, NAN, 3.4028235e38f}};
  for (const Style style : {Style::Compact, Style::Pretty}) {
    for (int depth = 0; depth < 40; depth += 13) {
      for (const auto& values : arrays) {
        std::string one_call, per_element;
        for (const bool whole : {true, false}) {
          Writer w(whole ? one_call : per_element, style);
          auto write_values = [&] {
            if (whole) {
              w.f32_array(values);
              return;
            }
            w.begin_array();
            for (float f : values) w.f32(f);
            w.end_array();
          };
          for (int d = 0; d < depth; ++d) w.begin_array();
          w.begin_object();
          w.key("v");
          write_values();
          w.key("w");
          write_values();
          w.end_object();
          if (depth > 0) write_values();  // and as the next element of the innermost array
          for (int d = 0; d < depth; ++d) w.end_array();
        }
        EXPECT_EQ(one_call, per_element) << "depth " << depth << ", size " << values.size();
      }
    }
  }
}

TEST(JsonWriterTest, RecordMembersInWrittenOrder) {
  std::string out;
  Writer w(out, Style::Pretty);
  w.begin_object();
  w.key("z");
  w.string("first");
  w.key("a");
  w.value(json::parse(R"({"k":[true]})"));
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"z\": \"first\",\n"
            "  \"a\": {\n"
            "    \"k\": [\n"
            "      true\n"
            "    ]\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace tarn_core::json

/*
 * Checks split_array_elements, which returns the begin and end offsets of each top-level element
 * of a JSON array without parsing the elements. split turns the spans back into trimmed text so
 * cases compare as string lists, and a failure becomes a one-item list holding the error message.
 */
#include "json/array_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn_core::json {
namespace {

// The spans of `text` as their text with surrounding whitespace removed, or
// the error message.
std::vector<std::string> split(std::string_view text) {
  auto spans = split_array_elements(text);
  if (!spans) return {"error: " + spans.error().message()};
  std::vector<std::string> out;
  for (const auto& s : *spans) {
    // Spans keep the whitespace around an element, hence the trimming on both sides.
    std::string_view e = text.substr(s.begin, s.end - s.begin);
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.remove_prefix(1);
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.remove_suffix(1);
    out.emplace_back(e);
  }
  return out;
}

using Items = std::vector<std::string>;

// Commas and brackets inside strings or nested values never split; an escaped quote does not end a
// string, while a quote after an escaped backslash does.
TEST(ArrayScannerTest, SplitsAtTopLevelCommas) {
  struct Case {
    const char* text;
    Items items;
  };
  const Case cases[] = {
      {"[]", {}},
      {" \n[ \t]\r\n", {}},
      {"[1]", {"1"}},
      {R"([ "a,]" , {"b":[1,{"c":"}"}]} ,[3,[4]] ,null])",
       {R"("a,]")", R"({"b":[1,{"c":"}"}]})", "[3,[4]]", "null"}},
      {R"(["q\"],",1])", {R"("q\"],")", "1"}},
      {R"(["\\",2])", {R"("\\")", "2"}},
      {R"(["\\\"",3])", {R"("\\\"")", "3"}},
      // The scanner leaves the elements to the parser.
      {"[1 2,tru]", {"1 2", "tru"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.items) << c.text;
}

// The text must frame one complete array: empty text, unbalanced or mismatched brackets, a missing
// or extra comma, and trailing text are all malformed, while a complete non-array value reports
// its type instead.
TEST(ArrayScannerTest, FrameErrors) {
  const std::string malformed = "error: invalid json: malformed text";
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {"", "error: invalid json: empty text"},
      {" \n", "error: invalid json: empty text"},
      {"[", malformed},
      {"[1", malformed},
      {"[1,", malformed},
      {"[1,]", malformed},
      {"[,1]", malformed},
      {"[1,,2]", malformed},
      {"[1] x", malformed},
      {"[1]]", malformed},
      {"[1}", malformed},
      {"[{]", malformed},
      {R"(["abc])", malformed},
      {R"(["abc\"])", malformed},
      {"{}", "error: invalid type: object, expected an array"},
      {"\"[\"", "error: invalid type: string, expected an array"},
      {"{", malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), Items{c.error}) << c.text;
}

}  // namespace
}  // namespace tarn_core::json

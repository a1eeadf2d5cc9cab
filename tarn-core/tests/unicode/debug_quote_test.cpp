#include "unicode/debug_quote.h"

#include <gtest/gtest.h>

namespace tarn_core::unicode {
namespace {

TEST(DebugQuoteTest, EscapesOnlyWhatIsNotPlainlyVisible) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  using namespace std::string_view_literals;
  // The sv literals keep the embedded NUL, which a plain char pointer literal would end the string
  // at.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\t\r\n"sv, R"("\t\r\n")"},
      {"a\0b"sv, R"("a\0b")"},
      {"\x07\x1b\x7f", R"("\u{7}\u{1b}\u{7f}")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"e\xCC\x81", R"("e\u{301}")"},                                     // combining acute accent
      {"\xC2\xA0|\xE2\x80\x8B|\xC2\xAD", R"("\u{a0}|\u{200b}|\u{ad}")"},  // NBSP, ZWSP, soft hyphen
      {"\xE2\x80\xA8", R"("\u{2028}")"},                                  // line separator
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},                            // a non-character
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                               // a genuine U+FFFD stays
      {"a\xFF"
       "b\xE4\xB8",
       R"("a\xffb\xe4\xb8")"},  // ill-formed bytes one by one
  };
  // The expected form is printed with a failure so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.quoted;
}

TEST(DebugQuoteTest, AppendsAfterExistingText) {
  std::string out = "Ident(";
  append_debug_quoted(out, "x\"");
  // Existing text is kept, and only the quoted form is added after it.
  EXPECT_EQ(out, R"x(Ident("x\"")x");
}

}  // namespace
}  // namespace tarn_core::unicode

/*
 * Checks how WAL segment bytes become records. LineSplitter cuts a byte stream into lines whatever
 * chunk sizes it arrives in, keeping unterminated bytes as its tail, and trim_line strips Unicode
 * white space. SegmentDecoder is then fed each case's segment and finished, and its records,
 * torn-tail verdict and error are checked against the expected ones and, on success, against
 * decode_segment on the same bytes.
 */
#include "engine/persistence/wal_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn_core::engine::persistence {
namespace {

// Feeds bytes in slices of piece bytes (the last may be shorter) into one splitter, so a line can
// span several feed calls; whatever follows the last newline is written to tail.
std::vector<std::string> split(std::string_view bytes, size_t piece, std::string* tail) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (size_t i = 0; i < bytes.size(); i += piece) {
    auto r = splitter.feed(bytes.substr(i, piece), [&](std::string_view line) -> Result<void> {
      lines.emplace_back(line);
      return ok();
    });
    EXPECT_TRUE(r);
  }
  *tail = std::string(splitter.tail());
  return lines;
}

TEST(LineSplitter, SplitsAtNewlinesWhateverThePieces) {
  // The CR before a newline is dropped from "{a}", empty and space-only lines still come out as
  // lines, and "{cut" never meets a newline, so it stays in the tail.
  const std::string bytes = "{a}\r\n\n  \n{bb}\n{cut";
  for (size_t piece : {1, 2, 3, 7, 100}) {
    std::string tail;
    auto lines = split(bytes, piece, &tail);
    EXPECT_EQ(lines, (std::vector<std::string>{"{a}", "", "  ", "{bb}"})) << piece;
    EXPECT_EQ(tail, "{cut") << piece;
  }
}

TEST(LineSplitter, StopsAtTheFirstError) {
  LineSplitter splitter;
  int seen = 0;
  auto r = splitter.feed("a\nb\nc\n", [&](std::string_view) -> Result<void> {
    // The second line's error ends the feed, so "c" never reaches the callback.
    if (++seen == 2) return TarnError::internal("stop");
    return ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(seen, 2);
}

TEST(LineSplitter, TrimDropsUnicodeWhiteSpace) {
  // Both ASCII blanks and U+3000 are trimmed; a line of only a no-break space and a space trims to
  // nothing.
  EXPECT_EQ(trim_line(" \t{x}\u3000 "), "{x}");
  EXPECT_EQ(trim_line("\u00a0 "), "");
}

std::vector<std::string> ids_of(const DecodedSegment& seg) {
  std::vector<std::string> ids;
  for (const auto& r : seg.records) ids.push_back(r.ids.at(0));
  return ids;
}

const std::string A = R"({"op":"delete","ids":["a"]})";
const std::string B = R"({"op":"delete","ids":["b"]})";
const std::string TORN = R"({"op":"upsert","docs":[)";

// What replay makes of a segment, by its bytes and whether it is active.
TEST(SegmentDecoder, Verdicts) {
  struct Case {
    const char* name;
    std::string bytes;
    bool active;
    std::vector<std::string> ids;  // of the records read
    bool torn_ignored;
    const char* error;  // "" when it reads
  };
  // On an active segment an unterminated last line is dropped even if it would parse; on an
  // earlier segment it is read as a record, and fails if it does not parse. A line that opens a
  // record and stops short is dropped only while it is the last non-blank line of the active
  // segment; anywhere else, like a record that parses but names an unknown op, it fails with that
  // line's error.
  const Case CASES[] = {
      {"whole lines", A + "\n" + B + "\n", true, {"a", "b"}, false, ""},
      {"torn tail of the active segment", A + "\n" + TORN, true, {"a"}, true, ""},
      {"torn tail ending in a brace",
       A + "\n" + R"({"op":"delete","ids":["x"]})",
       true,
       {"a"},
       true,
       ""},
      {"torn tail that is not UTF-8", A + "\n{\xff\xfe", true, {"a"}, true, ""},
      {"blank and space-only lines",
       "\n   \n" + A + "\r\n\t\n" + B + "\n",
       false,
       {"a", "b"},
       false,
       ""},
      {"last line of an earlier segment without newline",
       A + "\n" + B,
       false,
       {"a", "b"},
       false,
       ""},
      {"torn tail of an earlier segment",
       A + "\n" + TORN,
       false,
       {"a"},
       false,
       "parse wal record failed: invalid json: malformed text"},
      {"torn line followed by another",
       TORN + "\n" + A + "\n",
       true,
       {},
       false,
       "parse wal record failed: invalid json: malformed text"},
      {"cut-short last line ending with a newline", A + "\n" + TORN + "\n", true, {"a"}, true, ""},
      {"cut-short last line, then blank lines and a blank tail",
       A + "\n" + TORN + "  \n\n \t",
       true,
       {"a"},
       true,
       ""},
      {"cut-short last line of an earlier segment",
       A + "\n" + TORN + "\n",
       false,
       {"a"},
       false,
       "parse wal record failed: invalid json: malformed text"},
      {"cut-short line followed by a torn tail",
       A + "\n" + TORN + "\n" + TORN,
       true,
       {"a"},
       false,
       "parse wal record failed: invalid json: malformed text"},
      {"bad last line that ends with a brace",
       A + "\n{\"op\":\"x\",\"ids\":[]}\n",
       true,
       {"a"},
       false,
       "parse wal record failed: unknown variant `x`, expected one of `insert`, `upsert`, "
       "`update`, `delete`"},
      {"bad record in a whole line",
       A + "\n{\"op\":\"x\",\"ids\":[]}\n" + B + "\n",
       true,
       {"a"},
       false,
       "parse wal record failed: unknown variant `x`, expected one of `insert`, `upsert`, "
       "`update`, "
       "`delete`"},
      {"whole line that is not UTF-8",
       A + "\n\"\xff\"\n",
       true,
       {"a"},
       false,
       "read wal segment failed: segment: line 2 is not valid UTF-8"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    // Decoding record by record, so records before an error are seen too.
    std::vector<std::string> seen;
    SegmentDecoder decoder("segment", c.active);
    auto collect = [&](WalRecord&& r) { seen.push_back(r.ids.at(0)); };
    Result<void> fed = decoder.feed(c.bytes, collect);
    // finish runs only after the feed succeeded; a feed error is carried into the same
    // Result<bool>, so both failure points are checked alike.
    Result<bool> torn = fed ? decoder.finish(collect) : Result<bool>(fed.error());
    EXPECT_EQ(seen, c.ids);
    if (*c.error == 0) {
      ASSERT_TRUE(torn) << torn.error().message();
      EXPECT_EQ(*torn, c.torn_ignored);
      auto whole = decode_segment(c.bytes, c.active);
      ASSERT_TRUE(whole);
      EXPECT_EQ(ids_of(*whole), c.ids);
    } else {
      ASSERT_FALSE(torn);
      // Every failure, parse or UTF-8, is Internal, with its stage's prefix before the message.
      EXPECT_EQ(torn.error().kind(), ErrorKind::Internal);
      EXPECT_EQ(torn.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence

#include "engine/persistence/wal_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn_core::engine::persistence {
namespace {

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
    if (++seen == 2) return TarnError::internal("stop");
    return ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(seen, 2);
}

TEST(LineSplitter, TrimDropsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_line(" \t{x}\u3000 "), "{x}");
  EXPECT_EQ(trim_line("\u00a0 "), "");
}

}  // namespace
}  // namespace tarn_core::engine::persistence

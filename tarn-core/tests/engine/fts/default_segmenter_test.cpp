/*
 * Tests the process-wide jieba dictionary switch. set_jieba_dict_dir loads dict.txt from a
 * directory and, on success, installs a new segmenter that current_segmenter and tokenize_with
 * then use; a failure leaves both the recorded directory and the segmenter as they were. Helpers
 * write dictionaries into fresh temporary directories and cut text with whatever segmenter is
 * current. Each test ends by installing a copy of the built-in dictionary text. The first test's
 * opening checks expect that no directory has been set yet.
 */
#include "engine/fts/default_segmenter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/fts/builtin_dict.h"
#include "engine/fts/tokenizer.h"

// These tests are the only ones that replace the process-wide dictionary;
// they leave a copy of the built-in one in force so other tests see its cuts.
namespace tarn_core::engine::fts {
namespace {

namespace fs = std::filesystem;

// mkdtemp rewrites the trailing XXXXXX in place, so the template lives in a mutable string whose
// buffer is passed; a null return fails the test, but the path is still returned.
fs::path make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "tarn-dict-XXXXXX").string();
  EXPECT_NE(::mkdtemp(templ.data()), nullptr);
  return templ;
}

// Each dictionary gets its own directory, with lines of a word, a space and a frequency, written
// in binary mode so no newline translation changes them.
fs::path dict_dir(std::string_view text) {
  const fs::path dir = make_temp_dir();
  std::ofstream(dir / "dict.txt", std::ios::binary) << text;
  return dir;
}

// Copies the pieces into strings so results compare directly with plain string vectors.
std::vector<std::string> cut_now(std::string_view text) {
  std::vector<std::string_view> pieces;
  current_segmenter()->cut(text, pieces);
  return {pieces.begin(), pieces.end()};
}

TEST(DefaultSegmenterTest, FailedReplacementChangesNothing) {
  EXPECT_EQ(get_jieba_dict_dir(), std::nullopt);
  const auto builtin = current_segmenter();
  EXPECT_EQ(cut_now("长江大桥"), (std::vector<std::string>{"长江大桥"}));

  const fs::path empty = make_temp_dir();
  const fs::path not_a_file = make_temp_dir();
  fs::create_directory(not_a_file / "dict.txt");
  const fs::path bad = dict_dir("长江 5\n大桥 x\n");
  struct Case {
    std::string dir;
    std::string message;
  };
  const Case cases[] = {
      {empty.string(), "cannot open jieba dict at " + (empty / "dict.txt").string() +
                           ": No such file or directory"},
      {not_a_file.string(),
       R"(failed to load jieba dict: ReadFailed { reason: "Is a directory" })"},
      {bad.string(),
       R"(failed to load jieba dict: InvalidEntry { line: 2, text: "大桥 x", frequency: "x", reason: "invalid digit" })"},
  };
  // Runs once with no directory set and once after a successful switch, so a failed load is shown
  // to keep whichever state was in force, not only the initial one.
  const auto check_failures = [&](const std::optional<std::string>& dir_before) {
    const auto before = current_segmenter();
    for (const auto& c : cases) {
      const auto r = set_jieba_dict_dir(c.dir);
      ASSERT_FALSE(r) << c.dir;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(get_jieba_dict_dir(), dir_before);
      EXPECT_EQ(current_segmenter(), before);
    }
  };
  check_failures(std::nullopt);
  EXPECT_EQ(current_segmenter(), builtin);

  // A replacement replaces the whole dictionary; the earlier segmenter stays
  // usable by whoever still holds it.
  const fs::path small = dict_dir("长江 5\n大桥 7\n");
  ASSERT_TRUE(set_jieba_dict_dir(small.string()));
  EXPECT_EQ(get_jieba_dict_dir(), small.string());
  EXPECT_EQ(cut_now("长江大桥"), (std::vector<std::string>{"长江", "大桥"}));
  std::vector<std::string_view> old_pieces;
  builtin->cut("长江大桥", old_pieces);
  EXPECT_EQ(old_pieces, (std::vector<std::string_view>{"长江大桥"}));
  check_failures(small.string());

  const fs::path copy = dict_dir(builtin_dict_text());
  ASSERT_TRUE(set_jieba_dict_dir(copy.string()));
  EXPECT_EQ(cut_now("长江大桥"), (std::vector<std::string>{"长江大桥"}));
  for (const auto& dir : {empty, not_a_file, bad, small, copy}) fs::remove_all(dir);
}

TEST(DefaultSegmenterTest, SwapsWhileOtherThreadsTokenize) {
  const std::string text = "南京市长江大桥";
  const fs::path a = dict_dir("南京 9\n市长 30\n江大桥 3\n");
  const fs::path b = dict_dir("南京市 9\n长江 25\n大桥 25\n");
  const std::vector<std::string> cut_a = {"南京", "市长", "江大桥"};
  const std::vector<std::string> cut_b = {"南京市", "长江", "大桥"};

  ASSERT_TRUE(set_jieba_dict_dir(a.string()));
  std::atomic<bool> stop{false};
  // mixed counts cuts matching neither dictionary, which would mean a tokenizer saw parts of two;
  // cuts only shows that the readers have started.
  std::atomic<int> mixed{0}, cuts{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto tokens = tokenize_with(text, "jieba");
        if (tokens != cut_a && tokens != cut_b) ++mixed;
        ++cuts;
      }
    });
  }
  while (cuts.load() < 4) std::this_thread::yield();  // readers are running
  // Even swaps load a and odd ones load b, so each call really changes the dictionary while the
  // readers keep cutting.
  for (int swap = 0; swap < 200; ++swap) {
    ASSERT_TRUE(set_jieba_dict_dir((swap % 2 ? b : a).string()));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0);

  const fs::path copy = dict_dir(builtin_dict_text());
  ASSERT_TRUE(set_jieba_dict_dir(copy.string()));
  for (const auto& dir : {a, b, copy}) fs::remove_all(dir);
}

}  // namespace
}  // namespace tarn_core::engine::fts

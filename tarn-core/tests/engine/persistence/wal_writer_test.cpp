#include "engine/persistence/wal_writer.h"

#include <gtest/gtest.h>

#include <optional>

#include "testing/mem_fs.h"

namespace tarn_core::engine::persistence {
namespace {

using Op = MemFs::Op;
const std::string SEG = "/c/wal-00000000000000000001.jsonl";

class WalWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.create_dirs("/c")); }

  std::unique_ptr<File> open_segment() {
    auto f = fs_.open(SEG, OpenMode::kReadAppend);
    EXPECT_TRUE(f);
    return std::move(f).value();
  }
  // Appends through one writer over the segment, opened on first use.
  Result<uint64_t> append(std::string_view record, SyncMode sync = SyncMode::kData) {
    if (!writer_) {
      auto f = open_segment();
      const uint64_t length = *f->size();
      writer_.emplace(std::move(f), length);
    }
    return writer_->append(record, sync);
  }

  MemFs fs_;
  std::optional<SegmentWriter> writer_;
};

TEST_F(WalWriterTest, AppendWritesOneLineAndSyncsIt) {
  auto n = append(R"({"op":"delete","ids":["a"]})");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 28u);
  ASSERT_TRUE(append("{}", SyncMode::kFull));
  ASSERT_TRUE(fs_.sync_dir("/c"));
  fs_.crash();
  EXPECT_EQ(fs_.contents(SEG), "{\"op\":\"delete\",\"ids\":[\"a\"]}\n{}\n");
}

// A write that fails half way: the torn bytes go, the next append works.
TEST_F(WalWriterTest, FailedWriteLeavesSegmentUnchanged) {
  ASSERT_TRUE(append("{1}"));
  fs_.fail_nth(Op::kWrite, 1, ENOSPC, 2);
  auto r = append("{2}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "append wal segment failed: " + SEG + ": No space left on device");
  EXPECT_EQ(fs_.contents(SEG), "{1}\n");
  ASSERT_TRUE(append("{3}"));
  EXPECT_EQ(fs_.contents(SEG), "{1}\n{3}\n");
}

// After a failed sync nothing more is appended to the segment: the disk may
// hold any part of the failed line, and a later sync could not vouch for it.
TEST(WalWriter, FailedSyncStopsAppendsToTheSegment) {
  struct Case {
    SyncMode mode;
    const char* message;
  };
  const Case CASES[] = {{SyncMode::kFull, "fsync wal segment failed: "},
                        {SyncMode::kData, "fdatasync wal segment failed: "}};
  for (const auto& c : CASES) {
    MemFs fs;
    ASSERT_TRUE(fs.create_dirs("/c"));
    SegmentWriter writer(std::move(fs.open(SEG, OpenMode::kReadAppend)).value(), 0);
    auto append = [&](std::string_view record) { return writer.append(record, c.mode); };
    ASSERT_TRUE(append("{1}"));
    fs.fail_nth(Op::kSync, 1);
    auto r = append("{2}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string(c.message) + SEG + ": Input/output error");
    EXPECT_EQ(fs.contents(SEG), "{1}\n");  // cut back in this process's view
    auto again = append("{3}");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "append wal segment failed: " + SEG +
                  ": an earlier sync of this segment failed; a checkpoint must move the log to "
                  "a new segment");
    EXPECT_EQ(fs.contents(SEG), "{1}\n");
  }
}

TEST_F(WalWriterTest, FailedCutBackAfterFailedWriteStopsAppends) {
  ASSERT_TRUE(append("{1}"));
  fs_.fail_nth(Op::kWrite, 1, EIO, 2);
  fs_.fail_nth(Op::kTruncate, 1);
  ASSERT_FALSE(append("{2}"));
  EXPECT_TRUE(writer_->tail_unknown());
  EXPECT_FALSE(append("{3}"));
}

TEST_F(WalWriterTest, CutTornTailKeepsWholeLines) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string big(200 * 1024, 'x');  // a torn record longer than one scan block
  const Case CASES[] = {
      {"", ""},
      {"{1}\n", "{1}\n"},
      {"{1}\n{2", "{1}\n"},
      {"{1}\n{2}", "{1}\n"},  // a whole record without its newline was not acknowledged either
      {"{1}\n\n{2", "{1}\n\n"},
      {"{tor", ""},
      {"{1}\n" + big, "{1}\n"},
      {big, ""},
      // A last line that begins a record and stops short is cut as well,
      // with any blank lines after it; it may follow a torn tail's cut.
      {"{1}\n{2\n", "{1}\n"},
      {"{1}\n{2 \n\n \t\n", "{1}\n"},
      {"{1}\n{2\n{3", "{1}\n"},
      {"{1}\n{2\n  ", "{1}\n"},
      {"{2\n", ""},
      {"{1}\n{" + big + "\n", "{1}\n"},
      {"{1}\n{2\u3000\n", "{1}\n"},
      // Lines replay reads, or refuses wherever they are, stay.
      {"{1}\n {2} \n\n", "{1}\n {2} \n\n"},
      {"{1}\nx\n", "{1}\nx\n"},
      {"{2\n{1}\n", "{2\n{1}\n"},
      {"\n\n", "\n\n"},
  };
  for (const auto& c : CASES) {
    fs_.put(SEG, c.before);
    auto f = open_segment();
    auto len = cut_torn_tail(*f, c.before.size());
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, c.after.size());
    EXPECT_EQ(fs_.contents(SEG), c.after);
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence

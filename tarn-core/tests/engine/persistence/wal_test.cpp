#include "engine/persistence/wal.h"

#include <gtest/gtest.h>

#include "engine/persistence/layout.h"
#include "engine/persistence/wal_writer.h"
#include "testing/mem_fs.h"
#include "testing/persist_fixture.h"

namespace tarn_core::engine::persistence {
namespace {

using Op = MemFs::Op;
const std::string DIR = "/c";

std::string seg(uint64_t seq) {
  return DIR + "/" + wal_file_name(seq);
}
std::string line(const std::string& id) {
  return R"({"op":"delete","ids":[")" + id + "\"]}\n";
}

// One process appending delete records to DIR through one writer, as a
// collection does.
struct Appender {
  explicit Appender(Fs& f) : fs(f) {}
  Fs& fs;
  WalWriter writer;
  Result<uint64_t> operator()(const std::string& id, bool full_sync = false) {
    return writer.append(fs, DIR, WalRecord::remove({id}), full_sync);
  }
};

// The ids of the records replay hands out, or the replay's error message.
std::vector<std::string> replayed(Fs& fs, std::string* error = nullptr) {
  std::vector<std::string> ids;
  auto m = load_or_init_manifest(fs, DIR);
  if (!m) {
    if (error) *error = m.error().message();
    return ids;
  }
  auto r = replay_wal_segments(fs, DIR, *m, [&](WalRecord&& rec) { ids.push_back(rec.ids[0]); });
  if (!r && error) *error = r.error().message();
  return ids;
}

TEST(WalAppend, FirstAppendStartsSegmentOneAndSurvivesACrash) {
  MemFs fs;
  Appender append{fs};
  auto n = append("a");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 28u);
  ASSERT_TRUE(append("b", true));
  fs.crash();  // everything acknowledged is durable: file, data and name
  EXPECT_EQ(fs.contents(seg(1)), line("a") + line("b"));
  EXPECT_EQ(*load_or_init_manifest(fs, DIR), (Manifest{1, 0, 0, 0}));
  EXPECT_EQ(replayed(fs), (std::vector<std::string>{"a", "b"}));
}

// A manifest whose active number is not above its checkpoint number (lost,
// or a creation cut short) is moved past every segment before the append.
TEST(WalAppend, StaleActiveNumberIsRaisedAboveExistingSegments) {
  MemFs fs;
  Appender append{fs};
  fs.put(DIR + "/manifest.json", manifest_to_json({2, 2, 0, 0}));
  fs.put(DIR + "/wal-3.jsonl", "");
  fs.put(seg(5), line("old"));
  ASSERT_TRUE(append("new"));
  EXPECT_EQ(*load_or_init_manifest(fs, DIR), (Manifest{6, 2, 0, 0}));
  EXPECT_EQ(fs.contents(seg(6)), line("new"));
  EXPECT_EQ(fs.contents(seg(5)), line("old"));
  fs.crash();
  EXPECT_EQ(replayed(fs), (std::vector<std::string>{"old", "new"}));
}

// A process that died inside an append left a torn tail; the next process
// cuts it before its first line.
TEST(WalAppend, TornTailIsCutBeforeTheNextLine) {
  MemFs fs;
  ASSERT_TRUE(Appender{fs}("a"));
  fs.put(seg(1), line("a") + R"({"op":"upsert","do)");
  ASSERT_TRUE(Appender{fs}("b"));
  EXPECT_EQ(fs.contents(seg(1)), line("a") + line("b"));
  fs.put(seg(1), line("a") + line("b").substr(0, line("b").size() - 1));  // no newline
  ASSERT_TRUE(Appender{fs}("c"));
  EXPECT_EQ(fs.contents(seg(1)), line("a") + line("c"));
}

// Replay ignores a last line that begins a record and stops short, even
// when it ends with a newline; the next process cuts it too, so that it
// never comes to stand between records, where replay refuses it.
TEST(WalAppend, ALastLineCutShortIsCutBeforeTheNextLine) {
  MemFs fs;
  ASSERT_TRUE(Appender{fs}("a"));
  fs.put(seg(1), line("a") + R"({"op":"upsert","do)" + "\n");
  EXPECT_EQ(replayed(fs), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(Appender{fs}("b"));
  EXPECT_EQ(fs.contents(seg(1)), line("a") + line("b"));
  EXPECT_EQ(replayed(fs), (std::vector<std::string>{"a", "b"}));
}

// Once its segment is open, the writer appends without reading the manifest
// or opening the file again, and a checkpoint moves it to the next segment.
TEST(WalAppend, TheOpenSegmentTakesAppendsUntilACheckpointMovesTheLog) {
  MemFs fs;
  Collection c(engine::testing::small_schema(), fs);
  ASSERT_TRUE(c.init_storage(DIR));
  auto log = [&](const char* id) {
    return c.append_wal_record(DIR, WalRecord::remove({id}), false);
  };
  ASSERT_TRUE(log("a"));
  fs.fail_nth(Op::kOpen, 1);
  fs.fail_nth(Op::kRead, 1);
  ASSERT_TRUE(log("b"));
  EXPECT_EQ(fs.contents(seg(1)), line("a") + line("b"));
  fs.restart();

  ASSERT_TRUE(c.checkpoint(DIR));
  fs.fail_nth(Op::kRead, 1, EIO, 0, "manifest");
  ASSERT_TRUE(log("c"));
  EXPECT_EQ(fs.contents(seg(1)), std::nullopt);  // pruned
  EXPECT_EQ(fs.contents(seg(2)), line("c"));
  fs.crash();
  EXPECT_EQ(replayed(fs), std::vector<std::string>{"c"});
}

// Each failing call of an append: its message, and after a crash exactly
// the acknowledged records replay.
TEST(WalAppend, FailuresLeaveOnlyAcknowledgedRecords) {
  struct Case {
    const char* name;
    Op op;
    int nth;
    int err;
    bool full_sync;
    bool first_of_process;  // "b" is the first append of a new writer
    std::string message;
  };
  const Case CASES[] = {
      {"mkdir", Op::kMkdir, 1, EIO, false, true, "create_dir_all failed: /c: Input/output error"},
      {"manifest read", Op::kRead, 1, EACCES, false, true,
       "read manifest failed: /c/manifest.json: Permission denied"},
      {"segment open", Op::kOpen, 1, EMFILE, false, true,
       "open wal segment failed: " + seg(1) + ": Too many open files"},
      {"segment write", Op::kWrite, 1, ENOSPC, false, false,
       "append wal segment failed: " + seg(1) + ": No space left on device"},
      {"fdatasync", Op::kSync, 1, EIO, false, false,
       "fdatasync wal segment failed: " + seg(1) + ": Input/output error"},
      {"fsync", Op::kSync, 1, EIO, true, false,
       "fsync wal segment failed: " + seg(1) + ": Input/output error"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    MemFs fs;
    Appender first{fs}, next{fs};
    ASSERT_TRUE(first("a"));
    Appender& append = c.first_of_process ? next : first;
    fs.fail_nth(c.op, c.nth, c.err, 10);
    auto r = append("b", c.full_sync);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(fs.contents(seg(1)), line("a"));
    fs.crash();
    EXPECT_EQ(replayed(fs), std::vector<std::string>{"a"});
  }
}

// A new segment's name is synced before a line goes into it; when that sync
// fails the file goes again, so the next append creates and syncs it anew.
TEST(WalAppend, NewSegmentNameIsDurableBeforeItsFirstLine) {
  MemFs fs;
  Appender append{fs};
  fs.put(DIR + "/manifest.json", manifest_to_json({1, 0, 0, 0}));
  fs.fail_nth(Op::kSyncDir, 1);
  auto r = append("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open wal segment failed: /c: Input/output error");
  EXPECT_EQ(fs.contents(seg(1)), std::nullopt);
  ASSERT_TRUE(append("b"));
  fs.crash();
  EXPECT_EQ(replayed(fs), std::vector<std::string>{"b"});
}

// A process that created a segment and died before syncing its directory
// (or could not remove it after that sync failed) leaves an empty file whose
// name a machine crash can take away. The next process's first line into it
// must make the name durable first, as for a segment it creates itself.
TEST(WalAppend, EmptySegmentLeftByAnEarlierProcessIsMadeDurable) {
  MemFs fs;
  Appender append{fs};
  fs.put(DIR + "/manifest.json", manifest_to_json({1, 0, 0, 0}));
  fs.fail_nth(Op::kSyncDir, 1);
  fs.fail_nth(Op::kRemove, 1);
  ASSERT_FALSE(append("a"));
  ASSERT_EQ(fs.contents(seg(1)), "");
  fs.restart();
  Appender next_process{fs};
  ASSERT_TRUE(next_process("b"));
  fs.crash();
  EXPECT_EQ(replayed(fs), std::vector<std::string>{"b"});
}

TEST(WalAppend, AfterAFailedSyncTheSegmentTakesNoMoreLines) {
  MemFs fs;
  Appender append{fs};
  ASSERT_TRUE(append("a"));
  fs.fail_nth(Op::kSync, 1);
  ASSERT_FALSE(append("b"));
  auto r = append("c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), tail_unknown_error(seg(1)).message());
  // Once the log has moved on (what a checkpoint does), appends resume.
  ASSERT_TRUE(save_manifest(fs, DIR, {2, 1, 0, 0}, true));
  append.writer.move_to(DIR, 2);
  ASSERT_TRUE(append("d"));
  EXPECT_EQ(fs.contents(seg(2)), line("d"));
}

TEST(WalReplay, ReadsLiveSegmentsInOrderAndSkipsMissingOnes) {
  MemFs fs;
  fs.put(DIR + "/manifest.json", manifest_to_json({5, 1, 0, 0}));
  fs.put(seg(1), line("covered"));
  fs.put(seg(2), line("a") + line("b"));
  fs.put(seg(4), line("c"));  // segment 3 removed by hand
  fs.put(seg(5), line("d") + R"({"op":"delete","ids":["torn"]})");
  fs.put(seg(6), line("beyond"));
  EXPECT_EQ(replayed(fs), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// Replay reads the segments that exist: a manifest whose numbers lie far
// apart (edited or damaged) costs nothing for the numbers in between.
// Names that are not exactly as the log writes them are not segments.
TEST(WalReplay, FarApartNumbersReadOnlyTheSegmentsPresent) {
  MemFs fs;
  fs.put(DIR + "/manifest.json", manifest_to_json({UINT64_MAX, 1, 0, 0}));
  fs.put(seg(1), line("covered"));
  fs.put(seg(2), line("a"));
  fs.put(DIR + "/wal-3.jsonl", line("unpadded"));
  fs.put(seg(uint64_t{1} << 40), line("b"));
  fs.put(seg(UINT64_MAX), line("c") + R"({"op":"delete","ids":["torn"]})");
  EXPECT_EQ(replayed(fs), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(WalReplay, NothingToReplay) {
  for (Manifest m : {Manifest{0, 0, 0, 0}, Manifest{3, 3, 0, 0}, Manifest{1, UINT64_MAX, 0, 0}}) {
    MemFs fs;
    fs.put(seg(1), line("x"));
    fs.put(seg(3), line("y"));
    int calls = 0;
    ASSERT_TRUE(replay_wal_segments(fs, DIR, m, [&](WalRecord&&) { ++calls; }));
    EXPECT_EQ(calls, 0);
  }
}

TEST(WalReplay, DamageOutsideTheActiveTailFailsTheReplay) {
  MemFs fs;
  fs.put(DIR + "/manifest.json", manifest_to_json({2, 0, 0, 0}));
  fs.put(seg(1), line("a") + R"({"op":"upsert","docs":[)");
  fs.put(seg(2), line("b"));
  std::string error;
  EXPECT_EQ(replayed(fs, &error), std::vector<std::string>{"a"});
  EXPECT_EQ(error, "parse wal record failed: invalid json: malformed text");

  fs.fail_nth(Op::kRead, 3, EIO);  // after the manifest read and the open
  EXPECT_TRUE(replayed(fs, &error).empty());
  EXPECT_EQ(error, "read wal segment failed: " + seg(1) + ": Input/output error");
}

TEST(WalReplay, ReadsSegmentsLargerThanOneBuffer) {
  MemFs fs;
  std::vector<std::string> ids;
  std::string bytes;
  for (int i = 0; i < 20000; ++i) {
    ids.push_back("id-" + std::to_string(i) + std::string(64, 'x'));
    bytes += line(ids.back());
  }
  ASSERT_GT(bytes.size(), 1u << 20);
  fs.put(seg(1), bytes);
  fs.put(DIR + "/manifest.json", manifest_to_json({1, 0, 0, 0}));
  EXPECT_EQ(replayed(fs), ids);
}

// One write of a large batch is one line, beyond what a single parse takes
// at once; it replays like any other.
TEST(WalReplay, ALineLongerThanOneParseReplays) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back("id-" + std::to_string(i) + std::string(900, 'x'));
  const std::string text = wal_record_to_json(WalRecord::remove(ids));
  ASSERT_GT(text.size(), WAL_WHOLE_PARSE_MAX);
  MemFs fs;
  fs.put(DIR + "/manifest.json", manifest_to_json({1, 0, 0, 0}));
  fs.put(seg(1), text + "\n" + line("after"));
  std::vector<std::vector<std::string>> records;
  ASSERT_TRUE(replay_wal_segments(fs, DIR, {1, 0, 0, 0},
                                  [&](WalRecord&& r) { records.push_back(std::move(r.ids)); }));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], ids);
  EXPECT_EQ(records[1], std::vector<std::string>{"after"});
}

TEST(WalPrune, RemovesCoveredSegmentsByName) {
  MemFs fs;
  const std::vector<std::string> names = {
      "wal-00000000000000000005.jsonl", "wal-3.jsonl",     "wal-+4.jsonl",
      "wal-00000000000000000006.jsonl", "wal-.jsonl",      "wal-x.jsonl",
      "wal-99999999999999999999.jsonl", "wal-5.jsonl.tmp", "manifest.json"};
  for (const auto& n : names) fs.put(DIR + "/" + n, "");
  ASSERT_TRUE(prune_wal_segments(fs, DIR, {6, 5, 0, 0}));
  EXPECT_EQ(fs.names(DIR),
            (std::vector<std::string>{"manifest.json", "wal-.jsonl",
                                      "wal-00000000000000000006.jsonl", "wal-5.jsonl.tmp",
                                      "wal-99999999999999999999.jsonl", "wal-x.jsonl"}));
}

TEST(WalPrune, Failures) {
  MemFs fs;
  fs.put(seg(1), "");
  fs.put(seg(2), "");
  fs.fail_nth(Op::kRemove, 2, EPERM);
  auto r = prune_wal_segments(fs, DIR, {3, 2, 0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "remove old wal segment failed: " + seg(2) + ": Operation not permitted");
  EXPECT_EQ(fs.names(DIR), std::vector<std::string>{wal_file_name(2)});

  fs.fail_nth(Op::kList, 1);
  r = prune_wal_segments(fs, DIR, {3, 2, 0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read_dir failed: /c: Input/output error");
}

}  // namespace
}  // namespace tarn_core::engine::persistence

/*
 * Tests the service layer's logged write path. It covers when each durability mode turns a write
 * into a checkpoint, and how documents are refused before logging when the log or documents file
 * could not read them back. It also covers how read-only handles refuse writes, and what failed
 * appends, failed or cancelled checkpoints and concurrent writers leave in memory, in the counters
 * and in the directory. Small helpers read the per-handle log counters through collect_stats and
 * find segment files by sequence number. MemHandle runs a collection over an in-memory file
 * system, so one chosen call can be failed and every crash state reloaded.
 */
#include "service/write_road.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "engine/persistence/layout.h"
#include "engine/persistence/load.h"
#include "service/index_ops.h"
#include "service/process_lock.h"
#include "service/service_fixture.h"
#include "testing/mem_fs.h"
#include "testing/persist_fixture.h"

namespace tarn_core::service {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Logged write calls this handle has made since the last checkpoint it completed; the tests expect
// a successful checkpoint to reset it to 0.
uint64_t ops_of(const Handle& h) {
  return collect_stats(h)->wal_ops_since_checkpoint;
}

// Sequence of the latest checkpoint: the tests expect 0 on a fresh collection and 1 after its
// first checkpoint.
uint64_t checkpoint_seq(const Handle& h) {
  return collect_stats(h)->wal_checkpoint_seq;
}

// Path of the log segment with sequence seq; a new collection writes into segment 1, which several
// tests read or block.
std::string segment(const std::string& dir, uint64_t seq) {
  return dir + "/" + engine::persistence::wal_file_name(seq);
}

// The error_code overload does not throw, so a missing file and an empty one both give 0.
uint64_t file_bytes(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// An array holding an array ... `levels` deep around 1.
model::JsonValue nested(unsigned levels) {
  model::JsonValue v = 1;
  // Each pass wraps the previous value in a one-element array, so levels 2 gives [[1]] and levels
  // 0 leaves the bare 1.
  for (unsigned i = 0; i < levels; ++i) v = model::JsonValue::array({std::move(v)});
  return v;
}

TEST(WriteRoadTest, CheckpointPolicyOfEachMode) {
  struct Case {
    const char* name;
    WriteSettings write;
    int calls;
    uint64_t ops_after;
    bool checkpointed;
  };
  // In "always" mode the third call of interval 3 checkpoints and resets the ops to 0, while
  // "interval" mode after two of three calls still holds 2. Interval 0 checkpoints on the first
  // call. "manual" ignores the interval, but still checkpoints once 5 ops reach max_wal_ops 5, or
  // on the first write once max_wal_bytes is 1.
  const Case cases[] = {
      {"always, 3rd call of interval 3", settings("always", 3), 3, 0, true},
      {"interval, 2 calls of interval 3", settings("interval", 3), 2, 2, false},
      {"interval 0 acts as 1", settings("interval", 0), 1, 0, true},
      {"manual never by interval", settings("manual", 1), 5, 5, false},
      {"manual, 5th call of max_wal_ops 5", settings("manual", 100, 5), 5, 0, true},
      {"manual, max_wal_bytes 1", settings("manual", 100, {}, 1), 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto h = create(tmp.file("c"), c.write);
    for (int i = 0; i < c.calls; ++i) ASSERT_TRUE(upsert(*h, {doc_n("d" + std::to_string(i), i)}));
    EXPECT_EQ(ops_of(*h), c.ops_after);
    // A first checkpoint moves the sequence from 0 to 1; a case without one must still see 0.
    EXPECT_EQ(checkpoint_seq(*h), c.checkpointed ? 1u : 0u);
    if (!c.checkpointed) {
      // A case that did not checkpoint must still count logged bytes, which shows the writes
      // reached the log.
      EXPECT_GT(collect_stats(*h)->wal_bytes_since_checkpoint, 0u);
    }
  }
}

TEST(WriteRoadTest, EachHandleCountsItsOwnCalls) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto a = create(p, settings("always", 3));
  // b opens the same path writable with its own settings; its counters start at 0 although a has
  // already been created there.
  auto b = open_with(p, false, false, settings("always", 3));
  ASSERT_TRUE(b);
  ASSERT_TRUE(upsert(*a, {doc_n("x", 1)}));
  ASSERT_TRUE(upsert(*a, {doc_n("x", 2)}));
  EXPECT_EQ(ops_of(*a), 2u);
  EXPECT_EQ(ops_of(**b), 0u);
  ASSERT_TRUE(upsert(**b, {doc_n("y", 1)}));
  ASSERT_TRUE(upsert(**b, {doc_n("y", 2)}));
  // The third call is b's own third, not the fifth on the collection, so each handle counts only
  // its own calls against the interval.
  ASSERT_TRUE(upsert(**b, {doc_n("y", 3)}));  // b's third call checkpoints
  EXPECT_EQ(ops_of(**b), 0u);
  EXPECT_EQ(ops_of(*a), 2u);  // another handle's checkpoint leaves a's counters
  // a sees b's checkpoint in the sequence it reads back, while its own op count stays at 2.
  EXPECT_EQ(checkpoint_seq(*a), 1u);
}

TEST(WriteRoadTest, EmptyWritesAreLoggedCalls) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto h = create(p, settings("manual"));
  // Empty inserts and deletes of an unknown id or of no ids still append a record and count as a
  // call; none is skipped as a no-op.
  ASSERT_TRUE(write_logged(*h, WalRecord::insert({})));
  ASSERT_TRUE(write_logged(*h, WalRecord::remove({"no-such-id"})));
  ASSERT_TRUE(write_logged(*h, WalRecord::remove({})));
  EXPECT_EQ(ops_of(*h), 3u);
  // Manual mode without limits never checkpoints here, so all three records stay in segment 1, one
  // JSON object per line, and a remove is logged under op "delete".
  std::ifstream log(segment(p, 1));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(log, line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"op":"insert","docs":[]})",
                                             R"({"op":"delete","ids":["no-such-id"]})",
                                             R"({"op":"delete","ids":[]})"}));
  // The byte counter equals the whole segment's size, so it counts every record together with its
  // line ending.
  EXPECT_EQ(collect_stats(*h)->wal_bytes_since_checkpoint, file_bytes(segment(p, 1)));
}

// What the log and the documents files could not read back is refused
// before anything is logged or counted.
TEST(WriteRoadTest, UnreadableDocumentsAreRefusedBeforeLogging) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    model::Doc doc;
    const char* message;  // nullptr: accepted
  };
  // The NaN check reaches a value inside an object inside an array and names the top-level field.
  // Exactly MAX_FIELD_NESTING levels are accepted and one more is refused. The schema's vector
  // field "v" expects 4 values, so 2 values or a NaN among them are refused.
  const Case cases[] = {
      {"NaN field", make_doc("a", {{"n", nan}}), "non-finite field value for doc 'a' field 'n'"},
      {"infinity inside an object inside an array",
       make_doc("a", {{"ok", 1}, {"m", model::JsonValue::array({{{"k", -inf}}})}}),
       "non-finite field value for doc 'a' field 'm'"},
      {"one level too many", make_doc("a", {{"deep", nested(MAX_FIELD_NESTING + 1)}}),
       "field value nested too deeply for doc 'a' field 'deep': more than 1019 levels"},
      {"at the limit", make_doc("a", {{"deep", nested(MAX_FIELD_NESTING)}}), nullptr},
      {"short vector", make_doc("a", {}, {{"v", model::Dense{1, 2}}}),
       "vector dimension mismatch for doc 'a' field 'v': expected 4, got 2"},
      {"NaN in a vector", make_doc("a", {}, {{"v", model::Dense{1, 2, 3, float(nan)}}}),
       "non-finite vector value for doc 'a' field 'v'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto h = create(tmp.file("c"), settings("manual"));
    // Insert, upsert and update all carry documents, so each case runs through all three and must
    // get the same answer.
    for (auto make : {&WalRecord::insert, &WalRecord::upsert, &WalRecord::update}) {
      auto r = write_logged(*h, make({c.doc}));
      if (c.message == nullptr) {
        // Only the at-the-limit case gets here, and each of its three calls must succeed.
        EXPECT_TRUE(r) << r.error().message();
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().message(), c.message);
    }
    // For refused cases nothing is counted and segment 1 is empty or absent; file_bytes gives 0
    // for both.
    if (c.message != nullptr) {
      EXPECT_EQ(ops_of(*h), 0u);
      EXPECT_EQ(file_bytes(segment(tmp.file("c"), 1)), 0u);
    }
  }
}

TEST(WriteRoadTest, ValueAtTheNestingLimitReadsBackFromLogAndFiles) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  const model::JsonValue deep = nested(MAX_FIELD_NESTING);
  auto h = create(p, settings("manual"));
  ASSERT_TRUE(upsert(*h, {make_doc("a", {{"deep", deep}})}));
  // The first pass reopens while the document lives only in the log. The second flushes first, so
  // the reopen reads it from the documents file. The deepest accepted value must come back equal
  // both ways.
  for (const bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "from docs.json" : "from the log");
    if (checkpoint) {
      ASSERT_TRUE(flush(*h));
    }
    auto again = open_with(p, false, true, settings("manual"));
    ASSERT_TRUE(again) << again.error().message();
    auto doc = get_doc(**again, "a");
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ(*(*doc)->field("deep"), deep);
    // h takes the reopened handle, so the second pass flushes through the newest handle.
    h = *again;
  }
}

TEST(WriteRoadTest, ReadOnlyHandleValidatesFirstThenRefuses) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto writer = create(p);
  auto reader = open_with(p, true);
  ASSERT_TRUE(reader);
  auto valid = upsert(**reader, {doc_n("a", 1)});
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(valid.error().message(), "collection is read-only");
  // An invalid document gets its validation error rather than the read-only one, so a read-only
  // handle validates before it refuses.
  auto invalid = upsert(**reader, {make_doc("a", {}, {{"v", model::Dense{1}}})});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "vector dimension mismatch for doc 'a' field 'v': expected 4, got 1");
  auto deleted = write_logged(**reader, WalRecord::remove({"a"}));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "collection is read-only");
  auto flushed = flush(**reader);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "collection is read-only");
  // Refused calls count nothing on the reader.
  EXPECT_EQ(ops_of(**reader), 0u);
  // The writer's collection is still empty, so none of the reader's calls changed it.
  EXPECT_EQ(count(*writer), 0u);
}

TEST(WriteRoadTest, DeleteByFilterLogsOneDeleteOfWhatMatches) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto h = create_with_docs(p, 4);  // d0 .. d3, n = 0 .. 3
  // d3 keeps n = 3 and e adds n = 2, so the filter n >= 2 later matches d2, d3 and e, three
  // documents.
  ASSERT_TRUE(upsert(*h, {doc_n("d3", 3), doc_n("e", 2)}));
  auto reader = open_with(p, true);
  ASSERT_TRUE(reader);
  struct Case {
    const char* name;
    Handle* handle;
    const char* filter;
    std::optional<uint64_t> count;  // none: refused with `message`
    const char* message;
    uint64_t ops_added;
  };
  // The cases run in order on the same collection. The read-only case uses the broken filter "n
  // >", so it shows the reader is refused before its filter is parsed.
  const Case cases[] = {
      {"read-only before the filter is read",
       reader->get(),
       "n >",
       {},
       "collection is read-only",
       0},
      {"blank selects nothing", h.get(), " \u3000\t", 0, "", 0},
      {"bad filter in text form", h.get(), "n >", {}, "invalid argument: invalid filter: ", 0},
      {"no match logs nothing", h.get(), "n = 99", 0, "", 0},
      {"each matching document counts", h.get(), "n >= 2", 3, "", 1},
  };
  for (const Case& c : cases) {
    // The op count is read from h even when the reader makes the call, so a refused reader call
    // must add nothing to h.
    const uint64_t ops = ops_of(*h);
    auto r = delete_by_filter(*c.handle, c.filter);
    if (c.count) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.count) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.message))
          << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(ops_of(*h), ops + c.ops_added) << c.name;
  }
  // The delete was logged: the collection read back from its directory holds the rest.
  h.reset();
  reader->reset();
  auto again = open_with(p, false, true);
  ASSERT_TRUE(again);
  // Five documents minus the three matched leave d0 and d1, and e is gone, which shows the delete
  // was replayed from disk.
  EXPECT_EQ(count(**again), 2u);
  EXPECT_EQ(n_of(**again, "d1"), 1);
  EXPECT_EQ(n_of(**again, "e"), std::nullopt);
}

// A directory entry in place of the checkpoint's first temporary file makes
// the checkpoint fail as a full disk would, without permission bits (which
// do not stop root).
TEST(WriteRoadTest, FailedCheckpointKeepsTheWriteAndTriesAgain) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto h = create(p, settings("always", 1));
  // Checkpoint 1 writes through pending-1-docs.tmp; a non-empty directory at that name makes
  // writing it fail.
  fs::create_directories(p + "/pending-1-docs.tmp/block");
  auto r = upsert(*h, {doc_n("a", 1)});
  // With interval 1 this write checkpoints, and the failed checkpoint surfaces as Internal even
  // though the record was already logged and applied.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(n_of(*h, "a"), 1);  // logged and applied
  EXPECT_EQ(ops_of(*h), 1u);    // not reset
  // An explicit flush meets the same block and also leaves the count as it was.
  auto flushed = flush(*h);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(ops_of(*h), 1u);
  fs::remove_all(p + "/pending-1-docs.tmp");
  // Once the block is removed, this write's own checkpoint succeeds and resets the count, and it
  // also saves a from before.
  ASSERT_TRUE(upsert(*h, {doc_n("b", 2)}));
  EXPECT_EQ(ops_of(*h), 0u);
  auto again = open_with(p, false, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(n_of(**again, "a"), 1);
  EXPECT_EQ(n_of(**again, "b"), 2);
}

TEST(WriteRoadTest, FailedAppendAppliesAndCountsNothing) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto h = create(p);
  // A directory at segment 1's path makes the append itself fail. Unlike a failed checkpoint, the
  // write is then neither applied nor counted.
  fs::create_directories(segment(p, 1) + "/block");
  auto r = upsert(*h, {doc_n("a", 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(count(*h), 0u);
  EXPECT_EQ(ops_of(*h), 0u);
  EXPECT_EQ(collect_stats(*h)->wal_bytes_since_checkpoint, 0u);
}

// Writers on two handles and readers at once: every write lands once, the
// log replays to what memory holds, and no reader sees a torn document.
TEST(WriteRoadTest, ConcurrentWritersAndReaders) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  // a checkpoints after 40 ops in manual mode and b every 7 calls, so checkpoints from one handle
  // interleave with writes from the other.
  auto a = create(p, settings("manual", 100, 40));
  auto b = open_with(p, false, false, settings("interval", 7));
  ASSERT_TRUE(b);
  constexpr int WRITERS = 4, WRITES = 40;
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      // Odd writers use b and even ones use a, two threads per handle.
      Handle& h = w % 2 ? **b : *a;
      for (int i = 0; i < WRITES; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        // Each upsert also rewrites "shared" with n = w, so all four writers race on one document.
        EXPECT_TRUE(upsert(h, {doc_n(id, i), doc_n("shared", w)}));
        // Every fifth id (i = 4, 9, ...) is deleted right after being written.
        if (i % 5 == 4) {
          EXPECT_TRUE(write_logged(h, WalRecord::remove({id})));
        }
      }
    });
  }
  std::atomic<bool> done{false};
  threads.emplace_back([&] {
    while (!done.load()) {
      auto doc = get_doc(*a, "shared");
      ASSERT_TRUE(doc);
      if (*doc) {
        const int64_t n = (*doc)->field("n")->get<int64_t>();
        // doc_n puts n in the vector's fourth value, so a value that disagrees with n would mean
        // the reader saw fields from two writes.
        EXPECT_EQ((*(*doc)->dense_vec("v"))[3], float(n));  // one write's document
      }
      EXPECT_TRUE(count_docs(**b));
      EXPECT_TRUE(collect_stats(*a));
    }
  });
  for (int w = 0; w < WRITERS; ++w) threads[w].join();
  done = true;
  threads.back().join();
  // Each writer keeps 40 - 8 = 32 ids, 4 × 32 = 128, plus the single "shared" document: 129.
  const uint64_t expected = WRITERS * (WRITES - WRITES / 5) + 1;
  EXPECT_EQ(count(*a), expected);
  auto again = open_with(p, false, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(count(**again), expected);
  // After replay, "shared" must hold the same fields as memory, whichever writer wrote it last.
  EXPECT_EQ(get_doc(**again, "shared")->value().fields, get_doc(*a, "shared")->value().fields);
}

// Ctrl-C during a flush: the documents file is being written when the
// cancel comes. The flush returns the cancelled error and stops before it
// replaces any file: the directory, the counters and the log are as they
// were, and a later flush saves the writes.
TEST(WriteRoadTest, CancelledFlushLeavesTheDirectoryAsItWas) {
  TempDir dir;
  const std::string path = dir.file("c");
  auto h = create_with_docs(path, 50);
  ASSERT_NE(h, nullptr);
  const auto files = files_of(path);
  const uint64_t ops = h->ops_counter.load();

  // The gate is keyed on "docs.tmp"; reached() later confirms the flush got that far before it was
  // cancelled.
  CancelAtOpenFs gate("docs.tmp");
  use_fs(*h, gate);
  int polls = 0;
  // The poll always asks to cancel, and it must be called exactly once.
  auto r = flush(*h, [&] {
    ++polls;
    return true;
  });
  // Real disk access is restored before the checks, so the second flush and the load go to disk.
  use_fs(*h, engine::persistence::posix_fs());
  EXPECT_TRUE(gate.reached());
  EXPECT_EQ(polls, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::cancelled_error());
  // The file set is compared with the one taken before the flush, so even a leftover temporary
  // file would fail this.
  EXPECT_TRUE(files_of(path) == files) << "the directory changed";
  EXPECT_EQ(h->ops_counter.load(), ops);
  EXPECT_EQ(count(*h), 50u);

  // A later flush still saves all 50 documents, read back directly with load_docs.
  ASSERT_TRUE(flush(*h));
  auto loaded = engine::persistence::load_docs(engine::persistence::posix_fs(), path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 50u);
}

// A handle whose collection keeps its files on a MemFs, at the path of a
// temporary directory that holds the handle's real lock file, so a test can
// fail a chosen call of a checkpoint.
struct MemHandle {
  using MemFs = engine::persistence::MemFs;
  TempDir tmp;
  MemFs fs;
  // Shared so the service calls taking a Handle can be given *h.
  std::shared_ptr<Handle> h;

  // Storage is initialized on the in-memory fs at the temporary directory's path, and the process
  // lock is taken there as well. The handle runs in always mode with the given checkpoint
  // interval.
  explicit MemHandle(uint64_t checkpoint_interval) {
    engine::Collection c(small_schema(), fs);
    EXPECT_TRUE(c.init_storage(tmp.path()));
    auto lock = acquire_process_lock(tmp.path(), tmp.path(), true);
    EXPECT_TRUE(lock) << lock.error().message();
    h = std::make_shared<Handle>(
        std::make_shared<EngineCollection>(std::move(c)), lock->file, tmp.path(), tmp.path(), false,
        DurabilitySettings{DurabilityMode::kAlways, checkpoint_interval, {}, {}});
  }
  // The log segments and their bytes.
  std::map<std::string, std::string> log() const {
    std::map<std::string, std::string> out;
    // Only names that parse as log segment names are kept, keyed by name, so two snapshots compare
    // directly.
    for (const auto& name : fs.names(tmp.path())) {
      if (engine::persistence::parse_wal_file_name(name)) {
        out[name] = *fs.contents(tmp.path() + "/" + name);
      }
    }
    return out;
  }
  // Every state a crash may leave loads to the documents in memory.
  void expect_crash_keeps_memory() {
    // Memory's documents are taken as text under the engine's read lock, the form each crash state
    // is compared in.
    auto expected = with_read_lock(h->engine(), [](const engine::Collection& c) {
      return Result<std::vector<std::string>>(engine::testing::doc_texts(c.docs()));
    });
    ASSERT_TRUE(expected);
    // Every file system state a crash could leave must load, and must hold the documents memory
    // holds.
    engine::persistence::for_each_crash_state(fs, [&](MemFs& crashed) {
      auto loaded = engine::Collection::load_from_path(tmp.path(), crashed);
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(engine::testing::doc_texts(loaded->docs()), *expected);
    });
  }
};

// A checkpoint that failed after an index build, or after committing its
// snapshot, holds the log. The next write runs that checkpoint again before
// it logs: when the retry succeeds the write goes through; when it fails
// too, the write is refused with advice to flush, and nothing is logged.
TEST(WriteRoadTest, AWriteAfterAFailedCheckpointRetriesItFirst) {
  using Op = MemHandle::MemFs::Op;
  struct Case {
    const char* name;
    uint64_t checkpoint_interval;
    Op op;
    const char* path_part;
    int failures;  // calls failed in a row, from the first matching one
    bool index_build;
    bool written;
  };
  // failures 1 fails only the first try, so the next write's retry succeeds; failures 2 also fails
  // that retry.
  const Case CASES[] = {
      // The staged schema's sync, first of the checkpoint after the build.
      {"index build, the retry succeeds", 100, Op::kSync, "", 1, true, true},
      {"index build, the retry fails too", 100, Op::kSync, "", 2, true, false},
      // The manifest's rename, after the commit of a write's checkpoint.
      {"a write's checkpoint, the retry succeeds", 1, Op::kRename, "manifest", 1, false, true},
      {"a write's checkpoint, the retry fails too", 1, Op::kRename, "manifest", 2, false, false},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    MemHandle m(c.checkpoint_interval);
    ASSERT_TRUE(write_logged(*m.h, WalRecord::insert({doc_n("a", 1)})));
    // One failure is armed per call, so the count gives the calls failed in a row.
    for (int i = 0; i < c.failures; ++i) m.fs.fail_nth(c.op, 1, EIO, 0, c.path_part);
    if (c.index_build) {
      // The index build fails at its checkpoint and leaves that checkpoint held.
      ASSERT_FALSE(create_index(*m.h, "n", model::JsonValue{{"type", 10}}, std::nullopt));
    } else {
      ASSERT_FALSE(write_logged(*m.h, WalRecord::insert({doc_n("a", 2)})));  // applied
    }
    // Snapshot of the segments, compared after a refused write.
    const auto log_before = m.log();
    // This write must run the held checkpoint again before it logs anything.
    auto r = write_logged(*m.h, WalRecord::insert({doc_n("a", 3)}));
    EXPECT_EQ(r.has_value(), c.written);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
      EXPECT_EQ(r.error().message(),
                "append wal segment failed: " + m.tmp.path() +
                    ": a change outside the log is not saved yet; a checkpoint must complete "
                    "first (call flush)");
      // A refused write leaves every segment byte for byte unchanged.
      EXPECT_EQ(m.log(), log_before);
      m.expect_crash_keeps_memory();
      // flush completes the held checkpoint, after which the same insert goes through.
      ASSERT_TRUE(flush(*m.h));
      ASSERT_TRUE(write_logged(*m.h, WalRecord::insert({doc_n("a", 3)})));
    }
    // Each applied insert adds one document: two in the index cases, three when the insert whose
    // checkpoint failed was applied too.
    EXPECT_EQ(count(*m.h), c.index_build ? 2u : 3u);
    m.expect_crash_keeps_memory();
  }
}

}  // namespace
}  // namespace tarn_core::service

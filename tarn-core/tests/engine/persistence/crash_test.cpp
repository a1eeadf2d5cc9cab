// Crash tests with real processes: a child process writes through the log
// and checkpoints like the collection service, reporting each acknowledged
// write on a pipe, and is killed with SIGKILL at a random moment (or kills
// itself at a chosen checkpoint step). The parent then loads the directory
// and checks it against the writes it knows were acknowledged.
//
// The child's writes come from a seeded generator the parent runs too, so
// after k acknowledgements the directory must load to exactly the state of
// the first k writes, or of k + 1 (the write in flight may have reached the
// log before the kill, unacknowledged).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "engine/persistence/checkpoint.h"
#include "engine/persistence/load.h"
#include "engine/persistence/wal.h"
#include "json/writer.h"
#include "model/schema_json.h"
#include "testing/persist_fixture.h"
#include "testing/temp_dir.h"

namespace tarn_core::engine::persistence {
namespace {

using engine::testing::apply_logged;
using engine::testing::doc_texts;
using engine::testing::make_doc;
using engine::testing::small_schema;

// The i-th write of the history with `seed`: mostly upserts and inserts of
// a growing id range (an insert often repeats an id present, which adds a
// second document), with updates and deletes of earlier ids.
WalRecord nth_write(uint64_t seed, uint64_t i) {
  std::mt19937_64 rng(seed * 1000003 + i);
  const uint64_t span = i / 2 + 1;
  auto id = [&] { return "d" + std::to_string(rng() % span); };
  auto doc = [&] {
    std::string color = "c" + std::to_string(rng() % 7);
    const float x = static_cast<float>(rng() % 1000) / 7.0f;
    return make_doc(id(), {{"color", color}, {"n", i}}, {{"v", model::Dense{x, x + 1}}});
  };
  switch (rng() % 8) {
    case 0:
      return WalRecord::insert({doc()});
    case 1:
      return WalRecord::update({make_doc(id(), {{"patched", i}})});
    case 2:
      return WalRecord::remove({id(), id()});
    case 3:
      return WalRecord::upsert({doc(), doc(), doc()});
    default:
      return WalRecord::upsert({doc()});
  }
}

// The child's work, never returning. Exits with 2 on any failure.
[[noreturn]] void run_writer(const std::string& dir, uint64_t seed, int ack_fd, int kill_at_step) {
  auto loaded = Collection::load_from_path(dir);
  if (!loaded) _exit(2);
  Collection c = std::move(loaded).value();
  WalWriter wal;  // the collection's own writer, beside the probe of the checkpoint
  uint32_t checkpoints = 0;
  const uint32_t LAYOUTS[] = {0, 4, 2, 2, 0, 3};
  for (uint64_t i = 0;; ++i) {
    WalRecord record = nth_write(seed, i);
    if (!wal.append(posix_fs(), dir, record, false)) _exit(2);
    apply_logged(c, std::move(record));
    if (::write(ack_fd, &i, sizeof i) != sizeof i) _exit(2);
    if (i % 8 == 7) {
      c.segment_num = LAYOUTS[checkpoints++ % std::size(LAYOUTS)];
      auto probe = [&](CheckpointStep step) {
        if (static_cast<int>(step) == kill_at_step && checkpoints > 2) ::raise(SIGKILL);
        return false;
      };
      if (!checkpoint(posix_fs(), c.state(), c.segment_num, dir, &wal, probe)) _exit(2);
    }
  }
}

// One round: returns the number of acknowledged writes it checked.
// kill_at_step 0: killed after a random delay up to `max_delay`.
uint64_t crash_round(uint64_t seed, int kill_at_step,
                     std::chrono::microseconds max_delay = std::chrono::microseconds(0)) {
  tarn_core::testing::TempDir tmp;
  const std::string dir = tmp.path() + "/c";
  if (!Collection(small_schema()).init_storage(dir)) {
    ADD_FAILURE() << "init_storage failed";
    return 0;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_writer(dir, seed, fds[1], kill_at_step);
  }
  ::close(fds[1]);
  if (kill_at_step == 0) {
    std::mt19937_64 rng(seed);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (max_delay.count() + 1)));
    ::kill(pid, SIGKILL);
  }  // else the writer kills itself at that step of its third checkpoint
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "writer ended on its own, status " << status;

  uint64_t acked = 0, last = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &last, sizeof last)) == sizeof last) {
    EXPECT_EQ(last, acked);
    ++acked;
  }
  ::close(fds[0]);

  auto loaded = Collection::load_from_path(dir, posix_fs());
  if (!loaded) {
    ADD_FAILURE() << "seed " << seed << ": load failed: " << loaded.error().message();
    return acked;
  }
  Collection expected(small_schema());
  for (uint64_t i = 0; i < acked; ++i) apply_logged(expected, nth_write(seed, i));
  const auto got = doc_texts(loaded->docs());
  if (got == doc_texts(expected.docs())) return acked;
  apply_logged(expected, nth_write(seed, acked));
  EXPECT_EQ(got, doc_texts(expected.docs()))
      << "seed " << seed << ", step " << kill_at_step << ": the directory does not hold the "
      << acked << " acknowledged writes";
  return acked;
}

TEST(CrashTest, KilledWriterLosesNoAcknowledgedWrite) {
  uint64_t total = 0;
  // Random kills, and kills at each checkpoint step.
  for (uint64_t seed = 1; seed <= 16; ++seed)
    total += crash_round(seed, 0, std::chrono::milliseconds(60));
  for (int step = 1; step <= static_cast<int>(CheckpointStep::kPruned); ++step) {
    total += crash_round(100 + step, step);
  }
  EXPECT_GT(total, 0u);
}

// ---- Schema changes between the writes. Each one is acknowledged after the
// checkpoint that follows it, as the service does; a kill may land inside
// that checkpoint, where the new schema must not meet the old documents.

// The i-th operation of the history with `seed`: a write, or every fifth a
// schema change that rewrites documents (a backfilled column added, the
// scalar column renamed back and forth, a column dropped).
struct HistoryOp {
  std::optional<WalRecord> write;
  std::function<void(Collection&)> change;
};

HistoryOp nth_op(uint64_t seed, uint64_t i) {
  if (i % 5 != 4) {
    WalRecord w = nth_write(seed, i);
    return {std::move(w), nullptr};
  }
  const uint64_t k = i / 5;
  switch (k % 3) {
    case 0:
      return {std::nullopt, [k](Collection& c) {
                const std::string name = "added" + std::to_string(k);
                if (c.add_field_column(engine::testing::field_column(name, DataType::Int64))) {
                  c.backfill_field_column(name, k);
                }
              }};
    case 1:
      return {std::nullopt, [](Collection& c) {
                if (!c.rename_field_column("color", "hue"))
                  (void)c.rename_field_column("hue", "color");
              }};
    default:
      return {std::nullopt,
              [k](Collection& c) { (void)c.drop_column("added" + std::to_string(k - 2)); }};
  }
}

std::string schema_text(const Collection& c) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  model::write_collection_schema(w, c.schema());
  return out;
}

[[noreturn]] void run_schema_writer(const std::string& dir, uint64_t seed, int ack_fd,
                                    int kill_at_step) {
  auto loaded = Collection::load_from_path(dir);
  if (!loaded) _exit(2);
  Collection c = std::move(loaded).value();
  WalWriter wal;
  uint32_t changes = 0;
  // A step that is never reached must not leave the child running.
  for (uint64_t i = 0; i < 5000; ++i) {
    HistoryOp op = nth_op(seed, i);
    if (op.write) {
      if (!wal.append(posix_fs(), dir, *op.write, false)) _exit(2);
      apply_logged(c, std::move(*op.write));
    } else {
      op.change(c);
      ++changes;
      auto probe = [&](CheckpointStep step) {
        if (static_cast<int>(step) == kill_at_step && changes > 2) ::raise(SIGKILL);
        return false;
      };
      if (!checkpoint(posix_fs(), c.state(), c.segment_num, dir, &wal, probe)) _exit(2);
    }
    if (::write(ack_fd, &i, sizeof i) != sizeof i) _exit(2);
  }
  _exit(3);
}

void schema_crash_round(uint64_t seed, int kill_at_step, std::chrono::microseconds max_delay) {
  tarn_core::testing::TempDir tmp;
  const std::string dir = tmp.path() + "/c";
  ASSERT_TRUE(Collection(small_schema()).init_storage(dir));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_schema_writer(dir, seed, fds[1], kill_at_step);
  }
  ::close(fds[1]);
  if (kill_at_step == 0) {
    std::mt19937_64 rng(seed);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (max_delay.count() + 1)));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "writer ended on its own, status " << status;
  uint64_t acked = 0, last = 0;
  while (::read(fds[0], &last, sizeof last) == sizeof last) ++acked;
  ::close(fds[0]);

  auto loaded = Collection::load_from_path(dir, posix_fs());
  ASSERT_TRUE(loaded) << "seed " << seed << ": load failed: " << loaded.error().message();
  const std::string got_schema = schema_text(*loaded);
  const auto got_docs = doc_texts(loaded->docs());
  Collection expected(small_schema());
  auto apply = [&](uint64_t i) {
    HistoryOp op = nth_op(seed, i);
    if (op.write) {
      apply_logged(expected, std::move(*op.write));
    } else {
      op.change(expected);
    }
  };
  for (uint64_t i = 0; i < acked; ++i) apply(i);
  if (got_schema == schema_text(expected) && got_docs == doc_texts(expected.docs())) return;
  apply(acked);
  EXPECT_EQ(got_schema, schema_text(expected)) << "seed " << seed << ", step " << kill_at_step;
  EXPECT_EQ(got_docs, doc_texts(expected.docs()))
      << "seed " << seed << ", step " << kill_at_step << ": after " << acked
      << " acknowledged operations the schema and documents are of different states";
}

TEST(CrashTest, KilledWriterNeverPairsASchemaWithDocumentsOfAnotherState) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    schema_crash_round(seed, 0, std::chrono::milliseconds(40));
  }
  for (int step = 1; step <= static_cast<int>(CheckpointStep::kPruned); ++step) {
    schema_crash_round(200 + step, step, std::chrono::microseconds(0));
  }
}

// A long soak, run by hand: --gtest_also_run_disabled_tests
// --gtest_filter='*CrashSoak*'.
TEST(CrashTest, DISABLED_CrashSoak) {
  for (uint64_t seed = 1000; seed < 1500; ++seed) {
    const int step = static_cast<int>(seed % 10);  // 8 and 9: random kills as well
    crash_round(seed, step <= static_cast<int>(CheckpointStep::kPruned) ? step : 0,
                std::chrono::milliseconds(150));
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence

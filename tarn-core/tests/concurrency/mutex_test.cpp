#include "concurrency/mutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarn_core::concurrency {
namespace {

// Readers that overlap without pause must not hold a writer off: with a
// reader-preferring lock the shared side never empties and the writes below
// took minutes. The readers give up after a generous deadline so that the
// fault fails the test instead of hanging it. Writers see no reader inside,
// and readers never see a half-done write.
TEST(SharedMutexTest, WriterProceedsWhileReadersOverlap) {
  SharedMutex mu;
  long a = 0, b = 0;  // a writer keeps them equal
  std::atomic<bool> writer_done{false};
  std::atomic<bool> torn{false};
  std::atomic<int> readers_inside{0};
  std::atomic<bool> reader_seen_by_writer{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!writer_done.load() && std::chrono::steady_clock::now() < deadline) {
        ReadLock lock(mu);
        readers_inside.fetch_add(1);
        if (a != b) torn.store(true);
        // Stay inside a little so the readers' sections overlap.
        for (int spin = 0; spin < 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        readers_inside.fetch_sub(1);
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      WriteLock lock(mu);
      if (readers_inside.load() != 0) reader_seen_by_writer.store(true);
      ++a;
      ++b;
    }
    writer_done.store(true);
  });
  writer.join();
  for (auto& t : readers) t.join();

  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the writer was held off by readers";
  EXPECT_EQ(a, 300);
  EXPECT_EQ(b, 300);
  EXPECT_FALSE(torn.load());
  EXPECT_FALSE(reader_seen_by_writer.load());
}

// One thread waits for its turn while threads of the other kind run their
// sections back to back. Once it is queued, the sections ahead of it are at
// most one per thread of the other kind (the one inside and the ones queued
// before it); a lock that prefers the busy side lets them go on until they
// stop at `CAP` sections. Counted in sections, not in time, so a loaded
// machine cannot make the bound fail.
struct StarvationCase {
  const char* name;
  bool lone_reader;  // else a lone writer beside continuous readers
  int busy_threads;
};

constexpr uint64_t CAP = 100000;

// Sections the busy threads entered between the lone thread's queuing and
// its entry, or none when the lone thread got in without queuing.
std::optional<uint64_t> sections_while_queued(const StarvationCase& k) {
  SharedMutex mu;
  std::atomic<uint64_t> entered{0};  // busy sections entered
  std::atomic<bool> stop{false};
  std::atomic<bool> lone_in{false};
  std::atomic<uint64_t> entered_at_entry{0};

  std::vector<std::thread> busy;
  for (int t = 0; t < k.busy_threads; ++t) {
    busy.emplace_back([&] {
      while (!stop.load() && entered.load() < CAP) {
        // Each section stays inside a little, so that the busy threads
        // queue behind each other and readers' sections overlap.
        auto work = [] {
          for (int spin = 0; spin < 2000; ++spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        };
        if (k.lone_reader) {
          WriteLock lock(mu);
          entered.fetch_add(1);
          work();
        } else {
          ReadLock lock(mu);
          entered.fetch_add(1);
          work();
        }
      }
    });
  }
  while (entered.load() < 100) std::this_thread::yield();  // the busy side runs

  std::thread lone([&] {
    auto enter = [&] {
      // The busy side cannot enter while this thread is inside.
      entered_at_entry.store(entered.load());
      lone_in.store(true);
    };
    if (k.lone_reader) {
      ReadLock lock(mu);
      enter();
    } else {
      WriteLock lock(mu);
      enter();
    }
  });
  std::optional<uint64_t> at_queue;
  for (;;) {
    const SharedMutex::Waiting w = mu.waiting();
    if ((k.lone_reader ? w.readers : w.writers) > 0) {
      at_queue = entered.load();
      break;
    }
    if (lone_in.load()) break;
    std::this_thread::yield();
  }
  lone.join();
  stop.store(true);
  for (auto& t : busy) t.join();
  if (!at_queue) return std::nullopt;
  return entered_at_entry.load() - std::min(*at_queue, entered_at_entry.load());
}

TEST(SharedMutexTest, QueuedThreadWaitsOnlyForTheSectionsAheadOfIt) {
  const StarvationCase cases[] = {
      {"a reader beside continuous writers", true, 3},
      {"a writer beside continuous readers", false, 4},
  };
  for (const auto& k : cases) {
    // A few measured runs each: a lock that prefers one side may still let
    // the other in quickly now and then. The lone thread may also find the
    // lock free and skip the queue; such a run shows nothing and is made
    // again.
    for (int measured = 0; measured < 3; ++measured) {
      std::optional<uint64_t> sections;
      for (int run = 0; run < 100 && !sections; ++run) sections = sections_while_queued(k);
      ASSERT_TRUE(sections) << k.name << ": never queued";
      EXPECT_LE(*sections, static_cast<uint64_t>(k.busy_threads)) << k.name;
    }
  }
}

// Mixed readers and writers: a writer is alone inside, readers never see a
// writer, and every write section happens once.
TEST(SharedMutexTest, WritersAreAloneAndReadersShareMixed) {
  const struct {
    int readers;
    int writers;
  } cases[] = {{1, 3}, {4, 4}, {8, 1}};
  for (const auto& k : cases) {
    SharedMutex mu;
    std::atomic<int> readers_inside{0};
    std::atomic<int> writers_inside{0};
    std::atomic<bool> overlap{false};
    long writes = 0;  // guarded by mu
    constexpr int WRITES_PER_THREAD = 300;
    std::atomic<int> writers_done{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < k.writers; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < WRITES_PER_THREAD; ++i) {
          WriteLock lock(mu);
          if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) overlap.store(true);
          ++writes;
          writers_inside.fetch_sub(1);
        }
        writers_done.fetch_add(1);
      });
    }
    for (int r = 0; r < k.readers; ++r) {
      threads.emplace_back([&] {
        while (writers_done.load() < k.writers) {
          ReadLock lock(mu);
          readers_inside.fetch_add(1);
          if (writers_inside.load() != 0) overlap.store(true);
          for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
          readers_inside.fetch_sub(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap.load()) << k.readers << " readers, " << k.writers << " writers";
    WriteLock lock(mu);
    EXPECT_EQ(writes, long{k.writers} * WRITES_PER_THREAD);
  }
}

}  // namespace
}  // namespace tarn_core::concurrency

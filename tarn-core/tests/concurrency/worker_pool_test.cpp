/*
 * Exercises WorkerPool. parallel_for must cover every index for several pool sizes, and run must
 * give one slot to each participant, the caller included. Further cases cover nested loops,
 * several threads calling one pool, exceptions thrown inside a loop, and the process-wide pool
 * with its scoped override.
 */
#include "concurrency/worker_pool.h"

#include <atomic>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarn_core::concurrency {
namespace {

TEST(WorkerPoolTest, EveryIndexRunsOnceForEverySize) {
  for (unsigned threads : {1u, 2u, 5u}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}}) {
      // A count of 0 must return without calling the body.
      std::vector<std::atomic<int>> hits(count);
      pool.parallel_for(count, [&](size_t i) { hits[i].fetch_add(1); });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << threads << " " << i;
    }
  }
}

TEST(WorkerPoolTest, LoopUsesSeveralThreadsAndTheCaller) {
  WorkerPool pool(4);
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> waiting{0};
  // Every participant waits until four have arrived, so the loop cannot
  // finish unless four threads run it at once.
  pool.run(4, [&](unsigned) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(std::this_thread::get_id());
    }
    waiting.fetch_add(1);
    while (waiting.load() < 4) std::this_thread::yield();
  });
  EXPECT_EQ(seen.size(), 4u);
  // The calling thread counts as one of the four participants.
  EXPECT_TRUE(seen.contains(std::this_thread::get_id()));
}

TEST(WorkerPoolTest, NestedLoopRunsInline) {
  WorkerPool pool(3);
  std::vector<std::atomic<int>> hits(64);
  pool.parallel_for(8, [&](size_t outer) {
    const auto me = std::this_thread::get_id();
    pool.parallel_for(8, [&](size_t inner) {
      // An inner loop started inside a body stays on that body's thread; the 64 counters then show
      // that each outer and inner pair still ran exactly once.
      EXPECT_EQ(std::this_thread::get_id(), me);
      hits[outer * 8 + inner].fetch_add(1);
    });
  });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(WorkerPoolTest, ConcurrentCallersShareThePool) {
  WorkerPool pool(3);
  std::vector<std::thread> callers;
  std::vector<uint64_t> sums(6, 0);
  for (size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      std::vector<uint64_t> parts(500);
      pool.parallel_for(parts.size(), [&](size_t i) { parts[i] = i * (c + 1); });
      sums[c] = std::accumulate(parts.begin(), parts.end(), uint64_t{0});
    });
  }
  for (auto& t : callers) t.join();
  // Each caller sums i*(c+1) for i in 0..499, and 0+1+...+499 = 124750, so work mixed up between
  // callers shows as a wrong multiple.
  for (size_t c = 0; c < sums.size(); ++c) EXPECT_EQ(sums[c], 124750u * (c + 1));
}

TEST(WorkerPoolTest, ExceptionOfLowestSlotReachesTheCaller) {
  WorkerPool pool(4);
  std::atomic<int> arrived{0};
  try {
    pool.run(4, [&](unsigned slot) {
      arrived.fetch_add(1);
      while (arrived.load() < 4) std::this_thread::yield();
      // All four slots throw at about the same moment. The test expects slot 0's exception, so
      // which one reaches the caller depends on the slot, not on which thread threw first.
      throw std::runtime_error("slot " + std::to_string(slot));
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "slot 0");
  }
  // The pool still works afterwards.
  std::atomic<int> n{0};
  pool.parallel_for(100, [&](size_t) { n.fetch_add(1); });
  EXPECT_EQ(n.load(), 100);
}

TEST(WorkerPoolTest, OverrideRedirectsTheProcessPool) {
  WorkerPool mine(2);
  {
    ScopedPoolOverride use(mine);
    EXPECT_EQ(&worker_pool(), &mine);
  }
  // Leaving the scope restores the process pool.
  EXPECT_NE(&worker_pool(), &mine);
  // The process pool exists now, so a later build does nothing.
  EXPECT_FALSE(build_worker_pool(3));
  EXPECT_EQ(worker_pool_size(), worker_pool().size());
}

}  // namespace
}  // namespace tarn_core::concurrency

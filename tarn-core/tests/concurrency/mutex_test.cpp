#include "concurrency/mutex.h"

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace tarn_core::concurrency

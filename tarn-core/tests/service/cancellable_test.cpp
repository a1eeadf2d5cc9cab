// Long operations a waiting caller can cancel: where the operation and the
// poll run, what a poll answering true does, and what comes back.

#include "service/cancellable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "concurrency/cancel.h"
#include "concurrency/worker_pool.h"

namespace tarn_core::service {
namespace {

TEST(CancellableTest, WithoutAPollTheOperationRunsHere) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran;
  auto r = run_cancellable({}, [&]() -> Result<void> {
    ran = std::this_thread::get_id();
    EXPECT_EQ(concurrency::current_cancel_flag(), nullptr);
    return TarnError::not_found("x");
  });
  EXPECT_EQ(ran, caller);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TarnError::not_found("x"));
}

// The operation runs on a thread of its own, with the caller's worker pool;
// the poll runs on the caller's thread while it waits. A poll answering
// false changes nothing: the operation's own result comes back.
TEST(CancellableTest, TheOperationRunsElsewhereWhileTheCallerPolls) {
  const std::thread::id caller = std::this_thread::get_id();
  concurrency::WorkerPool pool(2);
  concurrency::ScopedPoolOverride same_pool(pool);
  std::atomic<int> polls{0};
  std::atomic<bool> polled_elsewhere{false};
  std::thread::id ran;
  concurrency::WorkerPool* pool_seen = nullptr;
  const CancelPoll poll = [&] {
    if (std::this_thread::get_id() != caller) polled_elsewhere.store(true);
    polls.fetch_add(1);
    return false;
  };
  auto r = run_cancellable(poll, [&]() -> Result<void> {
    ran = std::this_thread::get_id();
    pool_seen = &concurrency::worker_pool();
    // Returns only once the caller has polled twice.
    while (polls.load() < 2) std::this_thread::yield();
    return TarnError::already_exists("y");
  });
  EXPECT_NE(ran, caller);
  EXPECT_EQ(pool_seen, &pool);
  EXPECT_FALSE(polled_elsewhere.load());
  EXPECT_GE(polls.load(), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TarnError::already_exists("y"));
}

// A poll answering true sets the operation's flag; the caller then waits
// for the operation to stop, without polling again, and returns what it
// returned.
TEST(CancellableTest, APollAnsweringTrueCancels) {
  std::atomic<int> polls{0};
  const CancelPoll poll = [&] {
    polls.fetch_add(1);
    return true;
  };
  std::atomic<int> waited{0};
  auto r = run_cancellable(poll, [&]() -> Result<void> {
    while (!concurrency::stop_requested()) std::this_thread::yield();
    // Long enough for the caller to poll again if it still did.
    while (waited.fetch_add(1) < 3) std::this_thread::sleep_for(POLL_INTERVAL);
    return error::cancelled_error();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::cancelled_error());
  EXPECT_EQ(polls.load(), 1);
}

TEST(CancellableTest, AnExceptionComesBackToTheCaller) {
  const CancelPoll poll = [] { return false; };
  EXPECT_THROW((void)run_cancellable(poll, []() -> Result<void> { throw std::runtime_error("z"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace tarn_core::service

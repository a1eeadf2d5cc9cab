#pragma once
// Mutex and SharedMutex: annotated wrappers, so clang's thread-safety
// analysis checks every GUARDED_BY member and every REQUIRES function
// (libstdc++'s own mutexes carry no annotations).
// SharedMutex is fair: requests are served in the order they arrive, and
// readers that arrive one after another, with no writer between them, share
// one turn. A waiting writer holds off readers that arrive after it, and a
// waiting reader gets in before writers that arrive after it, so neither
// side waits for more than the sections queued ahead of it. (A lock that
// prefers one side starves the other: with writers one after another a
// query waited minutes, and so did a write beside overlapping queries.) A
// thread must never take the same SharedMutex shared twice: a writer
// queued between the two would wait for the first and the second for it;
// no code here nests its read sections.
// MutexLock, ReadLock and WriteLock hold a lock for their scope; CondVar
// waits on a held Mutex.
// Thread safety: these are the synchronisation primitives themselves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "concurrency/thread_annotations.h"

namespace tarn_core::concurrency {

class TARN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TARN_ACQUIRE() { mu_.lock(); }
  void unlock() TARN_RELEASE() { mu_.unlock(); }
  bool try_lock() TARN_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A condition variable for a Mutex the caller holds.
class CondVar {
 public:
  // Releases `mu` while blocked and holds it again when `ready()` is true.
  template <class Predicate>
  void wait(Mutex& mu, Predicate ready) TARN_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, ready);
    lock.release();  // the caller still holds mu
  }
  // As wait, but returns after `timeout` at the latest; returns ready().
  template <class Rep, class Period, class Predicate>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Predicate ready)
      TARN_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool out = cv_.wait_for(lock, timeout, ready);
    lock.release();  // the caller still holds mu
    return out;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// The collection lock: shared for reads, exclusive for writes, fair (see
// above). Taking and giving back a free lock is one atomic operation on the
// state word; only a thread that must wait, or that hands the lock to
// waiting ones, takes the inner mutex.
class TARN_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TARN_ACQUIRE() {
    uint64_t free = 0;
    if (!state_.compare_exchange_strong(free, WRITER, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      wait_for_turn(false);
    }
  }
  void unlock() TARN_RELEASE() {
    uint64_t held = WRITER;
    if (!state_.compare_exchange_strong(held, 0, std::memory_order_release,
                                        std::memory_order_relaxed)) {
      hand_over_from_writer();
    }
  }
  void lock_shared() TARN_ACQUIRE_SHARED() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    while ((s & (WRITER | QUEUED)) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    wait_for_turn(true);
  }
  void unlock_shared() TARN_RELEASE_SHARED() {
    const uint64_t before = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out hands the lock to the queue's head.
    if ((before & QUEUED) != 0 && (before & READERS) == 1) hand_over_from_readers();
  }

  // Threads waiting for their turn, for tests that check who is served
  // first.
  struct Waiting {
    size_t readers = 0;
    size_t writers = 0;
  };
  Waiting waiting() const TARN_EXCLUDES(mu_);

 private:
  // The state word: the number of readers inside, a writer inside, and
  // whether anyone waits. A thread that finds WRITER or QUEUED set never
  // enters by itself: it queues (so nobody overtakes a waiting thread), and
  // whoever leaves last admits the queue's head. QUEUED changes only under
  // mu_, together with queue_; readers inside change it by one without mu_.
  static constexpr uint64_t READERS = (uint64_t{1} << 32) - 1;
  static constexpr uint64_t WRITER = uint64_t{1} << 32;
  static constexpr uint64_t QUEUED = uint64_t{1} << 33;

  // A turn in the queue: one writer, or readers that arrived together.
  struct Turn {
    bool writer;
    uint32_t readers;
  };

  // Enters at once when nobody is inside in the way and nobody waits, else
  // queues and returns once admitted.
  void wait_for_turn(bool shared) TARN_EXCLUDES(mu_);
  void hand_over_from_writer() TARN_EXCLUDES(mu_);
  void hand_over_from_readers() TARN_EXCLUDES(mu_);
  // Admits the queue's head while the lock allows it (a writer when nobody
  // is inside, readers when no writer is), in arrival order.
  void admit_locked() TARN_REQUIRES(mu_);

  std::atomic<uint64_t> state_{0};
  mutable Mutex mu_;
  CondVar admitted_cv_;
  std::deque<Turn> queue_ TARN_GUARDED_BY(mu_);
  // Turns are numbered from 0 as they are queued and admitted in that
  // order: turn t is admitted once admitted_ > t.
  uint64_t queued_ TARN_GUARDED_BY(mu_) = 0;
  uint64_t admitted_ TARN_GUARDED_BY(mu_) = 0;
  Waiting waiting_ TARN_GUARDED_BY(mu_);
};

// Holds `mu` from construction to the end of the scope.
class TARN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TARN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TARN_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds `mu` shared for the scope.
class TARN_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(SharedMutex& mu) TARN_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReadLock() TARN_RELEASE() { mu_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` exclusively for the scope.
class TARN_SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(SharedMutex& mu) TARN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriteLock() TARN_RELEASE() { mu_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace tarn_core::concurrency

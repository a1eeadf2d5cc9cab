#pragma once
// Mutex and SharedMutex: annotated wrappers, so clang's thread-safety
// analysis checks every GUARDED_BY member and every REQUIRES function
// (libstdc++'s own mutexes carry no annotations).
// SharedMutex prefers writers: once a writer waits, new readers queue behind
// it. std::shared_mutex on glibc prefers readers, so a steady stream of
// overlapping queries could hold a write off without bound. The price is
// that a thread must never take the same SharedMutex shared twice (a writer
// queued between the two would wait for the first and the second for it);
// no code here nests its read sections.
// MutexLock, ReadLock and WriteLock hold a lock for their scope; CondVar
// waits on a held Mutex.
// Thread safety: these are the synchronisation primitives themselves.

#include <pthread.h>

#include <condition_variable>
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

class TARN_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TARN_ACQUIRE();
  void unlock() TARN_RELEASE();
  void lock_shared() TARN_ACQUIRE_SHARED();
  void unlock_shared() TARN_RELEASE_SHARED();

 private:
  pthread_rwlock_t rw_;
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
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tarn_core::concurrency

#pragma once
// WorkerPool: a fixed set of worker threads that run the parallel loops of
// the engine (document loading and checkpoint serialisation, index builds,
// codebook training). All of its threads start when it is built and it
// never starts another; the process-wide pool is built once, on first use
// or by build_worker_pool, and never destroyed. Its threads never call into
// Python.
//
// Work is handed out in loops: run() calls a participant function on up to
// size() threads at once, the caller's own thread being one of them, so a
// caller never waits for work that no thread is doing; parallel_for() hands
// out indices from a shared counter. Whoever uses the pool must make the
// result independent of which thread runs which index (write to slots by
// index, merge in index order): a result must not depend on the pool's size.
//
// Every participant of a loop answers the cancel flag of the thread that
// started it (cancel.h), so a loop body may stop early on request.
//
// Thread safety: every member may be called from any thread, several at a
// time; their loops share the workers. A loop started from inside a
// participant runs on that participant's thread alone.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

#include "concurrency/cancel.h"
#include "concurrency/mutex.h"

namespace tarn_core::concurrency {

class WorkerPool {
 public:
  // Starts `threads` worker threads (at least 1) and returns once all of
  // them run.
  explicit WorkerPool(unsigned threads);
  // Stops and joins the workers. Only private pools (tests, benchmarks) are
  // destroyed; the process-wide one lives until the process ends.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The number of worker threads; a loop runs on at most this many threads.
  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  // Calls participant(slot) for slot numbers 0 .. k-1, k <= min(width,
  // size()), each once, at most k at a time on different threads (slot 0
  // on the caller's), and returns when every call has returned. A
  // participant pulls its own work (see parallel_for). Exceptions: the one
  // thrown by the lowest slot that threw is rethrown here after all calls
  // returned.
  template <class Participant>
  void run(unsigned width, Participant&& participant) {
    run_erased(width, &call<std::remove_reference_t<Participant>>,
               const_cast<void*>(static_cast<const void*>(&participant)));
  }

  // Calls body(i) for every i < count, on up to max_threads threads (0: the
  // pool's size), and returns when all are done.
  template <class Body>
  void parallel_for(size_t count, Body&& body, unsigned max_threads = 0) {
    if (count == 0) return;
    unsigned width = max_threads == 0 ? size() : std::min(max_threads, size());
    if (count < width) width = static_cast<unsigned>(count);
    std::atomic<size_t> next{0};
    run(width, [&](unsigned) {
      for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
           i = next.fetch_add(1, std::memory_order_relaxed)) {
        body(i);
      }
    });
  }

 private:
  struct Job {
    void (*fn)(void*, unsigned) = nullptr;
    void* context = nullptr;
    const CancelFlag* cancel = nullptr;  // the starting thread's
    unsigned width = 0;
    unsigned claimed = 0;   // slots handed out so far
    unsigned finished = 0;  // participant calls that returned
    bool closed = false;    // the caller is done; no more slots are handed out
    unsigned error_slot = UINT32_MAX;
    std::exception_ptr error;
  };

  template <class Participant>
  static void call(void* context, unsigned slot) {
    (*static_cast<Participant*>(context))(slot);
  }

  void run_erased(unsigned width, void (*fn)(void*, unsigned), void* context);
  void worker_loop();
  // Runs one participant call and records its outcome in `job`.
  void participate(Job& job, unsigned slot) TARN_EXCLUDES(mu_);

  Mutex mu_;
  CondVar work_cv_;                              // a job was queued, or the pool stops
  CondVar done_cv_;                              // a participant call returned
  std::deque<Job*> queue_ TARN_GUARDED_BY(mu_);  // jobs with slots left
  bool stopping_ TARN_GUARDED_BY(mu_) = false;
  unsigned started_ TARN_GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;
};

// The process-wide pool. Built on first use with one worker per hardware
// thread unless build_worker_pool built it before.
WorkerPool& worker_pool();

// Builds the process-wide pool with exactly `threads` workers and waits for
// them to start. Returns false and changes nothing when the pool exists
// already or `threads` is 0.
bool build_worker_pool(unsigned threads);

// The process-wide pool's size, or 0 when it is not built yet.
unsigned worker_pool_size();

// While one lives, worker_pool() called on this thread answers `pool`
// instead of the process-wide pool. Tests run the same work on pools of
// different sizes with it.
class ScopedPoolOverride {
 public:
  // The pool one set on this thread, or nullptr: a thread that runs work
  // for this one sets it there too.
  static WorkerPool* current();

  explicit ScopedPoolOverride(WorkerPool& pool);
  ~ScopedPoolOverride();
  ScopedPoolOverride(const ScopedPoolOverride&) = delete;
  ScopedPoolOverride& operator=(const ScopedPoolOverride&) = delete;

 private:
  WorkerPool* previous_;
};

}  // namespace tarn_core::concurrency

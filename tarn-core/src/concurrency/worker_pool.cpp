/*
 * Runs parallel loops on a fixed set of threads. A loop is a Job on the caller's stack, queued on
 * the shared deque. Workers wake on work_cv_, claim the next slot of the front job under mu_, and
 * run the participant outside the lock. The caller runs slot 0 itself, then closes the job and
 * waits on done_cv_ until every claimed call has finished, so the Job outlives every worker that
 * touches it. Thread-local state makes nested loops run inline and lets a thread redirect
 * worker_pool(), and the process-wide pool is built once under global_mu.
 */
#include "concurrency/worker_pool.h"

#include <algorithm>
#include <atomic>

namespace tarn_core::concurrency {

namespace {

// Set while this thread runs a participant call: a loop started from there
// runs inline, so the pool's threads never wait on each other's loops.
thread_local bool in_participant = false;
// Set only by ScopedPoolOverride. worker_pool() on this thread checks it before the process-wide
// pool.
thread_local WorkerPool* pool_override = nullptr;

class ParticipantScope {
 public:
  // Saves the old value rather than assuming false, so after an inline loop inside a participant
  // returns, the outer participant is still marked.
  ParticipantScope() : previous_(in_participant) { in_participant = true; }
  ~ParticipantScope() { in_participant = previous_; }

 private:
  bool previous_;
};

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
  // A request for 0 threads becomes 1.
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { worker_loop(); });
  MutexLock lock(mu_);
  // Each worker increments started_ once on entry, so this returns only after all of them hold and
  // have released mu_ at least once.
  done_cv_.wait(mu_, [&]() TARN_REQUIRES(mu_) { return started_ == threads; });
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mu_);
    // Set under mu_ so a worker between its predicate check and its sleep cannot miss it.
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::worker_loop() {
  mu_.lock();
  ++started_;
  done_cv_.notify_all();
  for (;;) {
    work_cv_.wait(mu_, [&]() TARN_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    // Stopping alone does not end a worker while jobs remain queued: it keeps taking slots until
    // the queue is empty.
    if (queue_.empty()) break;  // stopping, and nothing left to help with
    Job& job = *queue_.front();
    // Slots follow claim order: with width 3 the caller holds 0, the first worker takes 1, the
    // second takes 2, claimed reaches 3 and the job leaves the queue.
    const unsigned slot = job.claimed++;
    if (job.claimed == job.width) queue_.pop_front();
    mu_.unlock();
    participate(job, slot);
    mu_.lock();
  }
  mu_.unlock();
}

void WorkerPool::participate(Job& job, unsigned slot) {
  std::exception_ptr error;
  {
    ParticipantScope scope;
    CancelScope cancel(job.cancel);
    try {
      // Catching here keeps a throwing participant from ending the worker thread and still lets
      // finished be counted below.
      job.fn(job.context, slot);
    } catch (...) {
      error = std::current_exception();
    }
  }
  MutexLock lock(mu_);
  // Keeps the lowest throwing slot whatever the finish order: if slot 2 records first and slot 1
  // throws later, slot 1's error replaces it.
  if (error && slot < job.error_slot) {
    job.error_slot = slot;
    job.error = error;
  }
  ++job.finished;
  // The caller waits for this once it has closed the job.
  if (job.closed && job.finished == job.claimed) done_cv_.notify_all();
}

void WorkerPool::run_erased(unsigned width, void (*fn)(void*, unsigned), void* context) {
  width = std::min(width, size());
  // Width 0 or 1, a one-thread pool, or a call from inside a participant all run the whole loop on
  // this thread as slot 0.
  if (width <= 1 || in_participant) {
    ParticipantScope scope;
    fn(context, 0);
    return;
  }
  Job job;
  job.fn = fn;
  job.context = context;
  // Captures the caller's flag so workers run the job under it.
  job.cancel = current_cancel_flag();
  job.width = width;
  {
    MutexLock lock(mu_);
    job.claimed = 1;  // slot 0 is the caller's
    queue_.push_back(&job);
  }
  work_cv_.notify_all();
  participate(job, 0);
  {
    MutexLock lock(mu_);
    // Under mu_, so once this is set no worker can claim another slot.
    job.closed = true;
    // Slots nobody took by now are not needed: the caller's own call has
    // returned, so the work is taken.
    if (const auto it = std::find(queue_.begin(), queue_.end(), &job); it != queue_.end()) {
      queue_.erase(it);
    }
    // With width 4 and only slot 1 taken, claimed is 2, and this returns once finished reaches 2.
    done_cv_.wait(mu_, [&]() TARN_REQUIRES(mu_) { return job.finished == job.claimed; });
  }
  if (job.error) std::rethrow_exception(job.error);
}

namespace {

Mutex global_mu;
std::atomic<WorkerPool*> global_pool{nullptr};

WorkerPool* build_global_locked(unsigned threads) TARN_REQUIRES(global_mu) {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the built pool.
  WorkerPool* pool = global_pool.load(std::memory_order_acquire);
  if (pool == nullptr) {
    pool = new WorkerPool(threads);  // never destroyed
    global_pool.store(pool, std::memory_order_release);
  }
  return pool;
}

}  // namespace

WorkerPool& worker_pool() {
  if (pool_override != nullptr) return *pool_override;
  if (WorkerPool* pool = global_pool.load(std::memory_order_acquire)) return *pool;
  MutexLock lock(global_mu);
  // hardware_concurrency may report 0, and the max keeps at least one worker.
  return *build_global_locked(std::max(1u, std::thread::hardware_concurrency()));
}

bool build_worker_pool(unsigned threads) {
  if (threads == 0) return false;
  MutexLock lock(global_mu);
  // False also when an earlier worker_pool() call built the pool with the hardware count.
  if (global_pool.load(std::memory_order_acquire) != nullptr) return false;
  build_global_locked(threads);
  return true;
}

unsigned worker_pool_size() {
  const WorkerPool* pool = global_pool.load(std::memory_order_acquire);
  // Does not build the pool.
  return pool == nullptr ? 0 : pool->size();
}

WorkerPool* ScopedPoolOverride::current() {
  return pool_override;
}

// Restores the previous pointer on destruction, so nested overrides unwind in reverse order.
ScopedPoolOverride::ScopedPoolOverride(WorkerPool& pool) : previous_(pool_override) {
  pool_override = &pool;
}

ScopedPoolOverride::~ScopedPoolOverride() {
  pool_override = previous_;
}

}  // namespace tarn_core::concurrency

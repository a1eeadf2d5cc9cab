#include "concurrency/mutex.h"

namespace tarn_core::concurrency {

// Why no thread is left waiting with the lock free. A waiter queues and sets
// QUEUED under mu_, then calls admit_locked itself, so a lock that came free
// between its first look and its queuing is handed to the head at once.
// Once QUEUED is set, no thread enters without mu_ (the fast paths refuse),
// and every thread that leaves looks at QUEUED in the same atomic operation
// that takes it out: a writer's exchange fails and it hands over under mu_;
// the reader whose decrement empties the lock hands over under mu_. Every
// admission happens in admit_locked under mu_ and re-reads the state word,
// so two threads handing over at once admit each turn once.
//
// Why an admitted thread sees the writes of the sections before its own:
// every change of the state word is a read-modify-write, so the release of
// the thread that left heads a release sequence that the admitting
// thread's acquire reads; the admitted waiter then takes mu_ after the
// admitter gave it back.

SharedMutex::Waiting SharedMutex::waiting() const {
  MutexLock lock(mu_);
  return waiting_;
}

void SharedMutex::wait_for_turn(bool shared) {
  MutexLock lock(mu_);
  // Nobody waits (QUEUED can only be set under mu_): the fast path failed on
  // a thread inside, or on another thread's simultaneous change. Try again.
  uint64_t s = state_.load(std::memory_order_relaxed);
  while (queue_.empty()) {
    if (shared ? (s & WRITER) != 0 : s != 0) break;
    if (state_.compare_exchange_weak(s, shared ? s + 1 : WRITER, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  // Queue: readers join a readers' turn at the tail, so they go in together.
  uint64_t turn = 0;
  if (shared && !queue_.empty() && !queue_.back().writer) {
    ++queue_.back().readers;
    turn = queued_ - 1;
  } else {
    queue_.push_back(Turn{!shared, shared ? 1u : 0u});
    turn = queued_++;
    if (queue_.size() == 1) state_.fetch_or(QUEUED, std::memory_order_relaxed);
  }
  size_t& waiting = shared ? waiting_.readers : waiting_.writers;
  ++waiting;
  admit_locked();
  admitted_cv_.wait(mu_, [&]() TARN_REQUIRES(mu_) { return admitted_ > turn; });
  --waiting;
}

void SharedMutex::hand_over_from_writer() {
  MutexLock lock(mu_);
  state_.fetch_and(~WRITER, std::memory_order_release);
  admit_locked();
}

void SharedMutex::hand_over_from_readers() {
  MutexLock lock(mu_);
  admit_locked();
}

void SharedMutex::admit_locked() {
  bool admitted_any = false;
  while (!queue_.empty()) {
    const Turn head = queue_.front();
    const bool last = queue_.size() == 1;
    uint64_t s = state_.load(std::memory_order_acquire);
    uint64_t next = 0;
    if (head.writer) {
      if ((s & (READERS | WRITER)) != 0) break;
      next = WRITER | (last ? 0 : QUEUED);
    } else {
      if ((s & WRITER) != 0) break;
      next = (s + head.readers) & ~(last ? QUEUED : 0);
    }
    // Readers inside may leave meanwhile; nothing else changes the word
    // while QUEUED is set.
    if (!state_.compare_exchange_strong(s, next, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      continue;
    }
    queue_.pop_front();
    ++admitted_;
    admitted_any = true;
    if (head.writer) break;  // a writer's turn is exclusive
  }
  if (admitted_any) admitted_cv_.notify_all();
}

}  // namespace tarn_core::concurrency

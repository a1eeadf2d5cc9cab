#pragma once
// Cancelling long work: index builds, codebook training, optimize, large
// checkpoints.
//
// The thread that waits for the work owns a CancelFlag and sets it when the
// work should stop (its caller pressed Ctrl-C). The work reads the flag
// through stop_requested(), every few thousand items of its long loops; once
// it is true a loop ends early, and the function that returns a Result
// returns error::cancelled_error() instead of the partial answer. Work is
// cancelled only before it changes anything that outlives it: a step that
// must finish once begun (renaming a file into place, storing a built index,
// the checkpoint after it) runs under CancelScope(nullptr), where
// stop_requested() is false.
//
// Which flag a thread's work answers is set by the CancelScope living on
// that thread; the worker pool hands the flag of the thread that starts a
// loop to every thread that takes part in it. A thread without a scope
// never stops early.
//
// Thread safety: a CancelFlag may be set and read from any thread; a scope
// belongs to the thread that made it.

#include <atomic>

namespace tarn_core::concurrency {

class CancelFlag {
 public:
  CancelFlag() = default;
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  // Asks the work to stop. Relaxed: the work only needs to see it soon, and
  // what it returns then is handed over by the thread that waits for it.
  void cancel() { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const { return requested_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
};

// While one lives, the work on this thread answers `flag` (none: nothing
// stops it). Scopes nest; the previous flag comes back at the end.
class CancelScope {
 public:
  explicit CancelScope(const CancelFlag* flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelFlag* previous_;
};

// The flag this thread's work answers, or nullptr.
const CancelFlag* current_cancel_flag();

// True when this thread's work was asked to stop.
inline bool stop_requested() {
  const CancelFlag* flag = current_cancel_flag();
  return flag != nullptr && flag->requested();
}

}  // namespace tarn_core::concurrency

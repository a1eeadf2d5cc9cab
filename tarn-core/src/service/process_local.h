#pragma once
// State that belongs to the process that built it: the registries of open
// collections and lock files, and the mutex that orders opens.
//
// A child made by fork() starts with a copy of its parent's memory: the
// parent's registries, which name engine collections and lock files that
// are the parent's, and any mutex another thread of the parent held at that
// moment, which no thread of the child will ever release. So the child must
// neither reuse those entries nor touch those mutexes: get() hands each
// process an instance of its own, built on its first use there. The
// parent's copy is left untouched in the child (never destroyed, as all
// process-wide state), and no handler runs at fork time.
//
// Thread safety: get() may be called from any thread; threads of one
// process racing to build its instance agree on one.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace tarn_core::service {

template <class T>
class ProcessLocal {
 public:
  constexpr ProcessLocal() = default;
  ProcessLocal(const ProcessLocal&) = delete;
  ProcessLocal& operator=(const ProcessLocal&) = delete;

  T& get() {
    const pid_t me = ::getpid();
    Slot* fresh = nullptr;
    Slot* current = slot_.load(std::memory_order_acquire);
    for (;;) {
      if (current != nullptr && current->pid == me) {
        delete fresh;  // another thread of this process built it first
        return current->value;
      }
      if (fresh == nullptr) fresh = new Slot(me);  // never destroyed
      if (slot_.compare_exchange_weak(current, fresh, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return fresh->value;
      }
    }
  }

 private:
  struct Slot {
    explicit Slot(pid_t owner) : pid(owner) {}
    const pid_t pid;
    T value;
  };
  std::atomic<Slot*> slot_{nullptr};
};

}  // namespace tarn_core::service

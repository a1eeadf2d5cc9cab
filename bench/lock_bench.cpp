// Cost of the collection lock: one read section (lock_shared and
// unlock_shared, what every query pays) and one write section, beside the
// peers libstdc++'s std::shared_mutex and glibc's pthread_rwlock with writer
// preference (the collection lock before it became fair).
//
// Run: build/bench/bench/lock_bench [--benchmark_repetitions=5]
// Cases:
//   Read/<lock>/threads:1   a free lock, taken shared and given back
//   Read/<lock>/threads:4   four threads doing that at once on one lock
//                           (readers never wait for each other, but they
//                           share the lock's state word)
//   Write/<lock>/threads:1  a free lock, taken exclusively and given back
// Nothing runs inside the sections, so the figures are the lock's own cost
// in ns per section; compare each case with its peers of the same run.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <shared_mutex>

#include "concurrency/mutex.h"

namespace {

// glibc's reader-writer lock set to prefer writers, as the collection lock
// was built before.
class WriterPreferringRwlock {
 public:
  WriterPreferringRwlock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterPreferringRwlock() { pthread_rwlock_destroy(&rw_); }
  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

// One lock per case, shared by the case's threads.
template <class Lock>
Lock& shared_lock_of_case() {
  static Lock lock;
  return lock;
}

template <class Lock>
void Read(benchmark::State& state) {
  Lock& lock = shared_lock_of_case<Lock>();
  for (auto _ : state) {
    lock.lock_shared();
    lock.unlock_shared();
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Lock>
void Write(benchmark::State& state) {
  Lock& lock = shared_lock_of_case<Lock>();
  for (auto _ : state) {
    lock.lock();
    lock.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

using tarn_core::concurrency::SharedMutex;

BENCHMARK_TEMPLATE(Read, SharedMutex)->Name("Read/tarn_fair")->Threads(1)->Threads(4);
BENCHMARK_TEMPLATE(Read, WriterPreferringRwlock)
    ->Name("Read/pthread_writer_pref")
    ->Threads(1)
    ->Threads(4);
BENCHMARK_TEMPLATE(Read, std::shared_mutex)->Name("Read/std_shared_mutex")->Threads(1)->Threads(4);
BENCHMARK_TEMPLATE(Write, SharedMutex)->Name("Write/tarn_fair")->Threads(1);
BENCHMARK_TEMPLATE(Write, WriterPreferringRwlock)->Name("Write/pthread_writer_pref")->Threads(1);
BENCHMARK_TEMPLATE(Write, std::shared_mutex)->Name("Write/std_shared_mutex")->Threads(1);

}  // namespace

BENCHMARK_MAIN();

#include "service/cancellable.h"

#include <exception>
#include <optional>
#include <thread>

#include "concurrency/cancel.h"
#include "concurrency/mutex.h"
#include "concurrency/worker_pool.h"

namespace tarn_core::service {

Result<void> run_cancellable(const CancelPoll& poll,
                             const std::function<Result<void>()>& operation) {
  if (!poll) return operation();

  concurrency::CancelFlag flag;
  concurrency::Mutex mu;
  concurrency::CondVar done_cv;
  bool done = false;  // guarded by mu
  std::optional<Result<void>> result;
  std::exception_ptr thrown;
  concurrency::WorkerPool* pool = concurrency::ScopedPoolOverride::current();

  // Everything the thread uses lives in this frame, which joins it before
  // returning; `result` and `thrown` are written before `done` is set under
  // mu and read after the join.
  std::thread worker([&] {
    concurrency::CancelScope cancel(&flag);
    std::optional<concurrency::ScopedPoolOverride> same_pool;
    if (pool != nullptr) same_pool.emplace(*pool);
    try {
      result.emplace(operation());
    } catch (...) {
      thrown = std::current_exception();
    }
    concurrency::MutexLock lock(mu);
    done = true;
    done_cv.notify_all();
  });

  bool cancelled = false;
  for (;;) {
    {
      concurrency::MutexLock lock(mu);
      if (done_cv.wait_for(mu, POLL_INTERVAL, [&]() TARN_REQUIRES(mu) { return done; })) break;
    }
    // Polled with no lock held: the poll may run Python code.
    if (!cancelled && poll()) {
      flag.cancel();
      cancelled = true;
    }
  }
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

}  // namespace tarn_core::service

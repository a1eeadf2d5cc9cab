#include "concurrency/mutex.h"

#include <cstdio>
#include <cstdlib>

namespace tarn_core::concurrency {
namespace {

// A failing lock call means a broken invariant (a lock freed while held,
// resources exhausted at creation); no caller could recover from it.
void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "tarn: %s failed: error %d\n", what, rc);
    std::abort();
  }
}

}  // namespace

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
  check(pthread_rwlock_init(&rw_, &attr), "pthread_rwlock_init");
  pthread_rwlockattr_destroy(&attr);
}

SharedMutex::~SharedMutex() {
  pthread_rwlock_destroy(&rw_);
}

void SharedMutex::lock() {
  check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock");
}
void SharedMutex::unlock() {
  check(pthread_rwlock_unlock(&rw_), "pthread_rwlock_unlock");
}
void SharedMutex::lock_shared() {
  check(pthread_rwlock_rdlock(&rw_), "pthread_rwlock_rdlock");
}
void SharedMutex::unlock_shared() {
  check(pthread_rwlock_unlock(&rw_), "pthread_rwlock_unlock");
}

}  // namespace tarn_core::concurrency

#pragma once
// Lock annotations checked by clang's -Wthread-safety: a member names the
// lock that guards it, a function the locks it needs or takes. They expand
// to nothing under other compilers (g++ warns on unknown attributes).

#if defined(__clang__)
#define TARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARN_THREAD_ANNOTATION(x)
#endif

#define TARN_CAPABILITY(name) TARN_THREAD_ANNOTATION(capability(name))
#define TARN_SCOPED_CAPABILITY TARN_THREAD_ANNOTATION(scoped_lockable)
#define TARN_GUARDED_BY(m) TARN_THREAD_ANNOTATION(guarded_by(m))
#define TARN_PT_GUARDED_BY(m) TARN_THREAD_ANNOTATION(pt_guarded_by(m))
#define TARN_ACQUIRED_AFTER(...) TARN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TARN_REQUIRES(...) TARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TARN_REQUIRES_SHARED(...) TARN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TARN_ACQUIRE(...) TARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TARN_ACQUIRE_SHARED(...) TARN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TARN_RELEASE(...) TARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TARN_RELEASE_SHARED(...) TARN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TARN_RELEASE_GENERIC(...) TARN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TARN_TRY_ACQUIRE(...) TARN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TARN_EXCLUDES(...) TARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TARN_RETURN_CAPABILITY(x) TARN_THREAD_ANNOTATION(lock_returned(x))
#define TARN_NO_THREAD_SAFETY_ANALYSIS TARN_THREAD_ANNOTATION(no_thread_safety_analysis)

// Clang's thread-safety annotations, as Abseil's Mutex carries them. With clang every target is
// built with -Wthread-safety, so a member marked GUARDED_BY(m) read or written without `m` held, or
// a function marked REQUIRES(m) called without it, fails the build. With GCC the macros are empty.
//
// A lambda is a function of its own to the analysis: one that reads guarded members while its
// caller holds the lock (a condition variable's predicate) says so with REQUIRES(m).
#pragma once

#if defined(__clang__)
#define ZORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZORVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZORVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZORVANE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZORVANE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZORVANE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

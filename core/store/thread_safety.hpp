// Clang's thread-safety annotations and the store's annotated locks. With clang the store is built
// with -Wthread-safety, so a member marked GUARDED_BY(m) read or written without `m` held, or a
// function marked REQUIRES(m) called without it, fails the build. With GCC the macros are empty.
//
// std::mutex and std::shared_mutex of libstdc++ carry no annotations, hence the thin wrappers:
// `Mutex` with `MutexLock`, and `SharedMutex` with `ReaderLock` (shared) and `WriterLock`.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZORVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZORVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZORVANE_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS ZORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zorvane::store {

// A std::mutex the analysis knows; BasicLockable, so std::unique_lock<Mutex> and
// std::condition_variable_any work with it (the analysis does not follow those).
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  // Tells the analysis that the caller holds this mutex (it holds it through an object the
  // analysis cannot follow, such as a std::unique_lock moved into a guard).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace zorvane::store

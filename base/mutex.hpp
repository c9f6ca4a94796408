// Mutexes the thread-safety analysis knows (see thread_annotations.hpp): `Mutex` with `MutexLock`,
// `SharedMutex` with `ReaderLock` (shared) and `WriterLock`. libstdc++'s std::mutex and its locks
// carry no annotations, hence the thin wrappers; they add nothing at run time.
//
// Trying: `try_lock()` / `try_lock_shared()` tell the analysis that the lock is held when they
// return true; a scope that got it hands it to a lock object with std::adopt_lock, which releases
// it on every way out:
//   if (!m.try_lock_shared()) return std::nullopt;
//   base::ReaderLock lock(m, std::adopt_lock);
//
// Waiting: a MutexLock converts to the std::unique_lock<std::mutex> it holds, so a
// std::condition_variable waits on it as on that lock (`cv.wait(lock, pred)`; the predicate is
// marked REQUIRES(m)). A std::condition_variable_any may also wait on the Mutex itself.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.hpp"

namespace zorvane::base {

// A std::mutex; BasicLockable, so std::condition_variable_any and std::unique_lock<Mutex> work
// with it (the analysis does not follow the latter).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the caller holds this mutex (it holds it through an object the
  // analysis cannot follow, such as a std::unique_lock moved into a guard).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds a Mutex for its scope; unlock() and lock() let a scope step out and back in.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
  // Takes over the hold the caller already has (a try_lock() that succeeded).
  MutexLock(Mutex& m, std::adopt_lock_t) REQUIRES(m) : lock_(m.m_, std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  // For std::condition_variable's waits, which take and give back the lock themselves.
  operator std::unique_lock<std::mutex>&() { return lock_; }  // NOLINT(google-explicit-constructor)

 private:
  std::unique_lock<std::mutex> lock_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return m_.try_lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  // Takes over the shared hold the caller already has (a try_lock_shared() that succeeded).
  ReaderLock(SharedMutex& m, std::adopt_lock_t) REQUIRES_SHARED(m) : m_(m) {}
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

}  // namespace zorvane::base

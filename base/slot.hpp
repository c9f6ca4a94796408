// A shared object set once, read by any thread: a handle that start-up fills when the object is
// made, read as none until then. The lock is held only to copy the pointer.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace zorvane::base {

template <class T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // False (and nothing changes) when it was set already.
  bool set(std::shared_ptr<T> value) {
    base::MutexLock g(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  [[nodiscard]] std::shared_ptr<T> get() const {
    base::MutexLock g(mutex_);
    return value_;
  }

 private:
  mutable base::Mutex mutex_;
  std::shared_ptr<T> value_ GUARDED_BY(mutex_);
};

}  // namespace zorvane::base

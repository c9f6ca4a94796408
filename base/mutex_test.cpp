#include "base/mutex.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string_view>

namespace zorvane::base {
namespace {

// A try from a thread of its own: trying a lock the calling thread holds is undefined.
template <class F>
bool on_other_thread(F&& f) {
  return std::async(std::launch::async, std::forward<F>(f)).get();
}

template <class M>
bool try_exclusive(M& m) NO_THREAD_SAFETY_ANALYSIS {
  return on_other_thread([&m]() NO_THREAD_SAFETY_ANALYSIS {
    if (!m.try_lock()) return false;
    m.unlock();
    return true;
  });
}

bool try_shared(SharedMutex& m) NO_THREAD_SAFETY_ANALYSIS {
  return on_other_thread([&m]() NO_THREAD_SAFETY_ANALYSIS {
    if (!m.try_lock_shared()) return false;
    m.unlock_shared();
    return true;
  });
}

enum class Holder { None, Reader, Writer };

// A shared try succeeds beside readers and fails only while a writer holds the mutex; an
// exclusive try succeeds only on a free one.
TEST(MutexTest, TriesOfASharedMutexFailWhileAConflictingHoldLasts) {
  struct Case {
    std::string_view name;
    Holder holder;
    bool shared_taken;
    bool exclusive_taken;
  };
  const Case cases[] = {
      {"free", Holder::None, true, true},
      {"a reader holds it", Holder::Reader, true, false},
      {"a writer holds it", Holder::Writer, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedMutex m;
    std::optional<ReaderLock> reader;
    std::optional<WriterLock> writer;
    if (c.holder == Holder::Reader) reader.emplace(m);
    if (c.holder == Holder::Writer) writer.emplace(m);
    EXPECT_EQ(try_shared(m), c.shared_taken);
    EXPECT_EQ(try_exclusive(m), c.exclusive_taken);
  }
}

TEST(MutexTest, TryLockFailsWhileHeld) {
  Mutex m;
  EXPECT_TRUE(try_exclusive(m));
  {
    MutexLock held(m);
    EXPECT_FALSE(try_exclusive(m));
  }
  EXPECT_TRUE(try_exclusive(m));
}

// A lock object that adopts a successful try releases it at the end of its scope.
TEST(MutexTest, AdoptingLocksReleaseWhatATryTook) {
  Mutex m;
  SharedMutex s;
  {
    if (!m.try_lock()) {
      ADD_FAILURE() << "try_lock failed on a free mutex";
      return;
    }
    MutexLock adopted(m, std::adopt_lock);
    if (!s.try_lock_shared()) {
      ADD_FAILURE() << "try_lock_shared failed on a free mutex";
      return;
    }
    ReaderLock shared(s, std::adopt_lock);
    EXPECT_FALSE(try_exclusive(m));
    EXPECT_TRUE(try_shared(s));
  }
  EXPECT_TRUE(try_exclusive(m));
  EXPECT_TRUE(try_exclusive(s));
}

}  // namespace
}  // namespace zorvane::base

#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace zorvane::base {
namespace {

TEST(ThreadName, KernelNameIsCutOnACharacterBoundary) {
  struct Case { std::string full; std::string os; };
  const Case cases[] = {
      {"zorvane-core-norm-backfill", "zorvane-core-no"},
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"zorvane-\u4e2d\u4e2d\u4e2d", "zorvane-\u4e2d\u4e2d"},  // 17 bytes: the third character does not fit
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.full), c.os) << c.full;
}

TEST(ThreadName, FullNameStaysForTheLog) {
  std::string seen_full;
  std::string seen_os;
  auto t = start_named_thread("zorvane-media-maintenance", [&] {
    seen_full = current_thread_name();
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) seen_os = buf;
  });
  ASSERT_TRUE(t) << t.error();
  t->join();
  EXPECT_EQ(seen_full, "zorvane-media-maintenance");
  EXPECT_EQ(seen_os, "zorvane-media-m");
  EXPECT_EQ(current_thread_name(), "");  // this thread was never named
}

TEST(ThreadName, KernelNameIsSetBeforeTheStartReturns) {
  // Whoever started the thread sees its name at once, before the thread itself has run.
  std::atomic<bool> go{false};
  auto t = start_named_thread("zorvane-core-cleanup", [&] {
    while (!go.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(t) << t.error();
  char buf[32] = {};
  ASSERT_EQ(pthread_getname_np(t->native_handle(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "zorvane-core-cl");
  go = true;
  t->join();
}

// An owner that joins its thread on its end, released elsewhere (the join waits for the thread's
// end) or on that thread itself, which held the last reference (joining would throw).
TEST(JoinUnlessSelf, AnOwnerEndsElsewhereOrOnItsOwnThread) {
  struct Owner {
    std::thread thread;
    ~Owner() { join_unless_self(thread); }
  };
  {
    std::atomic<bool> ended{false};
    {
      Owner owner;
      owner.thread = std::thread([&ended] { ended.store(true); });
    }
    EXPECT_TRUE(ended.load());
  }
  {
    auto owner_gone = std::make_shared<std::promise<void>>();
    auto gone = owner_gone->get_future();
    std::promise<std::shared_ptr<Owner>> handed;
    auto owner = std::make_shared<Owner>();
    owner->thread = std::thread([hand = handed.get_future(), owner_gone]() mutable {
      hand.get().reset();  // the last reference: the owner ends here
      owner_gone->set_value();
    });
    handed.set_value(std::move(owner));
    gone.wait();
  }
}

}  // namespace
}  // namespace zorvane::base

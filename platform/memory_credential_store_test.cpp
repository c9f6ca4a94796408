/*
 * Checks that the in-memory credential store obeys its switches: injected failures, locked and
 * timed-out answers, and calls held until release or shut-down. The first two tests run on one
 * thread and compare answers, entries and the change count. The last one blocks reads on a second
 * thread, and uses wait_for_blocked() to know that the read has arrived before it goes on.
 */
#include "platform/memory/memory_credential_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace zpl = zorvane::platform;

TEST(MemoryCredentialStore, EntriesAndInjectedFailures) {
  zpl::MemoryCredentialStore store;
  const std::vector<std::uint8_t> v{0, 1, 2};
  EXPECT_TRUE(store.remove("missing").has_value());  // deleting what is not there succeeds
  ASSERT_TRUE(store.write("a", v).has_value());
  auto got = store.read("a");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*got)->begin(), (*got)->end()), v);
  // The arrow goes through the outer result, so this expects a successful read that found no
  // entry.
  EXPECT_FALSE(store.read("b")->has_value());

  store.fail_next(2);
  EXPECT_EQ(store.read("a").error().message(), zpl::MemoryCredentialStore::kFailureText);
  EXPECT_FALSE(store.write("a", std::vector<std::uint8_t>{9}).has_value());
  EXPECT_TRUE(store.read("a").has_value());  // only two calls failed
  // The one change is the first write of "a"; removing "missing" succeeded without counting.
  EXPECT_EQ(store.changes(), 1u);            // the failed write changed nothing

  store.fail_writes(true);
  // Removal counts as a write for this switch, while the read below still works.
  EXPECT_FALSE(store.remove("a").has_value());
  EXPECT_TRUE(store.read("a")->has_value());
  store.fail_writes(false);
  store.fail_always(true);
  EXPECT_FALSE(store.read("a").has_value());
  store.fail_always(false);
  ASSERT_TRUE(store.remove("a").has_value());
  EXPECT_FALSE(store.contains("a"));
}

// A locked or silent keyring answers every kind of call with its failure, and none of them
// changes an entry; switched back, the entry is found again.
TEST(MemoryCredentialStore, LockedAndTimedOutAnswerEveryCallAndChangeNothing) {
  // One failure mode: how to switch it on and off, and the kind and text that every call must then
  // answer with.
  struct Case {
    const char* name;
    std::function<void(zpl::MemoryCredentialStore&, bool)> mode;
    zpl::CredentialFailure kind;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"locked", [](zpl::MemoryCredentialStore& s, bool on) { s.answer_locked(on); }, zpl::CredentialFailure::Locked,
       zpl::MemoryCredentialStore::kLockedText},
      {"timed out", [](zpl::MemoryCredentialStore& s, bool on) { s.time_out(on); }, zpl::CredentialFailure::TimedOut,
       zpl::MemoryCredentialStore::kTimedOutText},
  };
  const std::vector<std::uint8_t> v{7, 8};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps the expected change count at 1, from the write just below.
    zpl::MemoryCredentialStore store;
    ASSERT_TRUE(store.write("a", v).has_value());
    c.mode(store, true);
    auto r = store.read("a");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.text);
    auto absent = store.read("b");
    ASSERT_FALSE(absent.has_value());  // never "absent" while the keyring cannot answer
    EXPECT_EQ(absent.error().kind, c.kind);
    EXPECT_EQ(store.write("a", std::vector<std::uint8_t>{9}).error().kind, c.kind);
    EXPECT_EQ(store.remove("a").error().kind, c.kind);
    EXPECT_EQ(store.changes(), 1u);
    c.mode(store, false);
    auto again = store.read("a");
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(std::vector<std::uint8_t>((*again)->begin(), (*again)->end()), v);
  }
}

// A held call waits until released (then answers as usual) or until shut_down, which also fails
// every later call at once.
TEST(MemoryCredentialStore, HeldCallsWaitForReleaseOrShutDown) {
  zpl::MemoryCredentialStore store;
  ASSERT_TRUE(store.write("a", std::vector<std::uint8_t>{1}).has_value());
  store.hold();
  tl::expected<std::optional<zorvane::SecretBytes>, zpl::CredentialError> first, second;
  std::thread t1([&] { first = store.read("a"); });
  // Without this wait, release() could come before the read has started, and the read would then
  // pass without ever being held.
  ASSERT_TRUE(store.wait_for_blocked(1));
  store.release();
  // Joining before the next hold() matters: a held call rechecks only whether a hold is on, so a
  // reader slow to wake could be caught by the new one.
  t1.join();
  ASSERT_TRUE(first.has_value() && first->has_value());

  store.hold();
  std::thread t2([&] { second = store.read("a"); });
  ASSERT_TRUE(store.wait_for_blocked(1));
  // The hold is still on here, so it is the shut-down alone that ends the wait.
  store.shut_down();
  t2.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, zpl::CredentialFailure::ShutDown);
  // Returns at once although hold() was never released, because a store that is shut down skips
  // the wait.
  EXPECT_EQ(store.read("a").error().kind, zpl::CredentialFailure::ShutDown);
  EXPECT_EQ(store.blocked(), 0u);
  // The write, the two held reads and the read after shut-down; failed calls count as well.
  EXPECT_EQ(store.calls(), 4u);
}

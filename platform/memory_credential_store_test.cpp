#include "platform/memory/memory_credential_store.hpp"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(store.read("b")->has_value());

  store.fail_next(2);
  EXPECT_EQ(store.read("a").error(), zpl::MemoryCredentialStore::kFailureText);
  EXPECT_FALSE(store.write("a", std::vector<std::uint8_t>{9}).has_value());
  EXPECT_TRUE(store.read("a").has_value());  // only two calls failed
  EXPECT_EQ(store.changes(), 1u);            // the failed write changed nothing

  store.fail_writes(true);
  EXPECT_FALSE(store.remove("a").has_value());
  EXPECT_TRUE(store.read("a")->has_value());
  store.fail_writes(false);
  store.fail_always(true);
  EXPECT_FALSE(store.read("a").has_value());
  store.fail_always(false);
  ASSERT_TRUE(store.remove("a").has_value());
  EXPECT_FALSE(store.contains("a"));
}

// Runs against a real keyring: the test command starts a private D-Bus session with
// gnome-keyring-daemon unlocked (see CMakeLists.txt), so the user's own keyring is never touched.
#include "platform/linux/secret_credential_store.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zpl = zorvane::platform;

TEST(SecretCredentialStore, BinaryValuesReadBackAndDeleteIsIdempotent) {
  zpl::SecretCredentialStore store("com.vantero.zorvane.sync.test");
  auto absent = store.read("peer/device-key");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->has_value());

  const std::vector<std::uint8_t> value{0x00, 0xff, 0x30, 0x00, 0x81, 0x7f};
  {
    auto w = store.write("peer/device-key", value);
    ASSERT_TRUE(w.has_value()) << w.error();
  }
  auto got = store.read("peer/device-key");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*got)->begin(), (*got)->end()), value);

  const std::vector<std::uint8_t> replaced{1, 2, 3};
  ASSERT_TRUE(store.write("peer/device-key", replaced).has_value());
  got = store.read("peer/device-key");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*got)->begin(), (*got)->end()), replaced);

  // Another service name (another data directory) does not see the entry.
  zpl::SecretCredentialStore other("com.vantero.zorvane.sync.0123456789abcdef");
  auto elsewhere = other.read("peer/device-key");
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->has_value());

  ASSERT_TRUE(store.remove("peer/device-key").has_value());
  ASSERT_TRUE(store.remove("peer/device-key").has_value());
  got = store.read("peer/device-key");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

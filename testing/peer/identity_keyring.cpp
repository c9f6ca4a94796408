// The device identity kept in a real keyring: run by keyring-session.sh (a private D-Bus session
// with its own gnome-keyring-daemon), never against the user's keyring.
#include <gtest/gtest.h>

#include "core/peer/identity.hpp"
#include "core/store/test_support.hpp"
#include "platform/linux/secret_credential_store.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;

TEST(IdentityInKeyring, MadeOnceThenLoadedFromTheKeyring) {
  zs::testing::TempDir dir;
  auto store = zs::testing::open_test_store(dir.path());
  ASSERT_NE(store, nullptr);
  zorvane::platform::SecretCredentialStore keyring("com.vantero.zorvane.sync.identity-test");
  auto first = zp::load_peer_identity(*store, keyring);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto entry = keyring.read(zp::kDeviceKeyEntry);
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*entry)->begin(), (*entry)->end()),
            std::vector<std::uint8_t>(first->key.begin(), first->key.end()));
  auto second = zp::load_peer_identity(*store, keyring);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->cert, first->cert);
  EXPECT_EQ(second->device_id(), first->device_id());
  ASSERT_TRUE(keyring.remove(zp::kDeviceKeyEntry).has_value());
}

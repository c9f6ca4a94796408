// Runs against a real keyring: the test command starts a private D-Bus session with
// gnome-keyring-daemon unlocked (see CMakeLists.txt), so the user's own keyring is never touched.
// The case without a bus runs outside any session and starts nothing.
#include "platform/linux/secret_credential_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace zpl = zorvane::platform;

TEST(SecretCredentialStore, BinaryValuesReadBackAndDeleteIsIdempotent) {
  zpl::SecretCredentialStore store("com.vantero.zorvane.sync.test");
  auto absent = store.read("peer/device-key");
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_FALSE(absent->has_value());

  const std::vector<std::uint8_t> value{0x00, 0xff, 0x30, 0x00, 0x81, 0x7f};
  {
    auto w = store.write("peer/device-key", value);
    ASSERT_TRUE(w.has_value()) << w.error().message();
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

// The login collection locked over D-Bus (the Secret Service's Lock, which needs no prompt): an
// entry stored before, and one never stored, both answer Locked at once (not after the deadline,
// and with no prompt waited for); writes and deletes fail the same way and change nothing.
TEST(SecretCredentialStoreLocked, EveryCallAnswersLockedAndNeverAbsent) {
  zpl::SecretCredentialStore store("com.vantero.zorvane.sync.locked-test");
  ASSERT_TRUE(store.write("kept", std::vector<std::uint8_t>{4, 5, 6}).has_value());

  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(service, nullptr) << (err ? err->message : "");
  SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(login, nullptr) << (err ? err->message : "");
  GList* objects = g_list_append(nullptr, login);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  ASSERT_EQ(locked, 1) << (err ? err->message : "");

  struct Case {
    const char* name;
    std::function<zpl::CredentialFailure()> call;
  };
  auto kind_of = [](const auto& r) { return r ? zpl::CredentialFailure::Failed : r.error().kind; };
  const std::vector<Case> cases = {
      {"read of a stored entry", [&] { auto r = store.read("kept"); EXPECT_FALSE(r.has_value()); return kind_of(r); }},
      {"read of an entry never stored", [&] { auto r = store.read("never"); EXPECT_FALSE(r.has_value()); return kind_of(r); }},
      {"write", [&] { auto r = store.write("kept", std::vector<std::uint8_t>{9}); EXPECT_FALSE(r.has_value()); return kind_of(r); }},
      {"write of a new entry", [&] { auto r = store.write("new", std::vector<std::uint8_t>{9}); EXPECT_FALSE(r.has_value()); return kind_of(r); }},
      {"delete", [&] { auto r = store.remove("kept"); EXPECT_FALSE(r.has_value()); return kind_of(r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), zpl::CredentialFailure::Locked);
  }
  g_object_unref(login);
  g_object_unref(service);
}

// No session bus: every call answers NoService at once, and no bus is autolaunched. The test puts
// a stand-in dbus-launch first on PATH that only leaves a mark, so an autolaunch would show.
TEST(SecretCredentialStoreNoBus, AnswersNoServiceWithoutAutolaunchingABus) {
  const auto dir = std::filesystem::temp_directory_path() / ("zorvane-nobus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "run");
  const auto mark = dir / "autolaunched";
  {
    std::ofstream launcher(dir / "bin" / "dbus-launch");
    launcher << "#!/bin/sh\ntouch '" << mark.string() << "'\nexit 1\n";
  }
  std::filesystem::permissions(dir / "bin" / "dbus-launch", std::filesystem::perms::owner_all);
  const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DISPLAY", ":97", 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);

  zpl::SecretCredentialStore store("com.vantero.zorvane.sync.nobus-test");
  auto r = store.read("peer/device-key");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, zpl::CredentialFailure::NoService);
  auto w = store.write("peer/device-key", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, zpl::CredentialFailure::NoService);
  auto d = store.remove("peer/device-key");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, zpl::CredentialFailure::NoService);
  EXPECT_FALSE(std::filesystem::exists(mark));
  std::filesystem::remove_all(dir);
}

// shut_down fails every later call at once.
TEST(SecretCredentialStoreNoBus, ShutDownAnswersEveryLaterCall) {
  zpl::SecretCredentialStore store("com.vantero.zorvane.sync.shutdown-test");
  store.shut_down();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorvane-test-bus", 1);
  auto r = store.read("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, zpl::CredentialFailure::ShutDown);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

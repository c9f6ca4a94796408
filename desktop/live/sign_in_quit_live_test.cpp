// The whole program quitting while a sign-in (enable_sync, against the test sync server on
// loopback, its authority trusted through SSL_CERT_FILE) is in its commit: the commit runs on the
// sync run-time's pool and reads the frame of the command that awaits it, which runs on the
// commands' run-time that the exit shuts down. The quit abandons the keyring before that, which
// ends a call that answers the abandon; so the keyring's write of the session token here answers
// only when the test lets it go, as any step of a commit does that outlasts the quit's wait for
// the engine slot. Real time, bounded by the waits' limits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/cloud/credentials.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/test_support.hpp"
#include "desktop/app/desktop_fixture.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace {

namespace zd = zorvane::desktop;
namespace zp = zorvane::platform;
using namespace std::chrono_literals;
using zd::testing::Desktop;
using zd::testing::ProcessLog;
using zd::testing::TempDir;

// The memory keyring, but the first write of a session token waits, deaf to shut_down(), until
// let_go(); it then goes on to the memory keyring, as a call that answers late does.
class LateTokenWrite final : public zp::CredentialStore {
 public:
  tl::expected<std::optional<zorvane::SecretBytes>, zp::CredentialError> read(std::string_view entry) override {
    return inner_->read(entry);
  }
  tl::expected<void, zp::CredentialError> write(std::string_view entry, std::span<const std::uint8_t> value) override {
    if (entry.ends_with("/token")) {
      std::unique_lock lock(mu_);
      if (!held_) {
        held_ = std::string(entry);
        cv_.notify_all();
        cv_.wait(lock, [&] { return let_go_; });
      }
    }
    return inner_->write(entry, value);
  }
  tl::expected<void, zp::CredentialError> remove(std::string_view entry) override { return inner_->remove(entry); }
  void shut_down() noexcept override {
    {
      std::lock_guard lock(mu_);
      ++shut_downs_;
    }
    cv_.notify_all();
    inner_->shut_down();
  }

  // The held entry, once a write waits on it (none after `limit`).
  std::optional<std::string> wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return held_.has_value(); });
    return held_;
  }
  bool wait_shut_downs(unsigned n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return shut_downs_ >= n; });
  }
  void let_go() {
    {
      std::lock_guard lock(mu_);
      let_go_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool contains(std::string_view entry) const { return inner_->contains(entry); }

 private:
  std::shared_ptr<zp::MemoryCredentialStore> inner_ = std::make_shared<zp::MemoryCredentialStore>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> held_;
  bool let_go_ = false;
  unsigned shut_downs_ = 0;
};

class SignInQuitLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(server_dir_.path());
    ASSERT_TRUE(server_->ok()) << server_->error();
    ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  TempDir server_dir_;
  std::optional<zorvane::testing::TestSyncServer> server_;
};

// The exit waits for the commit (its end comes only after the commit has ended), nothing reads a
// freed frame (the sanitizer build reports no error), and the sign-in is committed whole or not at
// all: the account's row and all three of its keyring entries, or none of them.
TEST_F(SignInQuitLiveTest, QuittingWhileTheCommitWaitsOnTheKeyringEndsAfterItAndLeavesNoHalfSignIn) {
  TempDir tmp;
  auto keyring = std::make_shared<LateTokenWrite>();
  Desktop program(tmp, {"zorvane", "--autostart"});
  program.use_credentials(keyring);
  ASSERT_TRUE(program.start());
  ASSERT_FALSE(program.ready()) << "start-up failed";

  // The command's answer, if the program gives one before it ends.
  struct Answer {
    std::mutex mu;
    std::optional<std::pair<bool, std::string>> got;
  };
  auto answer = std::make_shared<Answer>();
  program.app()->command_handler()(
      program.app(), zd::shell::PageCall{"settings", "enable_sync", R"({"serverUrl":")" + server_->base_url() + R"("})",
                                         [answer](bool ok, std::string json) {
                                           std::lock_guard lock(answer->mu);
                                           answer->got.emplace(ok, std::move(json));
                                         }});
  const auto held = keyring->wait_held(30s);
  if (!held) {
    keyring->let_go();
    (void)program.stop();
    FAIL() << "the sign-in never wrote its token";
  }
  const std::string account_id = held->substr(0, held->size() - std::string_view("/token").size());

  const auto mark = ProcessLog::mark();
  auto stopped = std::async(std::launch::async, [&] { return program.stop(); });
  // The quit abandons the keyring twice: as it starts, and at the exit, just before the commands'
  // run-time is shut down. The exit ends with the panel's teardown, which must wait for the commit.
  const bool at_exit = keyring->wait_shut_downs(2, 30s);
  const bool ended_first = at_exit && [&] {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      if (ProcessLog::contains(mark, "INFO panel monitors torn down")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }();
  keyring->let_go();
  // A guard against a hang, not a measured time.
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the program did not end";
  EXPECT_EQ(stopped.get(), 0);
  ASSERT_TRUE(at_exit) << "the quit never reached the exit";
  EXPECT_FALSE(ended_first) << "the exit went on while the sign-in's commit still ran";
  {
    std::lock_guard lock(answer->mu);
    if (answer->got) {
      EXPECT_FALSE(answer->got->first) << "a sign-in whose keyring was abandoned succeeded: " << answer->got->second;
    }
  }

  auto store = zorvane::store::testing::open_test_store(tmp.path() / "data");
  ASSERT_NE(store, nullptr);
  const bool row = zorvane::store::testing::int_value(*store, "SELECT COUNT(*) FROM sync_state") == 1;
  const int entries = static_cast<int>(keyring->contains(zorvane::cloud::keychain_token_entry(account_id))) +
                      static_cast<int>(keyring->contains(zorvane::cloud::keychain_dk_entry(account_id))) +
                      static_cast<int>(keyring->contains(zorvane::cloud::keychain_device_credential_entry(account_id)));
  EXPECT_TRUE((row && entries == 3) || (!row && entries == 0))
      << "half a sign-in: the account's row " << (row ? "stored" : "missing") << ", " << entries
      << " of its 3 keyring entries";
}

}  // namespace

// Fixtures of the engine tests: a store signed in to an account, an in-memory credential store
// with per-entry read failures, a run-time, and an engine whose tasks are quiet unless a test
// gives its own. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <set>
#include <string>

#include "base/async.hpp"
#include "core/cloud/engine.hpp"
#include "core/store/sync_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zorvane::cloud::testing {

// The memory store, with reads or removals of chosen entries failing.
class EntryFailingStore final : public platform::CredentialStore {
 public:
  tl::expected<std::optional<SecretBytes>, platform::CredentialError> read(std::string_view entry) override {
    {
      std::lock_guard lock(mu_);
      ++reads_;
      if (failing_.contains(std::string(entry))) return tl::unexpected(zorvane::platform::CredentialError{zorvane::platform::CredentialFailure::Locked, "keyring locked"});
    }
    return inner.read(entry);
  }
  tl::expected<void, platform::CredentialError> write(std::string_view entry, std::span<const std::uint8_t> value) override {
    return inner.write(entry, value);
  }
  tl::expected<void, platform::CredentialError> remove(std::string_view entry) override {
    {
      std::lock_guard lock(mu_);
      if (failing_removes_.contains(std::string(entry))) {
        return tl::unexpected(platform::CredentialError{platform::CredentialFailure::Failed, "not removed"});
      }
    }
    return inner.remove(entry);
  }

  void fail_reads_of(std::string entry) {
    std::lock_guard lock(mu_);
    failing_.insert(std::move(entry));
  }
  void fail_removes_of(std::string entry) {
    std::lock_guard lock(mu_);
    failing_removes_.insert(std::move(entry));
  }
  [[nodiscard]] unsigned reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  void put(std::string_view entry, std::string_view bytes) {
    auto r = inner.write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(r.has_value());
  }

  platform::MemoryCredentialStore inner;

 private:
  mutable std::mutex mu_;
  std::set<std::string> failing_;
  std::set<std::string> failing_removes_;
  unsigned reads_ = 0;
};

inline EngineTaskSet quiet_tasks() {
  EngineTaskSet t;
  t.main_loop = wait_for_stop_task;
  t.media_upload = wait_for_stop_task;
  t.auto_download = wait_for_stop_task;
  t.catch_up = wait_for_stop_task;
  t.stream = wait_for_stop_task;
  t.session_keeper = wait_for_stop_task;
  t.blocking_watch = [](std::shared_ptr<EngineRun> run, base::CancelToken) { return wait_for_stop_task(run); };
  return t;
}

class EngineTest : public store::testing::StoreTest {
 public:
  // Public, so that the cases of a table can set up the fixture.
  using store::testing::StoreTest::store_;

  void SetUp() override {
    store::testing::StoreTest::SetUp();
    runtime_ = std::make_unique<base::Runtime>(2, 2);
    keychain_ = std::make_shared<EntryFailingStore>();
    host_ = std::make_shared<BasicEngineHost>(store_);
  }
  void TearDown() override {
    if (engine_) await(stop_engine(engine_));
    engine_.reset();
    runtime_->shutdown();
  }

  // The row of store::testing::sign_in and the three entries of a usable account.
  void sign_in_fully(bool enabled = true, bool paused = false) {
    store::testing::sign_in(*store_, "01HZZZZZZZZZZZZZZZZZZZZZZZ", enabled, paused);
    put_secrets();
  }
  void put_secrets() {
    keychain_->put(keychain_dk_entry("ACCOUNT"), std::string(32, '\x07'));
    keychain_->put(keychain_token_entry("ACCOUNT"), "token-1");
    keychain_->put(keychain_device_credential_entry("ACCOUNT"), std::string(32, '\x09'));
  }
  void set_server_url(const std::string& url) {
    store::testing::exec(*store_, "UPDATE sync_state SET server_url = '" + url + "' WHERE id = 1");
  }

  std::shared_ptr<SyncEngine> make_engine(EngineTaskSet tasks = quiet_tasks()) {
    EngineDeps deps;
    deps.store = store_;
    deps.keychain = keychain_;
    deps.host = host_;
    deps.executor = runtime_->executor();
    deps.blocking = &runtime_->blocking();
    deps.config = config_;
    deps.tasks = std::move(tasks);
    engine_ = SyncEngine::create(std::move(deps));
    return engine_;
  }

  // Starts the engine and gives its run; fails the test when the start fails.
  std::shared_ptr<EngineRun> start_run() {
    if (!engine_) make_engine();
    auto started = await(start_engine_task(engine_)).value();
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    auto run = await(running_engine(engine_));
    return run ? *run : nullptr;
  }

  // On a strand, as the engine's own tasks run.
  [[nodiscard]] base::asio::any_io_executor strand() { return boost::asio::make_strand(runtime_->executor()); }
  template <class T>
  T await(base::Task<T> task) {
    return base::spawn(strand(), std::move(task), boost::asio::use_future).get();
  }
  void await(base::Task<void> task) { base::spawn(strand(), std::move(task), boost::asio::use_future).get(); }

  SyncConfig config_;
  std::unique_ptr<base::Runtime> runtime_;
  std::shared_ptr<EntryFailingStore> keychain_;
  std::shared_ptr<BasicEngineHost> host_;
  std::shared_ptr<SyncEngine> engine_;
};

}  // namespace zorvane::cloud::testing

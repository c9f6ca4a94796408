/*
 * Exercises the sync runtime through its free functions, over a temporary store and an in-memory
 * credential store. The status tests set the engine's board, the store's rows and the recorded
 * start by hand, then compare the snapshot the windows would get, so no engine has to run. The
 * task tests spawn onto the runtime's own executor and block the test thread on a future. The last
 * tests drop the final reference from inside one of the runtime's blocking jobs and check that the
 * end neither hangs nor frees the Core early.
 */
#include "desktop/cloud/sync_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/engine_test_support.hpp"
#include "core/store/sync_test_support.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zd = zorvane::desktop;
namespace zc = zorvane::cloud;
namespace zst = zorvane::store::testing;
using zorvane::platform::MemoryCredentialStore;

namespace {

class SyncRuntimeTest : public zst::StoreTest {
 protected:
  // The base set-up goes first because the runtime is built over its store_ and dir_. The
  // credential store starts empty and is not kept, so a test that needs keys in it builds its own
  // engine.
  void SetUp() override {
    zst::StoreTest::SetUp();
    rt_ = zd::make_sync_runtime(store_, std::make_shared<MemoryCredentialStore>(), dir_.path(),
                            std::make_shared<zd::AutoDownloadMarker>(dir_.path()));
  }
  // Joins the runtime's threads while rt_ and the store still exist. The destructor of SyncRuntime
  // shuts the same run-time down again, so shutdown has to accept a second call.
  void TearDown() override { rt_->runtime->shutdown(); }

  // A failed snapshot comes back as "error: " and its code, which equals no expected JSON, so the
  // mismatch printed by the test names the failure.
  std::string status_json() {
    auto s = zd::sync_status_snapshot(*rt_);
    if (!s) return "error: " + s.error().code;
    return *zorvane::json::to_json(*s);
  }
  // Writes the record a real start would leave, so that a test can choose the outcome without
  // starting an engine. Takes start_mutex itself: the caller must not hold it.
  void record_start(const std::string& device, bool failed) {
    std::lock_guard lock(rt_->start_mutex);
    rt_->engine_start_record = zd::SyncRuntime::StartRecord{device, failed};
  }
  // A missing file reads as "", just like an empty one, so an empty result alone does not prove
  // that the file exists.
  std::string file(const std::string& name) {
    std::ifstream in(dir_.path() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::shared_ptr<zd::SyncRuntime> rt_;
};

}  // namespace

TEST_F(SyncRuntimeTest, StatusForTheUi) {
  struct Case {
    const char* name;
    // Adds a sync state row for "DEVICE" and three queued ops, which is where the 3 in pendingOps
    // comes from. Without it the outbox is empty and pendingOps is 0.
    bool signed_in;
    bool revoked_stored;
    std::function<void(zc::SyncStatusBoard&)> board;
    // Three-valued: empty records no start, true a failed one, false one that succeeded. The same
    // revoked board then reads as offline, as an engine_start error or as revoked, in that order.
    std::optional<bool> start_failed;  // a start recorded for this device
    std::optional<std::string> keychain;
    std::string want;
  };
  // The board belongs to the one engine all cases share, so the states built here clear what the
  // case before left on it.
  auto revoked = [](zc::SyncStatusBoard& b) {
    b.reset();
    b.set_revoked();
  };
  auto idle = [](zc::SyncStatusBoard& b) {
    b.reset();
    b.mark_synced();
  };
  auto error = [](std::string t) {
    return [t](zc::SyncStatusBoard& b) {
      b.reset();
      b.set_error(t);
    };
  };
  auto offline = [](zc::SyncStatusBoard& b) { b.set_offline(); };
  // The order of precedence is what these rows pin down: without an account the board's state is
  // ignored, and a revoked board counts only once a start for this device is on record. The error
  // rows also show the message text being mapped to a problem, with "other" for words it does not
  // know.
  const std::vector<Case> cases = {
      {"nobody signed in, whatever the engine says", false, false, idle, {}, {}, R"({"state":"offline","pendingOps":0})"},
      {"signed out by revocation", false, true, offline, {}, {}, R"({"state":"revoked","pendingOps":0})"},
      {"idle with three queued ops", true, false, idle, {}, {},
       R"({"state":"idle","pendingOps":3,"lastSyncTransferred":0})"},
      {"engine revoked, no start recorded", true, false, revoked, {}, {}, R"({"state":"offline","pendingOps":3})"},
      {"engine revoked, start failed", true, false, revoked, true, {},
       R"({"state":"error","pendingOps":3,"issue":"engine_start"})"},
      {"engine revoked, start succeeded", true, false, revoked, false, {},
       R"({"state":"revoked","pendingOps":3})"},
      {"keychain problem while offline", true, false, offline, {}, "secret store error: locked",
       R"({"state":"offline","message":"secret store error: locked","pendingOps":3,"issue":"keychain"})"},
      {"rate limited", true, false, error("server answered 429 (RateLimited)"), {}, {},
       R"j({"state":"error","message":"server answered 429 (RateLimited)","pendingOps":3,"problem":"rate_limited"})j"},
      {"credential missing", true, false, error("the device credential is missing; pair this device again"), {}, {},
       R"({"state":"error","message":"the device credential is missing; pair this device again","pendingOps":3,"problem":"credential_missing"})"},
      {"unknown words", true, false, error("something odd"), {}, {},
       R"({"state":"error","message":"something odd","pendingOps":3,"problem":"other"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run on one store and one runtime, so each begins by emptying the tables that feed
    // the status.
    zst::exec(*store_, "DELETE FROM sync_state; DELETE FROM kv; DELETE FROM outbox");
    if (c.signed_in) {
      zst::sign_in(*store_, "DEVICE");
      for (int i = 0; i < 3; ++i) {
        zst::exec(*store_, "INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES ('op" + std::to_string(i) +
                               "', 2, 'item', 1, '{}')");
      }
    }
    if (c.revoked_stored) zst::exec(*store_, "INSERT INTO kv (k, v) VALUES ('device_revoked', CAST('ACCOUNT' AS BLOB))");
    c.board(*rt_->engine->board());
    {
      std::lock_guard lock(rt_->start_mutex);
      // The inner block releases start_mutex before record_start locks it again; holding it across
      // that call would deadlock.
      rt_->engine_start_record.reset();
    }
    if (c.start_failed) record_start("DEVICE", *c.start_failed);
    // Called for an empty value too, which clears the issue set by an earlier case.
    zd::set_keychain_issue(*rt_, c.keychain);
    EXPECT_EQ(status_json(), c.want);
  }
}

// Traced: the first idle status reports 0; then 2 acknowledged and 5 received make 7, and the 100
// dropped are left out. Asking again with the total still at 7 repeats the 7, so two windows
// reading one after the other see the same figure. After a syncing status the next idle one
// reports only what came since, 7 - 7 = 0.
TEST_F(SyncRuntimeTest, TransfersAreReportedOnceAtIdleAndRepeated) {
  zst::sign_in(*store_, "DEVICE");
  auto& board = *rt_->engine->board();
  board.reset();
  board.mark_synced();
  EXPECT_EQ(zd::sync_status_snapshot(*rt_)->last_sync_transferred, 0u);
  rt_->engine->counters()->add(zc::SyncCounters::Acknowledged, 2);
  rt_->engine->counters()->add(zc::SyncCounters::Received, 5);
  rt_->engine->counters()->add(zc::SyncCounters::Dropped, 100);  // not a transfer
  EXPECT_EQ(zd::sync_status_snapshot(*rt_)->last_sync_transferred, 7u);
  EXPECT_EQ(zd::sync_status_snapshot(*rt_)->last_sync_transferred, 7u);
  // A syncing status in between forgets the repeated value, not the total.
  {
    // The activity is named so that it lasts to the end of the block; its end puts the board back
    // to idle, which the 0 after the block depends on.
    auto activity = zc::SyncActivity::begin(rt_->engine->board());
    EXPECT_EQ(zd::sync_status_snapshot(*rt_)->last_sync_transferred, std::nullopt);
  }
  EXPECT_EQ(zd::sync_status_snapshot(*rt_)->last_sync_transferred, 0u);
}

TEST_F(SyncRuntimeTest, RemembersTheServerUrlTrimmed) {
  zd::remember_server_url(*rt_, "  https://sync.example.com//  \n");
  EXPECT_EQ(file("last-server-url"), "https://sync.example.com");
  // Nothing is left of a URL made only of slashes. Since the file held the first URL, reading ""
  // shows that the old text was replaced and not merely left alone.
  zd::remember_server_url(*rt_, "///");
  EXPECT_EQ(file("last-server-url"), "");
}

TEST_F(SyncRuntimeTest, AccountInfoReadsTheLastServerUrlFile) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::optional<std::string> last;  // lastServerUrl when the command answers
    std::optional<zorvane::desktop::ipc::CommandError> error;
  };
  // Binary mode keeps "\n" as one byte on every platform. The stream is a temporary, so the text
  // is flushed and the file closed before the command reads it.
  const auto write = [](std::string text) {
    return [text](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << text; };
  };
  // A missing and a blank file both mean that no server is remembered, whereas a path that exists
  // but cannot be read fails the command. The last message is the system's own error text for
  // reading a directory.
  const std::vector<Case> cases = {
      {"missing", [](const std::filesystem::path&) {}, std::nullopt, std::nullopt},
      {"a URL with a line end", write("https://sync.example.com\n"), "https://sync.example.com", std::nullopt},
      {"blank", write(" \n"), std::nullopt, std::nullopt},
      {"not a file", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, std::nullopt,
       zorvane::desktop::ipc::CommandError::direct("account_read", "Is a directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_.path() / "last-server-url";
    // remove_all, because a case may leave a directory here; a path that does not exist is no
    // error for it.
    std::filesystem::remove_all(file);
    c.make(file);
    auto info = zd::build_account_info(*rt_);
    if (c.error) {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->last_server_url, c.last);
    EXPECT_FALSE(info->logged_in);
  }
}

TEST_F(SyncRuntimeTest, CommandsRefuseOnceClosing) {
  // Blocks the calling thread until the task ends, so it must be called from the test thread and
  // never from the executor that has to run the task.
  auto run = [&](auto task) {
    return zorvane::base::spawn(rt_->runtime->executor(), std::move(task), boost::asio::use_future).get();
  };
  // The guard inside `first` keeps the engine slot taken until it is reset below.
  auto first = run(zd::refuse_if_closing(*rt_));
  ASSERT_TRUE(first.has_value());
  // The exit does not wait for a start that holds the slot (it may be waiting on the keyring).
  EXPECT_FALSE(zd::wait_for_engine_slot(*rt_, std::chrono::milliseconds(50)));
  // One waiting for the slot when the exit begins is refused once it gets it.
  auto waiting = zorvane::base::spawn(rt_->runtime->executor(), zd::refuse_if_closing(*rt_), boost::asio::use_future);
  // Gives the waiter time to pass its first closing test and queue for the slot. Should it be
  // slower than that, the first test refuses it with the same error, so the result does not depend
  // on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // This thread releases the slot only afterwards, so the hook has to return although the slot is
  // still held.
  zd::sync_exit_hook(*rt_);
  first->reset();
  auto refused = waiting.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "app_closing");
  EXPECT_EQ(refused.error().message, "Zorvane is closing or restarting");
  EXPECT_FALSE(run(zd::refuse_if_closing(*rt_)).has_value());
  EXPECT_TRUE(zd::wait_for_engine_slot(*rt_, std::chrono::seconds(20)));  // nothing holds the slot
}

TEST_F(SyncRuntimeTest, WakingWithoutARunningEngineDoesNothing) {
  // The change version is what the store's watchers go by, so an unchanged number shows that none
  // of them was woken.
  const auto version = store_->store_change_version();
  zorvane::base::spawn(rt_->runtime->executor(), zd::wake_engine(*rt_), boost::asio::use_future).get();
  EXPECT_EQ(store_->store_change_version(), version);
}

// "Sync now" with an engine running: its main loop, its automatic downloads and the store's change
// watchers are each woken once.
TEST_F(SyncRuntimeTest, WakingARunningEngineWakesItsThreeWaiters) {
  zst::sign_in(*store_, "01HZZZZZZZZZZZZZZZZZZZZZZZ");
  auto keychain = std::make_shared<MemoryCredentialStore>();
  // ASSERT_TRUE returns from the lambda only; a failed write marks the test as failed but does not
  // end it here.
  auto put = [&](const std::string& entry, std::string_view value) {
    ASSERT_TRUE(keychain->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
  };
  put(zc::keychain_dk_entry("ACCOUNT"), std::string(32, '\x07'));
  put(zc::keychain_token_entry("ACCOUNT"), "token-1");
  put(zc::keychain_device_credential_entry("ACCOUNT"), std::string(32, '\x09'));
  zc::EngineDeps deps;
  deps.store = store_;
  deps.keychain = keychain;
  deps.executor = rt_->runtime->executor();
  deps.blocking = &rt_->runtime->blocking();
  deps.tasks = zc::testing::quiet_tasks();
  // Takes the place of the engine made in SetUp, so that wake_engine, which goes through rt_,
  // reaches this one. It borrows the runtime's blocking pool by plain pointer, so the engine is
  // stopped before TearDown shuts the pool down.
  rt_->engine = zc::SyncEngine::create(std::move(deps));
  auto spawn = [&](auto task) {
    return zorvane::base::spawn(rt_->runtime->executor(), std::move(task), boost::asio::use_future).get();
  };
  // value() takes the answer out of the wrapper for a cancelled start; the start's own result is
  // checked next.
  auto started = spawn(zc::start_engine_task(rt_->engine)).value();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto run = spawn(zc::running_engine(rt_->engine));
  ASSERT_TRUE(run.has_value());
  // A reference into what `run` holds, so `run` has to outlive every use of it.
  const auto& waiters = **run;
  // Whatever the start left behind is taken first.
  while (waiters.wake->wait_for(std::chrono::milliseconds(0))) {}
  while (waiters.auto_downloads.wake->wait_for(std::chrono::milliseconds(0))) {}
  const auto version = store_->store_change_version();

  spawn(zd::wake_engine(*rt_));
  // The wake task has ended by now, so a wait of zero is enough: the wake is either already
  // pending or was never sent.
  EXPECT_TRUE(waiters.wake->wait_for(std::chrono::milliseconds(0))) << "the main loop";
  EXPECT_TRUE(waiters.auto_downloads.wake->wait_for(std::chrono::milliseconds(0))) << "the automatic downloads";
  EXPECT_NE(store_->store_change_version(), version) << "the store's change watchers";
  spawn(zc::stop_engine(rt_->engine));
}

TEST_F(SyncRuntimeTest, LaunchStartsNothingWithoutAnEnabledAccount) {
  // With false, an account is signed in with sync turned off; with true, nobody is signed in at
  // all. Neither may lead to a start, and so to a start record.
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    zst::exec(*store_, "DELETE FROM sync_state");
    if (!enabled) zst::sign_in(*store_, "DEVICE", false);
    auto made = zd::make_sync_runtime(store_, std::make_shared<MemoryCredentialStore>(), dir_.path(),
                            std::make_shared<zd::AutoDownloadMarker>(dir_.path()));
    auto app = zorvane::desktop::testing::make_command_app(dir_.path() / "app");
    zorvane::base::spawn(made->runtime->executor(), zd::start_sync_at_launch_task(made, app.app),
                         boost::asio::use_future)
        .get();
    std::lock_guard lock(made->start_mutex);
    EXPECT_FALSE(made->engine_start_record.has_value());
    made->runtime->shutdown();
  }
}

// A blocking job may hold the last reference (a closure that kept the runtime alive while the
// application exited): ending the runtime there must not shut the pool down from inside itself.
TEST_F(SyncRuntimeTest, LastOwnerOnABlockingThread) {
  auto own = zd::make_sync_runtime(store_, std::make_shared<MemoryCredentialStore>(), dir_.path(),
                            std::make_shared<zd::AutoDownloadMarker>(dir_.path()));
  std::promise<void> released;
  auto done = released.get_future();
  // Fetched before `own` is moved into the job, after which it is empty.
  auto& pool = own->runtime->blocking();
  // The promise is set only after the reset returns. If the reset tried to join the pool from this
  // very thread it would never return, and the wait below would run out after 10 seconds.
  auto job = [held = std::move(own), &released]() mutable {
    held.reset();
    released.set_value();
  };
  ASSERT_TRUE(pool.post(std::move(job)));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(SyncStatusCommand, AnswersTheStatusAndFailsWithAccountRead) {
  zst::TempDir dir;
  zorvane::desktop::testing::RunningCommandApp app(dir.path());
  const auto offline = app.call("sync_status");
  EXPECT_TRUE(offline.ok);
  EXPECT_EQ(offline.json, R"({"state":"offline","pendingOps":0})");
  // An unreadable sync state row.
  zst::exec(*app.app().store, "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled,"
                              " logged_in_at) VALUES (1, X'41', 'me', 'A', 'D', 0, 1, 0)");
  // SQLite keeps a blob literal as a blob even in a text column, so the insert succeeds and it is
  // the later read of server_url that fails.
  const auto failed = app.call("sync_status");
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.json.find(R"("code":"account_read")"), std::string::npos) << failed.json;
}

// The last outside reference goes while a job of the runtime's own holds it, and another job still
// works on the Core: the runtime then ends off its own threads, and only after both jobs are done,
// so the second never reads a Core that has been freed (the address sanitizer sees it otherwise).
TEST_F(SyncRuntimeTest, LastOwnerOnItsOwnThreadEndsAfterItsThreadsAreJoined) {
  auto own = zd::make_sync_runtime(store_, std::make_shared<MemoryCredentialStore>(), dir_.path(),
                                   std::make_shared<zd::AutoDownloadMarker>(dir_.path()));
  // Watches the Core without keeping it alive: it expires exactly when the last owner lets go.
  std::weak_ptr<zc::Core> core = own->account;
  std::promise<void> holder_started;
  std::promise<void> release_holder;
  auto holder_gate = release_holder.get_future().share();
  std::promise<void> reader_started;
  std::promise<void> release_reader;
  auto reader_gate = release_reader.get_future().share();
  auto read_at_the_end = std::make_shared<std::atomic<bool>>(false);
  auto& pool = own->runtime->blocking();
  // A job that holds the runtime, as a closure over it does.
  std::promise<void> holder_let_go;
  auto holder = [held = own, &holder_started, holder_gate, &holder_let_go]() mutable {
    holder_started.set_value();
    holder_gate.wait();
    held.reset();
    holder_let_go.set_value();
  };
  // A job that works on the Core by reference, as the token jobs do.
  auto reader = [&account = *own->account, &reader_started, reader_gate, read_at_the_end] {
    reader_started.set_value();
    reader_gate.wait();
    read_at_the_end->store(account.blocking() != nullptr);
  };
  ASSERT_TRUE(pool.post(std::move(holder)));
  ASSERT_TRUE(pool.post(std::move(reader)));
  // Both jobs must be running before the outside reference goes, so the pool needs at least two
  // threads. Otherwise the reader might still be queued when the runtime ends, and the overlap
  // would not be tested.
  holder_started.get_future().wait();
  reader_started.get_future().wait();
  // From here the holder's copy is the last reference, so its reset, on a pool thread, is what
  // ends the runtime.
  own.reset();
  release_holder.set_value();
  // The last reference is gone; the runtime's end now waits for the reader.
  holder_let_go.get_future().wait();
  EXPECT_FALSE(core.expired()) << "the Core went while a job still used it";
  release_reader.set_value();
  // The runtime ends on a thread the test cannot join, so it polls: up to 1000 times 10 ms, about
  // 10 seconds.
  for (int i = 0; i < 1000 && !core.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(core.expired()) << "the runtime never ended";
  EXPECT_TRUE(read_at_the_end->load());
}

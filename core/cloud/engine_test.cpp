#include "core/cloud/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "core/cloud/engine_test_support.hpp"
#include "core/cloud/main_loop.hpp"
#include "core/store/sync_state.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
namespace zu = zorvane::base;
using namespace std::chrono_literals;
using zc::testing::EngineTest;
using zorvane::ApiError;
using zorvane::ApiErrorCode;
using Kind = zc::SyncStatus::Kind;

namespace {

std::optional<std::int64_t> stored_paused(zs::Store& store) {
  return zst::int_value(store, "SELECT paused FROM sync_state WHERE id = 1");
}

}  // namespace

TEST_F(EngineTest, StartErrorsComeInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::function<void(EngineTest&)> setup;
    std::string want;
  };
  const std::string dk = zc::keychain_dk_entry("ACCOUNT");
  const std::string token = zc::keychain_token_entry("ACCOUNT");
  const std::string cred = zc::keychain_device_credential_entry("ACCOUNT");
  const std::vector<Case> cases = {
      {"no sync state row", [](EngineTest&) {}, "not logged in to sync"},
      {"sync turned off", [](EngineTest& t) { t.sign_in_fully(false); }, "not logged in to sync"},
      {"data key read fails before a missing token counts",
       [dk](EngineTest& t) {
         zst::sign_in(*t.store_, "DEVICE");
         t.keychain_->fail_reads_of(dk);
       },
       "secret store error: keyring locked"},
      {"both secrets missing names the data key", [](EngineTest& t) { zst::sign_in(*t.store_, "DEVICE"); },
       "missing secret in the keychain: data key"},
      {"token read fails",
       [token](EngineTest& t) {
         zst::sign_in(*t.store_, "DEVICE");
         t.keychain_->put(zc::keychain_dk_entry("ACCOUNT"), std::string(31, 'k'));
         t.keychain_->fail_reads_of(token);
       },
       "secret store error: keyring locked"},
      {"token missing before a short data key counts",
       [](EngineTest& t) {
         zst::sign_in(*t.store_, "DEVICE");
         t.keychain_->put(zc::keychain_dk_entry("ACCOUNT"), std::string(31, 'k'));
       },
       "missing secret in the keychain: session token"},
      {"data key of 31 bytes",
       [](EngineTest& t) {
         t.sign_in_fully();
         t.keychain_->put(zc::keychain_dk_entry("ACCOUNT"), std::string(31, 'k'));
       },
       "secret store error: stored data key has the wrong length"},
      {"data key of 33 bytes",
       [](EngineTest& t) {
         t.sign_in_fully();
         t.keychain_->put(zc::keychain_dk_entry("ACCOUNT"), std::string(33, 'k'));
       },
       "secret store error: stored data key has the wrong length"},
      {"token not UTF-8",
       [](EngineTest& t) {
         t.sign_in_fully();
         t.keychain_->put(zc::keychain_token_entry("ACCOUNT"), "tok\xff");
       },
       "secret store error: stored token is not UTF-8"},
      {"device credential read fails",
       [cred](EngineTest& t) {
         t.sign_in_fully();
         t.keychain_->fail_reads_of(cred);
       },
       "secret store error: keyring locked"},
      {"server URL the client refuses",
       [](EngineTest& t) {
         t.sign_in_fully();
         t.set_server_url("http://sync.example.com");
       },
       "network error: plain http:// is only allowed for localhost, private/link-local addresses and *.local "
       "hosts; use https://"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    zst::exec(*store_, "DELETE FROM sync_state");
    c.setup(*this);
    auto engine = make_engine();
    auto started = await(zc::start_engine_task(engine)).value();
    if (c.want.empty()) {
      EXPECT_TRUE(started.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error().message(), c.want) << c.name;
    EXPECT_FALSE(await(zc::running_engine(engine)).has_value()) << c.name;
    EXPECT_EQ(engine->status().kind, Kind::Offline) << c.name << ": the board is left alone";
  }
}

TEST_F(EngineTest, SyncTurnedOffReadsNoSecret) {
  sign_in_fully(false);
  auto started = await(zc::start_engine_task(make_engine())).value();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(keychain_->reads(), 0U);
}

TEST_F(EngineTest, StartBuildsTheRunFromTheRowAndTheEntries) {
  sign_in_fully();
  auto run = start_run();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->session()->text, "token-1");
  EXPECT_EQ(run->session_info.account_id, "ACCOUNT");
  EXPECT_TRUE(run->has_device_credential);
  EXPECT_EQ(engine_->status().kind, Kind::Syncing);
  EXPECT_TRUE(store_->hash_key().has_value()) << "the account's hash key is installed";
  EXPECT_FALSE(run->stop.is_cancelled());
}

TEST_F(EngineTest, StartWithoutDeviceCredentialRecordsItsAbsence) {
  zst::sign_in(*store_, "DEVICE");
  keychain_->put(zc::keychain_dk_entry("ACCOUNT"), std::string(32, 'k'));
  keychain_->put(zc::keychain_token_entry("ACCOUNT"), "t");
  auto run = start_run();
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(run->has_device_credential);
  EXPECT_FALSE(run->renew_token());
  EXPECT_EQ(engine_->status(),
            (zc::SyncStatus{Kind::Error, "the device credential is missing; pair this device again"}));
  EXPECT_TRUE(run->stop.is_cancelled());
}

TEST_F(EngineTest, StartWhileLiveChangesNothing) {
  sign_in_fully();
  auto run = start_run();
  run->board->mark_synced();
  auto again = await(zc::start_engine_task(engine_)).value();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*await(zc::running_engine(engine_)), run);
  EXPECT_EQ(engine_->status().kind, Kind::Idle) << "the board is not reset";
}

TEST_F(EngineTest, PausedRowStartsPaused) {
  sign_in_fully(true, true);
  start_run();
  EXPECT_EQ(engine_->status(), (zc::SyncStatus{Kind::Error, "this device is paused"}));
  EXPECT_TRUE(engine_->pause_flags().paused);
}

TEST_F(EngineTest, StopEndsEveryTaskAndShowsOfflineUnlessRevoked) {
  sign_in_fully();
  auto ended = std::make_shared<std::vector<int>>();
  auto mu = std::make_shared<std::mutex>();
  auto make = [&](int n) {
    return [ended, mu, n](std::shared_ptr<zc::EngineRun> run) -> zu::Task<void> {
      co_await zu::wait_cancelled(run->stop);
      // The later tasks end first: the stop still waits for all of them.
      co_await zu::sleep_for(std::chrono::milliseconds(10 * (7 - n)));
      std::lock_guard lock(*mu);
      ended->push_back(n);
    };
  };
  zc::EngineTaskSet tasks;
  tasks.main_loop = make(1);
  tasks.media_upload = make(2);
  tasks.auto_download = make(3);
  tasks.catch_up = make(4);
  tasks.stream = make(5);
  tasks.session_keeper = make(6);
  auto seventh = make(7);
  tasks.blocking_watch = [seventh](std::shared_ptr<zc::EngineRun> run, zu::CancelToken) { return seventh(run); };
  make_engine(tasks);
  start_run();
  await(zc::stop_engine(engine_));
  EXPECT_EQ(ended->size(), 7U);
  EXPECT_EQ(engine_->status().kind, Kind::Offline);
  EXPECT_FALSE(await(zc::running_engine(engine_)).has_value());
  await(zc::stop_engine(engine_));  // an empty slot: returns at once

  auto run = start_run();
  run->board->set_revoked();
  await(zc::stop_engine(engine_));
  EXPECT_EQ(engine_->status().kind, Kind::Revoked);
}

TEST_F(EngineTest, StaleRunIsAbortedByTheNextStart) {
  sign_in_fully();
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto tasks = zc::testing::quiet_tasks();
  // A task that does not look at its stop token.
  tasks.catch_up = [aborted](std::shared_ptr<zc::EngineRun>) -> zu::Task<void> {
    struct Flag {
      std::shared_ptr<std::atomic<bool>> f;
      ~Flag() { *f = true; }
    } flag{aborted};
    co_await zu::sleep_for(std::chrono::hours(1));
  };
  make_engine(tasks);
  auto run = start_run();
  host_->reset_sync_session();  // a sign-out: the run's stop token fires with its parent
  EXPECT_TRUE(run->stop.is_cancelled());
  auto looked_up = await(zc::running_engine(engine_));
  ASSERT_FALSE(looked_up.has_value());
  EXPECT_EQ(looked_up.error().message(), "not logged in to sync");
  zst::exec(*store_, "DELETE FROM sync_state");
  auto started = await(zc::start_engine_task(engine_)).value();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "not logged in to sync");
  EXPECT_TRUE(aborted->load()) << "the stale run's tasks were aborted and awaited first";
}

TEST_F(EngineTest, StopOverlappingANewStartLeavesTheNewRunOnline) {
  sign_in_fully();
  auto gate = zu::CancelToken();
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto tasks = zc::testing::quiet_tasks();
  tasks.catch_up = [gate, first](std::shared_ptr<zc::EngineRun> run) -> zu::Task<void> {
    const bool slow = first->exchange(false);
    co_await zu::wait_cancelled(run->stop);
    if (slow) co_await zu::wait_cancelled(gate);
  };
  make_engine(tasks);
  start_run();
  auto stopping = zu::spawn(strand(), zc::stop_engine(engine_), boost::asio::use_future);
  // The stop has taken the run out and waits for its slow task; a second caller starts anew.
  for (int i = 0; i < 500 && await(zc::running_engine(engine_)).has_value(); ++i) std::this_thread::sleep_for(2ms);
  auto second = start_run();
  ASSERT_NE(second, nullptr);
  gate.cancel();
  stopping.get();
  EXPECT_EQ(engine_->status().kind, Kind::Syncing) << "the old run's stop must not show the live run offline";
}

TEST_F(EngineTest, HttpFailuresBecomeOutcomes) {
  sign_in_fully();
  auto run = start_run();
  ASSERT_NE(run, nullptr);
  struct Case {
    const char* name;
    ApiError error;
    zc::StepOutcome want;
    bool renewal_asked = false;
    bool cloud_full = false;
  };
  auto api = [](std::uint16_t status, ApiErrorCode code, std::optional<std::uint64_t> retry = std::nullopt) {
    return ApiError::api(status, code, retry);
  };
  const std::vector<Case> cases = {
      {"no answer", ApiError::network("error sending request"),
       zc::StepOutcome::offline("network error: error sending request")},
      {"401 with a credential", api(401, ApiErrorCode::Unauthorized),
       zc::StepOutcome::offline("session token expired; renewing", 500ms), true},
      {"401 whose code says paused is a 401", api(401, ApiErrorCode::DevicePaused),
       zc::StepOutcome::offline("session token expired; renewing", 500ms), true},
      {"cloud full with 403", api(403, ApiErrorCode::CloudSpaceFull),
       zc::StepOutcome::failed("server answered 403 (CloudSpaceFull)"), false, true},
      {"retry-after", api(503, ApiErrorCode::Internal, 120), zc::StepOutcome::failed("server answered 503 (Internal)", 120s)},
      {"unknown code", api(418, ApiErrorCode::Unknown), zc::StepOutcome::failed("server answered 418 (Unknown)")},
      {"malformed answer", ApiError::malformed("bad"), zc::StepOutcome::failed("malformed server response: bad")},
  };
  for (const auto& c : cases) {
    run->board->set_cloud_full(false);
    (void)run->renewal.try_take();
    const auto failures = engine_->stats()[zc::SyncCounters::Failures];
    auto got = await(zc::classify_http_failure(*run, c.error)).value();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(engine_->stats()[zc::SyncCounters::Failures], failures + 1) << c.name;
    EXPECT_EQ(run->renewal.try_take(), c.renewal_asked) << c.name;
    EXPECT_EQ(engine_->pause_flags().cloud_full, c.cloud_full) << c.name;
  }
  EXPECT_FALSE(run->stop.is_cancelled());
}

TEST_F(EngineTest, PausedAnswerPausesTheDeviceUnlessItPredatesTheLastChange) {
  sign_in_fully();
  auto run = start_run();
  const auto sent = std::chrono::steady_clock::now();
  auto got = await(zc::classify_http_failure(*run, ApiError::api(403, ApiErrorCode::DevicePaused, {}, sent))).value();
  EXPECT_EQ(got, zc::StepOutcome::paused(config_.idle_interval));
  EXPECT_TRUE(engine_->pause_flags().paused);
  EXPECT_EQ(stored_paused(*store_), 1);

  auto resumed = await(run->resume_if_unpaused(std::chrono::steady_clock::now())).value();
  ASSERT_TRUE(resumed.has_value());
  EXPECT_FALSE(engine_->pause_flags().paused);
  EXPECT_EQ(stored_paused(*store_), 0);
  EXPECT_TRUE(store_->sync_signal()->try_take()) << "the main loop is woken";

  ASSERT_TRUE(await(run->mark_device_paused(sent)));  // sent before the resume: stale
  EXPECT_FALSE(engine_->pause_flags().paused);
  EXPECT_EQ(stored_paused(*store_), 0);
}

TEST_F(EngineTest, DeviceCredentialMissingOn401StopsTheRun) {
  zst::sign_in(*store_, "DEVICE");
  keychain_->put(zc::keychain_dk_entry("ACCOUNT"), std::string(32, 'k'));
  keychain_->put(zc::keychain_token_entry("ACCOUNT"), "t");
  auto run = start_run();
  auto got = await(zc::classify_http_failure(*run, ApiError::api(401, ApiErrorCode::Unauthorized))).value();
  EXPECT_EQ(got.kind, zc::StepOutcome::Kind::Stop);
  EXPECT_TRUE(run->stop.is_cancelled());
  EXPECT_EQ(engine_->status().text, "the device credential is missing; pair this device again");
}

TEST_F(EngineTest, StoreFailureStopsTheRunOnceSignedOut) {
  sign_in_fully();
  auto run = start_run();
  auto error = zs::StoreError::database("disk I/O error");
  auto kept = await(run->record_failure(error)).value();
  EXPECT_EQ(kept, zc::StepOutcome::local_failed(error.message()));
  EXPECT_FALSE(run->stop.is_cancelled());
  zst::exec(*store_, "DELETE FROM sync_state");
  auto gone = await(run->record_failure(error)).value();
  EXPECT_EQ(gone.kind, zc::StepOutcome::Kind::Stop);
  EXPECT_TRUE(run->stop.is_cancelled());
  EXPECT_EQ(engine_->status().kind, Kind::Offline);
}

TEST_F(EngineTest, WaitsEndWithTheirRun) {
  sign_in_fully();
  auto run = start_run();
  run->board->set_cloud_full(true);
  EXPECT_TRUE(await(zc::wait_wake_or_stop(*run))) << "cloud-full does not hold the loop";

  run->board->set_paused();
  auto waiting = zu::spawn(strand(), zc::wait_wake_or_stop(*run), boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(await(run->resume_if_unpaused(std::chrono::steady_clock::now())).value().has_value());
  EXPECT_TRUE(waiting.get());

  run->board->set_paused();
  waiting = zu::spawn(strand(), zc::wait_wake_or_stop(*run), boost::asio::use_future);
  run->stop.cancel();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(await(zc::sleep_or_stop(*run, std::chrono::hours(1))));
}

TEST_F(EngineTest, StopWakeTimerRaceNamesTheFirst) {
  sign_in_fully();
  auto run = start_run();
  zu::Signal signal;
  EXPECT_EQ(await(zc::select_stop_wake_timer(run->stop, signal, 10ms)), zc::WakeRace::Timer);
  signal.notify();  // a wake raised before the wait is kept
  EXPECT_EQ(await(zc::select_stop_wake_timer(run->stop, signal, std::chrono::hours(1))), zc::WakeRace::Wake);
  auto later = zu::spawn(strand(), zc::select_stop_wake_timer(run->stop, signal, std::chrono::hours(1)),
                         boost::asio::use_future);
  std::this_thread::sleep_for(10ms);
  signal.notify();
  EXPECT_EQ(later.get(), zc::WakeRace::Wake);
  run->catch_up_wake.notify();
  EXPECT_EQ(await(zc::select_stop_wake_timer(run->stop, run->catch_up_wake, std::chrono::hours(1))), zc::WakeRace::Wake);
  run->stop.cancel();
  EXPECT_EQ(await(zc::select_stop_wake_timer(run->stop, signal, std::chrono::hours(1))), zc::WakeRace::Stop);
}

TEST_F(EngineTest, RequestRaceWaitsForANewTokenRecord) {
  config_.request_timeout = 100ms;
  sign_in_fully();
  auto run = start_run();
  zu::CancelToken caller;

  auto used = run->session();
  auto racing = zu::spawn(strand(), zc::select_request_or_stop(caller, *run, used),
                          boost::asio::use_future);
  std::this_thread::sleep_for(30ms);
  run->set_session("token-1");  // the same text in a new record counts as renewed
  auto renewed = racing.get();
  EXPECT_EQ(renewed.kind, zc::RequestRace::Kind::Renewed);
  EXPECT_EQ(renewed.token, run->session());
  EXPECT_TRUE(run->renewal.try_take()) << "the keeper was asked";

  const auto before = std::chrono::steady_clock::now();
  auto lapsed = await(zc::select_request_or_stop(caller, *run, run->session()));
  EXPECT_EQ(lapsed.kind, zc::RequestRace::Kind::NotRenewed);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1100ms) << "the time-out plus one second";

  caller.cancel();
  EXPECT_EQ(await(zc::select_request_or_stop(caller, *run, run->session())).kind, zc::RequestRace::Kind::Stopped);
}

// Once the blocking pool is shut down, every step that waits on it answers Cancelled and changes
// nothing: no outcome is made up, the board keeps its state, and a start leaves the slot empty.
TEST_F(EngineTest, StepsWhoseBlockingJobNeverRanAnswerCancelled) {
  sign_in_fully();
  auto run = start_run();
  ASSERT_NE(run, nullptr);
  runtime_->blocking().shutdown();
  struct Case {
    const char* name;
    std::function<bool(EngineTest&)> cancelled;
  };
  const std::vector<Case> cases = {
      {"a store failure's record",
       [&](EngineTest& t) { return !t.await(run->record_failure(zs::StoreError::database("x"))); }},
      {"the stored sequence number", [&](EngineTest& t) { return !t.await(run->stored_last_seq()); }},
      {"a pause report",
       [&](EngineTest& t) { return !t.await(run->mark_device_paused(std::chrono::steady_clock::now())); }},
      {"a push of the outbox", [&](EngineTest& t) { return !t.await(zc::drain_outbox(*run)); }},
      {"a start",
       [](EngineTest& t) {
         zc::EngineDeps deps{t.store_, t.keychain_, t.host_, t.runtime_->executor(), &t.runtime_->blocking(), t.config_,
                             zc::testing::quiet_tasks()};
         return !t.await(zc::start_engine_task(zc::SyncEngine::create(std::move(deps))));
       }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.cancelled(*this)) << c.name;
  EXPECT_FALSE(engine_->pause_flags().paused) << "a pause report that never reached the store";
  EXPECT_FALSE(run->stop.is_cancelled()) << "a cancelled step does not stop the run";
}

// A task that ended Cancelled counts as running until its run is stopped or aborted: the next
// start, finding the run stale, aborts it and goes on.
TEST_F(EngineTest, ATaskEndedCancelledEndsWhenItsRunIsAborted) {
  sign_in_fully();
  auto tasks = zc::testing::quiet_tasks();
  auto first_run = std::make_shared<std::atomic<bool>>(true);
  tasks.catch_up = [first_run](std::shared_ptr<zc::EngineRun> run) -> zu::Task<zc::TaskEnd> {
    if (first_run->exchange(false)) co_return tl::unexpected(zu::BlockingError::Cancelled);
    co_await zu::wait_cancelled(run->stop);
    co_return zc::TaskEnd();
  };
  make_engine(tasks);
  auto first = start_run();
  ASSERT_NE(first, nullptr);
  first->stop.cancel();
  auto second = start_run();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
}

// A stop ends a task that ended Cancelled as it ends the others: it does not wait for an abort
// that no stop ever fires.
TEST_F(EngineTest, AStopEndsATaskThatEndedCancelled) {
  sign_in_fully();
  auto tasks = zc::testing::quiet_tasks();
  tasks.catch_up = [](std::shared_ptr<zc::EngineRun>) -> zu::Task<zc::TaskEnd> {
    co_return tl::unexpected(zu::BlockingError::Cancelled);
  };
  make_engine(tasks);
  ASSERT_NE(start_run(), nullptr);
  auto stopping = zu::spawn(strand(), zc::stop_engine(engine_), boost::asio::use_future);
  // A generous bound: the stop needs no more than its tasks' hand-over; a hang fails here.
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "the stop waits for the cancelled task";
  EXPECT_EQ(engine_->status().kind, Kind::Offline);
}

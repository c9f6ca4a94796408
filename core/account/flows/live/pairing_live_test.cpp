// Account pairing between two devices of one process, each with its own store and credential
// store, through the test sync server on loopback (its authority trusted through SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/account/flows/pairing.hpp"
#include "core/account/flows/sign_in.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/devices.hpp"
#include "core/cloud/media_test_support.hpp"
#include "core/store/history/detached_media.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/sync_state.hpp"
#include "core/sync/endpoints.hpp"
#include "core/sync/server_url.hpp"
#include "base/encoding.hpp"
#include "crypto/envelope.hpp"
#include "crypto/pairing.hpp"
#include "crypto/pairing_code.hpp"
#include "proto/pair_link.hpp"
#include "base/ids.hpp"
#include "base/temp_dir_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace za = zorvane::account;
namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using za::AccountPairingFailure;
using za::AccountPairingState;

namespace {

// One device: its store, credential store, core and pairing entry points.
struct Device {
  // Nothing is signed in yet. The store gets a new id as its local device, and that id is what the
  // device registers or pairs under.
  explicit Device(const std::string& name)
      : dir("pair-" + name),
        store(zs::testing::open_test_store(dir.path(), zs::testing::test_device(zorvane::base::new_ulid(1)))),
        keychain(std::make_shared<zorvane::platform::MemoryCredentialStore>()),
        core(store, keychain, 30s, &pool),
        pairings(core, za::AccountContext{10s}) {}
  // The signed-in account as the store records it; none while the device is signed out.
  std::optional<zs::SyncState> row() { return *store->get_sync_state(); }
  // The bytes of a credential entry, or "-" when it is absent or cannot be read, so tests can
  // compare entries without checking for errors first.
  std::string entry(const std::string& name) {
    auto r = keychain->read(name);
    if (!r || !*r) return "-";
    return std::string((*r)->begin(), (*r)->end());
  }

  // The order of these members matters. They are made from top to bottom and destroyed in reverse:
  // the core is given the store, the keychain and the pool, and the pairings are given the core,
  // so each goes away before what it was built on.
  zorvane::base::testing::TempDir dir;
  // The store and keyring calls of the flows run here, off the test's one I/O thread.
  zorvane::base::BlockingPool pool{2};
  std::shared_ptr<zs::Store> store;
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain;
  zc::Core core;
  za::AccountPairings pairings;
};

// Each test gets its own server, one I/O thread and two devices: A signed in to a new account, B
// without one. The test body runs on the main thread and drives the flows through run(), then
// watches them through wait_state() while they go on by themselves on the I/O thread.
class PairingLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(server_dir_.path());
    ASSERT_TRUE(server_->ok()) << server_->error();
    ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    // Has to be running before sign_in_a(), which waits in run() for work that only this thread
    // carries out. The guard in work_ keeps io_.run() from returning while there is nothing to do.
    thread_ = std::thread([this] { io_.run(); });
    a_ = std::make_unique<Device>("a");
    b_ = std::make_unique<Device>("b");
    sign_in_a();
  }
  // Ends the live runs first, while the I/O thread can still carry out their clean-up, and only
  // then stops the loop and joins the thread. The devices are destroyed after that, when no
  // handler can touch them any more.
  void TearDown() override {
    std::vector<Device*> devices{a_.get(), b_.get()};
    for (auto& d : others_) devices.push_back(d.get());
    for (Device* d : devices) {
      if (!d) continue;
      for (const auto& run : d->pairings.table().live_runs()) run->fail_and_notify(AccountPairingFailure::Cancelled);
    }
    std::this_thread::sleep_for(200ms);  // the runs' clean-up deletions are bounded by 5 s; most end at once
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs a task on the I/O thread and blocks the caller until its result is there. Calling it on
  // the I/O thread would wait forever, since that is the one thread that could finish the task.
  template <class T>
  T run(zorvane::base::Task<T> task) {
    auto f = zorvane::base::spawn(io_, std::move(task), asio::use_future);
    return f.get();
  }

  // Device A creates an account on the server and signs in with a fresh data key.
  void sign_in_a() {
    auto client = zorvane::sync::ApiClient::create(server_->base_url(), std::nullopt, 10s);
    ASSERT_TRUE(client) << client.error().message();
    const std::string device_id = a_->store->local_device().id;
    std::array<std::uint8_t, 32> cred{};
    // The device credential: sent to the server in the request below and handed to finish_sign_in
    // as well, so that both sides hold the same bytes.
    cred.fill(7);
    auto req = client->request(zorvane::sync::Verb::post, "/v0/accounts");
    req.raw_json_body(R"({"device":{"id":")" + device_id + R"(","name":"desk","platform":"linux"},"device_credential":")" +
                      zorvane::base::base64url_encode(cred) + R"("})");
    // The lambda's captures live in a temporary that lasts until the end of this statement. As
    // run() returns only when the task has ended, the coroutine does not outlive them.
    auto answer = run([&]() -> zorvane::base::Task<tl::expected<zorvane::sync::DeviceSessionResponse, zorvane::ApiError>> {
      ZV_CO_ASSIGN_OR_RETURN(auto response, co_await zorvane::sync::send_judged(*client, std::move(req)));
      co_return co_await zorvane::sync::read_record<zorvane::sync::DeviceSessionResponse>(response, 65536);
    }());
    ASSERT_TRUE(answer) << answer.error().message();
    za::SignInInput in;
    in.server_url = server_->base_url();
    in.account = "a@example";
    in.account_id = answer->account_id;
    in.device_id = device_id;
    in.token = answer->token;
    in.device_credential = zorvane::Key32(std::span<const std::uint8_t, 32>(cred));
    // The account's data key is 32 bytes of 0x5a. Later checks look for exactly these bytes on the
    // device that joined, and the media test seals its picture under them.
    std::fill(in.data_key.mut().begin(), in.data_key.mut().end(), std::uint8_t{0x5a});
    auto signed_in = run(za::finish_sign_in(a_->core, std::move(in)));
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    account_id_ = answer->account_id;
  }

  // Waits until the run reaches one of the states, 20 s at most.
  za::AccountPairingStatus wait_state(Device& d, const std::string& id, std::initializer_list<AccountPairingState> want) {
    // Polls every 50 ms. When the time is up it records a failure and returns the last status, so
    // the caller's own checks still run. Callers mostly list Failed beside the state they hope
    // for, which ends the wait at once when a run goes wrong.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto s = d.pairings.status(id);
      EXPECT_TRUE(s.has_value());
      // An unknown id has already failed the check above; the empty status only lets the caller go
      // on.
      if (!s) return {};
      for (auto w : want) {
        if (s->state == w) return *s;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "run " << id << " stayed " << za::state_text(s->state);
        return *s;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Both runs show equal digits; nothing is delivered before A's user confirms, and B signs in
  // only after B's user has confirmed as well.
  void confirm_both_and_check(const std::string& id_a, const std::string& id_b) {
    // Both sides have to reach Verify before the digits can be compared, as neither side's run
    // waits for the test.
    auto sa = wait_state(*a_, id_a, {AccountPairingState::Verify});
    auto sb = wait_state(*b_, id_b, {AccountPairingState::Verify});
    ASSERT_TRUE(sa.digits && sb.digits);
    // Equal digits are what the two users compare by eye, so a difference here would mean the
    // devices do not share one exchange.
    EXPECT_EQ(*sa.digits, *sb.digits);
    EXPECT_EQ(sa.digits->size(), 6u);
    EXPECT_EQ(sa.peer_name, b_->store->local_device().name);

    // B confirms first, on purpose. The pause then gives a wrong delivery time to happen: B must
    // still be waiting for its peer, A must still be asking its user, and B must have no account.
    ASSERT_TRUE(b_->pairings.confirm(id_b));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(b_->pairings.status(id_b)->state, AccountPairingState::WaitingPeerConfirm);
    EXPECT_EQ(a_->pairings.status(id_a)->state, AccountPairingState::Verify);
    EXPECT_FALSE(b_->row());

    // A's confirm is the last thing needed, so from here both runs end by themselves.
    ASSERT_TRUE(a_->pairings.confirm(id_a));
    auto done_a = wait_state(*a_, id_a, {AccountPairingState::Done, AccountPairingState::Failed});
    auto done_b = wait_state(*b_, id_b, {AccountPairingState::Done, AccountPairingState::Failed});
    EXPECT_EQ(done_a.state, AccountPairingState::Done) << (done_a.failure ? za::failure_text(*done_a.failure) : "");
    ASSERT_EQ(done_b.state, AccountPairingState::Done) << (done_b.failure ? za::failure_text(*done_b.failure) : "");
    auto row = b_->row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->account_id, account_id_);
    EXPECT_EQ(row->server_url, server_->base_url());
    // The data key has to arrive unchanged, whereas the device credential must be B's own and not
    // a copy of A's.
    EXPECT_EQ(b_->entry(account_id_ + "/dk"), std::string(32, '\x5a'));
    EXPECT_NE(b_->entry(account_id_ + "/device-credential"), a_->entry(account_id_ + "/device-credential"));
    EXPECT_NE(b_->entry(account_id_ + "/token"), "-");
  }

  // A new device of its own for one case; kept until the end, as its run may still be winding down.
  Device& fresh_device(const std::string& name) {
    // The vector holds pointers, so the reference returned here stays valid when later calls make
    // the vector grow.
    others_.push_back(std::make_unique<Device>(name));
    return *others_.back();
  }

  // A control of the test server (/_test/{what}): POST with the body, or DELETE without one.
  void control(const std::string& what, std::optional<std::string> body) {
    auto client = zorvane::sync::ApiClient::create(server_->base_url(), std::nullopt, 10s);
    ASSERT_TRUE(client);
    // The body decides the method. Tests call control("fault", std::nullopt) between cases to drop
    // the rules left by the case before.
    auto req = client->request(body ? zorvane::sync::Verb::post : zorvane::sync::Verb::delete_, "/_test/" + what);
    if (body) req.raw_json_body(*body);
    auto r = run([&]() -> zorvane::base::Task<tl::expected<void, zorvane::ApiError>> {
      auto response = co_await zorvane::sync::send_judged(*client, std::move(req));
      if (!response) co_return tl::unexpected(response.error());
      co_return tl::expected<void, zorvane::ApiError>();
    }());
    ASSERT_TRUE(r) << what << ": " << r.error().message();
  }
  // The server session id of a pairing code.
  static std::string sid_of(const std::string& code) {
    // Derives the id from the code in the same way as the devices do, which lets a test address
    // the session of a run that it knows only by its code.
    auto parsed = zorvane::crypto::parse_pairing_code(code);
    EXPECT_TRUE(parsed);
    return parsed ? zorvane::sync::encode_base64_16(zorvane::crypto::derive_pair_session_id(*parsed)) : std::string();
  }
  // The fault rules, with "{sid}" standing for the server session id of the code.
  void faults(const std::vector<std::string>& rules, const std::string& code) {
    const std::string sid = sid_of(code);
    for (std::string rule : rules) {
      // Replaces each "{sid}", five characters long, and searches again from the start. This ends
      // because the base64 text put in holds no braces.
      for (auto at = rule.find("{sid}"); at != std::string::npos; at = rule.find("{sid}")) rule.replace(at, 5, sid);
      control("fault", rule);
    }
  }

  // The folder is declared before the server, so the server is gone before its folder is removed.
  zorvane::base::testing::TempDir server_dir_{"pair-server"};
  std::optional<zorvane::testing::TestSyncServer> server_;
  asio::io_context io_;
  // Without this guard io_.run() would return as soon as it had no work, and tasks spawned later
  // would never run.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::thread thread_;
  // Declared after io_, so the devices and their runs are destroyed while the io_context still
  // exists.
  std::unique_ptr<Device> a_, b_;
  std::vector<std::unique_ptr<Device>> others_;
  std::string account_id_;
};

}  // namespace

// A is signed in and needs no server address to show a code. The bare code names no server, so B
// has to be given the URL along with it.
TEST_F(PairingLiveTest, ExistingDeviceShowsTheCodeAndTheNewOneEntersIt) {
  auto shown = run(a_->pairings.start_show(std::nullopt, std::nullopt));
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->server_url, server_->base_url());
  auto entered = run(b_->pairings.start_enter(shown->code, server_->base_url()));
  ASSERT_TRUE(entered) << entered.error().message();
  confirm_both_and_check(shown->pairing_id, *entered);
}

// The roles are swapped: the device without an account shows, so it must name the server.
// confirm_both_and_check takes A's run first, which here is the one that entered the link.
TEST_F(PairingLiveTest, NewDeviceShowsALinkAndTheExistingOneEntersIt) {
  auto shown = run(b_->pairings.start_show(server_->base_url(), std::nullopt));
  ASSERT_TRUE(shown) << shown.error().message();
  auto entered = run(a_->pairings.start_enter(shown->link, std::nullopt));
  ASSERT_TRUE(entered) << entered.error().message();
  confirm_both_and_check(*entered, shown->pairing_id);
}

TEST_F(PairingLiveTest, CancelAndRefusalsEndTheRun) {
  // Cancelling on the showing side while the other waits for digits ends both.
  auto shown = run(a_->pairings.start_show(std::nullopt, std::nullopt));
  ASSERT_TRUE(shown);
  auto entered = run(b_->pairings.start_enter(shown->code, server_->base_url()));
  ASSERT_TRUE(entered);
  wait_state(*a_, shown->pairing_id, {AccountPairingState::Verify});
  // Taken before the cancel, so the five seconds below include all the time the run needs to
  // delete its session.
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(a_->pairings.cancel(shown->pairing_id));
  auto a_end = wait_state(*a_, shown->pairing_id, {AccountPairingState::Failed});
  EXPECT_EQ(a_end.failure, AccountPairingFailure::Cancelled);
  // The failed run deletes its server session, well within its 5 s.
  {
    auto code = zorvane::crypto::parse_pairing_code(shown->code);
    ASSERT_TRUE(code);
    // The session is looked up on the server itself, because A's status only tells that the run
    // ended and not that its session is gone.
    const std::string sid = zorvane::sync::encode_base64_16(zorvane::crypto::derive_pair_session_id(*code));
    auto client = zorvane::sync::ApiClient::create(server_->base_url(), std::nullopt, 10s);
    ASSERT_TRUE(client);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() - cancelled_at < 5s) {
      auto polled = run(zorvane::sync::poll_pair_session(*client, sid, std::nullopt));
      // Only a 404 from the server counts as gone. A network error or any other status keeps the
      // loop polling until the time is up.
      gone = !polled && polled.error().kind == zorvane::ApiError::Kind::Api && polled.error().status == 404;
      if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone);
  }
  // B has not heard of the cancel through its user, so confirming is still accepted. The run then
  // finds the session gone and must end as failed, without signing in.
  ASSERT_TRUE(b_->pairings.confirm(*entered));
  auto b_end = wait_state(*b_, *entered, {AccountPairingState::Failed, AccountPairingState::Done});
  EXPECT_EQ(b_end.state, AccountPairingState::Failed);
  EXPECT_FALSE(b_->row());

  // Entering the same code again is refused by the table (recorded as used).
  Device c("c");
  // Starting the run succeeds even though the code is spent; the refusal shows only in the run's
  // state. Any of three reasons is accepted, since each of them keeps the device out.
  auto again = run(c.pairings.start_enter(shown->code, server_->base_url()));
  ASSERT_TRUE(again);
  auto c_end = wait_state(c, *again, {AccountPairingState::Failed});
  EXPECT_TRUE(c_end.failure == AccountPairingFailure::CodeUsed || c_end.failure == AccountPairingFailure::Expired ||
              c_end.failure == AccountPairingFailure::Rejected)
      << za::failure_text(*c_end.failure);

  // A signed-in device shows codes only for its own server.
  auto other = run(a_->pairings.start_show(std::string("https://other.example"), std::nullopt));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the pairing server changed");
  // Unknown ids.
  EXPECT_EQ(a_->pairings.confirm("nope").error().message(), "invalid input: unknown pairing");
}

// The counterpart of confirm_both_and_check, with A confirming first. The delivery is then already
// waiting on the server, and only B's own user holds the sign-in back.
TEST_F(PairingLiveTest, TheNewDeviceSignsInOnlyAfterItsOwnConfirm) {
  auto shown = run(a_->pairings.start_show(std::nullopt, std::nullopt));
  ASSERT_TRUE(shown);
  auto entered = run(b_->pairings.start_enter(shown->code, server_->base_url()));
  ASSERT_TRUE(entered);
  wait_state(*b_, *entered, {AccountPairingState::Verify});
  wait_state(*a_, shown->pairing_id, {AccountPairingState::Verify});
  ASSERT_TRUE(a_->pairings.confirm(shown->pairing_id));
  EXPECT_EQ(wait_state(*a_, shown->pairing_id, {AccountPairingState::Done, AccountPairingState::Failed}).state,
            AccountPairingState::Done);  // the delivery is on the server
  // Leaves B time to act on the delivery too early. It must still be at Verify and have no account
  // when the pause is over.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(b_->pairings.status(*entered)->state, AccountPairingState::Verify);
  EXPECT_FALSE(b_->row());
  ASSERT_TRUE(b_->pairings.confirm(*entered));
  EXPECT_EQ(wait_state(*b_, *entered, {AccountPairingState::Done, AccountPairingState::Failed}).state,
            AccountPairingState::Done);
  ASSERT_TRUE(b_->row());
  EXPECT_EQ(b_->row()->account_id, account_id_);
}

// A device removed by another one while it shows a pairing code: its sign-out ends that run as
// cancelled, and the Core's pairing listeners (the pages' pairing_changed) hear the run's id.
TEST_F(PairingLiveTest, ADeviceRemovedWhileShowingACodeEndsThatRun) {
  auto shown = run(a_->pairings.start_show(std::nullopt, std::nullopt));
  ASSERT_TRUE(shown);
  auto entered = run(b_->pairings.start_enter(shown->code, server_->base_url()));
  ASSERT_TRUE(entered);
  // Signs B in first: only a device with an account can be removed from one.
  confirm_both_and_check(shown->pairing_id, *entered);

  struct Heard {
    std::mutex mu;
    std::vector<std::string> ids;
  };
  // Held by shared pointer and copied into the listener, so a late call still finds the list. The
  // mutex is needed because the listener may be called from another thread than the test's.
  auto heard = std::make_shared<Heard>();
  const auto listener = b_->core.add_listener([heard](const std::string& id) {
    std::lock_guard g(heard->mu);
    heard->ids.push_back(id);
  });
  // B now shows a code without naming a server, which works only because it is signed in.
  auto b_shows = run(b_->pairings.start_show(std::nullopt, std::nullopt));
  ASSERT_TRUE(b_shows) << b_shows.error().message();
  ASSERT_EQ(b_->pairings.status(b_shows->pairing_id)->state, AccountPairingState::WaitingPeer);

  auto client = zorvane::sync::ApiClient::create(server_->base_url(), std::nullopt, 10s);
  ASSERT_TRUE(client);
  // The removal is sent with A's token straight to the server, so B learns of it only from the
  // server and not through any call in this process.
  auto removed = run(zc::remove_device_on_server(*client, a_->entry(account_id_ + "/token"), b_->store->local_device().id));
  ASSERT_TRUE(removed) << removed.error().message();

  const auto end = wait_state(*b_, b_shows->pairing_id, {AccountPairingState::Failed, AccountPairingState::Done});
  EXPECT_EQ(end.state, AccountPairingState::Failed);
  EXPECT_EQ(end.failure, AccountPairingFailure::Cancelled) << (end.failure ? za::failure_text(*end.failure) : "none");
  EXPECT_FALSE(b_->row()) << "signed out";
  // Looks for the one run's id rather than counting calls, as the earlier pairing may be announced
  // to the listener too.
  const auto told = [&] {
    std::lock_guard g(heard->mu);
    return std::find(heard->ids.begin(), heard->ids.end(), b_shows->pairing_id) != heard->ids.end();
  };
  // The listener can be called a little after the state has changed, so this waits up to 200 times
  // 50 ms, which is 10 s.
  for (int i = 0; i < 200 && !told(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(told()) << "the listeners never heard of the run's end";
  b_->core.remove_listener(listener);
}

// The existing device's approve and delivery against the server's answers: a repeat answered 409
// counts only when the server holds exactly what this side sent; refusals end the run.
TEST_F(PairingLiveTest, ExistingDeviceApproveAndDeliveryOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    std::optional<std::uint64_t> max_devices;
    std::optional<AccountPairingFailure> want;  // none: done on both sides
    bool limit = false;
  };
  // The shared part of a rule, without its braces; each case adds what shall happen to the
  // request. With "cut_after":20 the server has acted but the answer breaks off, so the device
  // cannot tell whether its request counted.
  const std::string approve = R"("method":"POST","path":"/v0/pair/sessions/{sid}/approve")";
  const std::string deliver = R"("method":"POST","path":"/v0/pair/sessions/{sid}/deliver")";
  // The cases come in pairs. The same 409 is harmless after a cut answer, when the server already
  // holds this device's message, and a mismatch on the first attempt, when it must stem from
  // somebody else. The case with the seat limit comes last, because nothing in the loop lifts the
  // limit again.
  const Case cases[] = {
      {"approve answered but cut, then 409 in doubt",
       {"{" + approve + R"(,"cut_after":20})", "{" + approve + R"(,"status":409})"}, std::nullopt, std::nullopt},
      {"approve 409 on its first attempt", {"{" + approve + R"(,"status":409})"}, std::nullopt,
       AccountPairingFailure::Mismatch},
      {"approve 403", {"{" + approve + R"(,"status":403})"}, std::nullopt, AccountPairingFailure::Rejected},
      {"delivery stored but cut, then 409 holding the same bytes",
       {"{" + deliver + R"(,"cut_after":20})", "{" + deliver + R"(,"status":409})"}, std::nullopt, std::nullopt},
      {"delivery 409 without this side's delivery", {"{" + deliver + R"(,"status":409})"}, std::nullopt,
       AccountPairingFailure::Mismatch},
      {"delivery 404", {"{" + deliver + R"(,"status":404})"}, std::nullopt, AccountPairingFailure::Rejected},
      {"the account has no free seat", {}, 1, AccountPairingFailure::Rejected, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, since one that has joined is signed in and could no longer play
    // the new device.
    Device& b = fresh_device("edge-b" + std::to_string(n++));
    control("fault", std::nullopt);
    if (c.max_devices) {
      // With one seat allowed, A itself fills the account and the joining device cannot get in.
      control("account", R"({"account_id":")" + account_id_ + R"(","max_devices":)" + std::to_string(*c.max_devices) + "}");
    }
    auto shown = run(a_->pairings.start_show(std::nullopt, std::nullopt));
    ASSERT_TRUE(shown) << shown.error().message();
    // The rules need the session id, so they can be set only once the code exists. They have to be
    // in place before the other device enters it and the exchange begins.
    faults(c.faults, shown->code);
    auto entered = run(b.pairings.start_enter(shown->code, server_->base_url()));
    ASSERT_TRUE(entered) << entered.error().message();
    wait_state(*a_, shown->pairing_id, {AccountPairingState::Verify});
    wait_state(b, *entered, {AccountPairingState::Verify});
    // The new device confirms first, so that it is ready to take the delivery as soon as A has
    // sent it.
    ASSERT_TRUE(b.pairings.confirm(*entered));
    ASSERT_TRUE(a_->pairings.confirm(shown->pairing_id));
    auto end = wait_state(*a_, shown->pairing_id, {AccountPairingState::Done, AccountPairingState::Failed});
    // The failure is empty for a run that is done, so comparing it with an empty want also checks
    // the cases that succeed.
    EXPECT_EQ(end.failure, c.want) << (end.failure ? za::failure_text(*end.failure) : "done");
    EXPECT_EQ(*a_->pairings.limit_reached(shown->pairing_id), c.limit);
    if (!c.want) {
      auto joined = wait_state(b, *entered, {AccountPairingState::Done, AccountPairingState::Failed});
      EXPECT_EQ(joined.state, AccountPairingState::Done) << (joined.failure ? za::failure_text(*joined.failure) : "");
      EXPECT_EQ(b.entry(account_id_ + "/dk"), std::string(32, '\x5a'));
    } else {
      // A's run has failed and B would go on polling until its time is up. Cancelling it here
      // spares the wait; B must not have signed in either way.
      for (const auto& r : b.pairings.table().live_runs()) r->fail_and_notify(AccountPairingFailure::Cancelled);
      EXPECT_FALSE(b.row());
    }
  }
}

// The existing device entering the code the new one shows takes the server session over first.
TEST_F(PairingLiveTest, TakeoverOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    std::optional<AccountPairingFailure> want;  // none: the run goes on to the digits
  };
  const std::string takeover = R"("method":"POST","path":"/v0/pair/sessions/{sid}/takeover")";
  // The first two cases differ in what can be read after a 409. If the session shows that this
  // device took it over, the run goes on; if the reads fail as well, the code counts as used. The
  // GET rule has a count of 3 so that repeated reads fail too.
  const Case cases[] = {
      {"taken over but cut: the retry's 409 is read back and the run goes on",
       {"{" + takeover + R"(,"cut_after":20})"}, std::nullopt},
      {"409 and the session cannot be read",
       {"{" + takeover + R"(,"status":409})", R"({"method":"GET","path":"/v0/pair/sessions/{sid}","count":3,"status":404})"},
       AccountPairingFailure::CodeUsed},
      {"403", {"{" + takeover + R"(,"status":403})"}, AccountPairingFailure::CodeUsed},
      {"404", {"{" + takeover + R"(,"status":404})"}, AccountPairingFailure::WrongServer},
      {"a 503 is retried", {"{" + takeover + R"(,"status":503})"}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device& b = fresh_device("take-b" + std::to_string(n++));
    control("fault", std::nullopt);
    auto shown = run(b.pairings.start_show(server_->base_url(), std::nullopt));
    ASSERT_TRUE(shown) << shown.error().message();
    faults(c.faults, shown->code);
    // A passes no server address: it is signed in and uses its own.
    auto entered = run(a_->pairings.start_enter(shown->code, std::nullopt));
    ASSERT_TRUE(entered) << entered.error().message();
    auto got = wait_state(*a_, *entered, {AccountPairingState::Verify, AccountPairingState::Failed});
    EXPECT_EQ(got.failure, c.want) << (got.failure ? za::failure_text(*got.failure) : za::state_text(got.state));
    if (!c.want) {
      EXPECT_EQ(got.state, AccountPairingState::Verify);
      // Reaching Verify is not enough. Both devices must show the same digits, which proves that
      // the retried takeover did not leave them with different sessions.
      EXPECT_EQ(wait_state(b, shown->pairing_id, {AccountPairingState::Verify}).digits, got.digits);
    }
    // Ends both runs before the next case, as A is used in all of them. For the refused cases A's
    // run has already failed, and cancelling it must still succeed.
    ASSERT_TRUE(a_->pairings.cancel(*entered));
    ASSERT_TRUE(b.pairings.cancel(shown->pairing_id));
  }
}

// A link pinning another certificate than the server's: the new device's first request fails
// with wrong_server, and nothing is signed in.
TEST_F(PairingLiveTest, APinnedOtherServerIsTheWrongServer) {
  auto shown = run(a_->pairings.start_show(std::nullopt, std::nullopt));
  ASSERT_TRUE(shown);
  // A fingerprint of 32 bytes of 0x42 stands in the link in place of the server's own, while code
  // and address are right, so the pin alone can make the run fail.
  zorvane::proto::Fingerprint other{};
  other.fill(0x42);
  auto link = zorvane::proto::PairLink::format(shown->code, server_->base_url(), other);
  ASSERT_TRUE(link);
  // Entering the link succeeds, since nothing has been sent yet that could reveal the wrong
  // certificate. The failure appears in the run once it makes its first request.
  auto entered = run(b_->pairings.start_enter(*link, std::nullopt));
  ASSERT_TRUE(entered) << entered.error().message();
  auto end = wait_state(*b_, *entered, {AccountPairingState::Failed, AccountPairingState::Done});
  EXPECT_EQ(end.failure, AccountPairingFailure::WrongServer);
  EXPECT_FALSE(b_->row());
}

// A device that left the account with pictures only the server held gets them back when it pairs
// into the same account again: the restore check runs with the token of the new enrolment.
TEST_F(PairingLiveTest, PairingBackIntoTheAccountRestoresSetAsideMedia) {
  // The same bytes as the data key of sign_in_a(). The picture sealed here can be opened by B only
  // because B receives that key through the pairing.
  zorvane::crypto::DataKey dk;
  std::fill(dk.mut().begin(), dk.mut().end(), std::uint8_t{0x5a});
  const auto keys = zorvane::crypto::derive_item_keys(dk);
  const std::string item_id = zorvane::crypto::testing::test_id(520);
  const auto media = zorvane::cloud::testing::sealed_image(keys, item_id, zorvane::cloud::testing::solid_png(5, 4),
                                                           {.blob_base = 640});
  {
    auto token = zorvane::cloud::read_token(a_->core.keychain(), account_id_);
    ASSERT_TRUE(token);
    auto client = zorvane::sync::ApiClient::create(server_->base_url(), std::nullopt, 10s);
    ASSERT_TRUE(client);
    // The encrypted parts go to the server with A's token, so B finds them there but has none of
    // them locally.
    for (const auto& [blob, bytes] : media.blobs) {
      auto put = run(zorvane::sync::put_blob(*client, *token, blob, std::string(bytes.begin(), bytes.end())));
      ASSERT_TRUE(put) << put.error().message();
    }
  }
  // B's record of the picture, as a sign-out of this account left it.
  zorvane::store::ItemSnapshot snapshot;
  // 77 is a marker: the query at the end looks for it, which shows that the restored item kept the
  // state it had before and was not made anew.
  snapshot.pinned_at = 77;
  snapshot.last_used_at = 1'700'000'000'500;
  snapshot.items.push_back(zorvane::json::parse(*zorvane::json::to_json(media.item)).value());
  {
    auto w = zorvane::store::StoreAccess::writer(*b_->store);
    // The key names the account and the item, so that a later sign-in can find the records that
    // belong to its own account. The block around this returns the store's writer before the
    // pairing needs it.
    ASSERT_TRUE(w->execute("INSERT INTO kv (k, v) VALUES (?1, ?2)", "detached_media/" + account_id_ + "/" + item_id,
                           *zorvane::json::to_json(snapshot)));
  }

  // What B's store tells its listeners (an open panel among them) while B pairs.
  struct Heard {
    std::mutex mu;
    std::vector<zs::ItemsChanged> items;
  };
  auto heard = std::make_shared<Heard>();
  const auto listener = b_->store->add_settings_listener([heard](zs::StoreEvent e) {
    // The store reports other events as well while B signs in; only the item changes are kept for
    // the comparison.
    if (const auto* changed = std::get_if<zs::ItemsChanged>(&e)) {
      std::lock_guard g(heard->mu);
      heard->items.push_back(*changed);
    }
  });

  auto shown = run(a_->pairings.start_show(std::nullopt, std::nullopt));
  ASSERT_TRUE(shown);
  auto entered = run(b_->pairings.start_enter(shown->code, server_->base_url()));
  ASSERT_TRUE(entered);
  confirm_both_and_check(shown->pairing_id, *entered);
  // By now the pairing is done, so the picture must be back in the list and its record used up. A
  // record left behind would mean the restore had not finished.
  EXPECT_EQ(zs::testing::int_value(*b_->store, "SELECT count(*) FROM items WHERE id = '" + item_id + "' AND pinned_at = 77"), 1);
  EXPECT_EQ(zs::testing::int_value(*b_->store, "SELECT count(*) FROM kv WHERE k GLOB 'detached_media/*'"), 0);
  // The listener is removed before the lock is taken, so the mutex is not held while the store
  // works on its listeners.
  b_->store->remove_listener(listener);
  std::lock_guard g(heard->mu);
  // Compares the whole list, so a second event, or one without the new top item, fails as well.
  EXPECT_EQ(heard->items, (std::vector<zs::ItemsChanged>{{std::nullopt, std::nullopt, item_id}}))
      << "the listeners hear once that the restored picture is the top item";
}

// A shown code nobody enters ends when the run's time is up: "expired" while the server answered
// the last poll, "network" while it could not be reached; on either device.
TEST_F(PairingLiveTest, RunsOutOfTimeEndExpiredOrNetwork) {
  struct Case {
    const char* name;
    bool signed_in;  // the existing device shows, else a new one
    bool server_failing;
    AccountPairingFailure want;
  };
  const Case cases[] = {
      {"existing device, server answering", true, false, AccountPairingFailure::Expired},
      {"existing device, server failing", true, true, AccountPairingFailure::Network},
      {"new device, server answering", false, false, AccountPairingFailure::Expired},
      {"new device, server failing", false, true, AccountPairingFailure::Network},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device& d = c.signed_in ? *a_ : fresh_device("late-" + std::to_string(n++));
    control("fault", std::nullopt);
    // Set before the run is started, so that it applies to it. Without it the test would have to
    // wait for the full life of a code.
    d.pairings.table().shorten_runs_for_testing(2500ms);
    auto shown = run(d.pairings.start_show(c.signed_in ? std::nullopt : std::optional(server_->base_url()), std::nullopt));
    ASSERT_TRUE(shown) << shown.error().message();
    if (c.server_failing) {
      // The count has to outlast the polls of the shortened run. Once it was used up the server
      // would answer again, and the run would end as expired instead of network.
      faults({R"({"method":"GET","path":"/v0/pair/sessions/{sid}","count":100,"status":503})"}, shown->code);
    }
    const auto started = std::chrono::steady_clock::now();
    auto end = wait_state(d, shown->pairing_id, {AccountPairingState::Failed, AccountPairingState::Done});
    EXPECT_EQ(end.failure, c.want) << (end.failure ? za::failure_text(*end.failure) : "done");
    // The run lasts 2.5 s here, so ending within 5 s shows that it kept to its own time and did
    // not hang on the failing requests.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  // The last case leaves its rule on the server, and this removes it.
  control("fault", std::nullopt);
}

// The existing device reads the data key for its delivery while the keyring takes its time: the
// I/O thread keeps serving the other work meanwhile, and the delivery goes on once it answers.
TEST_F(PairingLiveTest, ASlowKeyringAtDeliveryLeavesTheIoThreadFree) {
  auto shown = run(a_->pairings.start_show(std::nullopt, std::nullopt));
  ASSERT_TRUE(shown) << shown.error().message();
  auto entered = run(b_->pairings.start_enter(shown->code, server_->base_url()));
  ASSERT_TRUE(entered) << entered.error().message();
  wait_state(*a_, shown->pairing_id, {AccountPairingState::Verify});
  wait_state(*b_, *entered, {AccountPairingState::Verify});
  ASSERT_TRUE(b_->pairings.confirm(*entered));
  // Held only now, because the sign-in has used the keychain before, and ahead of A's confirm,
  // because that starts the delivery which reads the key.
  a_->keychain->hold(zc::keychain_dk_entry(account_id_));
  ASSERT_TRUE(a_->pairings.confirm(shown->pairing_id));
  // Makes sure the read is really stuck before the I/O thread is tested. Otherwise the test could
  // pass without the keyring ever having been slow.
  ASSERT_TRUE(a_->keychain->wait_for_blocked(1)) << "the delivery asks the keyring for the data key";
  // The smallest possible task: it can finish only if the one I/O thread is free to run it. The
  // lambda captures nothing, so nothing is lost when it is destroyed before the coroutine runs.
  auto other = zorvane::base::spawn(io_, []() -> zorvane::base::Task<int> { co_return 7; }(), asio::use_future);
  const bool io_free = other.wait_for(5s) == std::future_status::ready;
  // Released before the assertion, which returns from the test when it fails and would leave a
  // pool thread blocked while the devices are torn down.
  a_->keychain->release();
  ASSERT_TRUE(io_free) << "the I/O thread waits on the keyring";
  EXPECT_EQ(other.get(), 7);
  // After the release the delivery has to go on as if nothing had happened, up to the data key on
  // B.
  auto done_a = wait_state(*a_, shown->pairing_id, {AccountPairingState::Done, AccountPairingState::Failed});
  auto done_b = wait_state(*b_, *entered, {AccountPairingState::Done, AccountPairingState::Failed});
  EXPECT_EQ(done_a.state, AccountPairingState::Done) << (done_a.failure ? za::failure_text(*done_a.failure) : "");
  EXPECT_EQ(done_b.state, AccountPairingState::Done) << (done_b.failure ? za::failure_text(*done_b.failure) : "");
  EXPECT_EQ(b_->entry(account_id_ + "/dk"), std::string(32, '\x5a'));
}

// A session answer holding a message that cannot be a sealed pairing message is malformed: the
// poll fails with the check's text, and a run that reads it ends as mismatch at once rather than
// polling until its time is up; on either device.
TEST_F(PairingLiveTest, AMalformedMessageInTheSessionEndsTheRunAsMismatch) {
  struct Case {
    const char* name;
    const char* slot;
    std::vector<std::uint8_t> message;
    const char* text;
  };
  // 41 bytes, one more than the claim that is refused as too short, so the length passes and the
  // check of the first byte is the one that fails.
  std::vector<std::uint8_t> version_one(41, 0);
  version_one[0] = 1;
  const Case cases[] = {
      {"a claim of 40 bytes", "claim", std::vector<std::uint8_t>(40, 0),
       "malformed server response: invalid envelope: too short"},
      {"an answer of envelope version 1", "answer", version_one,
       "malformed server response: unsupported envelope version 1"},
      {"a delivery of 4,097 bytes", "delivery", std::vector<std::uint8_t>(4097, 0),
       "malformed server response: too large: pairing message"},
  };
  auto client = zorvane::sync::ApiClient::create(server_->base_url(), std::nullopt, 10s);
  ASSERT_TRUE(client);
  int n = 0;
  for (const auto& c : cases) {
    // The rule replaces the server's answer for both kinds of device, so the slot need not be one
    // that the polling side is waiting for.
    for (const bool signed_in : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (signed_in ? ", existing device" : ", new device"));
      Device& d = signed_in ? *a_ : fresh_device("bad-" + std::to_string(n++));
      control("fault", std::nullopt);
      // Four seconds keep a failing test short and still tell the outcomes apart: a run that went
      // on polling would end as expired and not as mismatch.
      d.pairings.table().shorten_runs_for_testing(4s);
      auto shown = run(d.pairings.start_show(signed_in ? std::nullopt : std::optional(server_->base_url()), std::nullopt));
      ASSERT_TRUE(shown) << shown.error().message();
      // The session answer itself, a JSON object with the one bad message, such as
      // {"claim":"..."}.
      const std::string body = std::string(R"({")") + c.slot + R"(":")" + zorvane::base::base64url_encode(c.message) + R"("})";
      std::string rule = R"({"method":"GET","path":"/v0/pair/sessions/{sid}","count":100,"status":200,"body":)";
      // The rule carries that answer as a JSON string, so it is encoded a second time, which
      // escapes its quotes. Pasted in directly, it would break the rule's own JSON.
      rule += *zorvane::json::to_json(zorvane::json::Value(body)) + "}";
      faults({rule}, shown->code);

      // Polls once directly as well, because a run's status gives only the reason Mismatch, while
      // the poll's error shows which check refused the message.
      auto polled = run(zorvane::sync::poll_pair_session(*client, sid_of(shown->code), std::nullopt));
      ASSERT_FALSE(polled);
      EXPECT_EQ(polled.error().kind, zorvane::ApiError::Kind::Malformed);
      EXPECT_EQ(polled.error().message(), c.text);
      auto end = wait_state(d, shown->pairing_id, {AccountPairingState::Failed, AccountPairingState::Done});
      EXPECT_EQ(end.failure, AccountPairingFailure::Mismatch) << (end.failure ? za::failure_text(*end.failure) : "done");
    }
  }
  control("fault", std::nullopt);
}

// A message that opens with the code's keys but does not read ends the other side's session for
// good: the existing device that opens such a claim, and the new device that opens such an
// answer, end their runs as mismatch at once rather than polling until their time is up.
TEST_F(PairingLiveTest, AMessageThatEndsTheSessionEndsTheRunAsMismatch) {
  namespace zcr = zorvane::crypto;
  auto client = zorvane::sync::ApiClient::create(server_->base_url(), std::nullopt, 10s);
  ASSERT_TRUE(client);
  // Plays one device's step by hand. The ASSERT inside returns only from this lambda, so a refused
  // step is recorded as a failure and the test goes on to the next check.
  const auto post = [&](const std::string& sid, zorvane::sync::PairSessionAction action, std::optional<std::string> token,
                        std::optional<std::string> body) {
    auto r = run(zorvane::sync::pair_session_action(*client, sid, action, std::move(token), std::move(body)));
    ASSERT_TRUE(r) << r.error().message();
  };
  const auto message_body = [](const char* slot, const std::vector<std::uint8_t>& bytes) {
    return std::string(R"({")") + slot + R"(":")" + zorvane::base::base64url_encode(bytes) + R"("})";
  };

  {
    SCOPED_TRACE("the existing device opens a claim of 31 bytes");
    a_->pairings.table().shorten_runs_for_testing(4s);
    auto shown = run(a_->pairings.start_show(std::nullopt, std::nullopt));
    ASSERT_TRUE(shown) << shown.error().message();
    auto code = zcr::parse_pairing_code(shown->code);
    ASSERT_TRUE(code);
    const zcr::PairKeys keys = zcr::derive_pair_keys(*code);
    // Sealed with the real key and the context a genuine claim has, so A can open the envelope.
    // Only the content is wrong, which is the point: a claim that did not open would test another
    // path.
    auto claim = zcr::seal_envelope(keys.n2e.span(),
                                    zcr::pair_aad(zcr::ShowMode::ExistingShows, zcr::PairSender::N2E,
                                                  zcr::PairMessageKind::Claim, keys.session_id),
                                    std::vector<std::uint8_t>(31, 7));
    ASSERT_TRUE(claim);
    // Sent without a token, as a new device has no account yet.
    post(sid_of(shown->code), zorvane::sync::PairSessionAction::Claim, std::nullopt, message_body("claim", *claim));
    auto end = wait_state(*a_, shown->pairing_id, {AccountPairingState::Failed, AccountPairingState::Done});
    EXPECT_EQ(end.failure, AccountPairingFailure::Mismatch) << (end.failure ? za::failure_text(*end.failure) : "done");
  }
  {
    SCOPED_TRACE("the new device opens an answer of 10 bytes");
    b_->pairings.table().shorten_runs_for_testing(4s);
    auto shown = run(b_->pairings.start_show(server_->base_url(), std::nullopt));
    ASSERT_TRUE(shown) << shown.error().message();
    auto code = zcr::parse_pairing_code(shown->code);
    ASSERT_TRUE(code);
    const zcr::PairKeys keys = zcr::derive_pair_keys(*code);
    const std::string sid = sid_of(shown->code);
    // In this half the test acts as the existing device and therefore needs the token of a
    // signed-in one; A itself takes no part in the run.
    const std::string token = a_->entry(account_id_ + "/token");
    // The account takes the session over, as a device entering the code does, and reads B's claim
    // for the hash its answer is bound to.
    post(sid, zorvane::sync::PairSessionAction::Takeover, token, std::nullopt);
    auto session = run(zorvane::sync::poll_pair_session(*client, sid, token));
    ASSERT_TRUE(session && session->claim) << (session ? "no claim" : session.error().message());
    // B's claim is opened with the key for the direction from the new device to the existing one,
    // and with NewShows as the mode, since B is the one showing. Any difference in this context
    // would keep the envelope shut.
    auto commitment = zcr::open_envelope_bytes(keys.n2e.span(),
                                               zcr::pair_aad(zcr::ShowMode::NewShows, zcr::PairSender::N2E,
                                                             zcr::PairMessageKind::Claim, keys.session_id),
                                               *session->claim);
    ASSERT_TRUE(commitment);
    // Computed over the opened claim and not over its sealed form, together with the kind of
    // message.
    const auto claim_hash =
        zcr::pair_message_hash(static_cast<std::uint8_t>(zcr::PairMessageKind::Claim), zorvane::base::Bytes(*commitment));
    // The answer is sealed with the key of the other direction and bound to the claim's hash.
    // Without the right hash B could not open it and would not get as far as reading the ten
    // bytes.
    auto answer = zcr::seal_envelope(keys.e2n.span(),
                                     zcr::pair_aad(zcr::ShowMode::NewShows, zcr::PairSender::E2N,
                                                   zcr::PairMessageKind::Answer, keys.session_id, claim_hash),
                                     std::vector<std::uint8_t>(10, 7));
    ASSERT_TRUE(answer);
    post(sid, zorvane::sync::PairSessionAction::Answer, token, message_body("answer", *answer));
    auto end = wait_state(*b_, shown->pairing_id, {AccountPairingState::Failed, AccountPairingState::Done});
    EXPECT_EQ(end.failure, AccountPairingFailure::Mismatch) << (end.failure ? za::failure_text(*end.failure) : "done");
    // A mismatch must leave B exactly as it was, without an account.
    EXPECT_FALSE(b_->row());
  }
}

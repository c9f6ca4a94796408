// Account pairing between two devices of one process, each with its own store and credential
// store, through the test sync server on loopback (its authority trusted through SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "core/account/flows/pairing.hpp"
#include "core/account/flows/sign_in.hpp"
#include "core/cloud/credentials.hpp"
#include "core/store/test_support.hpp"
#include "core/sync/endpoints.hpp"
#include "core/util/encoding.hpp"
#include "core/util/ids.hpp"
#include "core/util/temp_dir_test_support.hpp"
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
  explicit Device(const std::string& name)
      : dir("pair-" + name),
        store(zs::testing::open_test_store(dir.path(), zs::testing::test_device(zorvane::util::new_ulid(1)))),
        keychain(std::make_shared<zorvane::platform::MemoryCredentialStore>()),
        core(store, keychain),
        pairings(core, za::AccountContext{10s}) {}
  std::optional<zs::SyncState> row() { return *store->get_sync_state(); }
  std::string entry(const std::string& name) {
    auto r = keychain->read(name);
    if (!r || !*r) return "-";
    return std::string((*r)->begin(), (*r)->end());
  }

  zorvane::util::testing::TempDir dir;
  std::shared_ptr<zs::Store> store;
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain;
  zc::Core core;
  za::AccountPairings pairings;
};

class PairingLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(server_dir_.path());
    ASSERT_TRUE(server_->ok()) << server_->error();
    ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    thread_ = std::thread([this] { io_.run(); });
    a_ = std::make_unique<Device>("a");
    b_ = std::make_unique<Device>("b");
    sign_in_a();
  }
  void TearDown() override {
    for (Device* d : {a_.get(), b_.get()}) {
      if (!d) continue;
      for (const auto& run : d->pairings.table().live_runs()) run->fail_and_notify(AccountPairingFailure::Cancelled);
    }
    std::this_thread::sleep_for(200ms);  // the runs' clean-up deletions are bounded by 5 s; most end at once
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T run(zorvane::util::Task<T> task) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    return f.get();
  }

  // Device A creates an account on the server and signs in with a fresh data key.
  void sign_in_a() {
    auto client = zorvane::sync::ApiClient::create(server_->base_url(), std::nullopt, 10s);
    ASSERT_TRUE(client) << client.error().message();
    const std::string device_id = a_->store->local_device().id;
    std::array<std::uint8_t, 32> cred{};
    cred.fill(7);
    auto req = client->request(zorvane::sync::Verb::post, "/v0/accounts");
    req.raw_json_body(R"({"device":{"id":")" + device_id + R"(","name":"desk","platform":"linux"},"device_credential":")" +
                      zorvane::util::base64url_encode(cred) + R"("})");
    auto answer = run([&]() -> zorvane::util::Task<tl::expected<zorvane::sync::DeviceSessionResponse, zorvane::ApiError>> {
      auto response = co_await zorvane::sync::send_judged(*client, std::move(req));
      if (!response) co_return tl::unexpected(response.error());
      co_return co_await zorvane::sync::read_record<zorvane::sync::DeviceSessionResponse>(*response, 65536);
    }());
    ASSERT_TRUE(answer) << answer.error().message();
    za::SignInInput in;
    in.server_url = server_->base_url();
    in.account = "a@example";
    in.account_id = answer->account_id;
    in.device_id = device_id;
    in.token = answer->token;
    in.device_credential = zorvane::Key32(std::span<const std::uint8_t, 32>(cred));
    std::fill(in.data_key.mut().begin(), in.data_key.mut().end(), std::uint8_t{0x5a});
    in.head_seq = static_cast<std::int64_t>(answer->head_seq);
    auto signed_in = run(za::finish_sign_in(a_->core, std::move(in)));
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    account_id_ = answer->account_id;
  }

  // Waits until the run reaches one of the states, 20 s at most.
  za::AccountPairingStatus wait_state(Device& d, const std::string& id, std::initializer_list<AccountPairingState> want) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto s = d.pairings.status(id);
      EXPECT_TRUE(s.has_value());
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
    auto sa = wait_state(*a_, id_a, {AccountPairingState::Verify});
    auto sb = wait_state(*b_, id_b, {AccountPairingState::Verify});
    ASSERT_TRUE(sa.digits && sb.digits);
    EXPECT_EQ(*sa.digits, *sb.digits);
    EXPECT_EQ(sa.digits->size(), 6u);
    EXPECT_EQ(sa.peer_name, b_->store->local_device().name);

    ASSERT_TRUE(b_->pairings.confirm(id_b));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(b_->pairings.status(id_b)->state, AccountPairingState::WaitingPeerConfirm);
    EXPECT_EQ(a_->pairings.status(id_a)->state, AccountPairingState::Verify);
    EXPECT_FALSE(b_->row());

    ASSERT_TRUE(a_->pairings.confirm(id_a));
    auto done_a = wait_state(*a_, id_a, {AccountPairingState::Done, AccountPairingState::Failed});
    auto done_b = wait_state(*b_, id_b, {AccountPairingState::Done, AccountPairingState::Failed});
    EXPECT_EQ(done_a.state, AccountPairingState::Done) << (done_a.failure ? za::failure_text(*done_a.failure) : "");
    ASSERT_EQ(done_b.state, AccountPairingState::Done) << (done_b.failure ? za::failure_text(*done_b.failure) : "");
    auto row = b_->row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->account_id, account_id_);
    EXPECT_EQ(row->server_url, server_->base_url());
    EXPECT_EQ(b_->entry(account_id_ + "/dk"), std::string(32, '\x5a'));
    EXPECT_NE(b_->entry(account_id_ + "/device-credential"), a_->entry(account_id_ + "/device-credential"));
    EXPECT_NE(b_->entry(account_id_ + "/token"), "-");
  }

  zorvane::util::testing::TempDir server_dir_{"pair-server"};
  std::optional<zorvane::testing::TestSyncServer> server_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::thread thread_;
  std::unique_ptr<Device> a_, b_;
  std::string account_id_;
};

}  // namespace

TEST_F(PairingLiveTest, ExistingDeviceShowsTheCodeAndTheNewOneEntersIt) {
  auto shown = run(a_->pairings.start_show(std::nullopt, std::nullopt));
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->server_url, server_->base_url());
  auto entered = run(b_->pairings.start_enter(shown->code, server_->base_url()));
  ASSERT_TRUE(entered) << entered.error().message();
  confirm_both_and_check(shown->pairing_id, *entered);
}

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
  ASSERT_TRUE(a_->pairings.cancel(shown->pairing_id));
  auto a_end = wait_state(*a_, shown->pairing_id, {AccountPairingState::Failed});
  EXPECT_EQ(a_end.failure, AccountPairingFailure::Cancelled);
  ASSERT_TRUE(b_->pairings.confirm(*entered));
  auto b_end = wait_state(*b_, *entered, {AccountPairingState::Failed, AccountPairingState::Done});
  EXPECT_EQ(b_end.state, AccountPairingState::Failed);
  EXPECT_FALSE(b_->row());

  // Entering the same code again is refused by the table (recorded as used).
  Device c("c");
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

// Two devices of one account on the test sync server, each a desktop sync runtime over its own
// store and credential store, in one process: a text captured on A arrives on B, a pin and a
// delete made on B reach A, and the server's files never hold the text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/cloud/credentials.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "base/ids.hpp"
#include "crypto/account_requests.hpp"
#include "crypto/recovery.hpp"
#include "desktop/cloud/sync_runtime.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

using namespace std::chrono_literals;

// Runs two complete sync runtimes against one test server and checks that changes made in one
// store show up in the other. SetUp makes the account over the plain client, joins the second
// device to it, and has prepare write each store's sync row and credentials before that store's
// engine starts. The test then touches only the two stores, so whatever appears on the other side
// was carried by the engines. They work in the background, which is why results are polled for
// with a time limit. TearDown stops each engine before shutting down the runtime it runs on.
constexpr std::string_view kDeviceA = "01ARZ3NDEKTSV4RRFFQ69G5FAA";
constexpr std::string_view kDeviceB = "01ARZ3NDEKTSV4RRFFQ69G5FBB";

// Members are destroyed in reverse order: the runtime goes first and the temporary folder with the
// store's files goes after everything that uses it. rt stays null until prepare has made the
// runtime, and TearDown relies on that.
struct Device {
  std::string id;
  base::testing::TempDir dir{"cloud-device"};
  std::shared_ptr<store::Store> store;
  std::shared_ptr<platform::MemoryCredentialStore> keychain = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<desktop::SyncRuntime> rt;
};

// ASSERT_TRUE returns from put alone. A failed write marks the test as failed, but prepare still
// goes on to its next step.
void put(platform::CredentialStore& k, const std::string& entry, std::span<const std::uint8_t> value) {
  ASSERT_TRUE(k.write(entry, value).has_value());
}
// The span only points at the characters of s, so they must outlive it. prepare passes a token
// that its caller holds for the whole call.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// done runs on the calling thread, at least once, with 20 ms between tries. The limit is checked
// only after a failed try, so a condition that has just become true still counts, and a slow done
// can run past the limit.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Reads each regular file whole and looks for the exact bytes, so it finds the text only where it
// stands unbroken and unencoded within one file.
bool files_hold(const std::filesystem::path& dir, std::string_view text) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) return true;
  }
  return false;
}

class TwoDevices : public LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    // This key goes into the recovery record and, through prepare, into both credential stores. B
    // does not take it from the join answer, which supplies only B's token and the account id to
    // compare.
    data_key_.fill(0x5a);

    // A creates the account and stores a recovery record; B joins with the recovery code.
    a_.id = std::string(kDeviceA);
    b_.id = std::string(kDeviceB);
    const auto created = create_account(*client_, a_.id, 0xa1);
    account_ = created.account_id;
    token_a_ = created.token;
    auto recovery = crypto::create_recovery(crypto::DataKey(std::span<const std::uint8_t, 32>(data_key_)));
    ASSERT_TRUE(recovery);
    auto set_body = crypto::secret_request_body(crypto::RecoverySetRequest::create(*recovery));
    ASSERT_TRUE(set_body);
    // The captures live in the closure, not in the coroutine frame. The closure is a temporary
    // that lasts until the end of this statement, and run_task has returned the result by then; a
    // task kept for later would refer to a dead closure.
    auto put_recovery = run_task([&]() -> base::Task<tl::expected<void, ApiError>> {
      auto req = client_->request(sync::Verb::put, "/v0/recovery", token_a_);
      req.raw_json_body(*set_body);
      auto r = co_await sync::send_judged(*client_, std::move(req));
      if (!r) co_return tl::unexpected(r.error());
      co_return tl::expected<void, ApiError>();
    }());
    ASSERT_TRUE(put_recovery) << put_recovery.error().message();
    std::array<std::uint8_t, 32> cred_b{};
    cred_b.fill(0xb2);
    auto join = crypto::RecoveryJoinRequest::from_code(recovery->secret, crypto::DeviceRecord{b_.id, "laptop", "linux"},
                                                       cred_b);
    ASSERT_TRUE(join);
    auto join_body = crypto::secret_request_body(*join);
    ASSERT_TRUE(join_body);
    auto joined_text = run_task(post_json(*client_, "/v0/recovery/join", *join_body));
    ASSERT_TRUE(joined_text) << joined_text.error().message();
    auto joined = sync::RecoveryJoinResponse::from_json(*joined_text);
    ASSERT_TRUE(joined);
    // The recovery code has to lead to A's account; with another account id the two engines would
    // have nothing in common.
    ASSERT_EQ(joined->account_id, account_);

    // The fill bytes repeat those used above, 0xa1 at account creation and 0xb2 at the join, so
    // each stored device credential matches the one the server was given.
    prepare(a_, token_a_, 0xa1);
    prepare(b_, joined->token, 0xb2);
  }
  // gtest calls this even when SetUp stopped at a failed assertion, so a device without a runtime
  // is skipped.
  void TearDown() override {
    for (Device* d : {&a_, &b_}) {
      if (!d->rt) continue;
      // The stop task needs the runtime's executor, so its end is awaited before the shutdown.
      base::spawn(d->rt->runtime->executor(), cloud::stop_engine(d->rt->engine), boost::asio::use_future).get();
      d->rt->runtime->shutdown();
    }
  }

  // The sync_state row and the three entries, as a sign-in leaves them; then the engine starts.
  void prepare(Device& d, const std::string& token, std::uint8_t credential_fill) {
    d.store = store::testing::open_test_store(d.dir.path(), store::testing::test_device(d.id));
    ASSERT_TRUE(d.store);
    {
      // The block ends the writer's life before a runtime is started on the same store. last_seq 0
      // makes the device begin at the start of the operation log.
      auto w = zorvane::store::StoreAccess::writer(*d.store);
      ASSERT_TRUE(w->execute("INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled,"
                             " logged_in_at) VALUES (1, ?1, 'me', ?2, ?3, 0, 1, 0)",
                             server_->base_url(), account_, d.id)
                      .has_value());
    }
    std::array<std::uint8_t, 32> credential{};
    credential.fill(credential_fill);
    put(*d.keychain, cloud::keychain_dk_entry(account_), data_key_);
    put(*d.keychain, cloud::keychain_token_entry(account_), bytes_of(token));
    put(*d.keychain, cloud::keychain_device_credential_entry(account_), credential);
    d.rt = desktop::make_sync_runtime(d.store, d.keychain, d.dir.path(),
                                      std::make_shared<desktop::AutoDownloadMarker>(d.dir.path()));
    // value() opens the result of the spawn itself; what is left is the engine's own result, with
    // its own error to report.
    auto started = base::spawn(d.rt->runtime->executor(), desktop::engine_start_logged(*d.rt, d.id),
                               boost::asio::use_future)
                       .get().value();
    ASSERT_TRUE(started) << started.error().message();
  }

  // Matches on the preview, so the text must be short enough for the preview to hold it whole. A
  // failed query and a missing row both give nullopt.
  std::optional<std::string> item_with_text(Device& d, const std::string& text) {
    auto conn = zorvane::store::StoreAccess::read(*d.store);
    auto id = conn->query_row("SELECT id FROM items WHERE preview = ?1",
                              [](const store::sql::Statement& s) { return s.get_text(0); }, text);
    return id && *id ? std::optional<std::string>(**id) : std::nullopt;
  }
  bool pinned(Device& d, const std::string& id) {
    auto conn = zorvane::store::StoreAccess::read(*d.store);
    auto p = conn->query_row("SELECT pinned_at IS NOT NULL FROM items WHERE id = ?1",
                             [](const store::sql::Statement& s) { return s.get_bool(0); }, id);
    return p && *p && **p;
  }

  Device a_;
  Device b_;
  std::array<std::uint8_t, 32> data_key_{};
  std::string account_;
  std::string token_a_;
};

TEST_F(TwoDevices, CopyPinAndDeleteFollowTheOtherDevice) {
  // A running engine is woken (the sync-now path).
  const auto version = a_.store->store_change_version();
  // The wake is awaited, so the store version can be compared at once, without polling.
  base::spawn(a_.rt->runtime->executor(), desktop::wake_engine(*a_.rt), boost::asio::use_future).get();
  EXPECT_GT(a_.store->store_change_version(), version);

  // The process id makes the text differ between runs, which keeps the searches below from
  // matching anything else.
  const std::string text = "copied on A, secret " + std::to_string(::getpid());
  (void)store::testing::capture_text(*a_.store, text, base::now_ms());
  ASSERT_TRUE(eventually([&] { return item_with_text(b_, text).has_value(); })) << "the text never reached B";
  // The id is looked up in each store separately, so the test does not depend on both devices
  // using the same one.
  const std::string on_a = *item_with_text(a_, text);
  const std::string on_b = *item_with_text(b_, text);

  ASSERT_TRUE(b_.store->pin_item_and_notify(on_b, true).has_value());
  EXPECT_TRUE(eventually([&] { return pinned(a_, on_a); })) << "the pin never reached A";

  ASSERT_TRUE(b_.store->remove_item_and_notify(on_b).has_value());
  EXPECT_TRUE(eventually([&] { return !item_with_text(a_, text).has_value(); })) << "the delete never reached A";

  // A's engine may still be in the pass that applied the delete: it settles to idle, not to an error.
  EXPECT_TRUE(eventually([&] { return a_.rt->engine->status().kind == cloud::SyncStatus::Kind::Idle; }))
      << "A's engine ended as " << a_.rt->engine->status().word();
  // The text has already reached B, so finding nothing here means it passed through the server
  // unreadable, not that it never got there.
  EXPECT_FALSE(files_hold(dir_.path(), text)) << "the server's files hold the copied text";
}

}  // namespace
}  // namespace zorvane::live

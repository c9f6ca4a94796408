// Media set aside at a sign-out come back when the device signs in to the same account again,
// against the test sync server on loopback: only what the server still holds, with its pin, and a
// refused check leaves everything as it was.
#include <gtest/gtest.h>

#include "base/expected_macros.hpp"
#include "core/account/flows/sign_in.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/media_test_support.hpp"
#include "core/cloud/remote_media.hpp"
#include "core/store/cloud/cloud_apply.hpp"
#include "core/cloud/resets.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/cloud/internal/cloud_apply.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

namespace za = account;
namespace zc = cloud;
namespace zct = cloud::testing;
namespace zst = store::testing;

// sign_in and account_keys both fill the data key with this byte, so images sealed with keys_
// belong to the same key the account signs in with. Changing it in only one of the two would part
// them.
constexpr std::uint8_t kKeyFill = 0x5a;

crypto::ItemKeys account_keys() {
  crypto::DataKey dk;
  std::fill(dk.mut().begin(), dk.mut().end(), kKeyFill);
  return crypto::derive_item_keys(dk);
}

// Holds one store, one Core and one account for the whole test. The account id, token and device
// id are reused by each sign_in, which is what makes a later sign-in one to the same account from
// the same device.
class SignInRestoreLiveTest : public LiveServerTest {
 protected:
  // The base SetUp runs first because create_account needs client_. The store is opened before the
  // Core, which is built on it.
  void SetUp() override {
    LiveServerTest::SetUp();
    store_ = zst::open_test_store(data_.path());
    ASSERT_NE(store_, nullptr);
    core_.emplace(store_, keychain_);
    const auto a = create_account(*client_, store_->local_device().id);
    account_id_ = a.account_id;
    token_ = a.token;
  }

  // Runs finish_sign_in to its end with the same inputs on each call, so a different outcome comes
  // from the server or the store and not from the request.
  tl::expected<za::SignInReport, AccountError> sign_in() {
    za::SignInInput in;
    in.server_url = server_->base_url();
    in.account = "me";
    in.account_id = account_id_;
    in.device_id = store_->local_device().id;
    in.token = token_;
    std::array<std::uint8_t, 32> cred{};
    cred.fill(7);
    in.device_credential = Key32(std::span<const std::uint8_t, 32>(cred));
    std::fill(in.data_key.mut().begin(), in.data_key.mut().end(), kKeyFill);
    in.pinned_fingerprint = fingerprint_of(*server_);
    return run_task(za::finish_sign_in(*core_, std::move(in)));
  }

  // The first test of row covers a failed read, the second a store with no signed-in account. A
  // failed ASSERT here leaves only this helper, so the test checks the resulting counts itself.
  void sign_out() {
    auto row = store_->get_sync_state();
    ASSERT_TRUE(row && *row);
    auto r = zc::sign_out_reset_blocking(*core_, **row, false);
    ASSERT_TRUE(r) << r.error().message();
  }

  // An image of another device, its chunks on the server, recorded here without its bytes.
  void receive_image(const std::string& id, unsigned blob_base, std::uint8_t shade) {
    // The image is sealed with the account's own keys, then its blobs go to the server before the
    // item is recorded locally, so the row refers to blobs that can be found there.
    const auto media = zct::sealed_image(keys_, id, zct::solid_png(6, 5, shade), {.blob_base = blob_base});
    for (const auto& [blob, bytes] : media.blobs) {
      auto r = run_task(sync::put_blob(*client_, token_, blob, std::string(bytes.begin(), bytes.end())));
      ASSERT_TRUE(r) << r.error().message();
    }
    store::RemoteApplyCounts counts;
    zst::in_tx(*store_, [&](store::sql::Connection& conn) -> store::StoreResult<void> {
      return store::insert_remote_image(conn, *store_, media.item, zc::open_remote_image(keys_, media.item), counts, false);
    });
    // One insertion shows that the item was new to the store, so the later counts of rows start
    // from a known state.
    ASSERT_EQ(counts.inserted, 1u) << id;
    // The first blob is enough for the test: marking that one as expired or lost is how it makes a
    // whole image count as gone.
    blobs_[id] = media.blobs.front().first;
  }

  // A query that yields no value gives -1, which cannot be mistaken for an expected count of 0.
  std::int64_t count(const std::string& sql) { return zst::int_value(*store_, sql).value_or(-1); }
  std::int64_t detached() { return count("SELECT count(*) FROM kv WHERE k GLOB 'detached_media/*'"); }
  // Counts the HEAD requests logged since the last clear and then empties the log, so two calls in
  // a row do not count the same request twice. Its own GET does not enter the count.
  std::int64_t heads() {
    auto got = run_task(get_log());
    auto log = json::parse(got.value_or("{}"));
    std::int64_t n = 0;
    if (const auto* list = log ? log->find("requests") : nullptr; list && list->as_array()) {
      for (const auto& r : *list->as_array()) n += *r.find("method")->as_string() == "HEAD" ? 1 : 0;
    }
    clear_log();
    return n;
  }
  base::Task<tl::expected<std::string, ApiError>> get_log() {
    ZV_CO_ASSIGN_OR_RETURN(auto response,
        co_await sync::send_judged(*client_, client_->request(sync::Verb::get, "/_test/log")));
    // The body is read up to 1 << 20, that is 1,048,576 bytes, and an absent body becomes an empty
    // string.
    ZV_CO_ASSIGN_OR_RETURN(auto text, co_await sync::read_api_body(response, 1 << 20));
    co_return text.value_or(std::string());
  }
  void clear_log() {
    // The coroutine reads this from its closure. The closure is a temporary that lasts to the end
    // of the full expression, and run_task finishes within it.
    auto r = run_task([this]() -> base::Task<tl::expected<void, ApiError>> {
      auto response = co_await sync::send_judged(*client_, client_->request(sync::Verb::delete_, "/_test/log"));
      if (!response) co_return tl::unexpected(response.error());
      co_return tl::expected<void, ApiError>();
    }());
    ASSERT_TRUE(r);
  }

  // Members are destroyed in reverse order, so the Core goes first, then the store, and the
  // directory that holds the store's files last.
  base::testing::TempDir data_{"restore-data"};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<platform::MemoryCredentialStore> keychain_ = std::make_shared<platform::MemoryCredentialStore>();
  std::optional<zc::Core> core_;
  std::string account_id_;
  std::string token_;
  const crypto::ItemKeys keys_ = account_keys();
  std::map<std::string, std::string> blobs_;  // item id → its first blob
};

const std::string kKept = crypto::testing::test_id(501);
const std::string kPinned = crypto::testing::test_id(502);
const std::string kExpired = crypto::testing::test_id(503);
const std::string kLost = crypto::testing::test_id(504);

// Goes through a sign-in with nothing set aside, a sign-out with four images, a refused sign-in
// and a successful one. Each stage builds on the state left by the one before, so their order
// matters.
TEST_F(SignInRestoreLiveTest, SignInBringsBackWhatTheServerStillHolds) {
  // SetUp has already talked to the server, so the log is emptied before requests are counted.
  clear_log();
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(heads(), 0) << "no detached record: no check";

  receive_image(kKept, 600, 40);
  receive_image(kPinned, 610, 80);
  receive_image(kExpired, 620, 120);
  receive_image(kLost, 630, 160);
  ASSERT_TRUE(zorvane::store::StoreAccess::writer(*store_)->execute("UPDATE items SET pinned_at = 1234 WHERE id = ?1", kPinned));
  sign_out();
  EXPECT_EQ(count("SELECT count(*) FROM items"), 0);
  ASSERT_EQ(detached(), 4);
  // One unreadable record among them.
  ASSERT_TRUE(zorvane::store::StoreAccess::writer(*store_)->execute("INSERT INTO kv (k, v) VALUES (?1, 'not json')",
                                        "detached_media/" + account_id_ + "/" + crypto::testing::test_id(505)));
  // Only the first blob of each of these two images changes state; kKept and kPinned are left
  // alone on the server.
  control(*client_, "blob", R"({"account_id":")" + account_id_ + R"(","id":")" + blobs_[kExpired] +
                                R"(","state":"expired"})");
  control(*client_, "blob", R"({"account_id":")" + account_id_ + R"(","id":")" + blobs_[kLost] +
                                R"(","state":"lost"})");

  // A refused check fails the sign-in before anything is stored; the records stay.
  control(*client_, "fault", R"({"method":"HEAD","path":"/v0/blobs/*","status":500})");
  clear_log();
  auto refused = sign_in();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AccountError::Kind::Server) << refused.error().message();
  EXPECT_FALSE(*store_->get_sync_state());
  // Four image records and the unreadable one make five, so the refused attempt consumed none of
  // them.
  EXPECT_EQ(detached(), 5);
  EXPECT_EQ(count("SELECT count(*) FROM items"), 0);

  // No call withdraws the fault before this sign-in, so the test relies on the refused attempt
  // having used it up.
  clear_log();
  auto signed_in = sign_in();
  ASSERT_TRUE(signed_in) << signed_in.error().message();
  EXPECT_EQ(heads(), 4) << "one HEAD per readable item";
  // All five records are gone although only four items were checked: the unreadable one is dropped
  // without a request, and those of the expired and lost images go as well.
  EXPECT_EQ(detached(), 0);
  struct Want {
    const std::string& id;
    std::int64_t rows;
    std::int64_t pinned;
  };
  // A pinned value of 0 stands for no pin, matching the COALESCE in the query below. For the two
  // images with no row it is not compared.
  const Want wants[] = {{kKept, 1, 0}, {kPinned, 1, 1234}, {kExpired, 0, 0}, {kLost, 0, 0}};
  for (const auto& w : wants) {
    EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = '" + w.id + "'"), w.rows) << w.id;
    if (w.rows) {
      EXPECT_EQ(count("SELECT COALESCE(pinned_at, 0) FROM items WHERE id = '" + w.id + "'"), w.pinned) << w.id;
      EXPECT_EQ(count("SELECT count(*) FROM media_remote WHERE item_id = '" + w.id + "'"), 1) << w.id;
      EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = '" + w.id + "' AND blob_path IS NULL"), 1)
          << w.id << ": restored without its bytes";
    }
  }
}

}  // namespace
}  // namespace zorvane::live

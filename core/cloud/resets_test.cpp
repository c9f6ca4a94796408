#include "core/cloud/resets.hpp"

#include <gtest/gtest.h>

#include "core/store/sync_test_support.hpp"
#include "core/util/run_task_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
namespace zu = zorvane::util;
using zorvane::platform::MemoryCredentialStore;

namespace {

class ResetsTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    zst::StoreTest::SetUp();
    keychain_ = std::make_shared<MemoryCredentialStore>();
    core_ = std::make_unique<zc::Core>(store_, keychain_);
  }
  zs::SyncState row() { return **store_->get_sync_state(); }
  void put(const std::string& entry) {
    std::vector<std::uint8_t> b(32, 'v');
    ASSERT_TRUE(keychain_->write(entry, b).has_value());
  }
  bool has(const std::string& entry) { return keychain_->read(entry)->has_value(); }

  std::shared_ptr<MemoryCredentialStore> keychain_;
  std::unique_ptr<zc::Core> core_;
};

}  // namespace

TEST_F(ResetsTest, SignOutWithoutASessionChangesNothing) {
  const auto before = core_->session_snapshot();
  zs::SyncState none;
  none.account_id = "ACCOUNT";
  auto r = zc::sign_out_reset_blocking(*core_, none, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid argument: not logged in to sync");
  EXPECT_EQ(core_->session_snapshot().generation, before.generation);
  EXPECT_FALSE(before.sync_session_token.is_cancelled());
}

TEST_F(ResetsTest, SignOutRemembersTheSessionAndParksRemoteOnlyMedia) {
  struct Case {
    const char* name;
    bool revoked;
    std::optional<std::string> revoked_after;
  };
  for (const Case& c : {Case{"logout", false, std::nullopt}, Case{"removed device", true, "ACCOUNT"}}) {
    SCOPED_TRACE(c.name);
    zst::exec(*store_, "DELETE FROM items; DELETE FROM kv WHERE k LIKE 'detached_media/%'");
    zst::sign_in(*store_, "DEVICE", true, false, 42);
    zst::exec(*store_, "INSERT INTO kv (k, v) VALUES ('device_revoked', CAST('EARLIER' AS BLOB))");
    {
      auto w = store_->writer();
      zst::FixtureItem remote_only{zst::item_id(1), "picture", 1'700'000'000'000, 5, "01HZZZZZZZZZZZZZZZZZZZZZZZ", {}, 1};
      zst::insert_fixture_item(*w, remote_only);
      zst::insert_fixture_item(*w, zst::FixtureItem{zst::item_id(2), "kept text"});
      ASSERT_TRUE(w->execute("UPDATE items SET kind = 2, blob_path = NULL WHERE id = ?1", zst::item_id(1)).has_value());
      ASSERT_TRUE(w->execute("INSERT INTO media_remote (remote_id, item_id, wire) VALUES (?1, ?1, CAST(?2 AS BLOB))",
                             zst::item_id(1), std::string(R"({"id":"x","kind":"image"})"))
                      .has_value());
    }
    const auto before = core_->session_snapshot();
    ASSERT_TRUE(zc::sign_out_reset_blocking(*core_, row(), c.revoked).has_value());

    EXPECT_FALSE(*store_->get_sync_state());
    EXPECT_TRUE(before.sync_session_token.is_cancelled());
    EXPECT_NE(core_->session_snapshot().generation, before.generation);
    EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'last_sync_seq'"), "42");
    EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'last_account_id'"), "ACCOUNT");
    EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'last_device_id'"), "DEVICE");
    EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'last_server_url'"), "https://sync.example");
    EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'device_revoked'"), c.revoked_after);
    EXPECT_EQ(zst::int_value(*store_, "SELECT COUNT(*) FROM items"), 1);
    EXPECT_EQ(zst::int_value(*store_, "SELECT COUNT(*) FROM media_remote"), 0);
    EXPECT_EQ(zst::int_value(*store_, "SELECT COUNT(*) FROM kv WHERE k = 'detached_media/ACCOUNT/" + zst::item_id(1) + "'"), 1);
    EXPECT_EQ(store_->cached_item_count(), 1u);
  }
}

// Once the account's key is gone, shared texts are hashed with the key the store hashes new
// captures with: the LAN group's when there is one.
TEST_F(ResetsTest, SignOutRehashesWithTheLanKeyWhenThereIsOne) {
  zst::sign_in(*store_, "DEVICE");
  store_->set_hash_key(zs::HashKey{1});
  const std::string id = zst::capture_text(*store_, "shared words", 10);
  store_->set_peer_hash_key_slot(zs::HashKey{2});
  ASSERT_TRUE(zc::sign_out_reset_blocking(*core_, row(), false).has_value());
  const std::string text = "shared words";
  const auto want = store_->content_hash(1, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  auto w = store_->writer();
  auto stored = w->query_row("SELECT hash FROM items WHERE id = ?1",
                             [](const zs::sql::Statement& s) { return s.get_blob(0); }, id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(zs::sql::Bytes(want.begin(), want.end()), **stored);
  EXPECT_FALSE(store_->hash_key());
}

TEST_F(ResetsTest, LocalSignOutClearsTheEntriesItShould) {
  struct Case {
    const char* name;
    bool revoked;
    bool fail_deletes;
    bool dk_after;
    std::string warning;
  };
  const std::string f(MemoryCredentialStore::kFailureText);
  const std::vector<Case> cases = {
      {"logout deletes all three", false, false, false, ""},
      {"removal keeps the data key", true, false, true, ""},
      {"a refused delete still signs out", false, true, true,
       "secret store error: signed out; the keychain may still hold leftovers (token: " + f + "; dk: " + f +
           "; device-credential: " + f + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zst::sign_in(*store_, "DEVICE");
    for (const char* e : {"ACCOUNT/token", "ACCOUNT/dk", "ACCOUNT/device-credential"}) put(e);
    keychain_->fail_always(false);
    const auto signed_in = row();
    keychain_->fail_always(c.fail_deletes);
    auto r = zu::testing::run_task(zc::sign_out_local(*core_, signed_in, c.revoked));
    keychain_->fail_always(false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r ? (*r)->message() : "", c.warning);
    EXPECT_FALSE(*store_->get_sync_state());
    EXPECT_EQ(has("ACCOUNT/dk"), c.dk_after);
    EXPECT_EQ(has("ACCOUNT/token"), c.fail_deletes);
  }
}

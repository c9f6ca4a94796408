/*
 * Checks what leaving and entering an account do to the database, the Core's sync session and the
 * credential entries. A test prepares the store, runs one reset through the Core and reads the
 * rows and key-value entries back. A success is expected to cancel the token in a session snapshot
 * taken before it, while a failure has to leave the session alone. What a sign-out stores under
 * the last_ keys is what a later sign-in reads to decide whether to resume or start over.
 */
#include "core/cloud/resets.hpp"

#include <gtest/gtest.h>

#include "core/store/sync_test_support.hpp"
#include "core/store/sync_state.hpp"
#include "base/run_task_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
namespace zu = zorvane::base;
using zorvane::platform::MemoryCredentialStore;

namespace {

// The tests share the store and the key store with the Core, so they can seed them or make them
// fail from outside and see what the Core did.
class ResetsTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    zst::StoreTest::SetUp();
    keychain_ = std::make_shared<MemoryCredentialStore>();
    core_ = std::make_unique<zc::Core>(store_, keychain_);
  }
  // Unwraps both the result and the optional row, so it may only be called while a sign-in exists.
  zs::SyncState row() { return **store_->get_sync_state(); }
  void put(const std::string& entry) {
    std::vector<std::uint8_t> b(32, 'v');
    ASSERT_TRUE(keychain_->write(entry, b).has_value());
  }
  // Looks through the result without checking it, so the read itself has to succeed.
  bool has(const std::string& entry) { return keychain_->read(entry)->has_value(); }

  std::shared_ptr<MemoryCredentialStore> keychain_;
  std::unique_ptr<zc::Core> core_;
};

}  // namespace

TEST_F(ResetsTest, SignOutWithoutASessionChangesNothing) {
  const auto before = core_->session_snapshot();
  zs::SyncState none;
  // Naming the account in the argument is not enough: the check is on the stored row, and there is
  // none.
  none.account_id = "ACCOUNT";
  auto r = zc::sign_out_reset_blocking(*core_, none, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid argument: not logged in to sync");
  // The Core's reset runs only after a commit, so the failed call leaves the running session as it
  // was.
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
    // An earlier value makes both outcomes visible: a plain logout has to remove it and a removal
    // has to replace it with ACCOUNT.
    zst::exec(*store_, "INSERT INTO kv (k, v) VALUES ('device_revoked', CAST('EARLIER' AS BLOB))");
    {
      auto w = zorvane::store::StoreAccess::writer(*store_);
      // The update below turns this item into a picture without a local path, and the media_remote
      // row makes it remote-only. The second item is plain text and has to survive the sign-out.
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
    // Only the text is left; the picture now exists just as the detached_media entry under the
    // account and its id.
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
  // The text is captured under the account's key and the LAN key is set only afterwards, so the
  // stored hash can match the LAN key only if the sign-out rehashes it.
  store_->set_hash_key(zs::HashKey{1});
  const std::string id = zst::capture_text(*store_, "shared words", 10);
  store_->set_peer_hash_key_slot(zs::HashKey{2});
  ASSERT_TRUE(zc::sign_out_reset_blocking(*core_, row(), false).has_value());
  const std::string text = "shared words";
  // Computed after the sign-out, with the key the store would now use for a new capture.
  const auto want = store_->content_hash(1, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  auto w = zorvane::store::StoreAccess::writer(*store_);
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
    // The order matters: entries are written and the row is read before deletes start to fail, and
    // failing is switched off again before has() reads.
    const auto signed_in = row();
    keychain_->fail_always(c.fail_deletes);
    auto r = zu::testing::run_task(zc::sign_out_local(*core_, signed_in, c.revoked));
    keychain_->fail_always(false);
    // A refused delete is not an error: the sign-out has been committed by then, so the call
    // succeeds and carries the warning as its value.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r ? (*r)->message() : "", c.warning);
    EXPECT_FALSE(*store_->get_sync_state());
    EXPECT_EQ(has("ACCOUNT/dk"), c.dk_after);
    EXPECT_EQ(has("ACCOUNT/token"), c.fail_deletes);
  }
}

namespace {

// The account and the check value for its data key are what the tests vary, as these decide
// between resuming and starting over. The device id differs from the DEVICE of the other sign-ins,
// so a test can tell which one was kept.
zc::SignInSwitch sign_in_to(std::string account_id, std::string dk_check) {
  zc::SignInSwitch in;
  in.server_url = "https://sync.example";
  in.account = "me";
  in.account_id = std::move(account_id);
  in.device_id = "NEWDEVICE";
  in.dk_check = std::move(dk_check);
  in.device = zst::test_device();
  in.logged_in_at = 1000;
  in.hash_key = zs::HashKey{3};
  return in;
}

}  // namespace

TEST_F(ResetsTest, SignInKeepsOrWipesTheBookkeeping) {
  struct Case {
    const char* name;
    std::optional<std::string> last_account;  // left by an earlier sign-out
    std::optional<std::string> last_dk_check;
    std::optional<std::string> last_sync_seq;
    std::string account;
    std::string error;  // empty: success
    std::optional<std::string> switched_from;
    std::int64_t last_seq;
    std::optional<std::string> history;
    std::int64_t outbox_rows;
  };
  // Both the account and the key check have to match for the saved 42 to be used. A different key
  // under the same account counts as a switch as well, so ACC is reported as the account left and
  // the outbox is emptied. A malformed cursor is refused, not read as 0 or cut down to 12.
  const std::vector<Case> cases = {
      // A history pull that is due starts at the first sequence number; only a saved cursor resumes.
      {"first sign-in", std::nullopt, std::nullopt, std::nullopt, "ACC", "", std::nullopt, 0, "due", 1},
      {"same account and key, saved cursor", "ACC", "check", "42", "ACC", "", std::nullopt, 42, std::nullopt, 1},
      {"same account and key, no cursor", "ACC", "check", std::nullopt, "ACC", "", std::nullopt, 0, "due", 1},
      {"same account, another key", "ACC", "other", "42", "ACC", "", "ACC", 0, "due", 0},
      {"another account", "OLD", "check", "42", "ACC", "", "OLD", 0, "due", 0},
      {"negative cursor", "ACC", "check", "-5", "ACC", "invalid argument: invalid saved sync cursor", {}, 0, {}, 1},
      {"cursor with letters", "ACC", "check", "12a", "ACC", "invalid argument: invalid saved sync cursor", {}, 0, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zst::exec(*store_, "DELETE FROM sync_state; DELETE FROM kv; DELETE FROM outbox");
    // One waiting operation shows whether the outbox survived: it stays for a first sign-in or a
    // resumed account and goes with a switch.
    zst::exec(*store_, "INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES ('op', 2, 'item', 1, "
                       "'{\"op_id\":\"op\",\"device_id\":\"OLDDEVICE\",\"ts\":1,\"type\":\"pin\",\"item_id\":\"item\"}')");
    // No value leaves the key out altogether, as on a device that has no earlier sign-out to
    // remember.
    auto set = [&](const char* k, const std::optional<std::string>& v) {
      if (v) zst::exec(*store_, std::string("INSERT INTO kv (k, v) VALUES ('") + k + "', CAST('" + *v + "' AS BLOB))");
    };
    set("last_account_id", c.last_account);
    set("last_dk_check", c.last_dk_check);
    set("last_sync_seq", c.last_sync_seq);
    const auto before = core_->session_snapshot();
    auto r = zc::switch_sync_account_blocking(*core_, sign_in_to(c.account, "check"));
    // A refusal changes nothing: no row is written, and the unusable cursor and the session stay
    // as they were.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(*store_->get_sync_state());
      EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'last_sync_seq'"), c.last_sync_seq);
      EXPECT_EQ(core_->session_snapshot().generation, before.generation);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.switched_from);
    EXPECT_TRUE(before.sync_session_token.is_cancelled());
    const auto row = **store_->get_sync_state();
    EXPECT_EQ(row.account_id, c.account);
    EXPECT_EQ(row.device_id, "NEWDEVICE");
    EXPECT_EQ(row.last_seq, c.last_seq);
    EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'sync_history'"), c.history);
    // The saved cursor has done its work once the row holds the position, so the key is gone; the
    // next sign-out writes it again.
    EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'last_sync_seq'"), std::nullopt);
    EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'last_dk_check'"), "check");
    EXPECT_EQ(zst::int_value(*store_, "SELECT COUNT(*) FROM outbox"), c.outbox_rows);
    EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'account_switched'"),
              c.switched_from ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(store_->hash_key(), zs::HashKey{3});
  }
}

// A sign-in that takes over one made through a LAN host leaves the LAN host's account and pulls
// the new account's history from its first operation, not from where the LAN session stood.
TEST_F(ResetsTest, TakingOverALanHostSignInPullsTheWholeHistory) {
  zst::sign_in(*store_, "DEVICE", true, false, 42);
  // With a host fingerprint the row stands for a sign-in made through a LAN host.
  zst::exec(*store_, "UPDATE sync_state SET host_fingerprint = zeroblob(32)");
  auto in = sign_in_to("ACC", "check");
  // Names the account to be replaced, and the next line the session it was seen in. In the test
  // after this one a different account without these is refused.
  in.lan_login_account = "ACCOUNT";
  in.session_generation = core_->session_snapshot().generation;
  auto r = zc::switch_sync_account_blocking(*core_, in);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, std::optional<std::string>("ACCOUNT"));
  EXPECT_EQ(row().account_id, "ACC");
  EXPECT_EQ(row().last_seq, 0);
  EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'sync_history'"), "due");
}

// With a row still present the same account is accepted and keeps its cursor and its device id,
// although the request brings NEWDEVICE. A different account is refused instead of switched to.
TEST_F(ResetsTest, SignInAgainWhileSignedIn) {
  zst::sign_in(*store_, "DEVICE", false, false, 42);
  auto same = zc::switch_sync_account_blocking(*core_, sign_in_to("ACCOUNT", "check"));
  ASSERT_TRUE(same.has_value()) << same.error().message();
  const auto row = **store_->get_sync_state();
  EXPECT_EQ(row.last_seq, 42);
  EXPECT_EQ(row.device_id, "DEVICE");
  EXPECT_TRUE(row.enabled);
  auto other = zc::switch_sync_account_blocking(*core_, sign_in_to("OTHER", "check"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "invalid argument: logged in to another account");
}

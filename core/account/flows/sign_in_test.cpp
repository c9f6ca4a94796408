#include "core/account/flows/sign_in.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/cloud/credentials.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/sync_test_support.hpp"
#include "base/run_task_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace za = zorvane::account;
namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
using zorvane::AccountError;
using zorvane::Key32;
using zorvane::SecretBytes;

namespace {

// The memory store with scripted failures: the N-th write, reads of chosen entries, and, once a
// write has failed, every write or delete of chosen entries (the rollback's restores).
class ScriptedKeychain final : public zorvane::platform::CredentialStore {
 public:
  tl::expected<std::optional<SecretBytes>, zorvane::platform::CredentialError> read(std::string_view entry) override {
    std::lock_guard lock(mu_);
    ++reads;
    if (failing_reads.contains(std::string(entry))) return tl::unexpected(zorvane::platform::CredentialError{zorvane::platform::CredentialFailure::Locked, "keyring locked"});
    return inner.read(entry);
  }
  tl::expected<void, zorvane::platform::CredentialError> write(std::string_view entry, std::span<const std::uint8_t> value) override {
    std::lock_guard lock(mu_);
    if (++writes == fail_write_at || (failed_ && broken_after_failure.contains(std::string(entry)))) {
      failed_ = true;
      return tl::unexpected(zorvane::platform::CredentialError{zorvane::platform::CredentialFailure::Failed, "write refused: " + std::string(last(entry))});
    }
    return inner.write(entry, value);
  }
  tl::expected<void, zorvane::platform::CredentialError> remove(std::string_view entry) override {
    std::lock_guard lock(mu_);
    if (failed_ && broken_after_failure.contains(std::string(entry))) {
      return tl::unexpected(zorvane::platform::CredentialError{zorvane::platform::CredentialFailure::Failed, "delete refused: " + std::string(last(entry))});
    }
    return inner.remove(entry);
  }

  void put(const std::string& entry, const std::string& value) {
    ASSERT_TRUE(inner.write(entry, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
  }
  // The entry as text, or "-" when there is none.
  std::string get(const std::string& entry) {
    auto r = inner.read(entry);
    if (!r || !*r) return "-";
    return std::string((*r)->begin(), (*r)->end());
  }

  zorvane::platform::MemoryCredentialStore inner;
  unsigned fail_write_at = 0;  // 1-based; 0 never
  std::set<std::string> failing_reads;
  std::set<std::string> broken_after_failure;
  unsigned reads = 0;
  unsigned writes = 0;

 private:
  static std::string_view last(std::string_view e) { return e.substr(e.rfind('/') + 1); }
  std::mutex mu_;
  bool failed_ = false;
};

Key32 key_of(char c) {
  Key32 k;
  std::fill(k.mut().begin(), k.mut().end(), static_cast<std::uint8_t>(c));
  return k;
}

const std::string kToken = "ACC/token";
const std::string kCredential = "ACC/device-credential";
const std::string kDk = "ACC/dk";

class SignInTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    zst::StoreTest::SetUp();
    keychain_ = std::make_shared<ScriptedKeychain>();
    core_ = std::make_unique<zc::Core>(store_, keychain_);
  }

  static za::SignInInput input(char dk = 'k') {
    za::SignInInput in;
    in.server_url = "https://sync.example";
    in.account = "me@example";
    in.account_id = "ACC";
    in.device_id = "DEV";
    in.token = "tok-new";
    in.device_credential = key_of('c');
    in.data_key = key_of(dk);
    return in;
  }
  tl::expected<za::SignInReport, AccountError> sign_in(const za::SignInInput& in) {
    return zorvane::base::testing::run_task(za::finish_sign_in(*core_, in));
  }
  bool has_row() { return store_->get_sync_state()->has_value(); }

  std::shared_ptr<ScriptedKeychain> keychain_;
  std::unique_ptr<zc::Core> core_;
};

}  // namespace

TEST_F(SignInTest, WritesTheSecretsAndRecordsTheSession) {
  const auto before = core_->session_snapshot();
  auto r = sign_in(input());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->switched_from);
  EXPECT_EQ(keychain_->get(kToken), "tok-new");
  EXPECT_EQ(keychain_->get(kCredential), std::string(32, 'c'));
  EXPECT_EQ(keychain_->get(kDk), std::string(32, 'k'));
  auto row = **store_->get_sync_state();
  EXPECT_EQ(row.account_id, "ACC");
  EXPECT_EQ(row.account, "me@example");
  EXPECT_EQ(row.device_id, "DEV");
  EXPECT_EQ(row.last_seq, 0) << "a new session pulls the account's history from its first operation";
  EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'sync_history'"), "due");
  EXPECT_TRUE(store_->hash_key().has_value());
  EXPECT_NE(core_->session_snapshot().generation, before.generation);
  EXPECT_TRUE(before.sync_session_token.is_cancelled());
}

TEST_F(SignInTest, TheSameKeyAgainIsNotRewrittenAndTheBookkeepingStays) {
  ASSERT_TRUE(sign_in(input()).has_value());
  zst::exec(*store_, "UPDATE sync_state SET last_seq = 40");
  keychain_->writes = 0;
  auto again = input();
  again.token = "tok-second";
  ASSERT_TRUE(sign_in(again).has_value());
  EXPECT_EQ(keychain_->writes, 2u);  // token and credential only
  EXPECT_EQ(keychain_->get(kToken), "tok-second");
  EXPECT_EQ((*store_->get_sync_state())->last_seq, 40);
}

TEST_F(SignInTest, RefusalsBeforeAnyWrite) {
  struct Case {
    const char* name;
    bool other_row;
    std::optional<std::string> replaced;
    std::string text;
    unsigned reads;
  };
  for (const Case& c : {
           Case{"signed in to another account", true, std::nullopt,
                "already logged in to another account; log out first", 0},
           Case{"a host returning the current account", false, std::string("ACC"),
                "server error: the new host returned the current account id", 0},
       }) {
    SCOPED_TRACE(c.name);
    zst::exec(*store_, "DELETE FROM sync_state");
    if (c.other_row) zst::sign_in(*store_, "OTHERDEV");  // account ACCOUNT
    keychain_->reads = 0;
    keychain_->writes = 0;
    auto in = input();
    in.replaced_account_id = c.replaced;
    auto r = sign_in(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(keychain_->reads, c.reads);
    EXPECT_EQ(keychain_->writes, 0u);
  }
}

// Whichever write is refused, the whole plan goes back: the token to its old value, the credential
// (absent before) deleted, the data key (another key before) back to it; no session is recorded.
TEST_F(SignInTest, ARefusedWriteRestoresEveryPlannedEntry) {
  for (unsigned n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    keychain_ = std::make_shared<ScriptedKeychain>();
    core_ = std::make_unique<zc::Core>(store_, keychain_);
    keychain_->put(kToken, "tok-old");
    keychain_->put(kDk, std::string(32, 'o'));
    keychain_->fail_write_at = n;
    auto r = sign_in(input());
    ASSERT_FALSE(r.has_value());
    const char* names[] = {"token", "device-credential", "dk"};
    EXPECT_EQ(r.error().message(), std::string("secret store error: write refused: ") + names[n - 1]);
    EXPECT_EQ(keychain_->get(kToken), "tok-old");
    EXPECT_EQ(keychain_->get(kCredential), "-");
    EXPECT_EQ(keychain_->get(kDk), std::string(32, 'o'));
    EXPECT_FALSE(has_row());
  }
}

TEST_F(SignInTest, AnEntryThatCouldNotBeReadIsLeftAsItStands) {
  keychain_->put(kToken, "tok-old");
  keychain_->failing_reads = {kToken};
  keychain_->fail_write_at = 2;
  auto r = sign_in(input());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(keychain_->get(kToken), "tok-new");  // written, then neither restored nor deleted
  EXPECT_EQ(keychain_->get(kCredential), "-");
}

TEST_F(SignInTest, FailedRestoresAreReportedInPlanOrder) {
  keychain_->put(kToken, "tok-old");
  keychain_->fail_write_at = 2;
  keychain_->broken_after_failure = {kToken, kDk};
  auto r = sign_in(input());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "secret store error: secret store error: write refused: device-credential; rollback: "
            "secret store error: token: write refused: token; dk: delete refused: dk");
}

TEST_F(SignInTest, AFailedStoreStepRestoresAllThreeEntries) {
  // The same account with the same key comes back with a saved cursor that cannot be read.
  const auto key = key_of('k');
  const std::string check = zs::dk_check_hash(key.span());
  zst::exec(*store_, "INSERT INTO kv (k, v) VALUES ('last_account_id', CAST('ACC' AS BLOB)),"
                     " ('last_dk_check', CAST('" + check + "' AS BLOB)), ('last_sync_seq', CAST('x' AS BLOB))");
  keychain_->put(kCredential, std::string(32, 'p'));
  auto r = sign_in(input());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "local database error: invalid argument: invalid saved sync cursor");
  EXPECT_EQ(keychain_->get(kToken), "-");
  EXPECT_EQ(keychain_->get(kCredential), std::string(32, 'p'));
  EXPECT_EQ(keychain_->get(kDk), "-");
  EXPECT_FALSE(has_row());
}

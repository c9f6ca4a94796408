/*
 * Checks the credential helpers against an in-memory store whose failures the tests switch on and
 * off. One table runs both readers over the same bytes, and a second test follows clearing,
 * rollback and the sign-out warning. Error texts are compared in full, so a change of wording or
 * order fails here.
 */
#include "core/cloud/credentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory/memory_credential_store.hpp"

namespace zc = zorvane::cloud;
using zorvane::AccountError;
using zorvane::platform::MemoryCredentialStore;

namespace {

void put(MemoryCredentialStore& k, const std::string& entry, const std::string& value) {
  std::vector<std::uint8_t> b(value.begin(), value.end());
  // A failed ASSERT leaves only this helper, not the calling test, and it compiles only in a
  // function returning void.
  ASSERT_TRUE(k.write(entry, b).has_value());
}

}  // namespace

TEST(Credentials, ReadingTheDataKeyAndTheToken) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool fail;
    std::string data_key;  // the error text, or "ok"
    std::string token;     // the error text, or the token
  };
  const std::string fail = "secret store error: " + std::string(MemoryCredentialStore::kFailureText);
  // Each value is stored under both names, which shows where the readers differ: 31 bytes are a
  // bad key but a good token. The "not UTF-8" row is 2 + 30 = 32 bytes, so it passes as a key, but
  // 0xc3 opens a two-byte sequence that 0x28 can't continue.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, "secret store error: data key not found in the keychain", "unauthorized"},
      {"31 bytes", std::string(31, 'k'), false, "secret store error: stored data key has the wrong length",
       std::string(31, 'k')},
      {"33 bytes", std::string(33, 'k'), false, "secret store error: stored data key has the wrong length",
       std::string(33, 'k')},
      {"32 bytes", std::string(32, 'k'), false, "ok", std::string(32, 'k')},
      {"not UTF-8", "\xc3\x28" + std::string(30, 'k'), false, "ok", "unauthorized"},
      {"store fails", std::nullopt, true, fail, fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore k;
    if (c.stored) {
      put(k, "ACC/dk", *c.stored);
      put(k, "ACC/token", *c.stored);
    }
    k.fail_always(c.fail);
    auto dk = zc::read_data_key(k, "ACC");
    EXPECT_EQ(dk ? "ok" : dk.error().message(), c.data_key);
    auto token = zc::read_token(k, "ACC");
    EXPECT_EQ(token ? *token : token.error().message(), c.token);
  }
  // The engine start's conversions.
  zorvane::SecretBytes bad{0xc3, 0x28};
  // The two bytes fail both conversions, being neither UTF-8 nor 32 long. The token conversion
  // takes its own copy, so `bad` is still whole for the next check.
  EXPECT_EQ(zc::token_from_stored(bad).error().message(), "secret store error: stored token is not UTF-8");
  EXPECT_EQ(zc::data_key_from_stored(bad).error().message(), "secret store error: stored data key has the wrong length");
}

TEST(Credentials, ClearAndRollbackCombineTheirFailuresInOrder) {
  MemoryCredentialStore k;
  k.fail_always(true);
  auto cleared = zc::clear_account_keychain(k, "ACC");
  ASSERT_FALSE(cleared.has_value());
  const std::string f(MemoryCredentialStore::kFailureText);
  // All three names appear, so the first failure did not stop the later deletes.
  EXPECT_EQ(cleared.error().text, "token: " + f + "; dk: " + f + "; device-credential: " + f);

  k.fail_always(false);
  put(k, "ACC/dk", "old");
  k.fail_next(2);  // the first set and the delete fail, the last set works
  const std::vector<zc::PreviousEntry> entries = {
      {"ACC/dk", zorvane::SecretBytes{'o', 'l', 'd'}}, {"ACC/token", std::nullopt}, {"ACC/device-credential", zorvane::SecretBytes{'x'}}};
  auto rolled = zc::rollback_keychain_entries(k, entries);
  ASSERT_FALSE(rolled.has_value());
  EXPECT_EQ(rolled.error().text, "dk: " + f + "; token: " + f);
  // The arrow opens the store's result and `has_value` asks the optional inside: the third entry
  // was written although the two before it failed.
  EXPECT_TRUE(k.read("ACC/device-credential")->has_value());

  // An error of another kind keeps its own prefix inside the brackets; the secret-store one below
  // shows the prefix only once, at the front.
  EXPECT_EQ(zc::sign_out_message(AccountError::local_db("disk I/O error")).message(),
            "secret store error: signed out; the keychain may still hold leftovers (local database error: disk I/O error)");
  EXPECT_EQ(zc::sign_out_message(AccountError::secret_store("token: gone")).message(),
            "secret store error: signed out; the keychain may still hold leftovers (token: gone)");
}

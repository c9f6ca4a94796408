#pragma once
// The account's three secrets in the user's credential store: the 32-byte data key ("{id}/dk"),
// the session token ("{id}/token") and this device's 32-byte credential ("{id}/device-credential"),
// {id} standing for the account id. They never go into the history database.
//
// Every buffer an entry is read into is wiped over its whole capacity before it is released, on
// every path (SecretBytes, Key32). The credential store is called synchronously: async callers
// run these on the blocking pool.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/sync/account_error.hpp"
#include "core/sync/sync_error.hpp"
#include "crypto/keys.hpp"
#include "platform/credential_store.hpp"
#include "proto/secret.hpp"

namespace zorvane::store {
class Store;
}

namespace zorvane::cloud {

[[nodiscard]] std::string keychain_dk_entry(std::string_view account_id);                 // "{id}/dk"
[[nodiscard]] std::string keychain_token_entry(std::string_view account_id);              // "{id}/token"
[[nodiscard]] std::string keychain_device_credential_entry(std::string_view account_id);  // "{id}/device-credential"

// The data key: absent is "data key not found in the keychain", another length than 32 bytes
// "stored data key has the wrong length", a store failure its text; all secret-store errors.
[[nodiscard]] tl::expected<crypto::DataKey, AccountError> read_data_key(platform::CredentialStore& keychain,
                                                                       std::string_view account_id);
// The token text: a store failure is the secret-store error; absent or not UTF-8 is Unauthorized.
[[nodiscard]] tl::expected<std::string, AccountError> read_token(platform::CredentialStore& keychain,
                                                                std::string_view account_id);

// At start-up: with an account signed in, reads its data key and installs the derived hash key in
// the store. False when nobody is signed in (nothing is read from the credential store).
[[nodiscard]] tl::expected<bool, AccountError> restore_data_key(store::Store& store,
                                                               platform::CredentialStore& keychain);

// The engine start's conversions of what it read itself: a data key of another length is the
// SyncError secret-store "stored data key has the wrong length"; a token that is not UTF-8 is
// "stored token is not UTF-8" (the bytes are wiped either way).
[[nodiscard]] tl::expected<crypto::DataKey, SyncError> data_key_from_stored(const SecretBytes& stored);
[[nodiscard]] tl::expected<std::string, SyncError> token_from_stored(SecretBytes stored);

// Deletes each entry in order, going on after a failure; the failures as one secret-store error
// "{last name segment}: {store text}" joined with "; ".
[[nodiscard]] tl::expected<void, AccountError> delete_keychain_entries(platform::CredentialStore& keychain,
                                                                      std::span<const std::string> names);
// Token, data key and device credential of the account, in this order.
[[nodiscard]] tl::expected<void, AccountError> clear_account_keychain(platform::CredentialStore& keychain,
                                                                     std::string_view account_id);
// Puts each entry back to its previous value, or deletes it when it had none; failures combined
// as for the deletes.
struct PreviousEntry {
  std::string name;
  std::optional<SecretBytes> value;
};
[[nodiscard]] tl::expected<void, AccountError> rollback_keychain_entries(platform::CredentialStore& keychain,
                                                                        std::span<const PreviousEntry> entries);

// The warning of a sign-out that went through while clearing the entries failed: the secret-store
// error "signed out; the keychain may still hold leftovers ({})" around the inner text (the
// secret-store text itself, else the error's display text).
[[nodiscard]] AccountError sign_out_message(const AccountError& clearing);

}  // namespace zorvane::cloud

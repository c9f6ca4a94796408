#pragma once
// The last stage of every way this device joins a cloud account through the server (account
// creation, the recovery join, pairing as the new device): the secrets go into the credential
// store, the store records the session, and a failure on the way puts the credential store back
// as it was.

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/sync/account_error.hpp"
#include "core/cloud/core.hpp"
#include "base/async.hpp"
#include "base/tls.hpp"
#include "crypto/keys.hpp"
#include "proto/secret.hpp"

namespace zorvane::account {

// What the caller hands over once the server has answered with the account id and the token.
// The secrets are wiped when the record is dropped.
struct SignInInput {
  std::string server_url;  // already checked by validate_server_url
  std::string account;     // the sync_state "account" label
  std::string account_id;
  std::string device_id;
  std::string token;       // the bearer token
  Key32 device_credential;
  crypto::DataKey data_key;
  std::optional<base::Fingerprint> pinned_fingerprint;  // sign-in through a LAN host
  std::optional<std::string> host_alternate_url;
  // The account this device is signed in to now and leaves (a LAN host's sign-in), else none.
  std::optional<std::string> replaced_account_id;

  SignInInput() = default;
  SignInInput(const SignInInput&) = default;
  SignInInput(SignInInput&&) = default;
  SignInInput& operator=(const SignInInput&) = default;
  SignInInput& operator=(SignInInput&&) = default;
  ~SignInInput() { wipe_bytes(token.data(), token.size()); }
};

// The store step's report on the new session.
struct SignInReport {
  // The account signed in before, when a different one was (its credential entries are gone).
  std::optional<std::string> switched_from;
  friend bool operator==(const SignInReport&, const SignInReport&) = default;
};

// Checks the account (a replaced id equal to the new one is Server "the new host returned the
// current account id"; without one, a sync_state row of another account is AlreadyLoggedIn),
// writes "{id}/token", "{id}/device-credential" and "{id}/dk" (the last only when it does not
// hold the same key already), then records the session in one store transaction. A credential
// write failure is "secret store error: {}", a store failure "local database error: {}"; either
// restores every planned entry to what it held before (entries whose old value could not be read
// are left alone), and a failed restore is added as "{first}; rollback: secret store error: …".
//
// Before anything is written, the account's detached media are checked on the server (one HEAD
// of each item's first blob, on a client for the sign-in's server and pinned host); the first
// failing check ends the sign-in with its mapped error and nothing changed. The store step then
// re-creates the items the server still holds and drops every detached record.
// The caller holds the core's session lock. Store and credential-store calls run on the core's
// blocking pool.
[[nodiscard]] base::Task<tl::expected<SignInReport, AccountError>> finish_sign_in(cloud::Core& core,
                                                                                SignInInput in);

}  // namespace zorvane::account

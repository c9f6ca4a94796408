// The account layer's side of the sync-server client: building a client for an account flow, and
// the checks of the answers that create an account or join one.
//
// Every function here is pure apart from building a TLS configuration; any thread may call them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/sync/account_error.hpp"
#include "core/sync/api_client.hpp"
#include "base/tls.hpp"

namespace zorvane::account {

// What the account flows share; the desktop's sync controller makes one at start-up.
struct AccountContext {
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
};

// A client of an account flow and its base URL text without trailing "/" (the normalised URL).
struct AccountClient {
  sync::ApiClient client;
  std::string base_url;
};

// validate_server_url (its failure is InvalidServerUrl with the rule's text); a fingerprint with a
// scheme other than https is InvalidServerUrl "a LAN host fingerprint needs an https:// server";
// a client that cannot be built is the API error's account form (Network with its text).
[[nodiscard]] tl::expected<AccountClient, AccountError> with_host_fingerprint(
    const AccountContext& context, std::string_view url, const std::optional<base::Fingerprint>& fingerprint);

// Account creation and the recovery join: a 409 whose code is not DeviceLimitReached means the
// fresh device id is taken ("device id already registered; try again"); anything else is mapped
// by AccountError::from_api_error.
[[nodiscard]] AccountError map_register_conflict(const ApiError& error);

// An account answer passes when the account id is a valid id and the token is 1 to 1,024 bytes of
// visible ASCII without the space; else Server "malformed account answer". The token goes into
// an Authorization header later, so nothing else may pass.
[[nodiscard]] tl::expected<void, AccountError> check_account_answer(std::string_view account_id,
                                                                    std::string_view token);

}  // namespace zorvane::account

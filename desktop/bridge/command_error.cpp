/*
 * Maps account errors to the code words the pages switch on, and tells whether a word is such a
 * code. The mapping goes by the error's kind, and in two kinds the error's text refines the code.
 * A code introduced here also has to enter the sorted list below, or is_command_error_code denies
 * it.
 */
#include "desktop/bridge/command_error.hpp"

#include <algorithm>
#include <array>

namespace zorvane::desktop::ipc {

namespace {

// The validator's message for plain http starts with exactly these 13 bytes.
constexpr std::string_view kPlainHttp = "plain http://";

}  // namespace

CommandError CommandError::from_account_error(const AccountError& e) {
  using K = AccountError::Kind;
  switch (e.kind) {
    case K::NotLoggedIn: return direct("not_logged_in", e.message());
    case K::AlreadyLoggedIn: return direct("already_logged_in", e.message());
    case K::InvalidServerUrl:
      return direct(e.text.size() >= kPlainHttp.size() && e.text.starts_with(kPlainHttp) ? "http_not_allowed"
                                                                                           : "invalid_server_url",
                    e.text);
    case K::InvalidInput: return direct("bad_request", e.text);
    case K::TooLarge: return direct("too_large", e.text);
    case K::Unauthorized: return direct("unauthorized", e.message());
    case K::Conflict: return direct("conflict", e.message());
    case K::RegistrationClosed: return direct("forbidden", e.message());
    case K::RateLimited: {
      CommandError out = direct("rate_limited", e.message());
      // May be empty when the wait is unknown; the JSON then has no retryAfter key.
      out.retry_after = e.retry_after;
      return out;
    }
    // The whole sentence must match; with any other wording the code falls back to "server".
    case K::Server:
      return direct(e.text == "the account has no free device seat" ? "device_limit_reached" : "server", e.message());
    case K::Network: return direct("network", e.message());
    case K::Crypto: return direct("crypto", e.message());
    case K::SecretStore: return direct("secret", e.message());
    case K::LocalDb: return direct("local", e.message());
    case K::PairingServerChanged: return direct("pairing_server_changed", e.message());
  }
  // Reached only by a kind without a case above.
  return internal(e.message());
}

bool is_command_error_code(std::string_view code) noexcept {
  // Binary search needs ascending byte order, where '_' comes before the lower-case letters:
  // "no_folder" stands before "not_host". Put a new code in its place and raise the count with it.
  static constexpr std::array<std::string_view, 39> kCodes{
      "already_logged_in", "app_closing", "bad_request", "busy", "cancelled", "code_used", "conflict", "crypto",
      "denied", "device_limit_reached", "disk_full", "disk_space", "expired", "failed", "forbidden",
      "host_not_connected", "http_not_allowed", "in_progress", "integrity", "internal", "invalid_server_url",
      "lan_listen_failed", "local", "mismatch", "missing", "network", "no_folder", "not_host", "not_logged_in",
      "pairing_server_changed", "partial", "rate_limited", "rejected", "secret", "server", "too_large",
      "unauthorized", "unavailable", "unsupported"};
  return std::binary_search(kCodes.begin(), kCodes.end(), code);
}

}  // namespace zorvane::desktop::ipc

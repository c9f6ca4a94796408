// The failure value of the account, pairing, LAN, media download, save and export commands: a
// fixed snake_case code that the pages switch on, an English message, for rate limits the seconds
// to wait, and for a clear that stopped part-way the items it removed first. Pure values: any
// thread may make, copy and write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sync/account_error.hpp"
#include "base/json.hpp"

namespace zorvane::desktop::ipc {

struct CommandError {
  std::string code;
  std::string message;
  // Seconds after which the server accepts the request again; "rate_limited" only, when known.
  std::optional<std::uint64_t> retry_after;
  // Items a clear of the history removed before it stopped (they stay removed); a stopped clear
  // that removed nothing leaves it out.
  std::optional<std::uint64_t> removed;

  // A code word and message chosen by the command itself.
  [[nodiscard]] static CommandError direct(std::string_view code, std::string message) {
    return CommandError{std::string(code), std::move(message), std::nullopt};
  }
  [[nodiscard]] static CommandError internal(std::string message) { return direct("internal", std::move(message)); }
  // The code by the kind of account error; the message is its text, or for the kinds that carry a
  // detail behind a fixed prefix (invalid server URL, invalid input, request too large), the detail.
  [[nodiscard]] static CommandError from_account_error(const AccountError& e);

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The object {"code","message"} with "retryAfter" and "removed" only when known (never null).
template <json::SelfOf<CommandError> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("code", v.code), json::field("message", v.message),
                      json::omit("retryAfter", v.retry_after), json::omit("removed", v.removed));
}

// The text of the shutdown refusals of the closing account commands and the opening LAN commands.
inline constexpr std::string_view kClosingOrRestarting = "Zorvane is closing or restarting";
inline constexpr std::string_view kClosing = "Zorvane is closing";

// Every code a page can receive in a `CommandError`, in alphabetical order.
[[nodiscard]] bool is_command_error_code(std::string_view code) noexcept;

}  // namespace zorvane::desktop::ipc

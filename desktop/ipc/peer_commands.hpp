// What the LAN commands decide apart from the LAN runtime: the checks of their own arguments (the
// length of a typed pairing input, the id of a nearby host, whether a device id names this
// device) and the codes the pages receive for the LAN layer's errors. The commands' bodies live
// in desktop/ipc/peer_commands.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/peer/wire/peer_error.hpp"
#include "desktop/bridge/account_records.hpp"
#include "desktop/bridge/command_error.hpp"

namespace zorvane::peer {
struct PairingStatus;
}

namespace zorvane::desktop::ipc {

// The longest pairing code or link a user may type, in bytes.
inline constexpr std::size_t kPairingInputMaxBytes = 2048;

// A longer input fails with "bad_request" / "pairing input too long" before anything else runs.
[[nodiscard]] tl::expected<void, CommandError> check_pairing_input(std::string_view input);

// A nearby host's id as the page passes it: 64 hexadecimal digits in either letter case, given
// back in lower case (the form the node lists ids in). Anything else fails with "bad_request" /
// "no such device in the list".
[[nodiscard]] tl::expected<std::string, CommandError> read_host_id(std::string_view text);

// Whether `device_id` names this device (`self_id`, lowercase hex); letter case is ignored, so an
// upper-case spelling of this device's own id cannot slip past the self-removal guard.
[[nodiscard]] bool names_this_device(std::string_view device_id, std::string_view self_id) noexcept;

// The code the pages receive for the LAN layer's error: by its kind, a failed pairing by its failure.
[[nodiscard]] std::string_view peer_error_code(const peer::PeerError& e) noexcept;
// The LAN layer's error as the pages receive it: that code, and its display text as the message.
[[nodiscard]] inline CommandError command_error_code(const peer::PeerError& e) {
  return CommandError::direct(peer_error_code(e), e.message());
}
// The code a pairing failure has as a command error, and the one a run's status record carries
// for it (they differ for AlreadyInGroup, NotHost and Internal).
[[nodiscard]] std::string_view pairing_command_code(peer::PairingFailure::Kind k) noexcept;
[[nodiscard]] std::string_view pairing_status_failure(peer::PairingFailure::Kind k) noexcept;

// A LAN pairing run as the page follows it. A run whose side is not fixed (one entered here or a
// join request) is the existing device's when this device hosts its group. A LAN run never
// carries "digits" or "syncStartFailed".
[[nodiscard]] PairingStatusDto peer_pairing_status_dto(const peer::PairingStatus& status, bool this_device_hosts);

void install_peer_commands();

}  // namespace zorvane::desktop::ipc

// The checks the LAN commands make on their own arguments, apart from the LAN runtime: the
// length of a typed pairing input, the id of a nearby host, and whether a device id names this
// device. The commands' bodies live in desktop/ipc/peer_commands.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "desktop/ipc/command_error.hpp"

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

void install_peer_commands();

}  // namespace zorvane::desktop::ipc

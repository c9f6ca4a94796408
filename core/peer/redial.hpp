#pragma once
// When the desktop dials a member of the group again, and how: which session ends call for a new
// dial, which dial failures end the attempt, how many passes over the member's addresses it makes
// with what pause between them, and in which order the addresses are tried. Pure; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/peer/node.hpp"
#include "core/peer/wire/peer_error.hpp"

namespace zorvane::peer {

// The pause after the first failed pass, and the passes after the first.
inline constexpr std::chrono::steady_clock::duration kDialRetryDelay = std::chrono::seconds(1);
inline constexpr std::uint32_t kDialRetries = 4;

// A session that ended this way is dialled again: the link dropped or timed out, or a newer
// session to the same device took its place (on either side).
[[nodiscard]] bool redials_after(const SessionEnd& end) noexcept;
// A dial that failed this way is not tried again: the device is no member, or this device does
// not sync.
[[nodiscard]] bool ends_dialling(const ConnError& error) noexcept;
// The pause after `pause`: twice as long, at most the largest duration.
[[nodiscard]] std::chrono::steady_clock::duration next_dial_pause(std::chrono::steady_clock::duration pause) noexcept;

// A device of the group's list that is not this one and not connected.
[[nodiscard]] bool needs_dial(const GroupDevice& device) noexcept;
// Whether `id` is such a device of `devices`; false when it is not listed.
[[nodiscard]] bool wants_dial(const std::vector<GroupDevice>& devices, const Digest& id);
// The addresses to try, in order: the one saved for the member, then the discovered ones, each
// once.
[[nodiscard]] std::vector<boost::asio::ip::tcp::endpoint> dial_addresses(
    const std::optional<boost::asio::ip::tcp::endpoint>& saved,
    const std::vector<boost::asio::ip::tcp::endpoint>& discovered);

}  // namespace zorvane::peer

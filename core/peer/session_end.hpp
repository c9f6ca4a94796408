#pragma once
// What a session's end says to the peer, and the ends made from lower errors. Pure; any thread.

#include <optional>

#include "core/peer/wire/close_reason.hpp"
#include "core/peer/wire/peer_error.hpp"
#include "core/peer/roster_chain.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::peer {

// The reason of the close frame that the ending side writes last; none for PeerClosed and
// Disconnected (the peer has closed already, or the connection is gone). A Protocol end whose text
// starts with the seven bytes "version" (the refusal of another protocol version) closes with
// Version; PeerMoved closes with Inactive and Store with Error.
[[nodiscard]] std::optional<CloseReason> close_reason_of(const SessionEnd& end) noexcept;

// Store holding the error's printed message.
[[nodiscard]] SessionEnd session_end_from_store(const store::StoreError& e);

// RosterMismatch for a roster that does not follow the version held; BadRoster with the error's
// message for every other refusal.
[[nodiscard]] SessionEnd session_end_from_roster_error(const RosterError& e);

}  // namespace zorvane::peer

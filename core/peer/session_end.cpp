/*
 * Turns the way a session ended into the close reason for the peer, and store or roster errors
 * into session ends. Session::finish asks for the reason when it closes the stream; the two
 * converters serve the places where a database or roster job fails. Nothing here keeps state.
 */
#include "core/peer/session_end.hpp"

#include <string_view>

namespace zorvane::peer {

std::optional<CloseReason> close_reason_of(const SessionEnd& end) noexcept {
  using K = SessionEnd::Kind;
  // No default case, so a compiler's switch warning can point out a kind added without a reason; a
  // value outside the list falls through to Protocol below.
  switch (end.kind) {
    case K::PeerClosed:
    case K::Disconnected: return std::nullopt;
    case K::Timeout: return CloseReason::Timeout;
    case K::Protocol:
      // substr cuts at the end of a shorter text, so "versio" simply compares unequal.
      return std::string_view(end.text).substr(0, 7) == "version" ? CloseReason::Version : CloseReason::Protocol;
    case K::NotMember: return CloseReason::NotMember;
    case K::OtherGroup: return CloseReason::OtherGroup;
    case K::RosterMismatch: return CloseReason::RosterMismatch;
    case K::BadRoster: return CloseReason::BadRoster;
    case K::Removed: return CloseReason::Removed;
    case K::Moved: return CloseReason::Moved;
    case K::PeerMoved: return CloseReason::Inactive;
    case K::Left: return CloseReason::Left;
    case K::Inactive: return CloseReason::Inactive;
    case K::Duplicate: return CloseReason::Duplicate;
    case K::Superseded: return CloseReason::Superseded;
    case K::Busy: return CloseReason::Busy;
    case K::Store: return CloseReason::Error;
    case K::Shutdown: return CloseReason::Shutdown;
  }
  return CloseReason::Protocol;
}

SessionEnd session_end_from_store(const store::StoreError& e) {
  return SessionEnd::with_text(SessionEnd::Kind::Store, e.message());
}

SessionEnd session_end_from_roster_error(const RosterError& e) {
  // The mismatch carries no text because its kind already has a close reason of its own.
  if (e.kind == RosterError::Kind::Mismatch) return SessionEnd::of(SessionEnd::Kind::RosterMismatch);
  return SessionEnd::with_text(SessionEnd::Kind::BadRoster, e.message());
}

}  // namespace zorvane::peer

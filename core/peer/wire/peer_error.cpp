/*
 * Renders session ends, connection errors, pairing failures and node errors as fixed display
 * texts. The texts nest: a refused ConnError embeds its SessionEnd's debug form, and a PeerError
 * of kind Pairing embeds its PairingFailure's. Both debug forms send free text through
 * debug_quoted, while the message methods return or append their own text unescaped. Apart from
 * constant name tables, the functions share no state.
 */
#include "core/peer/wire/peer_error.hpp"

#include <array>
#include <cstdio>

namespace zorvane::peer {

std::string_view session_end_name(SessionEnd::Kind k) noexcept {
  // Indexed by the enumerator's value, so the order must follow Kind: Timeout is 2 and reads
  // kNames[2]. An enumerator inserted in the middle needs its name at the same place, or later
  // ones print wrongly.
  static constexpr std::array<std::string_view, 18> kNames{
      "PeerClosed", "Disconnected", "Timeout",   "Protocol", "NotMember", "OtherGroup",
      "RosterMismatch", "BadRoster", "Removed",  "Moved",    "PeerMoved", "Left",
      "Inactive",   "Duplicate",    "Superseded", "Busy",    "Store",     "Shutdown"};
  const auto i = static_cast<std::size_t>(k);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test; as
    // unsigned they are copied unchanged, which keeps UTF-8 text intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

SessionEnd SessionEnd::clone() const {
  switch (kind) {
    case Kind::PeerClosed: return peer_closed(reason);
    case Kind::Disconnected:
    case Kind::Protocol:
    case Kind::BadRoster:
    case Kind::Store: return with_text(kind, text);
    // Resets text and reason to their defaults, so a clone can differ under == from a source that
    // carried unused values.
    default: return of(kind);
  }
}

std::string SessionEnd::debug() const {
  std::string out(session_end_name(kind));
  switch (kind) {
    case Kind::PeerClosed:
      out += "(";
      out += close_reason_name(reason);
      out += ")";
      break;
    case Kind::Disconnected:
    case Kind::Protocol:
    case Kind::BadRoster:
    case Kind::Store:
      out += '(';
      out += debug_quoted(text);
      out += ')';
      break;
    default: break;
  }
  return out;
}

std::string ConnError::message() const {
  switch (kind) {
    case Kind::NotMember: return "not a member";
    case Kind::NotSyncing: return "not syncing (no group, removed or paused)";
    case Kind::NotPrivate: return "not a private address";
    case Kind::TimedOut: return "timed out";
    case Kind::Io:
    case Kind::Tls: return text;
    case Kind::Refused: return "refused: " + end.debug();
  }
  return text;
}

std::string PairingFailure::debug() const {
  static constexpr std::array<std::string_view, 14> kNames{
      "Expired",        "Cancelled", "CodeUsed",       "WrongCode",       "Network",      "Mismatch",     "AlreadyInGroup",
      "NotHost",        "DeliveryFailed", "TooManyAttempts", "ListTooLarge", "Internal",     "Backgrounded", "Rejected"};
  const auto i = static_cast<std::size_t>(kind);
  // A kind outside the table prints a bare Internal; the text is added only when kind really is
  // Internal.
  std::string out(i < kNames.size() ? kNames[i] : std::string_view("Internal"));
  if (kind == Kind::Internal) {
    out += '(';
    out += debug_quoted(text);
    out += ')';
  }
  return out;
}

std::string PeerError::message() const {
  switch (kind) {
    case Kind::Identity: return "device identity unavailable: " + text;
    case Kind::NotInGroup: return "not in a group";
    case Kind::AlreadyInGroup: return "already in a group";
    case Kind::NotHost: return "only the host can do this";
    case Kind::HostNotConnected: return "the host is not connected";
    case Kind::HandoverTimeout: return "the host did not hand over in time";
    case Kind::NoSuchDevice: return "no such device in the list";
    case Kind::NotPairingInput: return "not a pairing code or link";
    case Kind::NoSuchPairing: return "no such pairing";
    case Kind::Pairing: return "pairing failed: " + failure.debug();
    case Kind::Store:
    case Kind::Tls: return text;
  }
  return text;
}

std::string version_message(std::uint32_t version) { return "version " + std::to_string(version); }

}  // namespace zorvane::peer

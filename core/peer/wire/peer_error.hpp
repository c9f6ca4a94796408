#pragma once
// The LAN layer's errors and session ends, with their fixed display texts.
//
// SessionEnd: why one LAN session (or framed link) stopped. ConnError: why making or admitting one
// connection failed. PeerError: why an operation of the peer node failed. All are plain values
// that own their texts; the conventions are those of base/has_message.hpp. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/peer/wire/close_reason.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::peer {

struct SessionEnd {
  enum class Kind : std::uint8_t {
    PeerClosed,      // reason
    Disconnected,    // text
    Timeout,
    Protocol,        // text
    NotMember,
    OtherGroup,
    RosterMismatch,
    BadRoster,       // text
    Removed,
    Moved,
    PeerMoved,
    Left,
    Inactive,
    Duplicate,
    Superseded,
    Busy,
    Store,           // text
    Shutdown,
  };
  Kind kind = Kind::Shutdown;
  std::string text;                             // Disconnected, Protocol, BadRoster, Store
  CloseReason reason = CloseReason::Protocol;   // PeerClosed

  [[nodiscard]] static SessionEnd of(Kind k) { return SessionEnd{k, {}, CloseReason::Protocol}; }
  [[nodiscard]] static SessionEnd with_text(Kind k, std::string t) { return SessionEnd{k, std::move(t), CloseReason::Protocol}; }
  [[nodiscard]] static SessionEnd peer_closed(CloseReason r) { return SessionEnd{Kind::PeerClosed, {}, r}; }
  [[nodiscard]] static SessionEnd protocol(std::string_view t) { return with_text(Kind::Protocol, std::string(t)); }

  // A copy: the text of Disconnected, Protocol, BadRoster and Store, the reason of PeerClosed.
  [[nodiscard]] SessionEnd clone() const;

  // The debug form used in messages and log lines: "Timeout", "PeerClosed(NotMember)",
  // "Protocol(\"expected hello\")" (quotes, backslashes and control characters escaped).
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

[[nodiscard]] std::string_view session_end_name(SessionEnd::Kind k) noexcept;

// A text in double quotes as the debug form writes it: \" \\ \n \r \t \0 and \u{hex} for the other
// control characters.
[[nodiscard]] std::string debug_quoted(std::string_view text);

struct ConnError {
  enum class Kind : std::uint8_t { NotMember, NotSyncing, NotPrivate, TimedOut, Io, Tls, Refused };
  Kind kind = Kind::Io;
  std::string text;   // Io: the socket error's message; Tls: the TLS library's message
  SessionEnd end;     // Refused

  [[nodiscard]] static ConnError of(Kind k) { return ConnError{k, {}, {}}; }
  [[nodiscard]] static ConnError io(std::string t) { return ConnError{Kind::Io, std::move(t), {}}; }
  [[nodiscard]] static ConnError tls(std::string t) { return ConnError{Kind::Tls, std::move(t), {}}; }
  [[nodiscard]] static ConnError refused(SessionEnd e) { return ConnError{Kind::Refused, {}, std::move(e)}; }

  [[nodiscard]] std::string message() const;
  friend bool operator==(const ConnError&, const ConnError&) = default;
};

// Why a pairing run failed; Internal carries a text.
struct PairingFailure {
  enum class Kind : std::uint8_t {
    Expired,
    Cancelled,
    CodeUsed,
    WrongCode,
    Network,
    Mismatch,
    AlreadyInGroup,
    NotHost,
    DeliveryFailed,
    TooManyAttempts,
    ListTooLarge,
    Internal,
    Backgrounded,
    Rejected,
  };
  Kind kind = Kind::Internal;
  std::string text;  // Internal
  // "Expired", "Internal(\"text\")".
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const PairingFailure&, const PairingFailure&) = default;
};

struct PeerError {
  enum class Kind : std::uint8_t {
    Identity,          // text
    NotInGroup,
    AlreadyInGroup,
    NotHost,
    HostNotConnected,
    HandoverTimeout,
    NoSuchDevice,
    NotPairingInput,
    NoSuchPairing,
    Pairing,           // failure
    Store,             // text: the store error's message
    Tls,               // text
  };
  Kind kind = Kind::Identity;
  std::string text;
  PairingFailure failure;

  [[nodiscard]] static PeerError of(Kind k) { return PeerError{k, {}, {}}; }
  [[nodiscard]] static PeerError identity(std::string t) { return PeerError{Kind::Identity, std::move(t), {}}; }
  [[nodiscard]] static PeerError store(const store::StoreError& e) { return PeerError{Kind::Store, e.message(), {}}; }
  [[nodiscard]] static PeerError tls(std::string t) { return PeerError{Kind::Tls, std::move(t), {}}; }
  [[nodiscard]] static PeerError pairing(PairingFailure f) { return PeerError{Kind::Pairing, {}, std::move(f)}; }

  [[nodiscard]] std::string message() const;
  friend bool operator==(const PeerError&, const PeerError&) = default;
};

// "version 4": the refusal of a hello that announces another protocol version.
[[nodiscard]] std::string version_message(std::uint32_t version);

// How many pending join requests come from a device other than `device` (each request's 32-byte
// device id compared whole). Requests is any range of records with a `device_id` array.
template <class Requests, class Id>
[[nodiscard]] std::size_t count_other_join_requests(const Requests& requests, const Id& device) {
  std::size_t n = 0;
  for (const auto& r : requests) {
    if (!(r.device_id == device)) ++n;
  }
  return n;
}

// The check a pairing run through the sync server makes of each freshly fetched pairing record:
// every one of claim, answer and reveal (in that order) that `seen` holds must be in `fetched`
// with the same bytes; a field `seen` lacks is not compared. The first that is missing or differs
// fails with Mismatch. Record is any type with those three optional byte-string fields.
template <class Record>
[[nodiscard]] tl::expected<void, PairingFailure> check_pairing_fields_match(const Record& seen, const Record& fetched) {
  const auto same = [](const auto& a, const auto& b) { return !a || (b && a->size() == b->size() && *a == *b); };
  if (!same(seen.claim, fetched.claim) || !same(seen.answer, fetched.answer) || !same(seen.reveal, fetched.reveal)) {
    return tl::unexpected(PairingFailure{PairingFailure::Kind::Mismatch, {}});
  }
  return {};
}

}  // namespace zorvane::peer

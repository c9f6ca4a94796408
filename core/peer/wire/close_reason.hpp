#pragma once
// Why a LAN link ends: the one field of the last frame of a link. The numbers are the values'
// order and are used inside the process only; the wire carries the texts, and an unknown text
// makes the whole close frame unreadable (there is no fallback value).

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace zorvane::peer {

enum class CloseReason : std::uint8_t {
  NotMember,
  Duplicate,
  Superseded,
  Busy,
  Version,
  Protocol,
  Timeout,
  Shutdown,
  Error,
  OtherGroup,
  RosterMismatch,
  BadRoster,
  Removed,
  Moved,
  Left,
  Inactive,
  CodeUsed,
  CodeUnknown,
  CodeExpired,
  PairCancelled,
  PairFailed,
  JoinRejected,
  JoinExpired,
};

inline constexpr std::size_t kCloseReasonCount = 23;

// The text of the "reason" member.
[[nodiscard]] std::string_view close_reason_wire(CloseReason r) noexcept;
// The name in log lines, as in PeerClosed(NotMember).
[[nodiscard]] std::string_view close_reason_name(CloseReason r) noexcept;

}  // namespace zorvane::peer

template <>
struct zorvane::json::EnumWords<zorvane::peer::CloseReason> {
  using K = zorvane::peer::CloseReason;
  static constexpr std::array words{
      std::pair{K::NotMember, std::string_view("not_member")},
      std::pair{K::Duplicate, std::string_view("duplicate")},
      std::pair{K::Superseded, std::string_view("superseded")},
      std::pair{K::Busy, std::string_view("busy")},
      std::pair{K::Version, std::string_view("version")},
      std::pair{K::Protocol, std::string_view("protocol")},
      std::pair{K::Timeout, std::string_view("timeout")},
      std::pair{K::Shutdown, std::string_view("shutdown")},
      std::pair{K::Error, std::string_view("error")},
      std::pair{K::OtherGroup, std::string_view("other_group")},
      std::pair{K::RosterMismatch, std::string_view("roster_mismatch")},
      std::pair{K::BadRoster, std::string_view("bad_roster")},
      std::pair{K::Removed, std::string_view("removed")},
      std::pair{K::Moved, std::string_view("moved")},
      std::pair{K::Left, std::string_view("left")},
      std::pair{K::Inactive, std::string_view("inactive")},
      std::pair{K::CodeUsed, std::string_view("code_used")},
      std::pair{K::CodeUnknown, std::string_view("code_unknown")},
      std::pair{K::CodeExpired, std::string_view("code_expired")},
      std::pair{K::PairCancelled, std::string_view("pair_cancelled")},
      std::pair{K::PairFailed, std::string_view("pair_failed")},
      std::pair{K::JoinRejected, std::string_view("join_rejected")},
      std::pair{K::JoinExpired, std::string_view("join_expired")},
  };
  static_assert(words.size() == zorvane::peer::kCloseReasonCount);
};

/*
 * Turns a close reason into its wire text or its log name, using the enum value as an index into a
 * table, so both tables must follow the enum's order; a value past the end gives a fallback word.
 */
#include "core/peer/wire/close_reason.hpp"

namespace zorvane::peer {

std::string_view close_reason_wire(CloseReason r) noexcept {
  const auto& w = json::EnumWords<CloseReason>::words;
  const auto i = static_cast<std::size_t>(r);
  return i < w.size() ? w[i].second : std::string_view("unknown");
}

std::string_view close_reason_name(CloseReason r) noexcept {
  // One name too many does not compile, but one too few leaves the last entry empty without an
  // error.
  static constexpr std::array<std::string_view, kCloseReasonCount> kNames{
      "NotMember",   "Duplicate",   "Superseded",   "Busy",          "Version",    "Protocol",
      "Timeout",     "Shutdown",    "Error",        "OtherGroup",    "RosterMismatch", "BadRoster",
      "Removed",     "Moved",       "Left",         "Inactive",      "CodeUsed",   "CodeUnknown",
      "CodeExpired", "PairCancelled", "PairFailed", "JoinRejected",  "JoinExpired"};
  const auto i = static_cast<std::size_t>(r);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

}  // namespace zorvane::peer

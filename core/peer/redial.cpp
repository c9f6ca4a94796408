/*
 * Decisions for dialling group members, with no state kept between calls: a session end or dial
 * failure becomes yes or no, a pause is doubled without overflow, and the device and address lists
 * are narrowed to what is worth trying.
 */
#include "core/peer/redial.hpp"

#include <algorithm>

#include "base/encoding.hpp"

namespace zorvane::peer {

bool redials_after(const SessionEnd& end) noexcept {
  using K = SessionEnd::Kind;
  const auto k = end.kind;
  return k == K::Disconnected || k == K::Timeout || k == K::Duplicate || k == K::Superseded ||
         (k == K::PeerClosed && (end.reason == CloseReason::Duplicate || end.reason == CloseReason::Superseded));
}

bool ends_dialling(const ConnError& error) noexcept {
  return error.kind == ConnError::Kind::NotMember || error.kind == ConnError::Kind::NotSyncing;
}

std::chrono::steady_clock::duration next_dial_pause(std::chrono::steady_clock::duration pause) noexcept {
  using D = std::chrono::steady_clock::duration;
  // The comparison comes before the multiplication because signed overflow is undefined. max / 2
  // rounds down, so doubling it still fits, while one tick more goes to the cap.
  return pause > D::max() / 2 ? D::max() : pause * 2;
}

bool needs_dial(const GroupDevice& device) noexcept { return !device.is_self && !device.connected; }

bool wants_dial(const std::vector<GroupDevice>& devices, const Digest& id) {
  const auto hex = base::hex_encode(id);
  // The first entry with this id decides; the comparison is case-sensitive.
  for (const auto& d : devices) {
    if (d.id == hex) return needs_dial(d);
  }
  return false;
}

std::vector<boost::asio::ip::tcp::endpoint> dial_addresses(
    const std::optional<boost::asio::ip::tcp::endpoint>& saved,
    const std::vector<boost::asio::ip::tcp::endpoint>& discovered) {
  std::vector<boost::asio::ip::tcp::endpoint> out;
  if (saved) out.push_back(*saved);
  for (const auto& a : discovered) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace zorvane::peer

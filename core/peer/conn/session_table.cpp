/*
 * Keeps at most one live session per device and decides which one stays when a second appears. A
 * session task registers through its SessionRegistration, gets a generation number as proof of
 * which entry is its own, and gives that number back on release, after which its end is posted to
 * the node. The hub's methods here take session_mu_ before touching the table or the failure gate,
 * and they reach sessions by queueing on control channels, never by waiting for them.
 */
#include "core/peer/conn/session_table.hpp"

#include <algorithm>

#include "core/peer/conn/addresses.hpp"
#include "core/peer/conn/link_hub.hpp"
#include "base/mutex.hpp"

namespace zorvane::peer {

namespace {

constexpr auto kFailureReportSpacing = std::chrono::seconds(60);
constexpr std::size_t kFailureGateSize = 1024;

void send_end(ControlChannel& ch, SessionEnd::Kind kind) { (void)ch.send(ControlEnd{SessionEnd::of(kind)}); }

}  // namespace

bool SessionRegistration::register_with(bool outbound, std::shared_ptr<ActivityTracker> activity,
                                        std::shared_ptr<ControlChannel> control) {
  if (generation_ || released_) return false;
  generation_ = hub_->register_session(peer_, outbound, std::move(activity), std::move(control));
  return generation_.has_value();
}

void SessionRegistration::unregister() {
  // The generation is cleared as it is taken, so the release that follows an explicit unregister
  // finds nothing left to remove.
  if (auto g = std::exchange(generation_, std::nullopt)) hub_->unregister_session(peer_, *g);
}

void SessionRegistration::release() noexcept {
  if (std::exchange(released_, true)) return;
  unregister();
  if (!report_) return;
  // Posted after the entry is gone, so whoever handles the message no longer finds this session in
  // the table.
  SessionEnd end = end_ ? std::move(*end_) : SessionEnd::with_text(SessionEnd::Kind::Store, "session task ended abnormally");
  hub_->post_session_message(SessionEnded{std::move(end), peer_});
}

std::optional<std::uint64_t> LinkHub::register_session(const Digest& device, bool outbound,
                                                       std::shared_ptr<ActivityTracker> activity,
                                                       std::shared_ptr<ControlChannel> control) {
  return register_session_at(Clock::now(), device, outbound, std::move(activity), std::move(control));
}

std::optional<std::uint64_t> LinkHub::register_session_at(Clock::time_point now, const Digest& device, bool outbound,
                                                          std::shared_ptr<ActivityTracker> activity,
                                                          std::shared_ptr<ControlChannel> control) {
  base::MutexLock lock(session_mu_);
  const auto it = table_.find(device);
  if (it != table_.end()) {
    SessionEntry& old = it->second;
    const bool crossed = old.outbound != outbound && now - old.registered_at < config_.grace_window;
    if (crossed) {
      // Both devices keep the connection dialled by the one with the smaller id (bytes compared
      // as unsigned, which std::array's ordering does).
      const bool self_smaller = self_id_ < device;
      // With the smaller id here, a new accepted session (true != false) is refused and the
      // dialled one stays; a new dialled one (true != true) goes on to replace the old. The other
      // device has both values inverted, so it settles on the same connection.
      if (self_smaller != outbound) {
        if (control) control->close();
        return std::nullopt;
      }
      send_end(*old.control, SessionEnd::Kind::Duplicate);
    } else {
      send_end(*old.control, SessionEnd::Kind::Superseded);
    }
    // The replaced session takes the end queued above, then finds its channel closed.
    old.control->close();
  }
  // Counted across the whole hub and raised before use, so the first is 1 and a refused session
  // uses up no number.
  const std::uint64_t generation = ++generation_;
  table_.insert_or_assign(device, SessionEntry{now, std::move(activity), std::move(control), generation, outbound});
  return generation;
}

void LinkHub::unregister_session(const Digest& device, std::uint64_t generation) {
  base::MutexLock lock(session_mu_);
  const auto it = table_.find(device);
  // A replaced session unregisters late: if generation 1 gave way to 2, its call with 1 must leave
  // the newer entry alone.
  if (it != table_.end() && it->second.generation == generation) {
    it->second.control->close();
    table_.erase(it);
  }
}

bool LinkHub::session_is_fresh(const Digest& device) const { return session_is_fresh_at(Clock::now(), device); }

bool LinkHub::session_is_fresh_at(Clock::time_point now, const Digest& device) const {
  base::MutexLock lock(session_mu_);
  const auto it = table_.find(device);
  if (it == table_.end()) return false;
  const SessionEntry& e = it->second;
  // Inside the grace window the direction alone decides: dialled counts as fresh, accepted does
  // not, whatever has been read.
  if (now - e.registered_at < config_.grace_window) return e.outbound;
  Clock::time_point last = e.registered_at;
  if (e.activity && e.activity->last_read_ms() > 0) {
    // A stamp of 0 means nothing was read, so the age then counts from registration. The later of
    // the two times is used.
    last = std::max(last, e.activity->base() + std::chrono::milliseconds(e.activity->last_read_ms()));
  }
  return now - last < config_.activity_window;
}

bool LinkHub::send_to_device(const Digest& device, const std::vector<Frame>& frames,
                             const std::optional<SessionEnd>& end) {
  base::MutexLock lock(session_mu_);
  const auto it = table_.find(device);
  if (it == table_.end()) return false;
  // Frames go in ahead of the end, as the session stops at the end. A true result means an entry
  // was found, not that anything was written.
  for (const Frame& f : frames) (void)it->second.control->send(ControlSend{f});
  if (end) (void)it->second.control->send(ControlEnd{end->clone()});
  return true;
}

void LinkHub::broadcast_frame(const std::vector<Frame>& frames, const std::optional<SessionEnd>& end) {
  base::MutexLock lock(session_mu_);
  for (auto& [device, entry] : table_) {
    for (const Frame& f : frames) (void)entry.control->send(ControlSend{f});
    if (end) (void)entry.control->send(ControlEnd{end->clone()});
  }
}

bool LinkHub::should_report_failure(const boost::asio::ip::address& addr, const Digest& device) {
  return should_report_failure_at(Clock::now(), addr, device);
}

bool LinkHub::should_report_failure_at(Clock::time_point now, const boost::asio::ip::address& addr,
                                       const Digest& device) {
  base::MutexLock lock(session_mu_);
  // Expired pairs go first, so they neither block a report nor fill the gate. A pair is free again
  // at exactly 60 s.
  std::erase_if(failures_, [&](const auto& kv) { return now - kv.second >= kFailureReportSpacing; });
  const auto key = std::make_pair(canonical_addr(addr), device);
  if (failures_.contains(key)) return false;
  // A full gate stays silent instead of evicting a pair. Refusals leave the stored times alone:
  // after a report at 0 s and a refusal at 30 s, the next is due at 60 s, not 90 s.
  if (failures_.size() >= kFailureGateSize) return false;
  failures_.emplace(key, now);
  return true;
}

std::size_t LinkHub::session_count() const {
  base::MutexLock lock(session_mu_);
  return table_.size();
}

}  // namespace zorvane::peer

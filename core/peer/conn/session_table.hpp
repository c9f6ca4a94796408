#pragma once
// What the link layer tells the node about sessions, and the entries of the hub's session table.
//
// Sessions report through one ordered, unbounded channel (SessionMessage); the node's message task
// applies the messages one at a time. A session is reached through its control channel
// (ControlMsg): frames to write, then the order to end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "core/peer/wire/frame.hpp"
#include "core/peer/wire/peer_error.hpp"
#include "core/peer/conn/tracked_stream.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

// `order` is the hub's address order at posting (0: not posted through the hub). Messages are
// applied later, off the session's task, so a record made since then must not be overwritten by
// an older one: see PeerMediaState::locked_map_insert.
struct SessionOpened {
  boost::asio::ip::tcp::endpoint address;
  Digest device{};
  bool remember = false;  // the session was dialled: its address is worth keeping for blob links
  std::uint64_t order = 0;
};
struct SessionListening {
  boost::asio::ip::tcp::endpoint address;
  Digest device{};
  std::uint64_t order = 0;
};
struct SessionEnded {
  SessionEnd end;
  Digest device{};
};
using SessionMessage = std::variant<SessionOpened, SessionListening, SessionEnded>;
using SessionMessageChannel = base::UnboundedChannel<SessionMessage>;

struct ControlSend {
  Frame frame;
};
struct ControlEnd {
  SessionEnd end;
};
using ControlMsg = std::variant<ControlSend, ControlEnd>;
using ControlChannel = base::UnboundedChannel<ControlMsg>;

// A session's control channel is closed when the table lets go of it (its entry is replaced or
// removed, or the registration is refused), so the session, once it has taken what was queued,
// learns that the table no longer holds it. Sends never wait; a send to a session that is gone is
// dropped.
struct SessionEntry {
  std::chrono::steady_clock::time_point registered_at;
  std::shared_ptr<ActivityTracker> activity;
  std::shared_ptr<ControlChannel> control;
  std::uint64_t generation = 0;
  bool outbound = false;
};

class LinkHub;

// A session task's hold on the table, made before the handshake with report set. Releasing it
// (destruction, also at io_context shutdown) unregisters the session's own entry and, when report
// is set, posts Ended with the recorded end, or Store "session task ended abnormally" when none
// was recorded.
class SessionRegistration {
 public:
  SessionRegistration(std::shared_ptr<LinkHub> hub, const Digest& peer) : hub_(std::move(hub)), peer_(peer) {}
  SessionRegistration(const SessionRegistration&) = delete;
  SessionRegistration& operator=(const SessionRegistration&) = delete;
  ~SessionRegistration() { release(); }

  // register_session through the hub; false when the new session lost the tie-break (its control
  // channel is then closed). Called at most once.
  [[nodiscard]] bool register_with(bool outbound, std::shared_ptr<ActivityTracker> activity,
                                   std::shared_ptr<ControlChannel> control);
  // Removes this registration's entry (only while the entry's generation is this one's); once.
  void unregister();
  void record_end(SessionEnd end) { end_ = std::move(end); }
  void set_report(bool report) noexcept { report_ = report; }
  [[nodiscard]] std::optional<std::uint64_t> generation() const noexcept { return generation_; }
  [[nodiscard]] const Digest& peer() const noexcept { return peer_; }
  void release() noexcept;

 private:
  std::shared_ptr<LinkHub> hub_;
  Digest peer_{};
  std::optional<std::uint64_t> generation_;
  std::optional<SessionEnd> end_;
  bool report_ = true;
  bool released_ = false;
};

}  // namespace zorvane::peer

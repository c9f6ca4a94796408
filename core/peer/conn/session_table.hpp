// The records of the node's session table: what the table holds per live session, what reaches a
// session through its control channel, and what the link layer tells the node about sessions.
// The table itself lives in LinkHub (link_hub.hpp), under the hub's session mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "core/peer/conn/tracked_stream.hpp"
#include "core/peer/frame.hpp"
#include "core/peer/peer_error.hpp"
#include "core/util/async.hpp"

namespace zorvane::peer {

// One order to a live session: write a frame to the peer, or end with the given end.
struct ControlMsg {
  std::variant<Frame, SessionEnd> v;
  [[nodiscard]] static ControlMsg send(Frame f) { return ControlMsg{std::move(f)}; }
  [[nodiscard]] static ControlMsg end_with(SessionEnd e) { return ControlMsg{std::move(e)}; }
};

using ControlChannel = util::UnboundedChannel<ControlMsg>;

// The one sending side of a session's control channel. Sending never waits; a send to a session
// that is gone is dropped. Dropping the sender closes the channel, so the session, once it has
// taken what was queued, learns that the table no longer holds it.
class ControlSender {
 public:
  ControlSender() = default;
  explicit ControlSender(std::shared_ptr<ControlChannel> ch) : ch_(std::move(ch)) {}
  ControlSender(ControlSender&& o) noexcept = default;
  ControlSender& operator=(ControlSender&& o) noexcept {
    if (this != &o) {
      reset();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ControlSender(const ControlSender&) = delete;
  ControlSender& operator=(const ControlSender&) = delete;
  ~ControlSender() { reset(); }

  // False when the session has gone (the message is dropped).
  bool send(ControlMsg m) const { return ch_ && ch_->send(std::move(m)); }
  void reset() noexcept {
    if (auto ch = std::exchange(ch_, nullptr)) ch->close();
  }
  [[nodiscard]] explicit operator bool() const noexcept { return ch_ != nullptr; }

 private:
  std::shared_ptr<ControlChannel> ch_;
};

// A new control channel: its sending side (for the table) and the channel the session receives on.
[[nodiscard]] inline std::pair<ControlSender, std::shared_ptr<ControlChannel>> make_control_channel(
    const boost::asio::any_io_executor& ex) {
  auto ch = std::make_shared<ControlChannel>(ex);
  return {ControlSender(ch), ch};
}

// What the link layer reports to the node, in order of posting.
struct SessionMessage {
  // A session was registered after its handshake; remember is true when this device dialled.
  struct Opened {
    boost::asio::ip::tcp::endpoint address;
    Digest device{};
    bool remember = false;
  };
  // A device's reachable address became known.
  struct Listening {
    boost::asio::ip::tcp::endpoint address;
    Digest device{};
  };
  // A session's registration was released with its report flag set.
  struct Ended {
    SessionEnd end;
    Digest device{};
  };
  std::variant<Opened, Listening, Ended> v;
};

using SessionMessageChannel = util::UnboundedChannel<SessionMessage>;

// One live session in the table.
struct SessionEntry {
  std::chrono::steady_clock::time_point registered_at;
  std::shared_ptr<ActivityTracker> activity;
  ControlSender control;
  std::uint64_t generation = 0;
  bool outbound = false;  // this device dialled the connection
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

  // register_session through the hub; false when the new session lost the tie-break (the control
  // sender is then dropped). Called at most once.
  [[nodiscard]] bool register_with(bool outbound, std::shared_ptr<ActivityTracker> activity, ControlSender control);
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

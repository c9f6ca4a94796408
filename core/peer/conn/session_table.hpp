#pragma once
// What the link layer tells the node about sessions, and the entries of the hub's session table.
//
// Sessions report through one ordered, unbounded channel (SessionMessage); the node's message task
// applies the messages one at a time. A session is reached through its control channel
// (ControlMsg): frames to write, then the order to end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "core/peer/frame.hpp"
#include "core/peer/peer_error.hpp"
#include "core/peer/conn/tracked_stream.hpp"
#include "core/util/async.hpp"

namespace zorvane::peer {

struct SessionOpened {
  boost::asio::ip::tcp::endpoint address;
  Digest device{};
  bool remember = false;  // the session was dialled: its address is worth keeping for blob links
};
struct SessionListening {
  boost::asio::ip::tcp::endpoint address;
  Digest device{};
};
struct SessionEnded {
  SessionEnd end;
  Digest device{};
};
using SessionMessage = std::variant<SessionOpened, SessionListening, SessionEnded>;
using SessionMessageChannel = util::UnboundedChannel<SessionMessage>;

struct ControlSend {
  Frame frame;
};
struct ControlEnd {
  SessionEnd end;
};
using ControlMsg = std::variant<ControlSend, ControlEnd>;
using ControlChannel = util::UnboundedChannel<ControlMsg>;

struct SessionEntry {
  std::chrono::steady_clock::time_point registered_at;
  std::shared_ptr<ActivityTracker> activity;
  std::shared_ptr<ControlChannel> control;
  std::uint64_t generation = 0;
  bool outbound = false;
};

}  // namespace zorvane::peer

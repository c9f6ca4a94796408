// The text messages of the live stream (/v0/stream): what the server sends and what the device
// sends. Tagged by "t". The server's messages are read by the client and written by the test server
// through the same forms.
//
// All functions are pure; any task may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace zorvane::sync {

// A server message: Head announces the account's newest sequence number; a tag word this version
// does not know reads as json::Unknown (never refused) and is ignored by the stream.
struct ServerMsg {
  static constexpr std::string_view json_name = "ServerMsg";
  struct Head {
    static constexpr std::string_view json_word = "head";
    static constexpr std::string_view json_name = "ServerMsg::Head";
    // No member initialiser, so that the variant can default-construct Head inside ServerMsg
    // (value-initialisation gives 0).
    std::uint64_t seq;
    friend bool operator==(const Head&, const Head&) = default;
  };
  struct Pong {
    static constexpr std::string_view json_word = "pong";
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  std::variant<Head, Pong, json::Unknown> msg;

  // One whole message text.
  [[nodiscard]] static tl::expected<ServerMsg, json::Error> from_json(std::string_view text);
  friend bool operator==(const ServerMsg&, const ServerMsg&) = default;
};

// A device message. The device only ever sends Ping; Unknown writes {"t":"unknown"}.
struct ClientMsg {
  static constexpr std::string_view json_name = "ClientMsg";
  struct Ping {
    static constexpr std::string_view json_word = "ping";
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  std::variant<Ping, json::Unknown> msg;
  friend bool operator==(const ClientMsg&, const ClientMsg&) = default;
};

// The keep-alive text: exactly {"t":"ping"}.
[[nodiscard]] std::string client_ping_text();

template <json::SelfOf<ServerMsg::Head> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("seq", v.seq));
}
template <json::SelfOf<ServerMsg> Self>
auto json_tagged(Self& v) {
  return json::tagged("t", v.msg);
}
template <json::SelfOf<ClientMsg> Self>
auto json_tagged(Self& v) {
  return json::tagged("t", v.msg);
}

}  // namespace zorvane::sync

// The live stream's WebSocket: Beast's stream over a base::TlsLink (TCP for ws://, TLS over it for
// wss://), so that its handshake, reads, writes and close instantiate the TLS and TCP machinery
// once, in base/tls_link.cpp. The connection's operations (stream_connection.cpp), the connector
// (stream_connector.cpp) and the session (stream.cpp) are units of their own: together they took
// gigabytes and minutes to compile.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <tl/expected.hpp>

#include "base/tls.hpp"
#include "base/tls_link.hpp"
#include "core/sync/server_url.hpp"
#include "core/sync/stream.hpp"

namespace zorvane::sync::stream_beast {

struct ParsedWsUrl {
  ServerUrl url;
  bool tls = false;
  std::string target;
};

// The stream URL by the server URL rules, read with the http(s) scheme it stands for.
[[nodiscard]] tl::expected<ParsedWsUrl, std::string> parse_ws_url(std::string_view text);

class BeastConnection final : public StreamConnection {
 public:
  template <class... Args>
  explicit BeastConnection(Args&&... args) : ws(std::forward<Args>(args)...) {}

  Task<StreamItem> read() override;
  Task<std::optional<std::string>> send_text(std::string text) override;
  Task<void> close() override;
  void abort() override;

  boost::beast::websocket::stream<base::TlsLink> ws;
  std::shared_ptr<base::HostVerifier> verifier;

 private:
  boost::beast::flat_buffer buffer_;
  std::vector<int> controls_;  // protocol ping and pong frames seen inside a read
  bool control_hooked_ = false;
};

}  // namespace zorvane::sync::stream_beast

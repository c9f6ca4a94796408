// The live stream: one WebSocket to the server's /v0/stream while cloud sync runs. The server
// announces its newest log sequence number ("head"); a newer one wakes the engine's catch-up.
//
// `ws_session` is written against `StreamServices`, the narrow part of the sync engine it uses
// (stop signal, pause wait, token, renewal, back-off, status board, wakes, stored sequence number,
// clock), and `StreamConnector`, which opens one connection. The engine supplies the real
// services; `ws_connector` is the real connector (Beast WebSocket over TCP or TLS). Tests fake
// both, with a clock of their own, so that timing is exact without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "core/sync/api_client.hpp"
#include "base/async.hpp"
#include "base/tls.hpp"

namespace zorvane::sync {

using Duration = std::chrono::steady_clock::duration;

// The engine's stream settings; the defaults are the engine's.
struct StreamSettings {
  Duration backoff_base = std::chrono::seconds(1);
  Duration backoff_cap = std::chrono::seconds(60);
  Duration paused_wait = std::chrono::seconds(60);
  Duration ping_interval = std::chrono::seconds(30);
  Duration silence_limit = std::chrono::seconds(90);
  Duration handshake_timeout = std::chrono::seconds(30);
};

// base × 2^min(attempt, 20), saturating, capped: 1, 2, 4, 8, 16, 32 s, then 60 s by default.
[[nodiscard]] Duration backoff_delay(const StreamSettings& s, std::uint32_t attempt) noexcept;

class StreamServices {
 public:
  virtual ~StreamServices() = default;
  [[nodiscard]] virtual StreamSettings settings() = 0;
  // The engine's stop signal.
  [[nodiscard]] virtual base::CancelToken stop_token() = 0;
  // True to go on once the device is not paused; false on stop (or when the pause publisher is gone).
  virtual Task<bool> wait_unpaused_or_stop() = 0;
  // True when `d` passed; false when the stop signal fired first.
  virtual Task<bool> sleep_or_stop(Duration d) = 0;
  [[nodiscard]] virtual std::string bearer_token() = 0;
  // False when no renewal is possible (the engine then reports it and stops).
  virtual bool renew_token() = 0;
  virtual void set_notice(std::optional<std::string> notice) = 0;
  virtual void set_stream_connected(bool connected) = 0;
  virtual void wake_catch_up() = 0;
  virtual void wake_main_loop() = 0;
  virtual void count_stream_connection() = 0;
  // The stored last sequence number; none when there is no sync state or it cannot be read.
  // Cancelled when the read never ran (the run-time is shutting down): the session ends with it.
  virtual Task<tl::expected<std::optional<std::uint64_t>, base::BlockingError>> stored_last_seq() = 0;
  [[nodiscard]] virtual std::string server_url() = 0;
  [[nodiscard]] virtual std::shared_ptr<const base::TlsClientConfig> pinned_tls() = 0;
  // The stream's clock: the current instant and a wait until an instant (cancellable).
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
  virtual Task<void> sleep_until(std::chrono::steady_clock::time_point t) = 0;
};

// What one received WebSocket item is.
struct StreamItem {
  enum class Kind : std::uint8_t { Text, Control, Close, End, Error };
  Kind kind = Kind::End;
  std::string text;                  // Text: the message; Error: the error's text
  std::optional<std::uint16_t> code; // Close: the frame's code, when it carried one
};

class StreamConnection {
 public:
  virtual ~StreamConnection() = default;
  // The next item; binary frames and the protocol's ping and pong count as Control.
  virtual Task<StreamItem> read() = 0;
  // Empty on success, else the error's text.
  virtual Task<std::optional<std::string>> send_text(std::string text) = 0;
  // A close frame without a code; failures are ignored.
  virtual Task<void> close() = 0;
  // Tears the connection down at once (any thread): a pending read ends with End or Error.
  virtual void abort() = 0;
};

// The end of a failed handshake.
struct HandshakeRefused {
  std::uint16_t status = 0;
  std::string body;
};
struct HandshakeFailed {
  std::string text;       // the library's text (dropped by ws_session)
  bool pinned_refusal = false;  // the pinned verifier refused the certificate
};
using ConnectOutcome = std::variant<std::unique_ptr<StreamConnection>, HandshakeRefused, HandshakeFailed>;

class StreamConnector {
 public:
  virtual ~StreamConnector() = default;
  // ws_connect: the URL, the Authorization value (none for no header), and the pinned TLS
  // configuration when there is one. Unbounded in time; the caller races it.
  virtual Task<ConnectOutcome> connect(std::string url, std::optional<std::string> authorization,
                                       std::shared_ptr<const base::TlsClientConfig> pinned) = 0;
};

// Beast's WebSocket over TCP (ws://) or TLS (wss://): a pinned configuration as it is, else TLS
// verified by chain and host name with SNI; a pinned configuration with ws:// is refused with
// "a LAN host fingerprint needs an https:// server"; a failed TLS set-up is
// "websocket TLS setup failed".
[[nodiscard]] std::unique_ptr<StreamConnector> ws_connector();

// The stream task: runs until the engine stops or no token renewal is possible, or ends Cancelled
// when the stored sequence number could not be read for that reason (after closing the connection
// as every other end of a connection does). Run it on a strand
// (or a one-thread executor): it reads and writes the connection from two coroutines.
Task<tl::expected<void, base::BlockingError>> ws_session(StreamServices& engine, StreamConnector& connector);

}  // namespace zorvane::sync

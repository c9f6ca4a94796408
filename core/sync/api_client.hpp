// The sync-server API client: a checked server URL with its HTTP client, one request time-out and
// an optional pinned TLS configuration; and the machinery every endpoint shares once its request is
// addressed: bodies and queries, sending, judging the answer, reading a body under a cap, and the
// texts of transport failures.
//
// Requests go over HTTP/1.1 (TCP, TLS for https); redirects are never followed. Copies of an
// ApiClient share a small pool of keep-alive connections (connection_pool.hpp): a connection whose
// answer was read to its end cleanly is kept for a later GET, HEAD or PUT; any other ending (a
// failure, a time-out, a cancel, a body left unread or cut at its cap, "Connection: close") closes
// it. Other methods always open a fresh connection. A GET, HEAD or PUT whose idle connection turns
// out to have been closed by the server before any of the answer arrived is sent once more on a
// fresh one. One deadline, the request time-out from the moment the request is sent, covers name
// resolution, connecting, TLS, sending (again) and reading the whole answer.
//
// A client may carry a stop (stopped_by): a request of it that has not yet written its first byte
// (its name lookup, its connect, its TLS handshake) ends at once when the stop fires, since nothing
// of it reached the server; one that has written a byte is waited for to its end (its answer or its
// deadline), since the server may have taken it.
//
// An ApiClient is built once and then only read; copies share their TLS configuration and their
// connections. Requests are coroutines on the caller's executor (each connection runs its
// operations on a strand of its own); an ApiResponse belongs to the task that sent it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "core/sync/api_error.hpp"
#include "core/sync/server_records.hpp"
#include "core/sync/server_url.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/tls.hpp"

namespace zorvane::sync {

using base::Task;
using Verb = boost::beast::http::verb;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kUserAgent = "zorvane-core/0.1.28";
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kErrorSendingRequest = "error sending request";
inline constexpr std::string_view kErrorDecodingBody = "error decoding response body";
inline constexpr std::string_view kPinnedRefused = "the host did not present the pinned certificate";
inline constexpr std::string_view kProbeTimedOut = "server probe timed out";
inline constexpr std::string_view kProbeUnreachable = "server host unreachable";
inline constexpr std::string_view kBodyTooLarge = "response body too large";
// The cap of an error body, whatever the endpoint.
inline constexpr std::size_t kErrorBodyCap = 4096;

// A transport failure: where it happened and the library's error (its chain of causes).
struct TransportError {
  enum class Phase : std::uint8_t {
    Build,  // the request could not be built: "builder error"
    Send,   // no status and headers: "error sending request"
    Body,   // the body could not be read to its end: "error decoding response body"
  };
  Phase phase = Phase::Send;
  boost::system::error_code ec;
};

// Visible ASCII (0x20 to 0x7E) and tab only: what a header value may hold.
[[nodiscard]] bool is_valid_header_value(std::string_view value) noexcept;

class ApiClient;
class ConnectionPool;

// A request under construction. Whatever makes it unsendable (a header value with bytes a header
// may not hold, a record that does not write) is remembered and reported as "builder error" when
// it is sent, before anything reaches the network.
class ApiRequest {
 public:
  // Appends name=value to the query, form-urlencoded, in call order.
  ApiRequest& query(std::string_view name, std::string_view value);
  // A compact JSON body; Content-Type "application/json" unless one is set.
  template <class R>
  ApiRequest& json_body(const R& record) {
    auto text = json::to_json(record);
    if (!text) {
      build_failed_ = true;
      return *this;
    }
    return raw_json_body(std::move(*text));
  }
  ApiRequest& raw_json_body(std::string json);
  // The bytes as they are; no Content-Type.
  ApiRequest& bytes_body(std::string bytes);
  ApiRequest& header(std::string_view name, std::string_view value);

  [[nodiscard]] Verb method() const noexcept { return method_; }
  // Path and query as the request line carries them.
  [[nodiscard]] std::string target() const;
  [[nodiscard]] bool build_failed() const noexcept { return build_failed_; }

 private:
  friend class ApiClient;
  friend struct RequestAccess;
  Verb method_ = Verb::get;
  std::string path_;
  std::string query_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool has_body_ = false;
  bool build_failed_ = false;
};

class ApiClient {
 public:
  // ApiClient::new: validate_server_url, then build(). Failures are ApiError::Network with the
  // URL rule's or the TLS set-up's text.
  [[nodiscard]] static tl::expected<ApiClient, ApiError> create(std::string_view url,
                                                               const std::optional<base::Fingerprint>& fingerprint,
                                                               std::chrono::nanoseconds request_timeout);
  // build_api_http_client: with a fingerprint the scheme must be https and the client is pinned
  // (HTTP/1.1 offered by ALPN); without one TLS verifies chain and host name, SNI on.
  [[nodiscard]] static tl::expected<ApiClient, ApiError> build(const ServerUrl& url,
                                                              const std::optional<base::Fingerprint>& fingerprint,
                                                              std::chrono::nanoseconds request_timeout);

  // The base path with its trailing "/" removed, then `api_path` ("/v0/ops"); bytes a path may not
  // hold are percent-encoded. With a token, "Authorization: Bearer {token}".
  [[nodiscard]] ApiRequest request(Verb method, std::string_view api_path,
                                   std::optional<std::string_view> token = std::nullopt) const;

  // A copy whose requests end at `stop` while none of their bytes has been written: they fail at
  // once with operation_aborted in the Send phase, nothing of them sent. A request that has
  // written a byte is not cut by `stop`.
  [[nodiscard]] ApiClient stopped_by(base::CancelToken stop) const;
  // The stop given to stopped_by, if any.
  [[nodiscard]] const std::optional<base::CancelToken>& stop() const noexcept { return stop_; }

  [[nodiscard]] const ServerUrl& base_url() const noexcept { return base_url_; }
  [[nodiscard]] std::chrono::nanoseconds request_timeout() const noexcept { return request_timeout_; }
  // The pinned configuration as built (without the ALPN list), present exactly when pinned.
  [[nodiscard]] const std::shared_ptr<const base::TlsClientConfig>& pinned_tls() const noexcept { return pinned_tls_; }
  // What connections use: the pinned copy with ALPN, or the verified configuration; none for http.
  [[nodiscard]] const std::shared_ptr<const base::TlsClientConfig>& connection_tls() const noexcept { return http_tls_; }
  // The idle connections the copies of this client share.
  [[nodiscard]] const std::shared_ptr<ConnectionPool>& connection_pool() const noexcept { return pool_; }

 private:
  ServerUrl base_url_;
  std::chrono::nanoseconds request_timeout_{};
  std::shared_ptr<const base::TlsClientConfig> http_tls_;
  std::shared_ptr<const base::TlsClientConfig> pinned_tls_;
  std::shared_ptr<ConnectionPool> pool_;
  std::optional<base::CancelToken> stop_;
};

// One answer whose status and headers have arrived; its body is read with read_api_body.
class ApiResponse {
 public:
  struct Conn;
  explicit ApiResponse(std::shared_ptr<Conn> conn);
  ApiResponse(ApiResponse&&) noexcept;
  ApiResponse& operator=(ApiResponse&&) noexcept;
  ~ApiResponse();

  [[nodiscard]] std::uint16_t status() const noexcept;
  // The first header of that name (case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

 private:
  friend Task<tl::expected<std::optional<std::string>, TransportError>> read_body(ApiResponse&, std::size_t);
  std::shared_ptr<Conn> conn_;
};

// Sends the request on an idle connection or a new one; the answer's status and headers, or the
// failure. The client's stop (stopped_by) ends it until its first byte is written.
[[nodiscard]] Task<tl::expected<ApiResponse, TransportError>> send_request(const ApiClient& client, ApiRequest request);

// The body under `cap` bytes (a body of exactly the cap passes): the bytes, or none when it is
// over the cap (the rest is not read), or the failure.
[[nodiscard]] Task<tl::expected<std::optional<std::string>, TransportError>> read_body(ApiResponse& response,
                                                                                      std::size_t cap);

// Judges a sent request: a transport failure by map_request_error; 2xx gives the response with
// its body unread; any other status (redirects included) ApiError::from_status with the
// retry-after seconds and the error body read under 4,096 bytes (over the cap counts as empty; a
// failure while reading it is the network error).
[[nodiscard]] Task<tl::expected<ApiResponse, ApiError>> send_api_request(
    const ApiClient& client, Instant started, tl::expected<ApiResponse, TransportError> outcome);

// read_body with its failure mapped to ApiError::Network "error decoding response body".
[[nodiscard]] Task<tl::expected<std::optional<std::string>, ApiError>> read_api_body(ApiResponse& response,
                                                                                    std::size_t cap);

// A refused request's error: the body's code when it reads as an error body, else the status's.
[[nodiscard]] ApiError api_error_from_status(Instant started, std::uint16_t status,
                                             std::optional<std::uint64_t> retry_after, std::string_view body);

// "retry-after": visible ASCII and tabs, trimmed, an optional "+" and digits within 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept;
// "content-length" of a HEAD answer, by the same rule.
[[nodiscard]] inline std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept {
  return parse_retry_after(value);
}

// The pinned refusal for a pinned client, else the text of the failure's phase; never the URL.
[[nodiscard]] ApiError map_request_error(const ApiClient& client, const TransportError& failure);
// map_request_error's pinned rule, then a time-out "server probe timed out", then an unreachable
// host "server host unreachable" (a refused connection is not one), then the phase's text.
[[nodiscard]] ApiError map_probe_error(const ApiClient& client, const TransportError& failure);

// malformed_json_message (the "malformed JSON (…) at line … column …" text) is in server_records.hpp.

// The code of a body that reads as ErrorBody (server_records.hpp), or none.
[[nodiscard]] std::optional<ApiErrorCode> parse_error_body_code(std::string_view body);

// The steady-clock instant now, as endpoints take it just before sending.
[[nodiscard]] inline Instant now_instant() noexcept { return std::chrono::steady_clock::now(); }

}  // namespace zorvane::sync

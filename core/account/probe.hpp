// Asking a server what it is before the user commits to it (probe_server), and the reachability
// check of a LAN host that stands in for a sync server behind a pinned certificate
// (probe_and_ws_connect). Neither request carries a bearer token, and neither retries.
//
// Both are coroutines on the caller's executor. The probe has no time limit of its own beyond the
// client's request time-out; its caller bounds the whole of it.
#pragma once

#include <optional>
#include <variant>

#include <tl/expected.hpp>

#include "core/sync/account_error.hpp"
#include "core/sync/api_client.hpp"
#include "core/sync/server_records.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"

namespace zorvane::account {

inline constexpr std::string_view kNotAServer = "not a Zorvane server";

// An older server of this system: it answers the health check but has no /v0/info.
struct LegacyServer {
  friend bool operator==(const LegacyServer&, const LegacyServer&) = default;
};
using ProbeResult = std::variant<sync::ServerInfo, LegacyServer>;

// GET /v0/info; a 404 carrying the server's own NotFound error body falls back to GET /healthz,
// whose exact body "ok" means LegacyServer. Anything that is not this system's server is
// Server "not a Zorvane server"; transport failures take the probe's texts ("server probe timed
// out", "server host unreachable", the pinned refusal).
[[nodiscard]] base::Task<tl::expected<ProbeResult, AccountError>> probe_server(const sync::ApiClient& client);

// For a client pinned to a LAN host: /healthz must answer 200 "ok", then a WebSocket handshake to
// the stream must succeed or be refused with 401 (no token is offered), within the client's
// request time-out. Failures are ApiError::Network. None when `cancel` fired first.
[[nodiscard]] base::Task<std::optional<tl::expected<void, ApiError>>> probe_and_ws_connect(
    const sync::ApiClient& client, base::CancelToken cancel);

}  // namespace zorvane::account

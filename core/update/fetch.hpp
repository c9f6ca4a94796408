// HTTPS GET for the updater: https only, the server verified by chain and host name (with SNI),
// no redirect followed, a bound on the body checked before it is read whole, and one time-out
// for the whole exchange. The time-out text is the caller's ("Update check timed out").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "base/tls.hpp"

namespace zorvane::update {

// The system's authorities plus, when given, one more trust anchor (PEM) compiled into test builds.
[[nodiscard]] tl::expected<base::TlsClientConfig, std::string> build_update_tls_config(std::string_view extra_anchor_pem);

struct FetchFailure {
  enum class Kind : std::uint8_t { Url, Network, TimedOut, Redirect, Status, TooLarge };
  Kind kind;
  std::string message;
};

// Runs on the awaiting coroutine's executor; the config must outlive the call.
[[nodiscard]] boost::asio::awaitable<tl::expected<std::vector<std::uint8_t>, FetchFailure>> https_get(
    const base::TlsClientConfig& tls, std::string url, std::uint64_t max_bytes, std::chrono::seconds timeout,
    std::string too_large_text);

}  // namespace zorvane::update

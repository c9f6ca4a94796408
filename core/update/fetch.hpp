// HTTPS GET for the updater: https only, the server verified by chain and host name (with SNI),
// no redirect followed, a bound on the body checked before it is read whole, and one time-out
// for the whole exchange. The time-out text is the caller's ("Update check timed out").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "base/name_lookup.hpp"
#include "base/tls.hpp"

namespace zorvane::update {

// The system's authorities plus, when given, one more trust anchor (PEM) compiled into test builds.
[[nodiscard]] tl::expected<base::TlsClientConfig, std::string> build_update_tls_config(std::string_view extra_anchor_pem);

// The name lookup of a fetch (base/name_lookup.hpp); empty: the system's resolver.
using LookupDone = base::LookupDone;
using NameLookup = base::NameLookup;

struct FetchFailure {
  enum class Kind : std::uint8_t { Url, Network, TimedOut, Redirect, Status, TooLarge };
  Kind kind;
  std::string message;
};

// Runs on the awaiting coroutine's executor; the config must outlive the call. The time-out bounds
// the whole exchange, the name lookup included; `lookup` empty means base::system_name_lookup.
[[nodiscard]] boost::asio::awaitable<tl::expected<std::vector<std::uint8_t>, FetchFailure>> https_get(
    const base::TlsClientConfig& tls, std::string url, std::uint64_t max_bytes, std::chrono::seconds timeout,
    std::string too_large_text, NameLookup lookup = {});

}  // namespace zorvane::update

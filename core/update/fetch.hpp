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

#include "base/tls.hpp"

namespace zorvane::update {

// The system's authorities plus, when given, one more trust anchor (PEM) compiled into test builds.
[[nodiscard]] tl::expected<base::TlsClientConfig, std::string> build_update_tls_config(std::string_view extra_anchor_pem);

// Finds the addresses of a host. It is started on an I/O thread and must not block it; it calls
// `done` once, from any thread, with the addresses or the error, and may answer late or never. The
// fetch stops waiting for it at its deadline; `done` may still be called after the fetch ended.
using LookupDone = std::function<void(boost::system::error_code, std::vector<boost::asio::ip::address>)>;
using NameLookup = std::function<void(const boost::asio::any_io_executor&, const std::string& host,
                                      const std::string& port, LookupDone done)>;

// The system's resolver: getaddrinfo on Asio's own resolver thread, never on an I/O thread.
void system_name_lookup(const boost::asio::any_io_executor& ex, const std::string& host, const std::string& port,
                        LookupDone done);

struct FetchFailure {
  enum class Kind : std::uint8_t { Url, Network, TimedOut, Redirect, Status, TooLarge };
  Kind kind;
  std::string message;
};

// Runs on the awaiting coroutine's executor; the config must outlive the call. The time-out bounds
// the whole exchange, the name lookup included; `lookup` empty means system_name_lookup.
[[nodiscard]] boost::asio::awaitable<tl::expected<std::vector<std::uint8_t>, FetchFailure>> https_get(
    const base::TlsClientConfig& tls, std::string url, std::uint64_t max_bytes, std::chrono::seconds timeout,
    std::string too_large_text, NameLookup lookup = {});

}  // namespace zorvane::update

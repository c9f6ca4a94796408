// The test sync server's process: TLS listener on 127.0.0.1, HTTP routing, the live stream and the
// test-only controls under /_test/. See main.cpp for the server's choices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace zorvane::testing {

// Runs until SIGTERM or SIGINT with `threads` I/O threads (and as many for blob files); prints the
// listening line on stdout once ready. Returns the process's exit status (start-up failures are
// written to stderr).
[[nodiscard]] int run_sync_server(const std::filesystem::path& dir, std::uint16_t port, std::size_t threads);

// I/O threads when none are asked for.
inline constexpr std::size_t kDefaultServerThreads = 4;

}  // namespace zorvane::testing

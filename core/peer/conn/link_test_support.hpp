// Test helpers for links: running a coroutine to its end, a connected loopback TCP pair, and raw
// frame bytes.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/peer/wire/frame.hpp"
#include "base/async.hpp"

namespace zorvane::peer::testing {

// Drives io until the task is done and hands back its value or rethrows its exception. The restart
// matters because an earlier run leaves the context stopped, and run would then return at once.
// The task must finish before io runs out of work, since the result is read unchecked.
template <class T>
T run_task(boost::asio::io_context& io, base::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  base::spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_task(boost::asio::io_context& io, base::Task<void> task) {
  std::exception_ptr error;
  base::spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

struct TcpPair {
  boost::asio::ip::tcp::socket near;
  boost::asio::ip::tcp::socket far;
};

// Port 0 lets the system pick a free port. The blocking connect completes through the listen
// backlog, so one thread can connect first and accept afterwards.
inline TcpPair tcp_pair(boost::asio::io_context& io) {
  using tcp = boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket near(io);
  near.connect(acceptor.local_endpoint());
  return TcpPair{std::move(near), acceptor.accept()};
}

// A length prefix and a body.
inline std::string raw_frame(std::uint32_t n, std::string body) {
  std::string s(4, '\0');
  // Most significant byte first: n = 258 gives 00 00 01 02. Nothing ties n to the body's size.
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return s + body;
}

inline std::string encoded(const Frame& f) { return *encode_frame(f); }

}  // namespace zorvane::peer::testing

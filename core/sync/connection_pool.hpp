// Idle keep-alive connections of one ApiClient (and its copies), waiting for the next request.
//
// A connection is given back only after its answer was read to the end cleanly, and is taken by
// one request at a time. Each connection lives on a strand of its own, made on its io_context,
// so whichever task sends on it later drives its streams (and their timers) on that strand.
// The pool keeps a few connections for a short while; before one is handed out it must still be
// quiet (no close from the server, no stray bytes). Idle connections never outlive their
// io_context: a service of that context drops them when it shuts down, and a request takes only
// connections of its own context.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/sync/transport.hpp"
#include "base/mutex.hpp"
#include "base/tls.hpp"
#include "base/tls_link.hpp"

namespace zorvane::sync {

// One TCP (and TLS) connection to the server with what it needs while it lives.
struct PooledConnection {
  PooledConnection(boost::asio::any_io_executor strand_ex, boost::asio::execution_context& ctx);
  ~PooledConnection();
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  boost::asio::any_io_executor strand;       // every operation on the streams runs here
  boost::asio::execution_context* context;   // the io_context the sockets belong to
  std::unique_ptr<boost::beast::tcp_stream> tcp;  // while it connects, then handed to stream
  std::unique_ptr<base::TlsLink> stream;          // the open connection: TLS over it for https
  std::shared_ptr<const base::TlsClientConfig> tls_config;  // kept while the connection lives
  std::shared_ptr<base::HostVerifier> verifier;
  std::chrono::steady_clock::time_point idle_since{};

  boost::beast::tcp_stream& lowest();
  // Shuts the socket down and closes it (the server sees the connection end).
  void close() noexcept;
  // Open, nothing to read (no bytes, no end of stream, no error) and nothing decrypted pending.
  [[nodiscard]] bool quiet();
};

// A strand for a new connection on the io_context under `ex` (a strand of the caller's is
// looked through, so connections do not queue behind the task that opened them).
[[nodiscard]] boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& ex);

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  static constexpr std::size_t kMaxIdle = 8;
  static constexpr std::chrono::seconds kMaxIdleAge{30};

  ConnectionPool() = default;
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently given back connection of `ctx` that is still young and quiet, or null.
  // Those found stale on the way are closed.
  [[nodiscard]] std::unique_ptr<PooledConnection> take(boost::asio::execution_context& ctx);
  // Keeps the connection for a later request; closes it instead when its io_context is shutting
  // down. The oldest idle one goes when the pool is full.
  void give_back(std::unique_ptr<PooledConnection> conn);
  // Closes every idle connection of `ctx`.
  void drop_context(const boost::asio::execution_context* ctx);
  [[nodiscard]] std::size_t idle_count() const;

 private:
  mutable base::Mutex mu_;
  std::deque<std::unique_ptr<PooledConnection>> idle_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace zorvane::sync

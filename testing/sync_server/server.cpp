/*
 * Brings the server up in order (folder, certificates, stored state, TLS context, listening
 * socket); a step that reports an error prints it to stderr and returns 1 before the listening
 * line appears. From then on accept_loop gives each connection a coroutine on its own strand,
 * while the calling thread and its helpers all run one io_context. A signal stops that context;
 * the threads are then joined and the file pool is shut down.
 */
#include "base/async.hpp"
#include "testing/sync_server/server.hpp"

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing {

namespace server_impl {

// The new strand is passed to async_accept, so the accepted socket is bound to it and its handlers
// never run at the same time, whichever thread picks them up.
net::awaitable<void> Server::accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(ioc_), use_tuple);
    if (ec) {
      // Only a cancelled accept ends the loop; another error, such as a client that left early,
      // drops that one attempt.
      if (ec == net::error::operation_aborted) co_return;
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    const auto strand = sock.get_executor();
    // An exception that escapes serve is reported here and ends that connection alone.
    base::spawn(strand, serve(std::move(sock)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "connection ended: %s\n", x.what());
      }
    });
  }
}

}  // namespace server_impl

using namespace server_impl;

int run_sync_server(const std::filesystem::path& dir, std::uint16_t port, std::size_t threads) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  auto pki = load_or_create_pki(dir);
  if (!pki) {
    std::fprintf(stderr, "%s\n", pki.error().c_str());
    return 1;
  }
  auto state = State::open(dir / "server.db", dir / "blobs");
  if (!state) {
    std::fprintf(stderr, "server.db: %s\n", state.error().c_str());
    return 1;
  }

  // The calling thread runs the io_context too, so there is at least one.
  if (threads == 0) threads = 1;
  net::io_context ioc(static_cast<int>(threads));
  // Declared after the io_context so that it ends first: a file job that finishes as the pool
  // shuts down still finds the io_context it wakes.
  base::BlockingPool files(threads);
  ssl::context tls(ssl::context::tls_server);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // AES-128-GCM first and by the server's choice: on loopback the record cipher is much of the
  // cost of a blob, on both sides, and this one is the quickest with AES-NI.
  SSL_CTX_set_options(tls.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_ciphersuites(tls.native_handle(),
                               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1) {
    std::fprintf(stderr, "TLS setup: cipher suites refused\n");
    return 1;
  }
  boost::system::error_code tec;
  tls.use_certificate_chain(net::buffer(pki->cert_pem), tec);
  // Each step runs only if the one before it succeeded, so tec still holds the first error when it
  // is checked.
  if (!tec) tls.use_private_key(net::buffer(pki->key_pem), ssl::context::pem, tec);
  if (tec) {
    std::fprintf(stderr, "TLS setup: %s\n", tec.message().c_str());
    return 1;
  }

  tcp::acceptor acceptor(ioc);
  const tcp::endpoint ep(net::ip::address_v4::loopback(), port);
  acceptor.open(ep.protocol(), tec);
  if (!tec) acceptor.set_option(net::socket_base::reuse_address(true), tec);
  if (!tec) acceptor.bind(ep, tec);
  if (!tec) acceptor.listen(net::socket_base::max_listen_connections, tec);
  if (tec) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", static_cast<unsigned>(port), tec.message().c_str());
    return 1;
  }

  // Server keeps references to these objects, so they are declared before it and outlive it.
  Server server(ioc, tls, **state, files);
  net::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  base::spawn(ioc, server.accept_loop(acceptor), net::detached);

  // The port is read back from the socket: with port 0 the system picks one, and this line is
  // where a caller learns it.
  std::printf("listening https://127.0.0.1:%u sha256=%s\n", static_cast<unsigned>(acceptor.local_endpoint().port()),
              base::hex_encode(pki->leaf_sha256).c_str());
  // Stdout is usually block-buffered when it is a pipe, so a waiting parent would not see the line
  // without the flush.
  std::fflush(stdout);
  std::vector<std::thread> more;
  // Counting starts at 1 because this thread is one of the pool: 4 threads means 3 started here
  // plus the run() below.
  for (std::size_t i = 1; i < threads; ++i) more.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : more) t.join();
  files.shutdown();
  return 0;
}

}  // namespace zorvane::testing

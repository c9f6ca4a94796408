/*
 * Runs real handshakes over loopback between a server configuration and various clients, and
 * checks the result seen on each side. The fixture makes new identities and the server
 * configuration, and handshake() runs the server on a thread while the client works on the calling
 * one. Each test then varies the client's pin, certificate or protocol version, while the last one
 * checks only that unusable input is refused when a configuration is built.
 */
#include "core/peer/conn/tls_config.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/peer/identity.hpp"

namespace zp = zorvane::peer;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A default error code means success, so the errors must be looked at first: a side whose
// handshake failed leaves its fingerprint empty, and version stays 0 if the client failed.
struct Outcome {
  boost::system::error_code client;
  boost::system::error_code server;
  std::optional<std::array<std::uint8_t, 32>> client_saw;  // the server's fingerprint
  std::optional<std::array<std::uint8_t, 32>> server_saw;  // the client's fingerprint
  int version = 0;
};

// One loopback connection: the server handshakes with `server_cfg`, the client with `client_cfg`.
Outcome handshake(zp::TlsConfig& server_cfg, asio::ssl::context& client_ctx) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor already listens before the thread
  // starts, so the client's connect cannot come too early.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Outcome out;
  // Both handshakes block and each waits for the other's messages, so they need two threads. The
  // thread writes only the server fields of out, which are read after the join.
  std::thread server([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    asio::ssl::stream<tcp::socket> tls(std::move(s), server_cfg.context());
    tls.handshake(asio::ssl::stream_base::server, out.server);
    if (!out.server) out.server_saw = zp::peer_fingerprint(tls.native_handle());
    boost::system::error_code ignored;
    tls.shutdown(ignored);
  });
  asio::ssl::stream<tcp::socket> tls(io, client_ctx);
  SSL_set_tlsext_host_name(tls.native_handle(), zp::kPeerServerName);
  tls.next_layer().connect(acceptor.local_endpoint());
  tls.handshake(asio::ssl::stream_base::client, out.client);
  if (!out.client) {
    out.client_saw = zp::peer_fingerprint(tls.native_handle());
    out.version = SSL_version(tls.native_handle());
    // Read the server's close so that its handshake result is settled before the join.
    char b;
    boost::system::error_code ignored;
    tls.read_some(asio::buffer(&b, 1), ignored);
  }
  // Closing the client's socket ends a server still waiting in its handshake or shutdown, which
  // the join would otherwise wait for.
  tls.next_layer().close();
  server.join();
  return out;
}

class TlsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = zp::generate_peer_identity();
    auto c = zp::generate_peer_identity();
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // server_cfg_ unchecked.
    ASSERT_TRUE(s && c);
    server_id_ = std::move(*s);
    client_id_ = std::move(*c);
    auto cfg = zp::host_tls_config(server_id_.cert, server_id_.key);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    server_cfg_ = *cfg;
  }
  zp::PeerIdentity server_id_, client_id_;
  std::shared_ptr<zp::TlsConfig> server_cfg_;
};

}  // namespace

TEST_F(TlsConfigTest, PinnedFingerprintCompletesTls13BothWays) {
  auto client = zp::peer_tls_config(client_id_.cert, client_id_.key, server_id_.fingerprint);
  ASSERT_TRUE(client.has_value());
  const auto out = handshake(*server_cfg_, (*client)->context());
  ASSERT_FALSE(out.client) << out.client.message();
  ASSERT_FALSE(out.server) << out.server.message();
  EXPECT_EQ(out.version, TLS1_3_VERSION);
  EXPECT_EQ(out.client_saw, server_id_.fingerprint);
  // The server accepted a certificate it had never seen and can name it by its fingerprint.
  EXPECT_EQ(out.server_saw, client_id_.fingerprint);
}

TEST_F(TlsConfigTest, AnotherFingerprintFailsTheDial) {
  auto wrong = server_id_.fingerprint;
  // Flips the lowest bit of the last byte, so 0x10 would become 0x11: one differing bit out of 256
  // must be enough to refuse the server.
  wrong[31] ^= 1;
  auto client = zp::peer_tls_config(client_id_.cert, client_id_.key, wrong);
  ASSERT_TRUE(client.has_value());
  const auto out = handshake(*server_cfg_, (*client)->context());
  ASSERT_TRUE(out.client);
  EXPECT_NE(out.client.message().find("certificate verify failed"), std::string::npos) << out.client.message();
}

TEST_F(TlsConfigTest, ServerDemandsAClientCertificate) {
  asio::ssl::context bare(asio::ssl::context::tls_client);
  // Without this the client could itself refuse the self-signed server certificate, and the test
  // would not show the server's demand.
  bare.set_verify_mode(asio::ssl::verify_none);
  const auto out = handshake(*server_cfg_, bare);
  // Only the server's result is checked: in TLS 1.3 the client can finish its handshake before the
  // server has judged the client's certificate.
  EXPECT_TRUE(out.server);
}

TEST_F(TlsConfigTest, Tls12OnlyPeerFails) {
  asio::ssl::context old(asio::ssl::context::tls_client);
  // The client's highest version lies below the server's lowest, so no common version exists and
  // both sides fail.
  SSL_CTX_set_max_proto_version(old.native_handle(), TLS1_2_VERSION);
  old.set_verify_mode(asio::ssl::verify_none);
  const auto out = handshake(*server_cfg_, old);
  EXPECT_TRUE(out.client);
  EXPECT_TRUE(out.server);
}

TEST_F(TlsConfigTest, UnusableKeyOrCertificate) {
  // Certificate and key are each valid but come from different identities, so it is the pair that
  // is refused.
  auto mismatched = zp::peer_tls_config(client_id_.cert, server_id_.key, server_id_.fingerprint);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().kind, zp::ConnError::Kind::Tls);
  EXPECT_FALSE(zp::host_tls_config(std::vector<std::uint8_t>{1, 2, 3}, server_id_.key).has_value());
  EXPECT_FALSE(zp::host_tls_config(server_id_.cert, std::vector<std::uint8_t>{1, 2, 3}).has_value());
}

// An independent client against a test listener: Debian's `openssl s_client` must agree that the
// listener speaks only TLS 1.3, demands a client certificate, and serves the certificate whose
// SHA-256 is its device id.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/peer/conn/tls_config.hpp"
#include "core/peer/identity.hpp"
#include "core/peer/conn/openssl_handles.hpp"
#include "base/hash.hpp"
#include "base/temp_dir_test_support.hpp"

namespace zp = zorvane::peer;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Turns the DER certificate and PKCS#8 key into PEM, both in one file, which s_client can then
// take for -cert as well as for -key.
void write_pem(const std::filesystem::path& path, const zp::PeerIdentity& id) {
  // The d2i calls move the pointer they are given, so c and k are copies separate from the
  // identity's buffers.
  const unsigned char* c = id.cert.data();
  zp::ossl::Ptr<X509> x(d2i_X509(nullptr, &c, static_cast<long>(id.cert.size())));
  const unsigned char* k = id.key.data();
  zp::ossl::Ptr<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(id.key.size())));
  zp::ossl::Ptr<EVP_PKEY> key(EVP_PKCS82PKEY(p8.get()));
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, x.get());
  // No cipher and no passphrase: the key is written in the clear, so s_client has no reason to
  // prompt for one.
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// The server's handshake result together with all that s_client printed, standard error included.
struct Run {
  boost::system::error_code server;
  std::string client_output;
};

// Serves one connection with `cfg` while s_client runs with `args`.
Run serve_one(zp::TlsConfig& cfg, const std::string& args) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Run run;
  std::thread server([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    asio::ssl::stream<tcp::socket> tls(std::move(s), cfg.context());
    tls.handshake(asio::ssl::stream_base::server, run.server);
    if (!run.server) {
      char b;
      boost::system::error_code ignored;
      // Holds the connection open after a good handshake, so that the client can print its session
      // and certificates before the stream ends.
      tls.read_some(asio::buffer(&b, 1), ignored);  // until the client goes
    }
  });
  // The timeout ends a client that hangs after ten seconds. Empty standard input makes s_client
  // quit once it is connected, and 2>&1 brings its error messages into the same pipe.
  const std::string cmd = "timeout 10 openssl s_client -connect 127.0.0.1:" +
                          std::to_string(acceptor.local_endpoint().port()) +
                          " -servername zorvane-peer -showcerts " + args + " </dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n = 0;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) run.client_output.append(buf, n);
  if (p != nullptr) pclose(p);
  server.join();
  return run;
}

// Hashes the first certificate in the output, which is the server's leaf, as s_client prints the
// chain leaf first. The result is none when no PEM block is found or it cannot be parsed.
std::optional<std::array<std::uint8_t, 32>> served_fingerprint(const std::string& output) {
  const auto at = output.find("-----BEGIN CERTIFICATE-----");
  if (at == std::string::npos) return std::nullopt;
  // The memory BIO reads the string in place, so output must live until the parse is done. Text
  // after the END line does no harm, since the reader stops there.
  BIO* bio = BIO_new_mem_buf(output.data() + at, static_cast<int>(output.size() - at));
  zp::ossl::Ptr<X509> x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!x) return std::nullopt;
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  auto d = zorvane::base::sha256({std::span<const std::uint8_t>(der, static_cast<std::size_t>(len))});
  OPENSSL_free(der);
  return d;
}

}  // namespace

TEST(TlsWithOpensslClient, OnlyTls13WithAClientCertificateCompletes) {
  // The shell's command -v returns non-zero when the tool is not found, and the test is then
  // skipped rather than failed.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  zorvane::base::testing::TempDir dir("peer");
  auto host = zp::generate_peer_identity();
  auto client = zp::generate_peer_identity();
  ASSERT_TRUE(host && client);
  auto cfg = zp::host_tls_config(host->cert, host->key);
  ASSERT_TRUE(cfg.has_value());
  const auto pem = dir.path() / "client.pem";
  write_pem(pem, *client);

  // The accepted case comes first: it shows that this certificate and listener work together, so
  // the two refusals below come down to the one option changed in each.
  const auto ok = serve_one(**cfg, "-tls1_3 -cert " + pem.string() + " -key " + pem.string());
  EXPECT_FALSE(ok.server) << ok.server.message() << "\n" << ok.client_output;
  EXPECT_NE(ok.client_output.find("TLSv1.3"), std::string::npos) << ok.client_output;
  EXPECT_EQ(served_fingerprint(ok.client_output), host->fingerprint);

  // The same version but no client certificate. The server's result is the one that counts, since
  // the client may report a finished handshake before it is refused.
  const auto no_cert = serve_one(**cfg, "-tls1_3");
  EXPECT_TRUE(no_cert.server) << no_cert.client_output;

  // The client certificate is supplied again, which leaves the protocol version as the only cause
  // of failure.
  const auto tls12 = serve_one(**cfg, "-tls1_2 -cert " + pem.string() + " -key " + pem.string());
  EXPECT_TRUE(tls12.server) << tls12.client_output;
}

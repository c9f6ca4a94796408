// A scripted HTTP(S) server on 127.0.0.1 for the client's tests: it records every request's raw
// bytes (and which connection carried it) and answers each with the bytes a test hands it,
// optionally after a pause or never, or in pieces with pauses between them; then it closes the connection, or reads the next request on
// it. Its certificate is self-signed (and marked as its own authority) for the names the test asks.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "base/temp_dir_test_support.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"

namespace zorvane::sync::testing {

namespace asio = boost::asio;

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  base::Fingerprint fingerprint{};
};

// A P-256 key and a self-signed certificate with the given subjectAltName ("IP:127.0.0.1,DNS:localhost").
inline TestCert make_test_cert(const std::string& alt_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zorvane test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, alt_names}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  TestCert out;
  out.fingerprint = base::certificate_fingerprint(x);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  out.cert_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  out.key_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

struct ScriptedAnswer {
  std::string bytes;                                 // sent as they are, then the connection closes
  std::chrono::milliseconds delay{0};                // before the answer
  bool hang = false;                                 // send `bytes`, then keep the connection open
  bool keep = false;                                 // send `bytes`, then read the next request
  std::size_t piece = 0;                             // when set, `bytes` go in pieces this size,
  std::chrono::milliseconds gap{0};                  // with this pause after each one but the last
};

// "HTTP/1.1 {status} X\r\n" + headers + Content-Length + body.
inline std::string http_answer(int status, const std::string& body = {}, const std::string& headers = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class ScriptedServer {
 public:
  using Script = std::function<ScriptedAnswer(const std::string& request)>;
  // With the connection (numbered from 1 in accept order) and how many requests it carried before.
  using ConnScript = std::function<ScriptedAnswer(const std::string& request, int conn, int earlier)>;

  // `cert` null for plain http.
  ScriptedServer(const TestCert* cert, Script script)
      : ScriptedServer(cert, ConnScript([script = std::move(script)](const std::string& raw, int, int) { return script(raw); })) {}
  ScriptedServer(const TestCert* cert, ConnScript script) : script_(std::move(script)), acceptor_(io_) {
    if (cert) {
      ssl_.emplace(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain(asio::buffer(cert->cert_pem));
      ssl_->use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem);
    }
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with a connection of our own.
    asio::ip::tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : conns_) t.join();
  }

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The connection that carried each request, in the order of requests().
  [[nodiscard]] std::vector<int> request_connections() const {
    std::lock_guard lock(mu_);
    return request_conns_;
  }
  // Bytes read so far on all connections; reads pause `pause` each (a slow reader).
  [[nodiscard]] std::size_t bytes_read() const noexcept { return bytes_read_.load(); }
  void pause_reads(std::chrono::milliseconds pause) { read_pause_ms_ = static_cast<int>(pause.count()); }
  [[nodiscard]] int connections() const noexcept { return connections_.load(); }
  // Connections whose client has gone and that the server has finished with.
  [[nodiscard]] int ended() const noexcept { return ended_.load(); }

 private:
  template <class Stream>
  void serve(Stream& s, int conn) {
    char buf[16384];
    boost::system::error_code ec;
    for (int earlier = 0;; ++earlier) {
      std::string raw;
      std::size_t need = std::string::npos;
      while (raw.size() < need) {
        if (const int pause = read_pause_ms_.load(); pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        bytes_read_ += n;
        raw.append(buf, n);
        const std::size_t end = raw.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          std::size_t len = 0;
          const std::string lower = zorvane::base::to_ascii_lower(raw.substr(0, end));
          if (auto p = lower.find("\r\ncontent-length: "); p != std::string::npos) len = std::stoul(lower.substr(p + 18));
          need = end + 4 + len;
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(raw);
        request_conns_.push_back(conn);
      }
      ScriptedAnswer answer = script_(raw, conn, earlier);
      if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
      const std::size_t piece = answer.piece > 0 ? answer.piece : std::max<std::size_t>(answer.bytes.size(), 1);
      for (std::size_t at = 0; at < answer.bytes.size() && !ec; at += piece) {
        if (at > 0 && answer.gap.count() > 0) std::this_thread::sleep_for(answer.gap);
        asio::write(s, asio::buffer(answer.bytes.data() + at, std::min(piece, answer.bytes.size() - at)), ec);
      }
      if (answer.hang) {
        // Until the client gives up and closes.
        while (!ec) s.read_some(asio::buffer(buf), ec);
      }
      if (!answer.keep || ec) return;
    }
  }

  void accept_loop() {
    for (;;) {
      asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (stopping_ || ec) return;
      const int conn = ++connections_;
      conns_.emplace_back([this, conn, sock = std::move(sock)]() mutable {
        boost::system::error_code ec2;
        if (ssl_) {
          asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(sock), *ssl_);
          tls.handshake(asio::ssl::stream_base::server, ec2);
          if (!ec2) serve(tls, conn);
          tls.shutdown(ec2);
        } else {
          serve(sock, conn);
        }
        ++ended_;
      });
    }
  }

  ConnScript script_;
  asio::io_context io_;
  std::optional<asio::ssl::context> ssl_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> request_conns_;
  std::atomic<std::size_t> bytes_read_{0};
  std::atomic<int> read_pause_ms_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace zorvane::sync::testing

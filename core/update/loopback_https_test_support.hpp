// A loopback HTTPS server for the updater's tests: serves one connection at a time on 127.0.0.1
// with the test's own certificate, each request answered from a table by its target. It can
// redirect, declare a body far over any bound, send chunked, or stall. Header-only; tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "testing/sync_server/pki.hpp"

namespace zorvane::update::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Answer {
  unsigned status = 200;
  std::string body;
  bool chunked = false;
  bool declare_huge = false;   // a Content-Length far over any bound, with no body
  bool stall = false;          // accept, then say nothing for a while (stall_for)
  std::chrono::milliseconds stall_for{2500};
  std::chrono::milliseconds delay{0};  // waited before answering
};

// Serves one connection at a time, each answered from the table by target.
class LoopbackHttps {
 public:
  LoopbackHttps(const zorvane::testing::ServerPki& pki, std::map<std::string, Answer> answers)
      : answers_(std::move(answers)), ssl_(asio::ssl::context::tls_server) {
    ssl_.use_certificate_chain(asio::buffer(pki.cert_pem));
    ssl_.use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttps() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // How many requests for `target` have been read.
  [[nodiscard]] int requests(const std::string& target) {
    std::lock_guard lock(mu_);
    auto it = served_.find(target);
    return it == served_.end() ? 0 : it->second;
  }
  void set_answers(std::map<std::string, Answer> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }

 private:
  void serve() {
    while (!stop_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), ssl_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buf;
      http::request<http::empty_body> req;
      http::read(stream, buf, req, ec);
      if (ec) continue;
      Answer a{404, "not here"};
      {
        std::lock_guard lock(mu_);
        ++served_[std::string(req.target())];
        if (auto it = answers_.find(std::string(req.target())); it != answers_.end()) a = it->second;
      }
      if (a.stall) {
        std::this_thread::sleep_for(a.stall_for);
        continue;
      }
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      http::response<http::string_body> res(static_cast<http::status>(a.status), 11);
      if (a.status / 100 == 3) res.set(http::field::location, "https://127.0.0.1/elsewhere");
      res.body() = a.body;
      if (a.declare_huge) {
        res.body().clear();
        res.set(http::field::content_length, "999999999");
        http::response_serializer<http::string_body> sr(res);
        http::write_header(stream, sr, ec);
        continue;
      }
      if (a.chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> served_;
  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zorvane::update::testing

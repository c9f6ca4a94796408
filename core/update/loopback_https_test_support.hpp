// A loopback HTTPS server for the updater's tests: serves one connection at a time on 127.0.0.1
// with the test's own certificate, each request answered from a table by its target. It can
// redirect, declare a body far over any bound, send chunked, or stall. Tests only (the library
// zorvane_update_loopback).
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
#include <boost/asio/ssl/context.hpp>

#include "testing/sync_server/pki.hpp"
#include "base/mutex.hpp"

namespace zorvane::update::testing {

namespace asio = boost::asio;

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
    base::MutexLock lock(mu_);
    auto it = served_.find(target);
    return it == served_.end() ? 0 : it->second;
  }
  void set_answers(std::map<std::string, Answer> answers) {
    base::MutexLock lock(mu_);
    answers_ = std::move(answers);
  }

 private:
  // The accept loop, in loopback/loopback_https.cpp: its TLS and HTTP operations are compiled once
  // there rather than in every test that starts a server.
  void serve();

  base::Mutex mu_;
  std::map<std::string, Answer> answers_ GUARDED_BY(mu_);
  std::map<std::string, int> served_ GUARDED_BY(mu_);
  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zorvane::update::testing

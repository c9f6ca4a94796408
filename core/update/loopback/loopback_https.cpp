// The loopback HTTPS server's accept loop (see loopback_https_test_support.hpp).
#include "core/update/loopback_https_test_support.hpp"
#include "base/mutex.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace zorvane::update::testing {

namespace beast = boost::beast;
namespace http = beast::http;

void LoopbackHttps::serve() {
  while (!stop_) {
    asio::ip::tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    // The destructor sets stop_ and then connects once to wake the blocked accept, so stop_ is
    // tested again here. Otherwise the loop would wait in a handshake for bytes that never come,
    // while the destructor waits in join() with that socket still open.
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
      base::MutexLock lock(mu_);
      // Counted before the lookup, so a target without an entry, answered 404, is counted too.
      ++served_[std::string(req.target())];
      // The entry is copied so that mu_ is free during the sleeps and writes below, and requests()
      // and set_answers() need not wait for them.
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
      // Only the header is sent; `continue` then drops the connection with none of the declared
      // 999999999 bytes written.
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

}  // namespace zorvane::update::testing

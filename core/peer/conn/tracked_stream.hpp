// A byte stream that notes when it last read and last wrote bytes. The session table judges a
// session's freshness by the last read; the node counts every received byte.
//
// TrackedStream wraps the next layer (a TCP socket) for asio::ssl::stream: its reads and writes are
// the plain ones, and one that completes with at least one byte stamps the tracker. It keeps the
// caller's executor, allocator and cancellation (the operations are composed, not wrapped).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace zorvane::peer {

class ActivityTracker {
 public:
  ActivityTracker() : base_(std::chrono::steady_clock::now()) {}

  // Milliseconds from the tracker's making to the latest read (or frame taken) and write; 0 until
  // the first. Lock-free; any thread.
  [[nodiscard]] std::uint64_t last_read_ms() const noexcept { return last_read_ms_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t last_write_ms() const noexcept { return last_write_ms_.load(std::memory_order_relaxed); }
  void note_read() noexcept { last_read_ms_.store(elapsed_ms(), std::memory_order_relaxed); }
  void note_write() noexcept { last_write_ms_.store(elapsed_ms(), std::memory_order_relaxed); }
  [[nodiscard]] std::chrono::steady_clock::time_point base() const noexcept { return base_; }

 private:
  [[nodiscard]] std::uint64_t elapsed_ms() const noexcept {
    const auto d = std::chrono::steady_clock::now() - base_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  const std::chrono::steady_clock::time_point base_;
  std::atomic<std::uint64_t> last_read_ms_{0};
  std::atomic<std::uint64_t> last_write_ms_{0};
};

template <class NextLayer>
class TrackedStream {
 public:
  using executor_type = typename NextLayer::executor_type;
  using lowest_layer_type = typename NextLayer::lowest_layer_type;

  TrackedStream(NextLayer next, std::shared_ptr<ActivityTracker> tracker,
                std::shared_ptr<std::atomic<std::uint64_t>> received)
      : next_(std::move(next)), tracker_(std::move(tracker)), received_(std::move(received)) {}

  [[nodiscard]] executor_type get_executor() noexcept { return next_.get_executor(); }
  [[nodiscard]] lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }
  [[nodiscard]] NextLayer& next_layer() noexcept { return next_; }
  [[nodiscard]] const std::shared_ptr<ActivityTracker>& tracker() const noexcept { return tracker_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    const std::size_t n = next_.read_some(b, ec);
    noted_read(ec, n);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    const std::size_t n = next_.write_some(b, ec);
    noted_write(ec, n);
    return n;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, b, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_read_some(b, std::move(self));
            return;
          }
          noted_read(ec, n);
          self.complete(ec, n);
        },
        token, next_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, b, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_write_some(b, std::move(self));
            return;
          }
          noted_write(ec, n);
          self.complete(ec, n);
        },
        token, next_);
  }

 private:
  void noted_read(const boost::system::error_code& ec, std::size_t n) {
    if (ec || n == 0) return;
    tracker_->note_read();
    if (received_) received_->fetch_add(n, std::memory_order_relaxed);
  }
  void noted_write(const boost::system::error_code& ec, std::size_t n) {
    if (!ec && n > 0) tracker_->note_write();
  }

  NextLayer next_;
  std::shared_ptr<ActivityTracker> tracker_;
  std::shared_ptr<std::atomic<std::uint64_t>> received_;
};

// Wraps an accepted or dialled TCP socket: no-delay on (a failure is ignored), a new tracker.
[[nodiscard]] inline TrackedStream<boost::asio::ip::tcp::socket> track_stream(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<std::atomic<std::uint64_t>> received) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  return TrackedStream<boost::asio::ip::tcp::socket>(std::move(socket), std::make_shared<ActivityTracker>(),
                                                     std::move(received));
}

}  // namespace zorvane::peer

// What the blob link fuzzers share: reading numbers and bytes off the input, a node over a store of
// its own, the peer's side of a link as a scripted byte stream, and a session link over it run to
// its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/peer/blob_link.hpp"
#include "core/peer/identity.hpp"
#include "core/peer/node.hpp"
#include "core/peer/session_io.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "fuzz_support.hpp"

namespace zorvane::fuzzing {

// Big-endian numbers and bytes off the input; past its end numbers are zero.
struct InputReader {
  std::string_view rest;
  [[nodiscard]] bool empty() const { return rest.empty(); }
  std::string_view take(std::size_t n) {
    const auto out = rest.substr(0, n);
    rest.remove_prefix(out.size());
    return out;
  }
  std::uint64_t number(std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      const auto b = take(1);
      v = (v << 8) | (b.empty() ? 0U : static_cast<std::uint8_t>(b.front()));
    }
    return v;
  }
};

// A node with a new identity over a new store in `dir`, on `io` and `pool`.
inline std::shared_ptr<peer::PeerNode> open_fuzz_node(const char* fuzzer, boost::asio::io_context& io,
                                                      base::BlockingPool& pool, const std::filesystem::path& dir) {
  auto store = store::open_store(dir, store::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Fuzz", "linux"},
                                 [](const std::filesystem::path& p) { return store::dir_probe(p); });
  if (!store) die(fuzzer, "store does not open", store.error().message());
  auto identity = peer::generate_peer_identity();
  if (!identity) die(fuzzer, "identity", identity.error());
  peer::LinkConfig cfg;
  cfg.grace_window = std::chrono::seconds(2);
  cfg.activity_window = std::chrono::seconds(2);
  auto node = peer::PeerNode::open_with_identity(io.get_executor(), pool, std::move(*store), std::move(*identity), cfg);
  if (!node) die(fuzzer, "node does not open");
  return std::move(*node);
}

// A frame body as the wire carries it: its length as 4 big-endian bytes, then the body.
inline void append_framed_body(std::string& wire, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  wire.append(prefix, 4).append(body);
}

// The peer's side: what the script wrote is read by the link's reader, then the stream ends; what
// this side writes is kept in `written` when one is given.
class ScriptedStream final : public peer::LinkStream {
 public:
  ScriptedStream(std::string bytes, std::shared_ptr<std::string> written)
      : bytes_(std::move(bytes)), written_(std::move(written)) {}
  base::Task<std::size_t> read_exact(boost::asio::mutable_buffer b, boost::system::error_code& ec) override {
    const std::size_t n = std::min(b.size(), bytes_.size() - at_);
    std::memcpy(b.data(), bytes_.data() + at_, n);
    at_ += n;
    if (n < b.size()) ec = boost::asio::error::eof;
    co_return n;
  }
  base::Task<std::size_t> write_all(boost::asio::const_buffer b, boost::system::error_code&) override {
    if (written_) written_->append(static_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  base::Task<void> shutdown_write(boost::system::error_code&) override { co_return; }
  base::Task<std::size_t> drain_some(boost::asio::mutable_buffer, boost::system::error_code& ec) override {
    ec = boost::asio::error::eof;
    co_return 0;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  std::shared_ptr<std::string> written_;
};

// An established session link with `member` over the scripted `wire`, its reader started on
// `strand`. `body(link)` is spawned there; the io context runs until it has ended and the link's
// reader has let go of the stream (a fuzzer that waits longer than about 20 s stops).
template <class Body>
void run_scripted_link(const char* fuzzer, boost::asio::io_context& io, base::BlockingPool& pool,
                       const std::shared_ptr<peer::LinkHub>& hub, const peer::Digest& member, std::string wire,
                       std::shared_ptr<std::string> written, Body body) {
  const auto strand = boost::asio::make_strand(io);
  auto stream = std::make_shared<ScriptedStream>(std::move(wire), std::move(written));
  const std::weak_ptr<peer::LinkStream> watched = stream;
  auto activity = std::make_shared<peer::ActivityTracker>();
  peer::SessionLink link{member, hub, &pool,
                         peer::spawn_session_tasks(strand, hub, stream, activity, member, std::nullopt, &pool),
                         peer::SessionWriter{}, std::nullopt};
  link.writer = peer::SessionWriter{stream, activity, link.wiring.shutdown, hub->config().activity_window};
  link.wiring.established.open();
  stream.reset();
  bool done = false;
  auto run = [&](peer::SessionLink l) -> base::Task<void> {
    co_await body(std::move(l));
    done = true;
  };
  base::spawn(strand, run(std::move(link)), boost::asio::detached);
  for (int spins = 0; !done || !watched.expired(); ++spins) {
    if (spins > 20'000) die(fuzzer, done ? "the link's reader never stopped" : "the link never ended");
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zorvane::fuzzing

/*
 * Tests the dial functions against a real listener on the loopback address. Each served connection
 * is handled by one serve_one coroutine, which plays a chosen host behaviour and records what it
 * saw in a Served, while the test body dials from a coroutine on the same io_context and then
 * compares the record, the hub's counters and the elapsed time. The last test instead runs on its
 * own multi-threaded runtime. A test has to call serve before it dials, and tests that loop over
 * cases call SetUp again where they need fresh counters and records.
 */
#include "core/peer/conn/dial.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <future>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/peer/conn/link_test_support.hpp"
#include "core/peer/wire/frame_stream.hpp"
#include "core/peer/identity.hpp"

namespace zp = zorvane::peer;
namespace zu = zorvane::base;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using zp::testing::run_task;
using namespace std::chrono_literals;

namespace {

// How the host behaves after TCP accept: read frames until the stream ends, drop the connection
// right after the handshake, or stay silent so that the client's handshake can't finish.
enum class Serve { ReadFrames, CloseAfterHandshake, NoTls };

// What the test listener saw of the one connection it served.
struct Served {
  // Stays false, with the fields below at their defaults, when the handshake fails or is never
  // tried.
  bool handshook = false;
  std::string server_name;
  std::optional<zp::Digest> client_fp;
  int version = 0;
  std::vector<zp::Frame> frames;
};

// Handles a single connection and returns. The acceptor, configuration and record are held by
// reference, so they must outlive the coroutine.
zu::Task<void> serve_one(tcp::acceptor& acceptor, zp::TlsConfig& cfg, Serve mode, Served& out) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  boost::system::error_code ec;
  if (mode == Serve::NoTls) {
    // Accepts TCP and never answers; reads until the dialler goes away.
    char b[256];
    while (!ec) co_await socket.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  zp::PeerTls tls(std::move(socket), cfg.context());
  co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  out.handshook = true;
  // The name is null when the client sent none; server_name then stays empty.
  if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) out.server_name = name;
  out.client_fp = zp::peer_fingerprint(tls.native_handle());
  out.version = SSL_version(tls.native_handle());
  if (mode == Serve::CloseAfterHandshake) co_return;  // the socket closes without a TLS alert
  for (;;) {
    auto got = co_await zp::async_read_frame(tls, zp::kMaxLinkFrameBody);
    // End of stream is the usual way out, so the read error is not recorded.
    if (!got) co_return;
    // Close frames are recorded like any other, unlike in recv_frame_by_deadline, which turns them
    // into an error. Tests can therefore check the closing frame itself.
    out.frames.push_back(std::move(got->frame));
  }
}

class DialTest : public ::testing::Test {
 protected:
  // Also called by hand inside loops: it makes new identities, clears served_ and replaces the
  // hub, so counters start again from zero. The listener is left as it is.
  void SetUp() override {
    auto host = zp::generate_peer_identity();
    auto self = zp::generate_peer_identity();
    ASSERT_TRUE(host && self);
    host_ = std::move(*host);
    self_ = std::move(*self);
    auto cfg = zp::host_tls_config(host_.cert, host_.key);
    ASSERT_TRUE(cfg);
    host_cfg_ = *cfg;
    served_ = Served{};
    make_hub(5s);
  }
  // Replaces the hub, so it must run before the dial whose time limit it sets. The window bounds
  // the dial and then, afresh, the first exchange on the link.
  void make_hub(zp::Clock::duration grace) {
    zp::LinkConfig cfg;
    cfg.grace_window = grace;
    hub_ = zp::LinkHub::make(cfg, zp::LinkIdentity{self_.cert, self_.key});
  }
  void serve(Serve mode) { zu::spawn(io_, serve_one(acceptor_, *host_cfg_, mode, served_), asio::detached); }
  tcp::endpoint host_addr() const { return acceptor_.local_endpoint(); }
  std::shared_ptr<zp::TlsConfig> client_cfg(const zp::Digest& expected) {
    auto c = zp::peer_tls_config(self_.cert, self_.key, expected);
    EXPECT_TRUE(c);
    return *c;
  }

  asio::io_context io_;
  // Port 0 lets the system pick a free port, which is why tests ask host_addr() for it. The
  // acceptor is built from io_, so io_ must stay declared above it.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  zp::PeerIdentity host_, self_;
  std::shared_ptr<zp::TlsConfig> host_cfg_;
  std::shared_ptr<zp::LinkHub> hub_;
  Served served_;
};

}  // namespace

TEST_F(DialTest, PairingLinkToThePinnedDeviceCarriesFrames) {
  serve(Serve::ReadFrames);
  // Carries a dial error out of the coroutine: ASSERT macros use a plain return, which a coroutine
  // does not allow, so the fatal check happens after run_task.
  std::optional<zp::ConnError> failed;
  run_task(io_, [&]() -> zu::Task<void> {
    auto link = co_await zp::open_pairing_link(hub_, host_addr(), host_.fingerprint);
    if (!link) {
      failed = link.error();
      co_return;
    }
    EXPECT_EQ(link->peer, host_.fingerprint);
    EXPECT_EQ(link->max_frame, zp::kMaxLinkFrameBody);
    // The link was dialled, not accepted, so it holds no connection slot.
    EXPECT_FALSE(link->slot.has_value());
    EXPECT_EQ(hub_->open_links(), 1u);
    const zp::Frame waiting{zp::Frame::PairWaiting{}};
    auto sent = co_await zp::send_frame_by_deadline(*link, waiting);
    EXPECT_TRUE(sent.has_value());
    // Takes the link by value, so the link and its open-link handle are gone when this ends; that
    // is why the count below is back to 0.
    co_await zp::finish_peer_stream(std::move(*link), zp::CloseReason::PairCancelled);
  }());
  ASSERT_FALSE(failed) << failed->message();
  EXPECT_EQ(hub_->open_links(), 0u);
  EXPECT_EQ(hub_->connect_attempts().load(), 1u);
  EXPECT_EQ(served_.server_name, "zorvane-peer");
  EXPECT_EQ(served_.client_fp, self_.fingerprint);
  EXPECT_EQ(served_.version, TLS1_3_VERSION);
  // One frame from the explicit send and one from finish_peer_stream.
  ASSERT_EQ(served_.frames.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<zp::Frame::PairWaiting>(served_.frames[0].v));
  EXPECT_EQ(served_.frames[1], zp::Frame(zp::Frame::Close{zp::CloseReason::PairCancelled}));
}

// Each case breaks the dial at a different stage: TCP connect, certificate check, or a handshake
// that gets no reply.
TEST_F(DialTest, FailuresOfTheDial) {
  struct Case {
    const char* name;
    Serve mode;
    bool closed_port;
    bool wrong_fp;
    zp::ConnError::Kind kind;
    const char* text_has;
  };
  const Case cases[] = {
      {"another fingerprint", Serve::ReadFrames, false, true, zp::ConnError::Kind::Io, "certificate verify failed"},
      {"nothing listens", Serve::ReadFrames, true, false, zp::ConnError::Kind::Io, "refused"},
      {"no TLS answer", Serve::NoTls, false, false, zp::ConnError::Kind::TimedOut, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    make_hub(300ms);
    // Read before the acceptor may be closed, because a closed acceptor has no local endpoint to
    // ask for.
    tcp::endpoint addr = host_addr();
    if (c.closed_port) {
      acceptor_.close();
    } else {
      serve(c.mode);
    }
    auto expected = host_.fingerprint;
    // Flipping a single bit is enough to make the pinned fingerprint differ from the host's.
    if (c.wrong_fp) expected[0] ^= 1;
    const auto start = zp::Clock::now();
    auto got = run_task(io_, [&]() -> zu::Task<tl::expected<void, zp::ConnError>> {
      ZV_CO_TRY(co_await zp::open_pairing_link(hub_, addr, expected));
      co_return tl::expected<void, zp::ConnError>();
    }());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_NE(got.error().message().find(c.text_has), std::string::npos) << got.error().message();
    // The refused connect counts as well, since the counter goes up before connecting.
    EXPECT_EQ(hub_->connect_attempts().load(), 1u);
    EXPECT_EQ(hub_->open_links(), 0u);
    if (c.closed_port) {
      // The window is 300 ms, so finishing below 250 ms shows that the refusal itself ended the
      // race.
      EXPECT_LT(zp::Clock::now() - start, 250ms);  // at once, not at the time-out
    }
    // Gives the next case a listener again after the closed-port case, and drops the old one in
    // the others.
    acceptor_ = tcp::acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
}

// One hub serves both cases, so the counter must still be 0 after the second. The paused case uses
// a loopback address, which passes the address check, so that only the pause can refuse it.
TEST_F(DialTest, RefusalsBeforeAnyConnect) {
  const auto public_addr = tcp::endpoint(asio::ip::make_address("203.0.113.9"), 4000);
  struct Case {
    const char* name;
    tcp::endpoint addr;
    bool paused;
    const char* text;
  };
  const Case cases[] = {
      {"public address", public_addr, false, "not a private address"},
      {"paused, private address", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4000), true,
       "not syncing (no group, removed or paused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->set_sync_paused(c.paused);
    auto got = run_task(io_, [&]() -> zu::Task<std::string> {
      auto link = co_await zp::open_pairing_link(hub_, c.addr, host_.fingerprint);
      co_return link ? std::string("linked") : link.error().message();
    }());
    EXPECT_EQ(got, c.text);
    EXPECT_EQ(hub_->connect_attempts().load(), 0u);
  }
}

TEST_F(DialTest, StoppingMidDialEndsItAtOnce) {
  // With a silent host the handshake can't finish, which leaves only the token and the 5 s window
  // to end the dial.
  serve(Serve::NoTls);
  asio::steady_timer stopper(io_, 50ms);
  stopper.async_wait([&](boost::system::error_code) { hub_->stop_token().cancel(); });
  const auto start = zp::Clock::now();
  auto got = run_task(io_, [&]() -> zu::Task<std::string> {
    auto link = co_await zp::open_pairing_link(hub_, host_addr(), host_.fingerprint);
    co_return link ? std::string("linked") : link.error().message();
  }());
  EXPECT_EQ(got, "not syncing (no group, removed or paused)");
  // Far below the 5 s window, so the token fired at 50 ms must have ended the dial, not the timer.
  EXPECT_LT(zp::Clock::now() - start, 2s);
}

// Runs the same steps for both dial kinds; the ping written afterwards shows the order on the
// wire, BlobOpen then Ping for a blob dial and Ping alone for a session dial.
TEST_F(DialTest, BlobDialSendsBlobOpenFirstAndSessionDialIsTracked) {
  for (const bool blob : {true, false}) {
    SCOPED_TRACE(blob ? "blob" : "session");
    SetUp();
    serve(Serve::ReadFrames);
    auto cfg = client_cfg(host_.fingerprint);
    run_task(io_, [&]() -> zu::Task<void> {
      auto dial = blob ? zp::dial_blob_link(*hub_, host_addr(), cfg) : zp::dial_peer_session(*hub_, host_addr(), cfg);
      auto got = co_await zp::dial_with_timeout(hub_->shutdown_token(), 5s, std::move(dial));
      EXPECT_TRUE(got.has_value());
      if (!got) co_return;
      // The handshake went through the tracked stream.
      EXPECT_GT(hub_->received_bytes()->load(), 0u);
      EXPECT_NE(got->activity, nullptr);
      tcp::no_delay nd;
      // Read back from the socket under the TLS and tracking layers.
      got->stream->lowest_layer().get_option(nd);
      EXPECT_TRUE(nd.value());
      const zp::Frame ping{zp::Frame::Ping{}};
      auto written = co_await zp::async_write_frame(*got->stream, ping);
      EXPECT_TRUE(written.has_value());
    }());
    std::vector<zp::Frame> want;
    if (blob) want.emplace_back(zp::Frame::BlobOpen{});
    want.emplace_back(zp::Frame::Ping{});
    EXPECT_EQ(served_.frames, want);
  }
}

TEST_F(DialTest, PeerEndingWithoutTlsAlertIsEarlyEof) {
  serve(Serve::CloseAfterHandshake);
  auto got = run_task(io_, [&]() -> zu::Task<tl::expected<zp::Frame, zp::SessionEnd>> {
    // A dial failure is mapped to a protocol end, so it can't be mistaken for the Disconnected end
    // expected below.
    ZV_CO_ASSIGN_OR_RETURN(auto link, co_await zp::open_pairing_link(hub_, host_addr(), host_.fingerprint),
        zp::SessionEnd::protocol(error.message()));
    co_return co_await zp::recv_frame_by_deadline(link);
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), zp::SessionEnd::with_text(zp::SessionEnd::Kind::Disconnected, "early eof"));
}

TEST_F(DialTest, JoinCancelNoticeSendsOneFrameAndNoClose) {
  // The short window matters: the dial and the wait for an answer get 300 ms each, so the notice
  // ends well before both the 3 s checked below and its own 5 s limit.
  make_hub(300ms);
  serve(Serve::ReadFrames);
  zp::Digest commit{};
  // A non-zero byte makes the final comparison cover the commit's content and not just the frame's
  // type.
  commit[5] = 9;
  const auto start = zp::Clock::now();
  run_task(io_, zp::send_join_cancel_notice(hub_, host_addr(), host_.fingerprint, commit));
  // The host never answered: the notice gave up at the link's deadline.
  EXPECT_LT(zp::Clock::now() - start, 3s);
  ASSERT_EQ(served_.frames.size(), 1u);
  EXPECT_EQ(served_.frames[0], zp::Frame(zp::Frame::JoinCancel{commit}));
}

// The notice reports nothing to its caller, so the attempt counter is what shows that no connect
// was tried.
TEST_F(DialTest, JoinCancelNoticeToAPublicAddressSendsNothing) {
  run_task(io_, zp::send_join_cancel_notice(hub_, tcp::endpoint(asio::ip::make_address("8.8.8.8"), 4000),
                                            host_.fingerprint, zp::Digest{}));
  EXPECT_EQ(hub_->connect_attempts().load(), 0u);
}

TEST_F(DialTest, LinksOnStrandsOfAMultiThreadedRuntime) {
  zu::Runtime rt(3, 1);
  tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto addr = acceptor.local_endpoint();
  zu::spawn(rt.executor(), serve_one(acceptor, *host_cfg_, Serve::ReadFrames, served_),
            asio::detached);
  // Set once the link is up and the hello sent (or once the dial failed), just before the receive.
  std::promise<void> receiving;
  std::promise<std::optional<zp::SessionEnd>> done;
  // Named, so that the closure the coroutine refers to outlives it.
  auto dialler = [&]() -> zu::Task<void> {
    auto link = co_await zp::open_pairing_link(hub_, addr, host_.fingerprint);
    if (!link) {
      // On a failed dial both promises are set, the result first; otherwise the test thread would
      // sit out its 30 s waits.
      done.set_value(zp::SessionEnd::protocol(link.error().message()));
      receiving.set_value();
      co_return;
    }
    const zp::Frame hello{zp::Frame::PairHello{}};
    (void)co_await zp::send_frame_by_deadline(*link, hello);
    // The cancel may now land just before the receive starts or while it is pending; the test
    // expects Shutdown in both cases.
    receiving.set_value();
    // The host answers nothing; stopping the node from another thread ends the receive.
    auto got = co_await zp::recv_frame_by_deadline(*link);
    done.set_value(got ? std::nullopt : std::optional(got.error()));
  };
  zu::spawn(rt.executor(), dialler(), asio::detached);
  // Stopping before the link is up would end the dial instead of the receive.
  const bool linked = receiving.get_future().wait_for(30s) == std::future_status::ready;
  hub_->stop_token().cancel();
  auto fut = done.get_future();
  const bool ready = fut.wait_for(30s) == std::future_status::ready;
  // Shut down before the assertions, because a failing ASSERT returns from the test and destroys
  // the locals that the coroutines refer to.
  rt.shutdown();
  ASSERT_TRUE(linked);
  ASSERT_TRUE(ready);
  EXPECT_EQ(fut.get(), zp::SessionEnd::of(zp::SessionEnd::Kind::Shutdown));
}

/*
 * Checks how link traffic, stream ends, deadlines and cancellation turn into values or SessionEnd
 * errors, and what reaches the peer when a link closes. The fixture connects a framed link to a
 * plain TCP socket held by the test, which plays the peer with blocking reads and writes while
 * run_task drives one coroutine on the link. The session receive tests replace the socket with a
 * reader channel filled, closed or left empty beforehand. Expected errors are mostly compared
 * whole, so their texts are part of what is pinned here.
 */
#include "core/peer/conn/frame_link.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/peer/conn/link_test_support.hpp"

namespace zp = zorvane::peer;
namespace zu = zorvane::base;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using zp::testing::encoded;
using zp::testing::raw_frame;
using zp::testing::run_task;
using namespace std::chrono_literals;

namespace {

class FrameLinkTest : public ::testing::Test {
 protected:
  // Some tests call this again by hand to get a fresh hub, peer socket and link, so that unread
  // bytes or an ended stream do not leak into the next step.
  void SetUp() override {
    zp::LinkConfig cfg;
    cfg.grace_window = 5s;
    hub_ = zp::LinkHub::make(cfg, {});
    auto pair = zp::testing::tcp_pair(io_);
    far_.emplace(std::move(pair.far));
    // Read before the call below: the socket is moved away there, and the order in which arguments
    // are evaluated is not fixed.
    const auto remote = pair.near.remote_endpoint();
    link_ = zp::make_frame_link(*hub_, zp::Digest{}, remote, zp::erase_stream(std::move(pair.near)), std::nullopt);
  }
  void peer_sends(const std::string& bytes) { asio::write(*far_, asio::buffer(bytes)); }
  // What the peer received up to the link's end of stream.
  std::string peer_received() {
    // Blocks until the link's side ends its stream, so a returned string, even an empty one, also
    // shows that the stream was ended. The error code takes the end of file that would otherwise
    // be thrown.
    std::string all;
    boost::system::error_code ec;
    asio::read(*far_, asio::dynamic_buffer(all), ec);
    return all;
  }

  // Declared first and so destroyed last: the sockets below must not outlive their io_context.
  asio::io_context io_;
  std::shared_ptr<zp::LinkHub> hub_;
  std::optional<tcp::socket> far_;
  zp::FrameLink link_;
};

}  // namespace

TEST_F(FrameLinkTest, ReceiveMapsEveryOutcome) {
  // The 12 characters of JSON are padded with spaces, which a parser skips, so the body has
  // exactly the permitted length and is still a ping.
  std::string exact = R"({"t":"ping"})";
  exact.resize(zp::kMaxLinkFrameBody, ' ');
  struct Case {
    const char* name;
    std::string bytes;
    bool closes_after;
    std::optional<zp::SessionEnd> end;  // none: a ping
  };
  // The number given to raw_frame is the announced length, which need not match the bytes that
  // follow. The oversized case sends no body and leaves the stream open, so it must be refused
  // from the length alone; the last case announces 10 bytes, sends 4 and ends.
  const Case cases[] = {
      {"a ping", encoded(zp::Frame::Ping{}), false, std::nullopt},
      {"a body of exactly the limit", raw_frame(zp::kMaxLinkFrameBody, exact), false, std::nullopt},
      {"one byte above the limit", raw_frame(1048577, ""), false, zp::SessionEnd::protocol("frame of 1048577 bytes")},
      {"a close frame", encoded(zp::Frame::Close{zp::CloseReason::Busy}), false,
       zp::SessionEnd::peer_closed(zp::CloseReason::Busy)},
      {"not a frame", raw_frame(2, "{}"), false, zp::SessionEnd::protocol("missing field `t` at line 1 column 2")},
      {"end between frames", "", true, zp::SessionEnd::with_text(zp::SessionEnd::Kind::Disconnected, "early eof")},
      {"end inside a frame", raw_frame(10, "{\"t\""), true,
       zp::SessionEnd::with_text(zp::SessionEnd::Kind::Disconnected, "early eof")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    peer_sends(c.bytes);
    // Ends the sending direction alone, so the link reads the bytes already sent and then the end
    // of the stream.
    if (c.closes_after) far_->shutdown(tcp::socket::shutdown_send);
    auto got = run_task(io_, zp::recv_frame_by_deadline(link_));
    if (!c.end) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_TRUE(std::holds_alternative<zp::Frame::Ping>(got->v));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.end);
    }
  }
}

TEST_F(FrameLinkTest, DeadlineIsNotMovedByTraffic) {
  zp::set_deadline_in(link_, 150ms);
  // Kept to compare after one receive and one send. The ping is consumed by then, so the last
  // receive has nothing to read and can end only by time.
  const auto deadline = link_.deadline;
  peer_sends(encoded(zp::Frame::Ping{}));
  ASSERT_TRUE(run_task(io_, zp::recv_frame_by_deadline(link_)).has_value());
  ASSERT_TRUE(run_task(io_, zp::send_frame_by_deadline(link_, zp::Frame::Ping{})).has_value());
  EXPECT_EQ(link_.deadline, deadline);
  // The silent peer: the receive ends at the same deadline.
  auto got = run_task(io_, zp::recv_frame_by_deadline(link_));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), zp::SessionEnd::of(zp::SessionEnd::Kind::Timeout));
  EXPECT_GE(zp::Clock::now(), deadline);
}

TEST_F(FrameLinkTest, ShutdownEndsReceivesButNotSends) {
  // The token is a copy that shares its cancellation, and the link sees it through the hub's
  // shutdown token, a child of this one.
  hub_->stop_token().cancel();
  auto got = run_task(io_, zp::recv_frame_by_deadline(link_));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), zp::SessionEnd::of(zp::SessionEnd::Kind::Shutdown));
  ASSERT_TRUE(run_task(io_, zp::send_frame_by_deadline(link_, zp::Frame::Ping{})).has_value());
  // Sized to one encoded ping, so the read returns once that has arrived. The link is still open,
  // and reading to the end of the stream would block.
  std::string in(encoded(zp::Frame::Ping{}).size(), '\0');
  asio::read(*far_, asio::buffer(in));
  EXPECT_EQ(in, encoded(zp::Frame::Ping{}));
}

TEST_F(FrameLinkTest, ShutdownDuringAWaitingReceive) {
  // The pause lets the receive start waiting first, so the cancellation has to wake it from
  // another thread.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    hub_->stop_token().cancel();
  });
  auto got = run_task(io_, zp::recv_frame_by_deadline(link_));
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread terminates the program.
  stopper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), zp::SessionEnd::of(zp::SessionEnd::Kind::Shutdown));
}

TEST_F(FrameLinkTest, SendOfAnUnencodableFrameIsDisconnected) {
  zp::Frame::JoinApproved bad;
  // The byte 0xff never occurs in valid UTF-8, so the frame cannot be written as JSON text. The
  // failure comes back as an error value, not as an exception.
  bad.code = "\xff";
  auto got = run_task(io_, zp::send_frame_by_deadline(link_, bad));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, zp::SessionEnd::Kind::Disconnected);
}

TEST_F(FrameLinkTest, FinishSendsCloseThenEndsTheStream) {
  // The link counts as open from its making; finishing consumes it, so the count must be back to 0
  // afterwards.
  EXPECT_EQ(hub_->open_links(), 1u);
  run_task(io_, zp::finish_peer_stream(std::move(link_), zp::CloseReason::PairFailed));
  EXPECT_EQ(peer_received(), encoded(zp::Frame::Close{zp::CloseReason::PairFailed}));
  EXPECT_EQ(hub_->open_links(), 0u);
}

TEST_F(FrameLinkTest, FinishAfterShutdownWritesNothing) {
  // With the token cancelled the close frame is skipped, but the stream must still end, or
  // peer_received would not return.
  hub_->stop_token().cancel();
  run_task(io_, zp::finish_peer_stream(std::move(link_), zp::CloseReason::Shutdown));
  EXPECT_EQ(peer_received(), "");
}

TEST_F(FrameLinkTest, FinishAgainstAPeerThatNeverEndsIsBounded) {
  const auto start = zp::Clock::now();
  run_task(io_, zp::finish_peer_stream(std::move(link_), zp::CloseReason::Timeout));
  // The close write is fast; the drain gives up after its limit.
  EXPECT_LT(zp::Clock::now() - start, zp::kCloseWriteLimit + zp::kLinkDrainLimit + 1s);
}

TEST_F(FrameLinkTest, CloseSessionStreamWritesTheReasonOnlyWhenThereIsOne) {
  ASSERT_TRUE(run_task(io_, zp::close_session_stream(*link_.stream, zp::CloseReason::Removed)).has_value());
  EXPECT_EQ(peer_received(), encoded(zp::Frame::Close{zp::CloseReason::Removed}));
  // The first close ended the stream, so the case without a reason needs a new pair.
  SetUp();
  ASSERT_TRUE(run_task(io_, zp::close_session_stream(*link_.stream, std::nullopt)).has_value());
  EXPECT_EQ(peer_received(), "");
}

TEST_F(FrameLinkTest, DrainSessionStreamReadsToTheEnd) {
  // These bytes form no valid frame: the drain has to discard raw input without parsing it.
  peer_sends(std::string(10000, 'x'));
  far_->shutdown(tcp::socket::shutdown_send);
  // Raced against a limit far above what the drain needs: one that missed the end would hang here.
  auto drain_or_limit = [this]() -> zu::Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, 20s);
    // The operator finishes with whichever side completes first and cancels the other; index 0
    // means that the drain won.
    auto r = co_await (zp::drain_session_stream(*link_.stream) || limit.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  };
  EXPECT_TRUE(run_task(io_, drain_or_limit())) << "the drain did not end at the end of the stream";
}

TEST(SessionReceive, MapsReaderItems) {
  struct Case {
    const char* name;
    std::optional<zp::ReaderItem> item;  // none: the reader ended
    bool fire_token;
    std::optional<zp::SessionEnd> end;
  };
  const Case cases[] = {
      {"a frame", zp::ReaderItem(zp::Frame(zp::Frame::Ping{})), false, std::nullopt},
      {"a close frame", zp::ReaderItem(zp::Frame(zp::Frame::Close{zp::CloseReason::Left})), false,
       zp::SessionEnd::peer_closed(zp::CloseReason::Left)},
      {"the reader's end", zp::ReaderItem(tl::unexpected(zp::SessionEnd::protocol("frame of 9 bytes"))), false,
       zp::SessionEnd::protocol("frame of 9 bytes")},
      {"reader ended", std::nullopt, false, zp::SessionEnd::with_text(zp::SessionEnd::Kind::Disconnected, "reader ended")},
      {"shutdown", std::nullopt, true, zp::SessionEnd::of(zp::SessionEnd::Kind::Shutdown)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    zp::ReaderChannel channel(io.get_executor());
    zu::CancelToken token;
    // Each case is prepared before the receive starts: an item is queued, or the channel is closed
    // to stand for a reader that ended. For shutdown the channel stays open and empty, so that
    // only the token can end the wait.
    if (c.item) {
      ASSERT_TRUE(channel.try_send(*c.item));
    } else if (!c.fire_token) {
      channel.close();
    }
    if (c.fire_token) token.cancel();
    auto got = run_task(io, zp::recv_session_frame(channel, token, 5s));
    if (!c.end) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.end);
    }
  }
}

TEST(SessionReceive, TimesOutAndDrains) {
  asio::io_context io;
  zp::ReaderChannel channel(io.get_executor());
  auto got = run_task(io, zp::recv_session_frame(channel, zu::CancelToken{}, 50ms));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), zp::SessionEnd::of(zp::SessionEnd::Kind::Timeout));
  // A timeout leaves the channel usable. The item queued before the close is still in it, and the
  // drain must take it out.
  ASSERT_TRUE(channel.try_send(zp::Frame(zp::Frame::Ping{})));
  channel.close();
  run_task(io, zp::drain_reader_channel(channel));
  EXPECT_EQ(channel.size(), 0u);
}

TEST(StoreJob, ValuesAndExceptionsReachTheWaiter) {
  asio::io_context io;
  zu::BlockingPool pool(1);
  EXPECT_EQ(run_task(io, zp::run_store_job(pool, [] { return 7; })), 7);
  // The exception is thrown on the pool's thread, carried to the waiting coroutine and rethrown
  // out of run_task.
  EXPECT_THROW(run_task(io, zp::run_store_job(pool, []() -> int { throw std::runtime_error("job failed"); })),
               std::runtime_error);
}

TEST(ActivityDeadlines, FromTheTrackersStamps) {
  zp::ActivityTracker t;
  EXPECT_EQ(zp::deadline_after_ms(t), t.base());
  // Makes the write stamp at least 3, so that the two functions can be told apart: for a stamp of
  // 3, deadline_from_ms gives base plus 3 ms, while deadline_after_ms stays at base because it
  // does not follow writes.
  std::this_thread::sleep_for(3ms);
  t.note_write();
  EXPECT_EQ(zp::deadline_after_ms(t), t.base());
  EXPECT_EQ(zp::deadline_from_ms(t), t.base() + std::chrono::milliseconds(t.last_write_ms()));
  EXPECT_GE(t.last_write_ms(), 3u);
}

TEST_F(FrameLinkTest, BadInputEndsOnlyItsOwnLinkAndDroppingGivesTheSlotBack) {
  auto pair = zp::testing::tcp_pair(io_);
  const auto remote = pair.near.remote_endpoint();
  auto slot = hub_->acquire_conn_slot(remote.address(), zp::SlotKind::Pending);
  ASSERT_TRUE(slot);
  auto other = zp::make_frame_link(*hub_, zp::Digest{}, remote, zp::erase_stream(std::move(pair.near)), std::move(slot));
  EXPECT_EQ(hub_->open_links(), 2u);
  // Announces the largest 32-bit length, 4294967295, which must be reported without wrapping or
  // waiting for a body. The other link's ping is sent before that error is read.
  peer_sends(raw_frame(0xffffffff, ""));
  asio::write(pair.far, asio::buffer(encoded(zp::Frame::Ping{})));
  auto bad = run_task(io_, zp::recv_frame_by_deadline(link_));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), zp::SessionEnd::protocol("frame of 4294967295 bytes"));
  auto good = run_task(io_, zp::recv_frame_by_deadline(other));
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(std::holds_alternative<zp::Frame::Ping>(good->v));
  // Assigning an empty link drops the old one's parts, the slot and the open-link handle among
  // them. The count stays at 1 because link_ is still held, although its receive failed.
  other = zp::FrameLink{};
  EXPECT_EQ(hub_->conn_counts(zp::SlotKind::Pending, remote.address()).total, 0u);
  EXPECT_EQ(hub_->open_links(), 1u);
}

TEST_F(FrameLinkTest, PeerThatNeverReadsStallsSendsUntilTheDeadlineAndFinishIsBounded) {
  // More than the loopback socket buffers hold, so that the write must wait for the peer.
  const zp::Frame big(zp::Frame::JoinApproved{std::string(32u << 20, 'x')});
  zp::set_deadline_in(link_, 300ms);
  auto sent = run_task(io_, zp::send_frame_by_deadline(link_, big));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), zp::SessionEnd::of(zp::SessionEnd::Kind::Timeout));
  const auto start = zp::Clock::now();
  // The buffers are still full from the stalled send, so here the close write may use up its own
  // limit before the drain uses its limit; hence the sum of both.
  run_task(io_, zp::finish_peer_stream(std::move(link_), zp::CloseReason::Timeout));
  EXPECT_LT(zp::Clock::now() - start, zp::kCloseWriteLimit + zp::kLinkDrainLimit + 1s);
}

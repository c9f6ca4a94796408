#include "base/async.hpp"
#include "core/sync/stream.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace zorvane::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Virtual time: nothing waits for real; the driver moves the clock to the next due wait whenever
// every coroutine is idle.
class FakeClock {
 public:
  TimePoint now() const { return now_; }
  Task<void> sleep_until(TimePoint t) {
    if (t <= now_) co_return;
    auto n = std::make_shared<base::AsyncNotify>(co_await asio::this_coro::executor);
    waiters_.emplace(t, n);
    co_await n->wait();
  }
  // Waits hold channels of the io_context, so they go before it does.
  void drop_waiters() { waiters_.clear(); }
  // False when nothing waits on the clock.
  bool advance_to_next() {
    if (waiters_.empty()) return false;
    now_ = waiters_.begin()->first;
    while (!waiters_.empty() && waiters_.begin()->first <= now_) {
      waiters_.begin()->second->notify();
      waiters_.erase(waiters_.begin());
    }
    return true;
  }

 private:
  TimePoint now_{std::chrono::hours(1000)};
  std::multimap<TimePoint, std::shared_ptr<base::AsyncNotify>> waiters_;
};

struct Timed {
  Duration after;  // since the connection opened
  StreamItem item;
};

class FakeConnection final : public StreamConnection {
 public:
  FakeConnection(FakeClock& clock, std::vector<Timed> script, std::vector<std::pair<Duration, std::string>>& sent,
                 int& closes, int& aborts, int& freed_mid_read)
      : clock_(clock), opened_(clock.now()), script_(std::move(script)), sent_(sent), closes_(closes), aborts_(aborts),
        freed_mid_read_(freed_mid_read) {}
  // A connection freed while a read of it is under way: that read goes on with freed memory.
  ~FakeConnection() override {
    if (reading_) ++freed_mid_read_;
  }
  Task<StreamItem> read() override {
    if (aborted_) co_return StreamItem{StreamItem::Kind::End, {}, {}};
    if (!aborted_signal_) aborted_signal_ = std::make_shared<base::AsyncNotify>(co_await asio::this_coro::executor);
    using namespace asio::experimental::awaitable_operators;
    // Set for as long as the read is under way, however it ends (a cancel throws out of it).
    struct Reading {
      explicit Reading(bool& f) : flag(f) { flag = true; }
      Reading(const Reading&) = delete;
      Reading& operator=(const Reading&) = delete;
      ~Reading() { flag = false; }
      bool& flag;
    };
    const Reading reading(reading_);
    if (next_ >= script_.size()) {
      co_await aborted_signal_->wait();
      co_return StreamItem{StreamItem::Kind::End, {}, {}};
    }
    auto r = co_await (clock_.sleep_until(opened_ + script_[next_].after) || aborted_signal_->wait());
    if (r.index() == 1) co_return StreamItem{StreamItem::Kind::End, {}, {}};
    co_return script_[next_++].item;
  }
  Task<std::optional<std::string>> send_text(std::string text) override {
    sent_.emplace_back(clock_.now() - opened_, std::move(text));
    co_return std::nullopt;
  }
  Task<void> close() override {
    ++closes_;
    co_return;
  }
  void abort() override {
    ++aborts_;
    aborted_ = true;
    if (aborted_signal_) aborted_signal_->notify();
  }

 private:
  FakeClock& clock_;
  TimePoint opened_;
  std::vector<Timed> script_;
  std::size_t next_ = 0;
  std::vector<std::pair<Duration, std::string>>& sent_;
  int& closes_;
  int& aborts_;
  int& freed_mid_read_;
  bool reading_ = false;
  bool aborted_ = false;
  std::shared_ptr<base::AsyncNotify> aborted_signal_;
};

// One attempt: refused, failed, hanging, or connected with a script of received items.
struct Attempt {
  enum class Kind { Refused, Failed, Hang, Connected } kind = Kind::Failed;
  std::uint16_t status = 0;
  std::string body;
  std::vector<Timed> items;
};

struct Fake final : StreamServices, StreamConnector {
  FakeClock clock;
  base::CancelToken stop;
  std::deque<Attempt> attempts;
  std::string token = "tok";
  std::optional<std::uint64_t> stored_seq;
  bool stored_seq_cancelled = false;  // the read of the stored sequence number never runs
  bool can_renew = true;
  // Records.
  std::vector<Duration> sleeps;
  std::vector<std::optional<std::string>> notices;
  std::vector<bool> connected;
  std::vector<TimePoint> connected_at;  // when each of `connected` was reported
  std::vector<std::optional<std::string>> authorizations;
  std::vector<std::pair<Duration, std::string>> sent;
  int closes = 0, aborts = 0, freed_mid_read = 0, renewals = 0, catch_up_wakes = 0, main_wakes = 0, connections = 0;
  std::optional<tl::expected<void, base::BlockingError>> ended;  // what the session answered
  std::optional<Duration> stop_at;  // since the start
  // Since the start: the session's run cancelled from outside (as the engine aborts a stale run),
  // not stopped through its token.
  std::optional<Duration> cancel_at;
  bool run_cancelled = false;
  // How much later than asked the stream's own waits (its ping ticks) wake, as a loaded machine's do.
  Duration wake_lateness{};

  StreamSettings settings() override { return {}; }
  base::CancelToken stop_token() override { return stop; }
  Task<bool> wait_unpaused_or_stop() override { co_return !stop.is_cancelled(); }
  Task<bool> sleep_or_stop(Duration d) override {
    sleeps.push_back(d);
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (base::wait_cancelled(stop) || clock.sleep_until(clock.now() + d));
    co_return r.index() == 1;
  }
  std::string bearer_token() override { return token; }
  bool renew_token() override {
    ++renewals;
    return can_renew;
  }
  void set_notice(std::optional<std::string> n) override { notices.push_back(std::move(n)); }
  void set_stream_connected(bool c) override {
    connected.push_back(c);
    connected_at.push_back(clock.now());
  }
  void wake_catch_up() override { ++catch_up_wakes; }
  void wake_main_loop() override { ++main_wakes; }
  void count_stream_connection() override { ++connections; }
  Task<tl::expected<std::optional<std::uint64_t>, base::BlockingError>> stored_last_seq() override {
    if (stored_seq_cancelled) co_return tl::unexpected(base::BlockingError::Cancelled);
    co_return stored_seq;
  }
  std::string server_url() override { return "https://192.0.2.7/"; }
  std::shared_ptr<const base::TlsClientConfig> pinned_tls() override { return nullptr; }
  TimePoint now() override { return clock.now(); }
  Task<void> sleep_until(TimePoint t) override { return clock.sleep_until(t + wake_lateness); }

  // When the script is used up the engine stops.
  Task<ConnectOutcome> connect(std::string url, std::optional<std::string> auth,
                               std::shared_ptr<const base::TlsClientConfig>) override {
    EXPECT_EQ(url, "wss://192.0.2.7/v0/stream");
    authorizations.push_back(auth);
    ConnectOutcome out = HandshakeFailed{"boom", false};
    if (attempts.empty()) {
      stop.cancel();
      co_await clock.sleep_until(TimePoint::max());
      co_return out;
    }
    Attempt a = std::move(attempts.front());
    attempts.pop_front();
    if (a.kind == Attempt::Kind::Refused) out = HandshakeRefused{a.status, a.body};
    if (a.kind == Attempt::Kind::Hang) co_await clock.sleep_until(TimePoint::max() - 1h);
    if (a.kind == Attempt::Kind::Connected) {
      out = std::unique_ptr<StreamConnection>(
          new FakeConnection(clock, std::move(a.items), sent, closes, aborts, freed_mid_read));
    }
    co_return out;
  }

  void run() {
    asio::io_context io;
    bool done = false;
    const TimePoint start = clock.now();
    if (cancel_at) {
      base::CancelToken cancel;
      auto session = [](Fake& f) -> Task<void> { f.ended = co_await ws_session(f, f); };
      base::spawn(io, base::until_cancelled(cancel, session(*this)), [&](std::exception_ptr e, bool finished) {
        done = true;
        run_cancelled = !finished;
        if (e) std::rethrow_exception(e);
      });
      base::spawn(io, [this, start, cancel]() -> Task<void> {
        co_await clock.sleep_until(start + *cancel_at);
        cancel.cancel();
      }, asio::detached);
    } else {
      base::spawn(io, ws_session(*this, *this), [&](std::exception_ptr e, tl::expected<void, base::BlockingError> r) {
        done = true;
        ended = r;
        if (e) std::rethrow_exception(e);
      });
    }
    if (stop_at) {
      base::spawn(io, [this, start]() -> Task<void> {
        co_await clock.sleep_until(start + *stop_at);
        stop.cancel();
      }, asio::detached);
    }
    for (int i = 0; i < 100000 && !done; ++i) {
      io.poll();
      io.restart();
      if (done) break;
      if (!clock.advance_to_next()) break;
    }
    io.poll();
    EXPECT_TRUE(done) << "the session did not end";
    // Whatever the session left behind runs on: a reader still holding its connection would read
    // it after it is gone.
    for (int i = 0; i < 1000 && clock.advance_to_next(); ++i) {
      io.poll();
      io.restart();
    }
    clock.drop_waiters();
    EXPECT_EQ(freed_mid_read, 0) << "a connection was freed under its reader";
  }
};

Attempt failed() { return Attempt{Attempt::Kind::Failed}; }
Attempt refused(std::uint16_t status, std::string body = {}) { return Attempt{Attempt::Kind::Refused, status, std::move(body)}; }
Attempt connected(std::vector<Timed> items) { return Attempt{Attempt::Kind::Connected, 0, {}, std::move(items)}; }
StreamItem text(std::string t) { return StreamItem{StreamItem::Kind::Text, std::move(t), {}}; }
StreamItem close_with(std::optional<std::uint16_t> code) { return StreamItem{StreamItem::Kind::Close, {}, code}; }
StreamItem control() { return StreamItem{StreamItem::Kind::Control, {}, {}}; }

TEST(StreamBackoff, DoublesFromTheBaseUpToTheCap) {
  const StreamSettings s;
  const Duration expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(backoff_delay(s, i), expected[i]) << i;
  EXPECT_EQ(backoff_delay(s, UINT32_MAX), 60s);
}

TEST(StreamSession, BacksOffAfterFailuresAndResetsAfterAText) {
  Fake f;
  f.attempts = {failed(), failed(), failed(), failed(),
                connected({{1s, text(R"({"t":"pong"})")}, {2s, close_with(1000)}}), failed()};
  f.run();
  // Four failures, the connection with a text message (attempt back to 0), one more failure, then
  // the engine stops during the next attempt.
  EXPECT_EQ(f.sleeps, (std::vector<Duration>{1s, 2s, 4s, 8s, 1s, 1s, 2s}));
  EXPECT_EQ(f.notices.front(), "websocket handshake failed");
  EXPECT_EQ(f.notices.back(), "cancelled");
  EXPECT_EQ(f.connected, (std::vector<bool>{true, false}));
  EXPECT_EQ(f.connections, 1);
  EXPECT_EQ(f.main_wakes, 1);
  EXPECT_EQ(f.authorizations.front(), "Bearer tok");
}

TEST(StreamSession, HandshakeRefusals) {
  struct Case {
    const char* what;
    Attempt attempt;
    std::vector<Duration> sleeps;
    std::vector<std::optional<std::string>> notices;
    int renewals;
    int catch_up_wakes;
  };
  const std::string paused = R"({"error":{"code":"device_paused","message":"x"}})";
  const std::string forbidden = R"({"error":{"code":"forbidden","message":"x"}})";
  const Case cases[] = {
      {"401 renews silently", refused(401), {1s, 2s}, {"cancelled"}, 1, 0},
      {"403 paused waits without back-off", refused(403, paused), {60s, 1s}, {"cancelled"}, 0, 1},
      {"403 forbidden", refused(403, forbidden), {1s, 2s}, {"websocket handshake failed", "cancelled"}, 0, 0},
      {"403 without a body", refused(403), {1s, 2s}, {"websocket handshake failed", "cancelled"}, 0, 0},
      {"500", refused(500, paused), {1s, 2s}, {"websocket handshake failed", "cancelled"}, 0, 0},
      {"time-out", Attempt{Attempt::Kind::Hang}, {1s, 2s}, {"websocket handshake timed out", "cancelled"}, 0, 0},
  };
  for (const auto& c : cases) {
    Fake f;
    f.attempts = {c.attempt};
    f.run();
    EXPECT_EQ(f.sleeps, c.sleeps) << c.what;
    EXPECT_EQ(f.notices, c.notices) << c.what;
    EXPECT_EQ(f.renewals, c.renewals) << c.what;
    EXPECT_EQ(f.catch_up_wakes, c.catch_up_wakes) << c.what;
  }
  // No renewal possible: the task ends at once.
  Fake f;
  f.can_renew = false;
  f.attempts = {refused(401)};
  f.run();
  EXPECT_TRUE(f.sleeps.empty());
  EXPECT_EQ(f.authorizations.size(), 1u);
}

TEST(StreamSession, ATokenThatIsNoHeaderValueIsNeverSent) {
  Fake f;
  f.token = "tok\r\nX: y";
  f.stop_at = 5s;
  f.run();
  EXPECT_TRUE(f.authorizations.empty());
  ASSERT_FALSE(f.notices.empty());
  EXPECT_EQ(f.notices.front(), "token is not a valid header value");
}

TEST(StreamSession, PingsAndSilence) {
  const std::string ping = R"({"t":"ping"})";
  // A server that accepts and then says nothing. The tick at connection time is taken before the
  // loop; pings go at 30, 60 and 90 s and the tick due at 120 s ends the connection as silent,
  // however late each tick wakes.
  const Duration latenesses[] = {0s, 2ms, 1s, 29s};
  for (const Duration late : latenesses) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(late).count());
    Fake f;
    f.wake_lateness = late;
    f.attempts = {connected({})};
    f.run();
    EXPECT_EQ(f.sent, (std::vector<std::pair<Duration, std::string>>{{30s + late, ping}, {60s + late, ping}, {90s + late, ping}}));
    ASSERT_EQ(f.connected, (std::vector<bool>{true, false}));
    EXPECT_EQ(f.connected_at[1] - f.connected_at[0], 120s + late);
    ASSERT_FALSE(f.notices.empty());
    EXPECT_EQ(f.notices.front(), "websocket went silent");
    ASSERT_FALSE(f.sleeps.empty());
    EXPECT_EQ(f.sleeps.front(), 1s);
  }

  // Protocol frames keep the connection up but do not reset the back-off.
  Fake g;
  g.attempts = {connected({{20s, control()}, {40s, control()}, {60s, control()}, {80s, control()},
                           {100s, control()}, {120s, control()}, {130s, StreamItem{StreamItem::Kind::End, {}, {}}}}),
                failed()};
  g.run();
  EXPECT_EQ(g.notices.front(), "websocket handshake failed");  // no silence notice
  EXPECT_EQ(g.sleeps, (std::vector<Duration>{1s, 2s, 4s}));
}

TEST(StreamSession, CloseCodesAndHeads) {
  struct Case {
    const char* what;
    std::vector<Timed> items;
    std::vector<Duration> sleeps;
    int renewals;
    int catch_up_wakes;  // the connection's own wake included
  };
  const Case cases[] = {
      {"4403 waits", {{1s, close_with(4403)}}, {60s, 1s}, 0, 2},
      {"4401 renews", {{1s, close_with(4401)}}, {1s, 2s}, 1, 1},
      {"other close", {{1s, close_with(1001)}}, {1s, 2s}, 0, 1},
      {"heads", {{1s, text(R"({"t":"head","seq":5})")}, {2s, text(R"({"t":"head","seq":6})")}, {3s, text("junk")},
                 {4s, text(R"({"t":"new"})")}, {5s, close_with(std::nullopt)}},
       {1s, 1s}, 0, 2},
  };
  for (const auto& c : cases) {
    Fake f;
    f.stored_seq = 5;
    f.attempts = {connected(c.items)};
    f.run();
    EXPECT_EQ(f.sleeps, c.sleeps) << c.what;
    EXPECT_EQ(f.renewals, c.renewals) << c.what;
    EXPECT_EQ(f.catch_up_wakes, c.catch_up_wakes) << c.what;
    EXPECT_EQ(f.connected, (std::vector<bool>{true, false})) << c.what;
  }
  Fake none;  // no stored sequence: any head wakes
  none.attempts = {connected({{1s, text(R"({"t":"head","seq":0})")}})};
  none.run();
  EXPECT_EQ(none.catch_up_wakes, 2);
}

TEST(StreamSession, StopWhileConnectedSendsACloseFirst) {
  Fake f;
  f.attempts = {connected({})};
  f.stop_at = 10s;
  f.run();
  EXPECT_EQ(f.closes, 1);
  EXPECT_TRUE(f.sleeps.empty());
  EXPECT_EQ(f.connected, (std::vector<bool>{true, false}));
  EXPECT_EQ(f.authorizations.size(), 1u);
}

// The stored sequence number that could not be read (the run-time is shutting down) ends the
// session Cancelled, through the same way out as every other end of a connection: the connection
// aborted, its reader gone before it is, and the stream shown disconnected.
TEST(StreamSession, AnUnreadableStoredSequenceEndsTheSessionLikeAnyConnectionEnd) {
  Fake f;
  f.stored_seq_cancelled = true;
  f.attempts = {connected({{1s, text(R"({"t":"head","seq":5})")}, {2s, text(R"({"t":"pong"})")}, {3s, control()}})};
  f.run();
  ASSERT_TRUE(f.ended.has_value());
  ASSERT_FALSE(f.ended->has_value());
  EXPECT_EQ(f.ended->error(), base::BlockingError::Cancelled);
  EXPECT_EQ(f.aborts, 1);
  EXPECT_EQ(f.connected, (std::vector<bool>{true, false}));
  EXPECT_TRUE(f.sleeps.empty()) << "no reconnection";
}

// A run cancelled from outside while connected (the engine aborting a stale run) ends only once
// its reader has: the connection is aborted and the reader gone before the connection is freed.
// Whatever the reader would have done next (a scripted item falling due, the end it reads after
// the abort) then finds it still there; run() lets the clock run on after the session's end.
TEST(StreamSession, ARunCancelledWhileConnectedEndsItsReaderBeforeTheConnection) {
  struct Case {
    const char* name;
    std::vector<Timed> items;
    Duration cancel_at;
  };
  const std::vector<Case> cases = {
      {"while the reader waits for the next item", {{1s, text(R"({"t":"pong"})")}, {20s, control()}}, 5s},
      {"as the server closes", {{1s, text(R"({"t":"pong"})")}, {5s, close_with(1000)}}, 5s},
      {"with nothing more to read", {{1s, text(R"({"t":"pong"})")}}, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.attempts = {connected(c.items)};
    f.cancel_at = c.cancel_at;
    f.run();
    EXPECT_TRUE(f.run_cancelled);
    EXPECT_EQ(f.aborts, 1);
    EXPECT_EQ(f.connections, 1);
  }
}

}  // namespace
}  // namespace zorvane::sync

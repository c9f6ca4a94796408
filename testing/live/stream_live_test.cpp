// The live stream against the test sync server: a push wakes the catch-up through the server's
// head notice; a pause closes the stream with 4403 and the next handshake is refused as paused; an
// unknown bearer is refused at the handshake and asks for a renewal. Real time, bounded by a
// watchdog that stops the session.
#include "base/async.hpp"
#include "core/sync/stream.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

const std::string kDevice = "01J0000000000000000000DEV1";

// The engine's services over the real clock; every call is recorded and wakes the test's driver.
struct LiveEngine final : sync::StreamServices {
  explicit LiveEngine(const asio::any_io_executor& ex) : changed(ex) {}

  sync::StreamSettings settings() override { return tuned; }
  base::CancelToken stop_token() override { return stop; }
  base::Task<bool> wait_unpaused_or_stop() override { co_return !stop.is_cancelled(); }
  base::Task<bool> sleep_or_stop(sync::Duration d) override {
    sleeps.push_back(d);
    changed.notify();
    auto slept = co_await base::until_cancelled(stop, base::sleep_for(std::min<sync::Duration>(d, 50ms)));
    co_return slept;
  }
  std::string bearer_token() override { return token; }
  bool renew_token() override {
    ++renewals;
    changed.notify();
    return false;
  }
  void set_notice(std::optional<std::string> n) override { notices.push_back(std::move(n)); }
  void set_stream_connected(bool c) override {
    connected.push_back(c);
    changed.notify();
  }
  void wake_catch_up() override {
    ++catch_up_wakes;
    changed.notify();
  }
  void wake_main_loop() override {}
  void count_stream_connection() override { ++connections; }
  base::Task<tl::expected<std::optional<std::uint64_t>, base::BlockingError>> stored_last_seq() override {
    co_return stored_seq;
  }
  std::string server_url() override { return url; }
  std::shared_ptr<const base::TlsClientConfig> pinned_tls() override { return pinned; }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  base::Task<void> sleep_until(std::chrono::steady_clock::time_point t) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Waits until `done()` holds; false when the watchdog fired first.
  template <class F>
  base::Task<bool> until(F done) {
    while (!done()) {
      if (stop.is_cancelled()) co_return false;
      co_await changed.wait();
    }
    co_return true;
  }

  sync::StreamSettings tuned;
  base::CancelToken stop;
  base::AsyncNotify changed;
  std::string token;
  std::string url;
  std::shared_ptr<const base::TlsClientConfig> pinned;
  std::optional<std::uint64_t> stored_seq = 0;
  std::vector<sync::Duration> sleeps;
  std::vector<std::optional<std::string>> notices;
  std::vector<bool> connected;
  int renewals = 0, catch_up_wakes = 0, connections = 0;
};

// Runs the session and `driver` together; the watchdog stops both after 20 s.
void run_with(LiveEngine& engine, asio::io_context& io, std::function<base::Task<void>()> driver) {
  auto connector = sync::ws_connector();
  bool session_done = false;
  base::spawn(io, sync::ws_session(engine, *connector), [&](std::exception_ptr e, tl::expected<void, base::BlockingError>) {
    session_done = true;
    if (e) std::rethrow_exception(e);
  });
  base::spawn(io, driver(), [&](std::exception_ptr e) {
    engine.stop.cancel();
    engine.changed.notify();
    if (e) std::rethrow_exception(e);
  });
  asio::steady_timer watchdog(io, 20s);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    ADD_FAILURE() << "watchdog: the session did not finish in time";
    engine.stop.cancel();
    engine.changed.notify();
  });
  while (!session_done && io.run_one()) {
  }
  watchdog.cancel();
  io.run();
  EXPECT_TRUE(session_done);
}

sync::OpWire pin_op(std::string op_id) {
  sync::OpWire op;
  op.op_id = std::move(op_id);
  op.device_id = kDevice;
  op.ts = 1;
  op.type = sync::OpType::Pin;
  op.item_id = "01J00000000000000000000000";
  return op;
}

// One operation as a batch, built outside any coroutine (GCC 12 cannot keep an initializer list
// alive across a co_await).
std::vector<sync::OpWire> one_op(std::string op_id) {
  std::vector<sync::OpWire> ops;
  ops.push_back(pin_op(std::move(op_id)));
  return ops;
}

TEST_F(LiveServerTest, APushWakesTheCatchUpAndAPauseClosesWith4403) {
  const auto account = create_account(*client_, kDevice);
  asio::io_context io;
  LiveEngine engine(io.get_executor());
  engine.token = account.token;
  engine.url = server_->base_url() + "/";
  engine.pinned = client_->pinned_tls();
  const sync::ApiClient client = *client_;

  run_with(engine, io, [&]() -> base::Task<void> {
    const bool ok1 = co_await engine.until([&] { return !engine.connected.empty(); });
    EXPECT_TRUE(ok1);
    EXPECT_EQ(engine.connected.front(), true);
    const int before = engine.catch_up_wakes;  // the connection itself wakes the catch-up once
    auto pushed = co_await sync::push_ops(client, account.token, one_op("01J000000000000000000000A1"));
    EXPECT_TRUE(pushed) << (pushed ? "" : pushed.error().message());
    const bool ok2 = co_await engine.until([&] { return engine.catch_up_wakes > before; });
    EXPECT_TRUE(ok2);

    // A head the device already has wakes nothing.
    engine.stored_seq = 5;
    const int seen = engine.catch_up_wakes;
    pushed = co_await sync::push_ops(client, account.token, one_op("01J000000000000000000000A2"));
    EXPECT_TRUE(pushed);
    const std::string pause = R"({"device_id":")" + kDevice + R"(","paused":true})";
    auto log = co_await post_json(client, "/_test/device", pause);
    EXPECT_TRUE(log);
    // 4403: the catch-up is woken and the stream waits the paused time, then the handshake is
    // refused as paused and it waits again, without back-off.
    const bool ok3 = co_await engine.until([&] { return engine.sleeps.size() >= 2; });
    EXPECT_TRUE(ok3);
    EXPECT_EQ(engine.catch_up_wakes, seen + 2);
    EXPECT_EQ(engine.sleeps[0], engine.tuned.paused_wait);
    EXPECT_EQ(engine.sleeps[1], engine.tuned.paused_wait);
  });
  EXPECT_EQ(engine.connections, 1);
  EXPECT_EQ(engine.connected, (std::vector<bool>{true, false}));
  EXPECT_EQ(engine.renewals, 0);
}

TEST_F(LiveServerTest, AnUnknownBearerIsRefusedAtTheHandshakeAndRenewed) {
  asio::io_context io;
  LiveEngine engine(io.get_executor());
  engine.token = "nobody";
  engine.url = server_->base_url();
  engine.pinned = client_->pinned_tls();
  run_with(engine, io, [&]() -> base::Task<void> { co_await engine.until([&] { return engine.renewals > 0; }); });
  EXPECT_EQ(engine.renewals, 1);
  EXPECT_EQ(engine.connections, 0);
  EXPECT_TRUE(engine.connected.empty());
}

}  // namespace
}  // namespace zorvane::live

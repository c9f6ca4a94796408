// The engine's side of the live stream: what ws_session uses of a run, and the stream task.
// Coroutine frames here are freed by the delete that matches their aligned allocation (a false
// positive of -Wmismatched-new-delete when GCC inlines them).

#include <memory>
#include <utility>

#include "core/cloud/engine.hpp"

namespace zorvane::cloud {

namespace {

// Lets ws_session work against one EngineRun without knowing its type. The shared pointer keeps
// the run alive for as long as the services object exists.
class RunStreamServices final : public sync::StreamServices {
 public:
  explicit RunStreamServices(std::shared_ptr<EngineRun> run) : run_(std::move(run)) {}

  sync::StreamSettings settings() override {
    const SyncConfig& c = run_->config;
    sync::StreamSettings s;
    s.backoff_base = c.backoff_base;
    s.backoff_cap = c.backoff_cap;
    // Two settings take their value from a field of another name: the wait while paused is the
    // engine's idle interval, and the handshake limit is the request timeout. Changing either
    // config value therefore also changes the stream.
    s.paused_wait = c.idle_interval;
    s.ping_interval = c.ping_interval;
    s.silence_limit = c.silence_limit;
    s.handshake_timeout = c.request_timeout;
    return s;
  }
  base::CancelToken stop_token() override { return run_->stop; }
  Task<bool> wait_unpaused_or_stop() override { return wait_wake_or_stop(*run_); }
  // The namespace must be spelled out: inside the class the bare name finds this member, which
  // hides the free function.
  Task<bool> sleep_or_stop(sync::Duration d) override { return cloud::sleep_or_stop(*run_, d); }
  std::string bearer_token() override { return run_->session()->text; }
  bool renew_token() override { return run_->renew_token(); }
  void set_notice(std::optional<std::string> notice) override { run_->board->set_notice(std::move(notice)); }
  void set_stream_connected(bool connected) override { run_->board->set_stream_live(connected); }
  void wake_catch_up() override { run_->catch_up_wake.notify(); }
  void wake_main_loop() override { run_->wake->notify(); }
  void count_stream_connection() override { run_->counters->add(SyncCounters::StreamConnects); }
  Task<OrCancelled<std::optional<std::uint64_t>>> stored_last_seq() override { return run_->stored_last_seq(); }
  std::string server_url() override { return run_->session_info.server_url; }
  std::shared_ptr<const base::TlsClientConfig> pinned_tls() override { return run_->api.pinned_tls(); }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(std::chrono::steady_clock::time_point t) override {
    // The timer lives in the coroutine frame, so it survives the suspension. It uses the same
    // steady clock as now(), so a change of the wall clock doesn't move the deadline.
    base::asio::steady_timer timer(co_await base::asio::this_coro::executor, t);
    co_await timer.async_wait(base::asio::use_awaitable);
  }

 private:
  std::shared_ptr<EngineRun> run_;
};

}  // namespace

std::unique_ptr<sync::StreamServices> engine_stream_services(std::shared_ptr<EngineRun> run) {
  return std::make_unique<RunStreamServices>(std::move(run));
}

Task<TaskEnd> engine_stream_task(std::shared_ptr<EngineRun> run, std::shared_ptr<sync::StreamConnector> connector) {
  // The services stay in this frame, and ws_session is awaited here rather than handed back as a
  // task, so both objects it works on outlive the session.
  auto services = engine_stream_services(std::move(run));
  co_return co_await sync::ws_session(*services, *connector);
}

}  // namespace zorvane::cloud

// The account commands through the dispatcher and the command frame, against the test sync server
// on loopback, on a desktop with a memory credential store:
// - EnableSyncToIdle: `enable_sync` from the call until the engine it started reports idle (the
//   account created, the sign-in written, the engine's first round done);
// - LogoutServerUp: `logout` while the server answers (the device deleted there first);
// - LogoutServerDown: `logout` with the server stopped (the refused connection, then the local
//   sign-out).
// Each iteration starts signed out (or signed in, for the logouts) outside the timed part.
//
// Run: build/<tree>/bench/bench_account_commands (the server program is found beside it, or
// through ZORVANE_TEST_SYNC_SERVER). The desktop must be built in that tree.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "base/temp_dir_test_support.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/export/export_state.hpp"
#include "desktop/hotkeys/extra_hotkeys.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/app/lib.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/state/state.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace {

namespace zd = zorvane::desktop;
namespace ipc = zorvane::desktop::ipc;
namespace zs = zorvane::store;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// std::exit runs the destructors of static objects, the shared Server among them, but not those of
// locals such as a Desk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_account_commands: %s\n", what.c_str());
  std::exit(1);
}

// A memory-shell desktop with the sync services, its commands' run-time and its event loop.
class Desk {
 public:
  // Builds from the bottom up: the shell, the store, the state over that store, then the services
  // the commands look up. The command run-time and the sync services follow, and the event loop
  // starts last, when everything it could reach is in place. Any step that reports failure ends
  // the program, so a finished Desk has them all.
  Desk() {
    auto built = zd::shell::Builder(std::make_unique<zd::shell::MemoryBackend>())
                     .build(zd::shell::AppContext{"bench.account", "B", "1.0.0", {}});
    if (!built) die("shell");
    app_ = *built;
    auto store = zs::start_store(dir_.path(), zs::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Bench", "linux"},
                                 [](const std::filesystem::path& p) { return zs::dir_probe(p); });
    if (!store) die("store: " + store.error().message());
    store_ = std::move(*store);
    auto state = zd::AppState::create(store_, [](const std::string&) { return tl::expected<void, std::string>(); });
    if (!state) die("state");
    state_ = *state;
    ipc::provide(*app_, services_->state, state_);
    ipc::provide(*app_, services_->extra_hotkeys,
                 std::make_shared<zd::ExtraHotkeyState>(dir_.path() / "extra.json", zd::ExtraHotkeyConfig{}));
    ipc::provide(*app_, services_->export_state, std::make_shared<zd::ExportState>());
    auto panel = std::make_shared<zd::Panel>(nullptr, std::make_shared<zd::PanelStatus>(), nullptr);
    panel->set_app_state(state_);
    services_->panel.set(panel);
    rt_ = std::make_shared<zd::SyncRuntime>();
    rt_->core = store_;
    ipc::provide(*app_, services_->sync, rt_);
    auto peer = std::make_shared<zd::PeerRuntime>();
    peer->core = store_;
    ipc::provide(*app_, services_->peer, peer);
    ipc::provide(*app_, services_->auto_clipboard, std::make_shared<zd::AutoClipboardSwitch>());
    ipc::install_command_runtime(app_, *services_, 2, 2);
    zd::attach_sync_services(*rt_, store_, keychain_, dir_.path(), std::make_shared<zd::AutoDownloadMarker>(dir_.path()));
    loop_ = std::thread([app = app_] { app->run({}); });
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
  // The order matters: the command run-time stops first, then the application is told to exit so
  // that its loop returns and the thread can be joined. Destroying a thread that is still joinable
  // would end the process. The state is shut down after the loop has ended.
  ~Desk() {
    services_->runtime.get()->shutdown();
    app_->exit(0);
    loop_.join();
    state_->shut_down();
  }

  // Turns the asynchronous command into a blocking one: the reply callback fills `got` and wakes
  // this thread.
  ipc::Reply call(std::string name, const std::string& args = "{}") {
    std::mutex m;
    std::condition_variable cv;
    std::optional<ipc::Reply> got;
    const bool taken = ipc::handle_invoke(services_, app_, ipc::Call{std::move(name), "settings",
                                                          ipc::Payload(zorvane::json::parse(args).value()),
                                                          [&](ipc::Reply r) {
                                                            std::lock_guard g(m);
                                                            got = std::move(r);
                                                            cv.notify_all();
                                                          }});
    if (!taken) die("the call was not taken");
    std::unique_lock lock(m);
    // The predicate is checked before sleeping, so a reply that came before this line is not
    // missed.
    cv.wait_for(lock, 60s, [&] { return got.has_value(); });
    // No reply in time becomes a failed Reply, which callers treat like any refused command.
    return got.value_or(ipc::Reply{false, "<no reply>"});
  }

  // Waits (10 s at most) until the engine reports idle since the last enable.
  bool wait_idle() {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      // Takes a copy of the pointer for this round; there may be no engine yet.
      if (auto engine = rt_->engine) {
        auto now = engine->status_watch().snapshot();
        // An idle status left from before the enable must not count. If the same engine stood at
        // version 7 when enable() was called, idle at 7 is ignored and idle at 8 is accepted; a
        // different engine counts at any version.
        const bool fresh = engine.get() != before_engine_ || now.version > before_version_;
        if (fresh && now.value.kind == zorvane::cloud::SyncStatus::Kind::Idle) return true;
      }
      // The polling step is part of the measured time: idleness may be noticed about one sleep
      // late.
      std::this_thread::sleep_for(200us);
    }
    return false;
  }

  void enable(const std::string& url) {
    // Noted before the command is sent, since the engine may already be idle again when the reply
    // arrives.
    before_engine_ = rt_->engine.get();
    before_version_ = before_engine_ ? rt_->engine->status_watch().version() : 0;
    // The address goes into the JSON unescaped, so it must hold no quote or backslash.
    auto r = call("enable_sync", R"({"serverUrl":")" + url + R"("})");
    if (!r.ok) die("enable_sync: " + r.json);
  }

 private:
  // Declared first and so destroyed last, after the members below have let go of the store kept in
  // it.
  zorvane::base::testing::TempDir dir_{"bench-account"};
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain_ =
      std::make_shared<zorvane::platform::MemoryCredentialStore>();
  zd::shell::AppHandle app_;
  std::shared_ptr<ipc::Services> services_ = std::make_shared<ipc::Services>();
  std::shared_ptr<zs::Store> store_;
  std::shared_ptr<zd::AppState> state_;
  std::shared_ptr<zd::SyncRuntime> rt_;
  std::thread loop_;
  // Only compared and tested for null, never followed, so it may outlast the engine it came from.
  const void* before_engine_ = nullptr;
  std::uint64_t before_version_ = 0;
};

// The server, restarted on the same port when a benchmark stopped it.
struct Server {
  // Declared before the process, so the directory is removed only after the process object is
  // gone.
  zorvane::base::testing::TempDir dir{"bench-account-server"};
  std::optional<zorvane::testing::TestSyncServer> process;
  std::uint16_t port = 0;
  void start() {
    // emplace() destroys the earlier process object before making the new one, which gets the same
    // directory and the port kept from the first start.
    process.emplace(dir.path(), port);
    if (!process->ok()) die("server: " + process->error());
    port = process->port();
    ::setenv("SSL_CERT_FILE", process->ca_file().c_str(), 1);
  }
  std::string url() const { return process->base_url(); }
};

// One server serves all the benchmarks, started on first use. Stopping it leaves `process` set, so
// this function does not restart it; whoever stops the server has to call start().
Server& server() {
  static Server s;
  if (!s.process) s.start();
  return s;
}

// The clock covers the command and the wait for idle. The logout comes after the time is recorded,
// so it costs the result nothing and leaves the desk signed out for the next iteration.
void EnableSyncToIdle(benchmark::State& state) {
  auto& s = server();
  Desk desk;
  for (auto _ : state) {
    const auto start = Clock::now();
    desk.enable(s.url());
    if (!desk.wait_idle()) {
      // SkipWithError only marks the run as failed; leaving the loop is up to the code.
      state.SkipWithError("the engine did not become idle");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!desk.call("logout").ok) die("logout");
  }
}
// With manual time the library reports the seconds passed to SetIterationTime, not its own clock,
// which would include the logout. Each repetition calls the function again and so gets a new Desk,
// while the server stays.
BENCHMARK(EnableSyncToIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

void Logout(benchmark::State& state, bool server_up) {
  auto& s = server();
  Desk desk;
  for (auto _ : state) {
    desk.enable(s.url());
    if (!desk.wait_idle()) die("the engine did not become idle");
    // Stopped only once the engine is idle, and before the clock starts, so neither the sign-in
    // nor the stopping is measured.
    if (!server_up) s.process->stop();
    const auto start = Clock::now();
    auto r = desk.call("logout");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!r.ok) {
      state.SkipWithError(r.json.c_str());
      break;
    }
    // Brings the server back on the same port, outside the timed part, because the next iteration
    // has to sign in again.
    if (!server_up) s.start();
  }
}
// BENCHMARK registers a function that takes only the state, so these two wrappers supply the flag.
void LogoutServerUp(benchmark::State& state) { Logout(state, true); }
void LogoutServerDown(benchmark::State& state) { Logout(state, false); }
BENCHMARK(LogoutServerUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(LogoutServerDown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

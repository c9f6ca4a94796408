// The panel's and the settings window's commands through the dispatcher and the command frame
// (argument reading, a coroutine on the run-time, the blocking job, the reply's JSON) against the
// store calls they wrap, in the same run: `query` (first page of 50 of 100,000 items, the plain
// listing and a rare term) against Store::search, `set_settings` of one key against
// Store::update_settings, and `get_settings`. Target: `query` within 1.3x of the bare search.
// Medians of five repetitions.
//
// Run from the release build (the bench preset leaves the desktop out). The history is built once
// in bench-data/ beside the program.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/history/search.hpp"
#include "desktop/hotkeys/extra_hotkeys.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/app/lib.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/state/state.hpp"

namespace {

namespace fs = std::filesystem;
namespace zd = zorvane::desktop;
namespace ipc = zorvane::desktop::ipc;
namespace zs = zorvane::store;
namespace zj = zorvane::json;

// Times desktop commands and the matching direct store calls on one shared Bench object, so both
// sides of a pair use the same open store and history. The first case to call bench() opens that
// history, building it if needed, and connects an app on the memory backend to the services that
// commands use. Command cases then go through Bench::call, which waits for the reply, while the
// others call the store themselves. A failure during setup ends the process through die; one
// inside a timing loop is reported with SkipWithError.
constexpr int kItems = 100'000;
constexpr const char* kRare = "quixoticzebra";

// std::exit does not unwind the stack, so a store that is open in a local variable is not closed
// by its destructor here.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_desktop_commands: %s\n", what.c_str());
  std::exit(1);
}

// Uses the folder of the running program, so the working directory matters only when the link
// cannot be read. With the program at /x/bench/prog the data goes to /x/bench/bench-data.
fs::path data_root() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : exe.parent_path()) / "bench-data";
}

std::shared_ptr<zs::Store> open_store(const fs::path& dir) {
  auto store = zs::start_store(dir, zs::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Bench", "linux"},
                               [](const fs::path& p) { return zs::dir_probe(p); });
  if (!store) die("start_store: " + store.error().message());
  return std::move(*store);
}

// Built once (renamed into place when complete): 100,000 texts, 20 of them with the rare word.
fs::path history() {
  const fs::path dir = data_root() / "commands-history";
  // Only the marker file proves a finished history, as it is written after the last item. A folder
  // without it is built anew.
  if (fs::exists(dir / "complete")) return dir;
  // The process id keeps two runs that build at once apart. Being a sibling of the final folder,
  // it can be renamed into place without a copy.
  const fs::path building = data_root() / ("commands-history.building-" + std::to_string(::getpid()));
  fs::remove_all(building);
  {
    // The inner block drops this store handle before the marker is written and the folder is
    // renamed.
    auto store = open_store(building);
    zs::SettingsPatch unlimited;
    // Lifts the item limit before the first text goes in, so that the history can keep all
    // 100,000.
    unlimited.max_items = 0;
    if (auto r = store->update_settings(unlimited); !r) die("update_settings: " + r.error().message());
    for (int i = 0; i < kItems; ++i) {
      zs::ClipCapture c;
      c.captured_at = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000;
      // The running number makes every text different, while the topic repeats every 997 items.
      std::string text = "copied note " + std::to_string(i) + " about topic" + std::to_string(i % 997);
      // Matches i = 17, 5017, 10017 and so on up to 95017, which gives the 20 rare items.
      if (i % 5000 == 17) text += std::string(" ") + kRare;
      c.text.assign(text.begin(), text.end());
      c.source_app = i % 3 == 0 ? "gedit" : "firefox";
      if (auto out = store->ingest_clip(c, 0, true); !out) die("ingest_clip: " + out.error().message());
    }
  }
  std::FILE* f = std::fopen((building / "complete").c_str(), "w");
  if (f != nullptr) std::fclose(f);
  // Another run may have finished its copy in the meantime; that one is kept and this one is
  // thrown away.
  if (fs::exists(dir / "complete")) {
    fs::remove_all(building);
    return dir;
  }
  // A directory cannot be renamed over one that has content, so an unfinished leftover has to go
  // first.
  fs::remove_all(dir);
  fs::rename(building, dir);
  return dir;
}

// A memory shell (not running) over the history, with the commands' run-time.
struct Bench {
  // The store comes first because the app state and the peer service both take it. The command
  // run-time is installed last, when the services it is given have been filled in.
  Bench() {
    store = open_store(history());
    app = zd::shell::Builder(std::make_unique<zd::shell::MemoryBackend>())
              .build(zd::shell::AppContext{"bench.commands", "B", "0", {}})
              .value();
    // The callback does nothing and reports success.
    auto made = zd::AppState::create(store, [](const std::string&) { return tl::expected<void, std::string>(); });
    if (!made) die(made.error());
    state = *made;
    ipc::provide(*app, services->state, state);
    ipc::provide(*app, services->extra_hotkeys,
                 std::make_shared<zd::ExtraHotkeyState>(data_root() / "extra.json", zd::ExtraHotkeyConfig{}));
    ipc::provide(*app, services->sync, std::make_shared<zd::SyncRuntime>());
    auto peer = std::make_shared<zd::PeerRuntime>();
    peer->core = store;
    ipc::provide(*app, services->peer, peer);
    ipc::provide(*app, services->auto_clipboard, std::make_shared<zd::AutoClipboardSwitch>());
    ipc::install_command_runtime(app, *services);
  }
  // Stops the command run-time, if there is one, before the state is shut down; the members are
  // released only after both.
  ~Bench() {
    if (auto rt = services->runtime.get()) rt->shutdown();
    state->shut_down();
  }

  // Turns the callback reply into a blocking call. The callback refers to the promise on this
  // stack frame and has to run exactly once: without it get() would wait forever, and a second
  // set_value would throw.
  ipc::Reply call(const char* name, const zj::Value& args) {
    std::promise<ipc::Reply> done;
    auto got = done.get_future();
    (void)ipc::handle_invoke(services, app, ipc::Call{name, "panel", ipc::Payload(args), [&done](ipc::Reply r) { done.set_value(std::move(r)); }});
    return got.get();
  }

  std::shared_ptr<zs::Store> store;
  zd::shell::AppHandle app;
  std::shared_ptr<ipc::Services> services = std::make_shared<ipc::Services>();
  std::shared_ptr<zd::AppState> state;
};

// Built on the first call. The cases call it ahead of their loops, so the setup is not timed.
Bench& bench() {
  static Bench b;
  return b;
}

enum Shape : int { PlainListing, RareTerm };

void BM_QueryCommand(benchmark::State& s) {
  auto& b = bench();
  // Text and limit must agree with the query in BM_StoreSearch, or the two figures cannot be
  // compared.
  const zj::Value args = zj::Value::Object{{"text", s.range(0) == RareTerm ? kRare : ""}, {"offset", 0}, {"limit", 50}};
  for (auto _ : s) {
    auto r = b.call("query", args);
    if (!r.ok) s.SkipWithError(r.json.c_str());
    benchmark::DoNotOptimize(r.json.data());
  }
}

void BM_StoreSearch(benchmark::State& s) {
  auto& b = bench();
  zs::SearchQuery q;
  q.text = s.range(0) == RareTerm ? kRare : "";
  q.limit = 50;
  for (auto _ : s) {
    auto page = b.store->search(q);
    if (!page) s.SkipWithError(page.error().message().c_str());
    benchmark::DoNotOptimize(page->items.data());
  }
}

void BM_SetSettingsOneKey(benchmark::State& s) {
  auto& b = bench();
  std::uint64_t n = 0;
  for (auto _ : s) {
    // Alternates between 200,000 and 200,001, so within a run no patch repeats the value before
    // it. Both lie above the 100,000 items, so the limit drops nothing from the history.
    const zj::Value args = zj::Value::Object{{"patch", zj::Value::Object{{"maxItems", 200'000 + (n++ % 2)}}}};
    auto r = b.call("set_settings", args);
    if (!r.ok) s.SkipWithError(r.json.c_str());
  }
}

void BM_StoreUpdateSettings(benchmark::State& s) {
  auto& b = bench();
  std::uint32_t n = 0;
  for (auto _ : s) {
    zs::SettingsPatch p;
    // The same two values as in BM_SetSettingsOneKey, so that both cases ask the store for the
    // same change.
    p.max_items = 200'000 + (n++ % 2);
    if (auto r = b.store->update_settings(p); !r) s.SkipWithError(r.error().message().c_str());
  }
}

void BM_GetSettings(benchmark::State& s) {
  auto& b = bench();
  const zj::Value args = zj::Value::Object{};
  for (auto _ : s) {
    auto r = b.call("get_settings", args);
    if (!r.ok) s.SkipWithError(r.json.c_str());
    benchmark::DoNotOptimize(r.json.data());
  }
}

BENCHMARK(BM_QueryCommand)->Arg(PlainListing)->Arg(RareTerm)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreSearch)->Arg(PlainListing)->Arg(RareTerm)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetSettingsOneKey)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreUpdateSettings)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetSettings)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

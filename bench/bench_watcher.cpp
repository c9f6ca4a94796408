// Time from a clipboard change to the item committed in the history, on the in-memory clipboard,
// for a 1 KiB and a 1 MiB text. The settle wait is left out: each change is captured at once by a
// flush, the way the desktop's automatic copy asks for it. Putting the text on the clipboard is
// not timed; noting the change, opening, reading, decoding, the duplicate key, the hand-over and
// the store's capture of the text (Store::ingest_clip, as the desktop's callback calls it) are.
//
// Every change carries a text not yet in the history, so each one inserts a new item.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/store/history/capture.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "platform/memory/manual_clock.hpp"
#include "platform/memory/memory_clipboard.hpp"
#include "platform/watch_engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace zp = zorvane::platform;
namespace zs = zorvane::store;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_watcher: %s\n", what.c_str());
  std::exit(1);
}

// A history of its own in a fresh folder, removed again at the end.
class BenchStore {
 public:
  BenchStore() : dir_(fs::temp_directory_path() / ("zorvane-bench-watcher-" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    auto store = zs::open_store(dir_, {"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Bench", "linux"},
                                [](const fs::path& p) { return zs::dir_probe(p); });
    if (!store) die("open_store failed: " + store.error().message());
    store_ = std::move(*store);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;
  ~BenchStore() {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  zs::Store& operator*() { return *store_; }

 private:
  fs::path dir_;
  std::shared_ptr<zs::Store> store_;
};

void BM_ChangeToCommittedItem(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  BenchStore store;
  zp::MemoryClipboard clipboard;
  clipboard.add_window(1, {7, "/usr/bin/editor", std::nullopt});
  zp::ManualClock clock;
  auto filter = std::make_shared<zp::SharedCaptureFilter>();
  benchmark::IterationCount inserted = 0;
  zp::WatchEngine engine(clipboard, clock, filter, [&](zp::ClipboardCapture c) {
    // What the desktop's callback does with a text capture.
    zs::ClipCapture record;
    record.kind = 1;
    record.captured_at = static_cast<std::int64_t>(c.captured_at);
    const auto& text = std::get<zp::CapturePayload::Text>(c.payload.value).text;
    record.text.assign(text.begin(), text.end());
    record.source_app = std::move(c.source_app);
    const auto outcome = (*store).ingest_clip(record, 0, c.can_upload);
    if (outcome && outcome->status == zs::IngestStatus::Inserted) ++inserted;
  });
  std::string text(bytes, 'a');
  std::size_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new text each time (its first 16 bytes are the turn's number), and a clock a second
    // further on, so that neither the duplicate guard nor the history's dedup takes a shortcut.
    const std::string number = std::to_string(++turn);
    text.replace(0, number.size(), number);
    clipboard.set_contents({{zp::kFormatUnicodeText, zp::MemoryClipboard::unicode_text_block(text)}}, 1);
    clock.advance_ms(1'000);
    state.ResumeTiming();
    engine.on_clipboard_message(true);
  }
  if (inserted != state.iterations()) state.SkipWithError("a change was not stored as a new item");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

BENCHMARK(BM_ChangeToCommittedItem)
    ->Arg(1 << 10)
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ChangeToCommittedItem)
    ->Arg(1 << 20)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

// Time from a clipboard change to the capture handed to the callback, on the in-memory clipboard,
// for a 1 KiB and a 1 MiB text. The settle wait is left out: each change is captured at once by a
// flush, the way the desktop's automatic copy asks for it. Putting the text on the clipboard is
// not timed; noting the change, opening, reading, decoding, the duplicate key and the hand-over are.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/memory/manual_clock.hpp"
#include "platform/memory/memory_clipboard.hpp"
#include "platform/platform_log.hpp"
#include "platform/watch_engine.hpp"

namespace {

namespace zp = zorvane::platform;

void BM_ChangeToCapture(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  zp::MemoryClipboard clipboard;
  clipboard.add_window(1, {7, "/usr/bin/editor", std::nullopt});
  zp::ManualClock clock;
  auto filter = std::make_shared<zp::SharedCaptureFilter>();
  std::size_t captured = 0;
  zp::WatchEngine engine(clipboard, clock, filter, [&](zp::ClipboardCapture c) {
    captured += std::get<zp::CapturePayload::Text>(c.payload.value).text.size();
  });
  // Two texts taking turns, and a clock a second further on each time, so that the duplicate
  // guard never drops a capture.
  const zp::Bytes blocks[2] = {zp::MemoryClipboard::unicode_text_block(std::string(bytes, 'a')),
                               zp::MemoryClipboard::unicode_text_block(std::string(bytes, 'b'))};
  std::size_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clipboard.set_contents({{zp::kFormatUnicodeText, blocks[turn++ % 2]}}, 1);
    clock.advance_ms(1'000);
    state.ResumeTiming();
    engine.on_clipboard_message(true);
  }
  if (captured != bytes * state.iterations()) state.SkipWithError("a change was not captured");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

BENCHMARK(BM_ChangeToCapture)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

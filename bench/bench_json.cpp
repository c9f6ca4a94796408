// Throughput of the JSON core on a typical cloud item: writing, counting, reading, and reading a
// tagged frame (two passes over its text); and writing and counting one long text string (ASCII,
// mixed CJK, source code) beside a plain copy of the same bytes (the bound a string's writer can
// reach).
#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "base/json_test_records.hpp"

namespace {

fixture::SyncItem sample_item() {
  fixture::SyncItem item;
  item.id = "01HZX3Q8M4V6R1T9K2B7N5C0DE";
  item.size = 123456789;
  item.blob_id = "blob-0001";
  item.hash.assign(1024, 0xA5);
  item.head.fill(0x3C);
  for (int i = 0; i < 8; ++i) item.blob_ids.push_back("blob-" + std::to_string(i) + " with \"quotes\"\tand tabs");
  item.created_at = 1'700'000'000'000;
  return item;
}

void BM_WriteItem(benchmark::State& state) {
  const auto item = sample_item();
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(zj::write_json(out, item));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteItem);

void BM_SizeItem(benchmark::State& state) {
  const auto item = sample_item();
  for (auto _ : state) benchmark::DoNotOptimize(zj::json_size(item));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zj::json_size(item)));
}
BENCHMARK(BM_SizeItem);

void BM_ReadItem(benchmark::State& state) {
  const std::string text = *zj::to_json(sample_item());
  for (auto _ : state) benchmark::DoNotOptimize(zj::from_json<fixture::SyncItem>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadItem);

void BM_ReadTaggedFrame(benchmark::State& state) {
  const std::string text = R"({"pad":")" + std::string(4096, 'x') + R"(","t":"hello","port":4242,"name":"desk"})";
  for (auto _ : state) benchmark::DoNotOptimize(zj::from_json<fixture::Frame>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTaggedFrame);

// 1 MiB of text of three kinds: ASCII prose with a line break now and then; CJK characters mixed
// with ASCII punctuation and spaces as such text is written; source code, short lines with quotes
// and a backslash, where escapes come every few bytes.
enum TextKind { kAscii, kCjk, kCode };
std::string long_text(std::int64_t kind) {
  const std::string ascii = "The quick brown fox jumps over the lazy dog, 0123456789 times; ";
  const std::string mixed = "\xe6\xbc\xa2\xe5\xad\x97\xe3\x81\x8b\xe3\x81\xaa\xe6\xb7\xb7\xe3\x81\x98\xe3\x82\x8a\xe6\x96\x87, "
                            "\xe4\xb8\xad\xe6\x96\x87\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88 (test) ";
  const std::string code = "    if (name == \"value\") printf(\"%s\\n\", name);\n\treturn 0;\n";
  const std::string& piece = kind == kCjk ? mixed : kind == kCode ? code : ascii;
  std::string s;
  while (s.size() < (1u << 20)) {
    s += piece;
    if (kind != kCode && s.size() % 7 == 0) s += '\n';
  }
  s.resize(1u << 20);
  // Cut at a character's start so that the text stays UTF-8.
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

const char* text_label(std::int64_t kind) { return kind == kCjk ? "cjk" : kind == kCode ? "code" : "ascii"; }

void BM_WriteText(benchmark::State& state) {
  const std::string text = long_text(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!zj::write_json(out, text)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(text_label(state.range(0)));
}
BENCHMARK(BM_WriteText)->Arg(kAscii)->Arg(kCjk)->Arg(kCode);

void BM_SizeText(benchmark::State& state) {
  const std::string text = long_text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(zj::json_size(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(text_label(state.range(0)));
}
BENCHMARK(BM_SizeText)->Arg(kAscii)->Arg(kCjk)->Arg(kCode);

// The reference: the same bytes appended to a cleared buffer.
void BM_CopyText(benchmark::State& state) {
  const std::string text = long_text(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.append(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(text_label(state.range(0)));
}
BENCHMARK(BM_CopyText)->Arg(kAscii)->Arg(kCjk)->Arg(kCode);

}  // namespace

BENCHMARK_MAIN();

// Reading one pulled page of 500 text adds with the page reader, beside the JSON core's plain read
// of the same bytes into its buffered tree.
#include <benchmark/benchmark.h>

#include <string>

#include "core/sync/ops_records.hpp"
#include "base/json.hpp"

namespace {

// Builds a single page in the wire structs, turns it into JSON text, and times two readers over
// that same text. Each benchmark calls page_text before its timed loop, so building and writing
// the page stay out of the figures. Both count bytes by the length of the text, which makes their
// rates directly comparable.
std::string page_text() {
  namespace zy = zorvane::sync;
  zy::GetOpsResponseWire page;
  page.head_seq = 10500;
  page.has_more = true;
  for (int i = 0; i < 500; ++i) {
    zy::ServerOpWire op;
    op.seq = 10000u + static_cast<unsigned>(i);
    // Starting at 100 keeps the suffix at three digits, 100 to 599, so every id is distinct and 26
    // characters long, the length of a ULID.
    op.op_id = "01HZX3Q8M4V6R1T9K2B7N5C" + std::to_string(100 + i);
    op.device_id = "01HZX3Q8M4V6R1T9K2B7N5C0DE";
    op.ts = 1'700'000'000'000 + i;
    op.type = zy::OpType::Add;
    op.item_id = "01HZX3Q8M4V6R1T9K2B7N5D" + std::to_string(100 + i);
    zy::SyncItem item;
    item.id = op.item_id;
    item.kind = zorvane::proto::ItemKind::Text;
    // The cast wraps at 256, so hashes repeat within the page: operations 0 and 256 both get 32
    // zero bytes.
    item.hash.assign(32, static_cast<std::uint8_t>(i));
    item.device_id = op.device_id;
    item.created_at = op.ts;
    item.size = 300;
    item.payload.assign(400, 0x5A);  // a sealed payload of a short text
    item.preview.assign(160, 0x3C);
    op.item = std::move(item);
    page.ops.push_back(std::move(op));
  }
  return *zorvane::json::to_json(page);
}

void BM_ReadOpsPage(benchmark::State& state) {
  const std::string text = page_text();
  for (auto _ : state) benchmark::DoNotOptimize(zorvane::sync::GetOpsResponseWire::from_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["page_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadOpsPage);

void BM_ParseOpsPageTree(benchmark::State& state) {
  const std::string text = page_text();
  for (auto _ : state) benchmark::DoNotOptimize(zorvane::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOpsPageTree);

}  // namespace

BENCHMARK_MAIN();

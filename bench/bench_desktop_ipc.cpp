// The pages' command path without a view: an inline/synchronous dispatch (name match, argument
// reading, body, reply JSON) beside the bare name match; and a 50-row `query` page written as its
// record beside the JSON core writing the same values as a tree. Targets: the record within 1.2x
// of the plain write.
//
// Run from the release build (the bench preset leaves the desktop out).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "desktop/ipc/dispatch.hpp"
#include "desktop/bridge/history_records.hpp"
#include "desktop/shell/memory/memory_backend.hpp"

namespace {

namespace ipc = zorvane::desktop::ipc;
namespace zj = zorvane::json;

void BM_NameMatch(benchmark::State& state) {
  const auto table = ipc::command_table();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipc::find_command(table[i].name));
    i = (i + 1) % table.size();
  }
}
BENCHMARK(BM_NameMatch);

void BM_SynchronousDispatch(benchmark::State& state) {
  auto app = zorvane::desktop::shell::Builder(std::make_unique<zorvane::desktop::shell::MemoryBackend>())
                 .build(zorvane::desktop::shell::AppContext{"bench.ipc", "B", "0", {}})
                 .value();
  const zj::Value args = zj::Value::Object{{"active", true}};
  const auto services = std::make_shared<const ipc::Services>();
  std::string last;
  for (auto _ : state) {
    const bool handled = ipc::handle_invoke(
        services, app, ipc::Call{"set_permissions_polling", "settings", ipc::Payload(args), [&](ipc::Reply r) { last = std::move(r.json); }});
    benchmark::DoNotOptimize(handled);
  }
  if (last != "null") state.SkipWithError("unexpected reply");
}
BENCHMARK(BM_SynchronousDispatch);

ipc::HistoryRowDto row(int i) {
  zorvane::store::HistoryItem it;
  it.id = "01HZX" + std::to_string(100000 + i);
  it.preview = "a copied text of moderate length, number " + std::to_string(i);
  it.char_count = 48;
  it.source_app = "gedit";
  it.source_app_name = "Text Editor";
  it.last_used_at = 1700000000000 + i;
  it.created_at = 1690000000000 + i;
  it.device_id = "device-1";
  auto r = ipc::row_from_history_item(it);
  r.device_name = "Desk";
  r.device_platform = "linux";
  return r;
}

ipc::QueryResultDto page() {
  ipc::QueryResultDto p;
  for (int i = 0; i < 50; ++i) p.items.push_back(row(i));
  p.total = 1234;
  return p;
}

void BM_QueryResultRecord(benchmark::State& state) {
  const auto p = page();
  for (auto _ : state) benchmark::DoNotOptimize(zj::to_json(p));
}
BENCHMARK(BM_QueryResultRecord);

void BM_QueryResultAsTree(benchmark::State& state) {
  // The same keys and values, in the same order, as a buffered tree.
  const zj::Value tree = zj::parse(zj::to_json(page()).value()).value();
  for (auto _ : state) benchmark::DoNotOptimize(zj::to_json(tree));
}
BENCHMARK(BM_QueryResultAsTree);

}  // namespace

BENCHMARK_MAIN();

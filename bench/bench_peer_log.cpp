// The LAN operation log's store side: applying a received batch of 2,000 text Adds to an empty
// store, and bringing a store up to date with one that holds 10,000 more operations (reconcile
// rounds of at most 2,000 ops, each applied in one batch). Reported as operations per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/expected_macros.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/lan/peer_apply.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/store.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"

namespace zs = zorvane::store;

namespace {

// A store in a fresh directory of its own, removed with the device.
struct Device {
  // The id is one character repeated 64 times, and line by line the set-up makes the store answer
  // to it: 'b' gives "bbbb...", which the UPDATE writes as the device of the single peer_self row.
  // Any failure aborts the process, since a benchmark on a half-made store would report
  // meaningless figures.
  explicit Device(char c) : dir(fresh_dir()), id(64, c) {
    auto s = zs::open_store(dir, zs::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Bench", "linux"},
                            [](const std::filesystem::path& p) { return zs::dir_probe(p); });
    if (!s) std::abort();
    store = std::move(*s);
    store->image_rehash_running().store(true);
    auto w = zorvane::store::StoreAccess::writer(*store);
    if (!w->execute("UPDATE peer_self SET device = ?1 WHERE id = 1", id)) std::abort();
  }
  // The destructor deletes the directory, so a copy would remove it while the other one still had
  // its store there. With the copies deleted there is no move either, which is why the benchmarks
  // hold a Device in a unique_ptr when they must end it at a chosen moment.
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    // Let go of the store before its directory is removed, so that its files are not deleted from
    // under it.
    store.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(dir, ec);
  }
  // Static because the constructor calls it before any member exists. The process id keeps
  // concurrent runs apart and the counter keeps the devices of one run apart.
  static std::filesystem::path fresh_dir() {
    static std::atomic<int> n{0};
    return std::filesystem::temp_directory_path() /
           ("zorvane-bench-peer-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  }
  std::filesystem::path dir;
  std::shared_ptr<zs::Store> store;
  std::string id;
};

// The number makes each text different. The texts are plain ASCII, so byte and character counts
// agree: text_of(0) is 73 of both, text_of(9999) is 76.
std::string text_of(int i) {
  return "clipboard text number " + std::to_string(i) + " with a few more words to make it look like a copy";
}

// Builds one unbroken stream: a single origin and epoch, with seq running from 1 to n. For n =
// 2000 the last op has i = 1999, so seq 2000 and a timestamp 1,999 ms after the first. Each op's
// id is also the id of the item it adds.
zs::OpBatch text_add_batch(const std::string& origin, int n) {
  zs::OpBatch batch;
  for (int i = 0; i < n; ++i) {
    zs::PeerOp op;
    op.origin = origin;
    op.epoch = 12345;
    op.seq = static_cast<std::uint64_t>(i + 1);
    op.op_id = zorvane::base::new_ulid(1'700'000'000'000 + i);
    op.item_id = op.op_id;
    op.ts = 1'700'000'000'000 + i;
    op.content = zs::AddContent{text_of(i), "editor", std::nullopt, std::nullopt, std::nullopt};
    batch.ops.push_back(std::move(op));
  }
  return batch;
}

void BM_ApplyTextAddBatch(benchmark::State& state) {
  // The batch is built once and only read by the iterations. Its origin ('c') differs from the
  // receiving device ('b'), so the ops arrive as another device's.
  const zs::OpBatch batch = text_add_batch(std::string(64, 'c'), 2000);
  for (auto _ : state) {
    state.PauseTiming();
    // A new store for each iteration: on one that already held these ops, the count below could
    // not be expected to be 2000 again.
    auto dev = std::make_unique<Device>('b');
    state.ResumeTiming();
    auto r = zs::apply_peer_batch(zs::PeerApplyContext{*dev->store}, batch);
    if (!r || r->applied != 2000) state.SkipWithError("apply failed");
    state.PauseTiming();
    // Destroyed by hand while the clock is stopped, otherwise closing the store and deleting its
    // directory would count as apply time.
    dev.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ApplyTextAddBatch)->Unit(benchmark::kMillisecond);

// The source device: 10,000 text items, each with its Add in the log.
void fill(Device& d, int n) {
  // All n items go in through one write transaction, and each gets its item row, its body and its
  // log entry together. ZV_TRY leaves the lambda on the first failed statement, and the check at
  // the end then aborts.
  auto r = zorvane::store::StoreAccess::write(*d.store, [&](zs::sql::Transaction& tx) -> zs::StoreResult<void> {
    auto& c = tx.conn();
    for (int i = 0; i < n; ++i) {
      const std::string id = zorvane::base::new_ulid(1'700'000'000'000 + i);
      const std::string text = text_of(i);
      const auto hash = d.store->content_hash(1, zorvane::base::text_bytes(text));
      ZV_TRY(c.execute(
          "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, "
          "preview) VALUES (?1, ?2, ?2, 1, 1, ?3, ?3, ?4, 'D', ?5)",
          id, 1'700'000'000'000 + i, static_cast<std::int64_t>(text.size()), zs::sql::Blob(hash), text));
      // last_insert_rowid() still refers to the items row here, so this insert has to come
      // directly after that one.
      ZV_TRY(c.execute("INSERT INTO item_bodies (item_rowid, text) VALUES (?1, ?2)", c.last_insert_rowid(), text));
      ZV_TRY(zs::append_local_op(c, zs::OpFields{id, id, {}, 1'700'000'000'000 + i, zs::PeerOpKind::Add}));
    }
    return {};
  });
  if (!r) std::abort();
}

// The source is filled once, before the loop, and then only answers; the destination is new in
// each iteration and so starts 10,000 ops behind.
void BM_ReconcileTenThousandBehind(benchmark::State& state) {
  Device source('a');
  fill(source, 10'000);
  std::size_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dest = std::make_unique<Device>('b');
    state.ResumeTiming();
    for (;;) {
      // Read again in every round, because the source picks its answer by what the destination
      // reports holding. Reusing the first states would ask for the same ops again.
      auto states = zs::build_stream_states(*dest->store);
      if (!states) {
        state.SkipWithError("states failed");
        break;
      }
      auto answer = zs::reconcile_peer_streams(zs::PeerReconcileContext{*source.store}, zs::ReconcileMsg{*states},
                                               zs::kMaxSessionBatchOps);
      if (!answer) {
        state.SkipWithError("reconcile failed");
        break;
      }
      if (answer->ops.empty()) break;
      auto applied = zs::apply_peer_batch(zs::PeerApplyContext{*dest->store}, zs::OpBatch{answer->ops, answer->more});
      if (!applied) {
        state.SkipWithError("apply failed");
        break;
      }
      ++rounds;
      // Saves a last round that would only fetch an empty answer: 10,000 ops in full rounds of
      // 2,000 take five rounds, not six.
      if (!answer->more) break;
    }
    state.PauseTiming();
    dest.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
  // rounds adds up over all iterations, and kAvgIterations divides it by their number: 15 rounds
  // in 3 iterations show as 5.
  state.counters["rounds"] = benchmark::Counter(static_cast<double>(rounds), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReconcileTenThousandBehind)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

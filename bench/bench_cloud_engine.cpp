// The cloud engine against the test sync server on loopback, two devices of one account:
// - EnginePush: 10,000 queued text adds drained by device A's main loop (load, seal, POST, settle),
//   beside RawPush: the same number of sealed adds sent with push_ops in batches of 100;
// - RawPull: the whole log read with pull_ops in pages of 500 (the engine's own pull is the
//   catch-up task's, measured with it);
// - CaptureToWake: a capture on A until B's catch-up is woken by the head notice on its stream,
//   median and p95 over 200 captures.
// The test server runs as its own process in a fresh folder.
//
// Run: build/bench/bench/bench_cloud_engine (the server program is found beside it, or through
// ZORVANE_TEST_SYNC_SERVER).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/cloud/engine.hpp"
#include "core/cloud/outbox_jobs.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/sync/endpoints.hpp"
#include "base/encoding.hpp"
#include "proto/op_wire.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace {

namespace asio = boost::asio;
namespace zc = zorvane::cloud;
namespace zs = zorvane::sync;
namespace zst = zorvane::store;
namespace zu = zorvane::base;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kOps = 10'000;
constexpr int kCaptures = 200;
// Used by both queue_adds and sealed_batches, so EnginePush and RawPush carry the same content for
// each add.
constexpr const char* kSnapshot =
    R"({"text":"a line of copied text, about as long as most","source_app":null,"source_title":null,"created_at":5,"preview":"a line of copied text"})";

// Builds a 26-character id: a '0', the kind, then n in base 32, right-aligned and padded with
// zeros. For n = 33 the digits are 1 and 1, so id_of('E', 33) is "0E", 22 zeros and "11". The 24
// digits have room for any 64-bit n, and the kind keeps ids with equal numbers apart.
std::string id_of(char kind, std::uint64_t n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string s(26, '0');
  s[1] = kind;
  for (int i = 25; i >= 2 && n > 0; --i, n /= 32) s[static_cast<std::size_t>(i)] = kAlphabet[n % 32];
  return s;
}

std::string b64_filled(std::size_t n, std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(n, fill);
  return zu::base64url_encode(bytes);
}

// Blocks the calling thread until the runtime has finished the task. It is meant for the
// benchmark's thread; on one of the runtime's own threads it would hold up a thread the task may
// need.
template <class T>
T await(zu::Runtime& rt, zu::Task<T> task) {
  return zu::spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// The strings are taken by value, so they live in the coroutine's frame; client is a reference and
// must outlive the task. Failures are thrown, naming the path, because the setup that calls this
// has no benchmark state to report to.
zu::Task<std::string> send_json(const zs::ApiClient& client, zs::Verb verb, std::string path, std::string body,
                                std::optional<std::string> token) {
  auto req = client.request(verb, path, token);
  req.raw_json_body(std::move(body));
  auto response = co_await zs::send_judged(client, std::move(req));
  if (!response) throw std::runtime_error(path + ": " + response.error().message());
  auto text = co_await zs::read_api_body(*response, 1 << 20);
  if (!text || !*text) throw std::runtime_error(path + ": unreadable answer");
  co_return **text;
}

// One device as set_up fills it. The mutex guards wakes, which the catch-up task raises on a
// runtime thread and CaptureToWake reads on the benchmark's thread; cv signals each rise.
struct Device {
  std::filesystem::path dir;
  std::shared_ptr<zst::Store> store;
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain =
      std::make_shared<zorvane::platform::MemoryCredentialStore>();
  std::shared_ptr<zc::SyncEngine> engine;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t wakes = 0;

  // Counts the outbox rows. A failed query or a missing row gives -1, so 0 is returned only when
  // the outbox was read as empty.
  std::int64_t queued() {
    auto w = zorvane::store::StoreAccess::writer(*store);
    auto n = w->query_row("SELECT COUNT(*) FROM outbox", [](const zst::sql::Statement& st) { return st.get_i64(0); });
    return n && *n ? **n : -1;
  }
};

// The server, the account and both devices, built once and shared by the benchmarks. They depend
// on each other through it: RawPull reads the log that EnginePush and RawPush have filled, so
// registration order matters.
struct World {
  std::filesystem::path dir;
  std::optional<zorvane::testing::TestSyncServer> server;
  std::optional<zs::ApiClient> client;
  zu::Fingerprint fingerprint{};
  zu::Runtime rt{2, 2};
  std::string account_id, token_a, token_b;
  Device a, b;
  // Shared by queue_adds and sealed_batches and never reset, so no two adds of a run get the same
  // item or op id.
  std::uint64_t next = 1;

  World() {
    dir = std::filesystem::temp_directory_path() / ("zorvane-bench-engine-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "server");
    server.emplace(dir / "server");
    if (!server->ok()) throw std::runtime_error("test server: " + server->error());
    // Used twice: the raw client is created with it, and set_up stores it in each device's
    // sync_state.
    fingerprint = *zu::decode_hex_digest(server->fingerprint_hex());
    client.emplace(*zs::ApiClient::create(server->base_url(), fingerprint, 30s));
    const std::string dev_a = id_of('D', 1), dev_b = id_of('D', 2);
    // The order of the three requests is fixed: the account gives token_a, the recovery record
    // needs that token, and B can join only with the locator and auth that record holds.
    auto created = await(rt, send_json(*client, zs::Verb::post, "/v0/accounts",
                                       R"({"device":{"id":")" + dev_a + R"(","name":"a","platform":"linux"},)" +
                                           R"("device_credential":")" + b64_filled(32, 7) + R"("})",
                                       std::nullopt));
    auto session = zs::DeviceSessionResponse::from_json(created);
    account_id = session->account_id;
    token_a = session->token;
    const std::string locator = b64_filled(32, 1), auth = b64_filled(32, 2);
    await(rt, send_json(*client, zs::Verb::put, "/v0/recovery",
                        R"({"locator":")" + locator + R"(","recovery_auth":")" + auth + R"(","wrapped_dk_recovery":")" +
                            b64_filled(73, 3) + R"("})",
                        token_a));
    // Brings B into the account as a second device. The wrapped key sent above is only filler
    // bytes and is not unwrapped here, since set_up hands both devices the data key directly.
    auto joined = await(rt, send_json(*client, zs::Verb::post, "/v0/recovery/join",
                                      R"({"locator":")" + locator + R"(","recovery_auth":")" + auth +
                                          R"(","device":{"id":")" + dev_b +
                                          R"(","name":"b","platform":"linux"},"device_credential":")" +
                                          b64_filled(32, 8) + R"("})",
                                      std::nullopt));
    token_b = zs::DeviceSessionResponse::from_json(joined)->token;
    // The last argument must match the credential sent to the server for the same device: bytes of
    // 7 for A and of 8 for B.
    set_up(a, "a", dev_a, token_a, 7);
    set_up(b, "b", dev_b, token_b, 8);
  }
  // The engines are stopped first, because await needs a runtime that still runs. The server and
  // the stores go before the folder that holds their files is removed.
  ~World() {
    for (Device* d : {&a, &b}) {
      if (d->engine) await(rt, zc::stop_engine(d->engine));
    }
    rt.shutdown();
    server.reset();
    a.store.reset();
    b.store.reset();
    std::filesystem::remove_all(dir);
  }

  // Makes a device signed in without the sign-in flow: it writes the sync_state row and the three
  // credential entries, then starts an engine on them. Both must be in place before the engine
  // starts.
  void set_up(Device& d, const std::string& name, const std::string& device_id, const std::string& token,
              std::uint8_t fill) {
    d.dir = dir / name;
    std::filesystem::create_directories(d.dir);
    auto opened = zst::open_store(d.dir, zst::LocalDevice{device_id, name, "linux"},
                                  [](const std::filesystem::path& p) { return zst::dir_probe(p); });
    if (!opened) throw std::runtime_error("store: " + opened.error().message());
    d.store = std::move(*opened);
    {
      // The inner block gives the writer back before the engine is created on the same store.
      auto w = zorvane::store::StoreAccess::writer(*d.store);
      auto r = w->execute(
          "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at, "
          "host_fingerprint) VALUES (1, ?1, 'me', ?2, ?3, 0, 1, 0, ?4)",
          server->base_url() + "/", account_id, device_id, zst::sql::Blob(std::span<const std::uint8_t>(fingerprint)));
      if (!r) throw std::runtime_error("sync_state: " + r.error().message());
    }
    auto put = [&](const std::string& entry, const std::string& bytes) {
      (void)d.keychain->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    // The same 32 bytes on both devices, and again in sealed_batches, so the raw pushes are sealed
    // under the account's data key.
    put(zc::keychain_dk_entry(account_id), std::string(32, '\x05'));
    put(zc::keychain_token_entry(account_id), token);
    put(zc::keychain_device_credential_entry(account_id), std::string(32, static_cast<char>(fill)));

    zc::EngineDeps deps;
    deps.store = d.store;
    deps.keychain = d.keychain;
    deps.executor = rt.executor();
    deps.blocking = &rt.blocking();
    deps.config.idle_interval = std::chrono::hours(1);  // only wakes start a push
    Device* dev = &d;
    // Takes the place of the real catch-up: it pulls nothing and only counts how often it is
    // woken. After each suspension dev is read through the closure, so the stored function must
    // live as long as the task. The Device itself outlives it because ~World stops the engine
    // first.
    deps.tasks.catch_up = [dev](std::shared_ptr<zc::EngineRun> run) -> zu::Task<void> {
      for (;;) {
        auto r = co_await zc::select_stop_wake_timer(run->stop, run->catch_up_wake, std::chrono::hours(1));
        // Any result but Stop counts as a wake, the hourly timer included; the hour is long enough
        // to keep that out of a normal run.
        if (r == zc::WakeRace::Stop) co_return;
        {
          std::lock_guard lock(dev->mu);
          ++dev->wakes;
        }
        dev->cv.notify_all();
      }
    };
    d.engine = zc::SyncEngine::create(std::move(deps));
    auto started = await(rt, zc::start_engine_task(d.engine)).value();
    if (!started) throw std::runtime_error("engine: " + started.error().message());
  }

  // Queues n text adds on A by hand (as captures leave them), in one transaction.
  void queue_adds(int n) {
    auto w = zorvane::store::StoreAccess::writer(*a.store);
    (void)w->exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      const std::uint64_t k = next++;
      // Both ids come from the same number and differ in their kind, so an op and its item can be
      // matched by eye.
      const std::string item = id_of('E', k), op_id = id_of('P', k);
      zst::OpWire op{op_id, id_of('D', 1), 1, zst::OpType::Add, item, std::nullopt};
      // The body describes the op with its last field empty; the plain snapshot goes into the
      // payload column beside it.
      const std::string body = *zst::write_op_wire(op);
      (void)w->execute("INSERT INTO outbox (op_id, type, item_id, ts, body, payload) VALUES (?1, 1, ?2, 1, ?3, ?4)",
                       op_id, item, zst::sql::Blob(std::string_view(body)),
                       zst::sql::Blob(std::string_view(kSnapshot)));
    }
    (void)w->exec("COMMIT");
  }

  // The same adds, sealed as the engine seals them, in batches of 100 for push_ops.
  std::vector<std::vector<zs::OpWire>> sealed_batches(int n) {
    // The key bytes are read from a temporary string, which lives to the end of this statement.
    // The derivation has to stay in the same statement for the span to be valid.
    const auto keys = zorvane::crypto::derive_item_keys(zorvane::crypto::DataKey(
        std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(std::string(32, '\x05').data()), 32)));
    std::vector<std::vector<zs::OpWire>> out;
    for (int i = 0; i < n; ++i) {
      // Opens a new batch at every hundredth op: 10,000 ops give 100 full batches, and 250 would
      // give 100, 100 and 50.
      if (i % 100 == 0) out.emplace_back();
      const std::uint64_t k = next++;
      const std::string item = id_of('E', k);
      auto sealed = zc::seal_outbox_payload(keys, id_of('D', 1), item, std::string(kSnapshot));
      std::string item_json;
      (void)zorvane::json::write_json(item_json, **sealed);
      out.back().push_back(zs::OpWire{id_of('P', k), id_of('D', 1), 1, zs::OpType::Add, item,
                                      zorvane::json::parse(item_json).value()});
    }
    return out;
  }
};

// Built on the first call, so the first benchmark to run bears the cost of the setup, though
// outside its manually measured time. It is destroyed at process exit.
World& world() {
  static World w;
  return w;
}

// Times the engine from the announcement until the outbox is empty. Queueing the adds comes before
// the clock starts and does not count.
void EnginePush(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    w.queue_adds(kOps);
    std::atomic<bool> done{false};
    // Prints status texts to stderr during the drain, so that a stalled push shows its reason. The
    // wait is limited to 50 ms so that the thread notices done soon even when the status no longer
    // changes.
    std::thread watcher([&] {
      auto& watch = w.a.engine->status_watch();
      auto seen = watch.version();
      while (!done) {
        auto next = watch.wait_changed_for(seen, 50ms);
        if (!next) continue;
        seen = next->version;
        if (!next->value.text.empty()) std::fprintf(stderr, "status %s: %s\n", std::string(next->value.word()).c_str(), next->value.text.c_str());
      }
    });
    // The outbox is polled with 2 ms sleeps, so the end is seen slightly late, which matters
    // little over 10,000 ops.
    const auto start = Clock::now();
    // queue_adds writes the rows with plain SQL and the idle interval is an hour, so the engine
    // has to be told that there is work.
    w.a.store->announce_ops_queued();
    while (w.a.queued() > 0) std::this_thread::sleep_for(2ms);
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    state.counters["ops_per_s"] = kOps / took.count();
    state.counters["failures"] = static_cast<double>(w.a.engine->stats()[zc::SyncCounters::Failures]);
    // Must be set before the join, since the watcher loops until it sees it.
    done = true;
    watcher.join();
  }
}
BENCHMARK(EnginePush)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One batch of 100 loaded (and sealed) from an outbox of 10,000 queued adds, and its settling.
void LoadAndSettleBatch(benchmark::State& state) {
  auto& w = world();
  // Fetched while the engine is still running; its outbox context is used below, after the main
  // loop has stopped.
  auto run = await(w.rt, zc::running_engine(w.a.engine)).value();
  await(w.rt, zc::stop_engine(w.a.engine));  // the main loop must not drain the outbox meanwhile
  // The 20 iterations load at most 100 ops each, 2,000 of these 10,000, so none of them runs
  // short. What is left is deleted after the loop.
  w.queue_adds(kOps);
  double load_ms = 0, ack_ms = 0;
  int n = 0;
  for (auto _ : state) {
    auto ctx = run->outbox_context();
    const auto t0 = Clock::now();
    auto batch = zc::load_outbox_batch(ctx, 100);
    const auto t1 = Clock::now();
    std::vector<zs::OpResult> results;
    // The results are built here, one for each loaded op and with its id, so settling is timed
    // without a server or network.
    for (const auto& op : (*batch)->ops) results.push_back(zs::OpResult{op.op_id, 1, false});
    auto acked = zc::ack_delete_op(ctx, (*batch)->ops, results);
    const auto t2 = Clock::now();
    if (!acked || !*acked) state.SkipWithError("ack failed");
    load_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ack_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    ++n;
  }
  state.counters["load_ms"] = load_ms / n;
  state.counters["ack_ms"] = ack_ms / n;
  (void)zorvane::store::StoreAccess::write(*w.a.store, [](zst::sql::Transaction& tx) { return tx.conn().exec("DELETE FROM outbox"); });
  // The outbox was emptied first, so the restarted engine does not push the leftovers.
  // CaptureToWake needs this engine running again.
  auto started = await(w.rt, zc::start_engine_task(w.a.engine)).value();
  if (!started) state.SkipWithError("restart failed");
}
BENCHMARK(LoadAndSettleBatch)->Iterations(20)->Unit(benchmark::kMillisecond);

void RawPush(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    // Sealing happens before the clock starts, whereas EnginePush's time includes loading, sealing
    // and settling. The gap between the two rates therefore covers more than the requests.
    auto batches = w.sealed_batches(kOps);
    state.ResumeTiming();
    const auto start = Clock::now();
    for (auto& batch : batches) {
      // One batch is in flight at a time: each push is awaited before the next is sent.
      auto pushed = await(w.rt, zs::push_ops(*w.client, w.token_a, std::move(batch)));
      if (!pushed) state.SkipWithError(pushed.error().message().c_str());
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    state.counters["ops_per_s"] = kOps / took.count();
  }
}
BENCHMARK(RawPush)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void RawPull(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    std::uint64_t after = 0, read = 0;
    const auto start = Clock::now();
    // Pages through the log with the last op's seq as the cursor: a page ending at seq 500 makes
    // the next request ask for what follows 500. After both push benchmarks have run in full there
    // are 20,000 ops, or 40 full pages, and an empty page ends the loop.
    for (;;) {
      auto page = await(w.rt, zs::pull_ops(*w.client, w.token_b, after, 500, zs::PullHistory{}));
      if (!page) {
        state.SkipWithError(page.error().message().c_str());
        break;
      }
      // The answer is a variant; any alternative other than a page of ops also ends the reading.
      auto* ops = std::get_if<zs::GetOpsResponseWire>(&*page);
      if (ops == nullptr || ops->ops.empty()) break;
      read += ops->ops.size();
      after = ops->ops.back().seq;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    state.counters["ops"] = static_cast<double>(read);
    state.counters["ops_per_s"] = static_cast<double>(read) / took.count();
  }
}
BENCHMARK(RawPull)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void CaptureToWake(benchmark::State& state) {
  auto& w = world();
  std::this_thread::sleep_for(1s);  // the head notices of the pushes above have arrived
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < kCaptures; ++i) {
      std::uint64_t seen;
      {
        std::lock_guard lock(w.b.mu);
        // Read before the capture. A wake that arrives between the capture and the wait has then
        // already raised the count above seen, and the wait returns at once instead of missing it.
        seen = w.b.wakes;
      }
      zst::ClipCapture c;
      c.captured_at = 1'700'000'000'000 + i;
      const std::string text = "capture number " + std::to_string(i) + " on device A";
      c.text.assign(text.begin(), text.end());
      const auto start = Clock::now();
      (void)w.a.store->ingest_clip(c, 0, true);
      std::unique_lock lock(w.b.mu);
      if (!w.b.cv.wait_for(lock, 10s, [&] { return w.b.wakes > seen; })) {
        state.SkipWithError("no head notice within 10 s");
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // With no samples there is nothing to index, so the error set above is left as the result.
    if (ms.empty()) continue;
    // With 200 samples the median is ms[100] and the p95 is ms[190]. Integer division keeps both
    // indexes below the size for any sample count above zero. SetIterationTime takes seconds,
    // hence the division by 1000.
    state.SetIterationTime(ms[ms.size() / 2] / 1000.0);
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  }
}
BENCHMARK(CaptureToWake)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

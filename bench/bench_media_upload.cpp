// The media upload against the test sync server on loopback:
// - UploadLargestImage: a 31.4 MB noise PNG (the largest image receivers accept is 32 MiB),
//   captured while the engine is stopped, then the engine started and timed until its
//   media_upload row is gone: plan (decode, thumbnail, seal the record) + HEAD and PUT of every
//   sealed 4 MiB block + the add posted. Counters: MB/s, PUTs, ms to the first stored block,
//   peak resident memory.
// - RawSeal, RawSealFileSet: seal_media_chunk over bytes of the image's (the set's) size, block by
//   block, in the same run.
// - UploadLargestFileSet: the largest file set a 64 MiB item limit lets through in 4 MiB blocks
//   (max_media_plain_len, just under 64 MiB), 16 noise files in nested folders, one of them
//   executable; timed like the image: packing (walk, read, digest every block, seal the record)
//   + reading each block again with its digest check + HEAD and PUT of every sealed block + the
//   add posted.
// - RawPackFileSet: packing alone over such a set, and (read_walk_ms) the reading walk alone over
//   all its chunks: the two passes over the files that bound the set's upload from below.
// The two uploads run with one block PUT at a time and with four (in_flight). Their counters are
// over all iterations: MB/s of all bytes over all time, and the mean ms to the first block.
//
// Run: build/bench/bench/bench_media_upload (the server program is found beside it, or through
// ZORVANE_TEST_SYNC_SERVER).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "bench/media_bench_support.hpp"
#include "core/cloud/engine.hpp"
#include "core/cloud/file_pack.hpp"
#include "core/cloud/media_upload.hpp"
#include "core/media/image.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/capture.hpp"
#include "core/sync/endpoints.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/random.hpp"
#include "crypto/media.hpp"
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

constexpr std::uint32_t kSide = 2800;  // 31.4 MB of RGBA noise: a PNG just under 32 MiB

template <class T>
T await(zu::Runtime& rt, zu::Task<T> task) {
  return zu::spawn(rt.executor(), std::move(task), asio::use_future).get();
}
void await(zu::Runtime& rt, zu::Task<void> task) {
  zu::spawn(rt.executor(), std::move(task), asio::use_future).get();
}

zu::Task<std::string> send_json(const zs::ApiClient& client, zs::Verb verb, std::string path, std::string body) {
  auto req = client.request(verb, path);
  req.raw_json_body(std::move(body));
  auto response = co_await zs::send_judged(client, std::move(req));
  if (!response) throw std::runtime_error(path + ": " + response.error().message());
  auto text = co_await zs::read_api_body(*response, 1 << 20);
  if (!text || !*text) throw std::runtime_error(path + ": unreadable answer");
  co_return **text;
}

std::vector<std::uint8_t> noise_png() {
  std::vector<std::uint8_t> rgba(std::size_t{kSide} * kSide * 4);
  zu::random_bytes(rgba);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  auto png = zorvane::media::encode_png(rgba, kSide, kSide, std::nullopt, 1);
  if (!png) throw std::runtime_error("png encode failed");
  return std::move(*png);
}

double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct World {
  std::filesystem::path dir;
  std::optional<zorvane::testing::TestSyncServer> server;
  zu::Fingerprint fingerprint{};
  zu::Runtime rt{2, 4};  // as the program runs its sync engine
  std::shared_ptr<zst::Store> store;
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain =
      std::make_shared<zorvane::platform::MemoryCredentialStore>();
  std::shared_ptr<zc::MediaUploadHooks> hooks = std::make_shared<zc::MediaUploadHooks>();
  std::shared_ptr<zc::SyncEngine> engine;

  World() {
    dir = std::filesystem::temp_directory_path() / ("zorvane-bench-media-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "server");
    server.emplace(dir / "server");
    if (!server->ok()) throw std::runtime_error("test server: " + server->error());
    fingerprint = *zu::decode_hex_digest(server->fingerprint_hex());
    auto client = *zs::ApiClient::create(server->base_url(), fingerprint, 60s);
    const std::string device = zu::new_random_ulid();
    auto created = await(rt, send_json(client, zs::Verb::post, "/v0/accounts",
                                       R"({"device":{"id":")" + device + R"(","name":"a","platform":"linux"},)" +
                                           R"("device_credential":")" +
                                           zu::base64url_encode(std::vector<std::uint8_t>(32, 7)) + R"("})"));
    auto session = zs::DeviceSessionResponse::from_json(created);
    std::filesystem::create_directories(dir / "a");
    store = *zst::open_store(dir / "a", zst::LocalDevice{device, "a", "linux"},
                             [](const std::filesystem::path& p) { return zst::dir_probe(p); });
    {
      auto w = zorvane::store::StoreAccess::writer(*store);
      (void)w->execute(
          "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at, "
          "host_fingerprint) VALUES (1, ?1, 'me', ?2, ?3, 0, 1, 0, ?4)",
          server->base_url(), session->account_id, device, zst::sql::Blob(std::span<const std::uint8_t>(fingerprint)));
    }
    auto put = [&](const std::string& entry, const std::string& bytes) {
      (void)keychain->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    put(zc::keychain_dk_entry(session->account_id), std::string(32, '\x05'));
    put(zc::keychain_token_entry(session->account_id), session->token);
    put(zc::keychain_device_credential_entry(session->account_id), std::string(32, '\x07'));
    zc::EngineDeps deps;
    deps.store = store;
    deps.keychain = keychain;
    deps.executor = rt.executor();
    deps.blocking = &rt.blocking();
    deps.tasks.stream = zc::wait_for_stop_task;
    deps.tasks.main_loop = zc::wait_for_stop_task;
    deps.tasks.media_upload = zc::media_upload_task(hooks);
    engine = zc::SyncEngine::create(std::move(deps));
  }
  ~World() {
    await(rt, zc::stop_engine(engine));
    rt.shutdown();
    server.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::int64_t rows() {
    auto w = zorvane::store::StoreAccess::writer(*store);
    auto n = w->query_row("SELECT COUNT(*) FROM media_upload", [](const zst::sql::Statement& st) { return st.get_i64(0); });
    return n && *n ? **n : -1;
  }
};

World& world() {
  static World w;
  return w;
}

// The figures of an upload benchmark over all its iterations: MB/s of all the bytes over all the
// time, and the mean time to the first stored block (the whole time when none was seen).
struct Runs {
  double bytes = 0, seconds = 0, first_ms = 0, puts = 0;
  int n = 0;
  void add(double b, double s, std::optional<Clock::duration> first, std::uint64_t sent) {
    bytes += b;
    seconds += s;
    first_ms += first ? std::chrono::duration<double, std::milli>(*first).count() : s * 1000.0;
    puts += static_cast<double>(sent);
    ++n;
  }
  void report(benchmark::State& state) const {
    if (n == 0) return;
    state.counters["MB_per_s"] = bytes / 1e6 / seconds;
    state.counters["first_block_ms"] = first_ms / n;
    state.counters["puts"] = puts / n;
  }
};

void UploadLargestImage(benchmark::State& state) {
  auto& w = world();
  w.hooks->blocks_in_flight = static_cast<std::size_t>(state.range(0));
  Runs runs;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto png = noise_png();
    bytes = png.size();
    zst::ClipCapture c;
    c.kind = 2;
    c.text = png;
    auto got = w.store->ingest_clip(c, 0, true, w.store->settings());
    if (!got || !got->item_id) {
      state.SkipWithError("capture failed");
      return;
    }
    const std::uint64_t sent_before = w.hooks->blocks_sent.load();
    const auto start = Clock::now();
    auto started = await(w.rt, zc::start_engine_task(w.engine)).value();
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    std::optional<Clock::duration> first;
    while (w.rows() > 0) {
      if (!first && w.hooks->blocks_sent.load() > sent_before) first = Clock::now() - start;
      std::this_thread::sleep_for(1ms);
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    await(w.rt, zc::stop_engine(w.engine));
    runs.add(static_cast<double>(bytes), took.count(), first, w.hooks->blocks_sent.load() - sent_before);
  }
  runs.report(state);
  state.counters["image_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(UploadLargestImage)->ArgName("in_flight")->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void UploadLargestFileSet(benchmark::State& state) {
  auto& w = world();
  w.hooks->blocks_in_flight = static_cast<std::size_t>(state.range(0));
  const std::uint64_t total = *zorvane::crypto::max_media_plain_len(67'108'864, zorvane::crypto::kMaxChunkSize);
  Runs runs;
  zst::SettingsPatch patch;
  patch.sync_files = true;
  patch.sync_files_max_mb = 100;  // the item limit is then the tighter one
  if (!w.store->update_settings(patch)) {
    state.SkipWithError("settings failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const auto base = w.dir / ("set-" + zu::new_random_ulid()) / "project";
    (void)zorvane::bench::noise_file_set(base, total);
    zst::ClipCapture c;
    c.kind = 3;
    const std::string list = "[\"" + base.string() + "\"]";
    c.text.assign(list.begin(), list.end());
    auto got = w.store->ingest_clip(c, 0, true, w.store->settings());
    state.ResumeTiming();
    if (!got || !got->item_id) {
      state.SkipWithError("capture failed");
      return;
    }
    const std::uint64_t sent_before = w.hooks->blocks_sent.load();
    const auto start = Clock::now();
    auto started = await(w.rt, zc::start_engine_task(w.engine)).value();
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    std::optional<Clock::duration> first;
    while (w.rows() > 0) {
      if (!first && w.hooks->blocks_sent.load() > sent_before) first = Clock::now() - start;
      std::this_thread::sleep_for(1ms);
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    await(w.rt, zc::stop_engine(w.engine));
    runs.add(static_cast<double>(total), took.count(), first, w.hooks->blocks_sent.load() - sent_before);
  }
  runs.report(state);
  state.counters["set_MB"] = static_cast<double>(total) / 1e6;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(UploadLargestFileSet)->ArgName("in_flight")->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void seal_each(benchmark::State& state, const std::vector<std::uint8_t>& plain, zorvane::crypto::ItemKind kind) {
  const auto plan = *zorvane::crypto::MediaPlan::create(plain.size(), zorvane::crypto::kMaxChunkSize);
  zorvane::Key32 key{};
  zu::random_bytes(std::span<std::uint8_t>(key.data(), key.size()));
  const std::string id = zu::new_random_ulid();
  for (auto _ : state) {
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < plan.chunks; ++i) {
      const auto real = plan.chunk_real_len(i);
      auto sealed = zorvane::crypto::seal_media_chunk(plan, key, id, kind, i, zu::Bytes(plain).subspan(offset, real));
      benchmark::DoNotOptimize(sealed);
      offset += real;
    }
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(plain.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void RawSeal(benchmark::State& state) { seal_each(state, noise_png(), zorvane::crypto::ItemKind::Image); }
BENCHMARK(RawSeal)->Unit(benchmark::kMillisecond)->Iterations(5);

// The file set's size of noise bytes.
void RawSealFileSet(benchmark::State& state) {
  std::vector<std::uint8_t> plain(
      static_cast<std::size_t>(*zorvane::crypto::max_media_plain_len(67'108'864, zorvane::crypto::kMaxChunkSize)));
  zu::random_bytes(plain);
  seal_each(state, plain, zorvane::crypto::ItemKind::File);
}
BENCHMARK(RawSealFileSet)->Unit(benchmark::kMillisecond)->Iterations(5);

// Packing alone (walk, read, both digests, seal the record) and the reading walk alone (every
// chunk read with its check and the running digest), over a set of the benchmark's size: the two
// file passes an upload makes, without the network.
void RawPackFileSet(benchmark::State& state) {
  const std::uint64_t total = *zorvane::crypto::max_media_plain_len(67'108'864, zorvane::crypto::kMaxChunkSize);
  const auto dir = std::filesystem::temp_directory_path() / ("zorvane-bench-pack-" + std::to_string(::getpid()));
  const auto set = dir / "project";
  (void)zorvane::bench::noise_file_set(set, total);
  const auto keys = zorvane::crypto::derive_item_keys(zorvane::Key32{});
  zst::Settings settings;
  settings.sync_files_max_mb = 100;
  const zc::PlanLimits limits{zorvane::crypto::kMaxChunkSize, 67'108'864};
  std::optional<zc::PackedFileSet> packed;
  for (auto _ : state) {
    auto got = zc::build_file_media(zc::FileSetItem{zu::new_random_ulid(), zu::new_random_ulid(), 1, {}, {}}, {set},
                                    settings, keys, limits, {});
    if (!got) {
      state.SkipWithError("pack refused");
      break;
    }
    packed = std::move(*got);
  }
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  std::optional<zorvane::crypto::OpenedMedia> opened;
  if (packed) {
    if (auto got = zorvane::crypto::open_media_manifest(keys, packed->wire)) {
      opened = std::move(*got);
    } else {
      state.SkipWithError("the packed record does not open");
    }
  }
  if (opened) {
    std::array<std::uint8_t, 32> whole{};
    std::copy(opened->manifest.sha256.begin(), opened->manifest.sha256.end(), whole.begin());
    std::vector<double> took;
    for (int r = 0; r < 5; ++r) {
      const auto start = Clock::now();
      zc::FileWalk walk({set}, *opened->manifest.files);
      for (std::uint32_t i = 0; i < opened->plan.chunks; ++i) {
        const auto last = i + 1 == opened->plan.chunks ? std::optional(whole) : std::nullopt;
        if (!walk.read_chunk(opened->plan.chunk_real_len(i), packed->checks[i], last, {})) state.SkipWithError("read refused");
      }
      took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    state.counters["read_walk_ms"] = took[took.size() / 2];
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(RawPackFileSet)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

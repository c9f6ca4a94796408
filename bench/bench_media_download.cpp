// The media download against the test sync server on loopback:
// - DownloadLargestImage: a noise PNG of 2800 × 2800 pixels (about 27 MB, under the 32 MiB that
//   receivers accept), uploaded beforehand by device A's own upload loop and recorded by device
//   B's catch-up; timed is B's download of the original: GET of every sealed 4 MiB block, open, check of the whole
//   against the manifest's hash, and the store of the item's file. Counters: MB/s, peak resident
//   memory. Each iteration downloads an image of its own.
// - DownloadLargestFileSet: the largest file set a 64 MiB item limit lets through in 4 MiB blocks
//   (16 noise files in nested folders, one executable), uploaded by A's loop; timed is B's
//   download: GET, open and digest of every block, the write of the staged files, the check of
//   the whole against the manifest and the publication.
//   Both count the GETs (blocks), the ms to the first block and the peak resident memory.
// - RawOpen, RawOpenFileSet: open_media_chunk over the bytes of the first image (of the first
//   set), sealed beforehand by seal_media_chunk, block by block, in the same run.
// - RawPixelDigest: the first image's pixel digest, at once and streamed in 4 MiB pieces; one
//   inflate of the image, it bounds DownloadLargestImage from below.
//
// Run: build/bench/bench/bench_media_download (the server program is found beside it, or through
// ZORVANE_TEST_SYNC_SERVER).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "bench/media_bench_support.hpp"
#include "core/cloud/catch_up.hpp"
#include "core/cloud/engine.hpp"
#include "core/cloud/media_download.hpp"
#include "core/cloud/media_upload.hpp"
#include "core/media/image.hpp"
#include "core/media/png_stream.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/history/items.hpp"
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
constexpr int kImages = 3;             // one per timed iteration
constexpr int kSets = 3;
constexpr int kSetFiles = 16;

template <class T>
T await(zu::Runtime& rt, zu::Task<T> task) {
  return zu::spawn(rt.executor(), std::move(task), asio::use_future).get();
}
void await(zu::Runtime& rt, zu::Task<void> task) {
  zu::spawn(rt.executor(), std::move(task), asio::use_future).get();
}

zu::Task<std::string> send_json(const zs::ApiClient& client, zs::Verb verb, std::string path, std::string body,
                                std::optional<std::string> token = std::nullopt) {
  auto req = client.request(verb, path, token);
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

std::int64_t count(zst::Store& store, const std::string& sql) {
  auto w = zorvane::store::StoreAccess::writer(store);
  auto n = w->query_row(sql, [](const zst::sql::Statement& st) { return st.get_i64(0); });
  return n && *n ? **n : -1;
}

struct Device {
  std::shared_ptr<zst::Store> store;
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain =
      std::make_shared<zorvane::platform::MemoryCredentialStore>();
  std::shared_ptr<zc::SyncEngine> engine;
};

struct World {
  std::filesystem::path dir;
  std::optional<zorvane::testing::TestSyncServer> server;
  zu::Fingerprint fingerprint{};
  zu::Runtime rt{2, 4};  // as the program runs its sync engine
  Device a, b;
  std::vector<std::string> items;  // on B, waiting for their originals
  std::vector<std::string> sets;
  std::uint64_t image_bytes = 0;
  std::uint64_t set_bytes = 0;
  std::vector<std::filesystem::path> first_set_files;  // in walk order

  World() {
    dir = std::filesystem::temp_directory_path() / ("zorvane-bench-download-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "server");
    server.emplace(dir / "server");
    if (!server->ok()) throw std::runtime_error("test server: " + server->error());
    fingerprint = *zu::decode_hex_digest(server->fingerprint_hex());
    auto client = *zs::ApiClient::create(server->base_url(), fingerprint, 60s);
    const std::string device_a = zu::new_random_ulid(), device_b = zu::new_random_ulid();
    const std::string cred = zu::base64url_encode(std::vector<std::uint8_t>(32, 7));
    auto created = await(rt, send_json(client, zs::Verb::post, "/v0/accounts",
                                       R"({"device":{"id":")" + device_a + R"(","name":"a","platform":"linux"},)" +
                                           R"("device_credential":")" + cred + R"("})"));
    auto session_a = *zs::DeviceSessionResponse::from_json(created);
    // B joins through a recovery record.
    const std::string locator = zu::base64url_encode(std::vector<std::uint8_t>(32, 1));
    const std::string auth = zu::base64url_encode(std::vector<std::uint8_t>(32, 2));
    (void)await(rt, send_json(client, zs::Verb::put, "/v0/recovery",
                              R"({"locator":")" + locator + R"(","recovery_auth":")" + auth +
                                  R"(","wrapped_dk_recovery":")" +
                                  zu::base64url_encode(std::vector<std::uint8_t>(73, 3)) + R"("})",
                              session_a.token));
    auto joined = await(rt, send_json(client, zs::Verb::post, "/v0/recovery/join",
                                      R"({"locator":")" + locator + R"(","recovery_auth":")" + auth +
                                          R"(","device":{"id":")" + device_b +
                                          R"(","name":"b","platform":"linux"},"device_credential":")" + cred +
                                          R"("})"));
    auto session_b = *zs::DeviceSessionResponse::from_json(joined);
    sign_in(a, "a", device_a, session_a);
    sign_in(b, "b", device_b, session_b);

    // A's upload loop sends every image; B's catch-up records them, without their originals.
    start(a, [](zc::EngineDeps& deps) {
      deps.tasks.catch_up = zc::wait_for_stop_task;
      deps.tasks.media_upload = zc::media_upload_task();
    });
    for (int i = 0; i < kImages; ++i) {
      const auto png = noise_png();
      image_bytes = png.size();
      zst::ClipCapture c;
      c.kind = 2;
      c.text = png;
      auto got = a.store->ingest_clip(c, 0, true, a.store->settings());
      if (!got || !got->item_id) throw std::runtime_error("capture failed");
      items.push_back(*got->item_id);
    }
    set_bytes = *zorvane::crypto::max_media_plain_len(67'108'864, zorvane::crypto::kMaxChunkSize);
    for (int i = 0; i < kSets; ++i) sets.push_back(capture_set(i));
    const auto until = Clock::now() + 300s;
    while (count(*a.store, "SELECT COUNT(*) FROM media_upload") > 0 || count(*a.store, "SELECT COUNT(*) FROM outbox") > 0) {
      if (Clock::now() > until) throw std::runtime_error("the uploads did not finish");
      std::this_thread::sleep_for(10ms);
    }
    start(b, [](zc::EngineDeps& deps) {
      deps.tasks.catch_up = zc::catch_up_task;
      deps.tasks.media_upload = zc::wait_for_stop_task;
      deps.tasks.auto_download = zc::wait_for_stop_task;
    });
    while (count(*b.store, "SELECT COUNT(*) FROM media_remote") < kImages + kSets) {
      if (Clock::now() > until) throw std::runtime_error("the adds did not arrive");
      std::this_thread::sleep_for(10ms);
    }
  }
  ~World() {
    await(rt, zc::stop_engine(a.engine));
    await(rt, zc::stop_engine(b.engine));
    rt.shutdown();
    server.reset();
    a.store.reset();
    b.store.reset();
    std::filesystem::remove_all(dir);
  }

  // A file set of set_bytes noise bytes in kSetFiles files, captured on A.
  std::string capture_set(int n) {
    const auto base = dir / ("set-" + std::to_string(n)) / "project";
    auto files = zorvane::bench::noise_file_set(base, set_bytes, kSetFiles);
    if (n == 0) first_set_files = std::move(files);
    zst::ClipCapture c;
    c.kind = 3;
    const std::string list = "[\"" + base.string() + "\"]";
    c.text.assign(list.begin(), list.end());
    auto got = a.store->ingest_clip(c, 0, true, a.store->settings());
    if (!got || !got->item_id) throw std::runtime_error("file set capture failed");
    return *got->item_id;
  }

  void sign_in(Device& d, const std::string& name, const std::string& device, const zs::DeviceSessionResponse& s) {
    std::filesystem::create_directories(dir / name);
    d.store = *zst::open_store(dir / name, zst::LocalDevice{device, name, "linux"},
                               [](const std::filesystem::path& p) { return zst::dir_probe(p); });
    {
      auto w = zorvane::store::StoreAccess::writer(*d.store);
      (void)w->execute(
          "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at, "
          "host_fingerprint) VALUES (1, ?1, 'me', ?2, ?3, 0, 1, 0, ?4)",
          server->base_url() + "/", s.account_id, device, zst::sql::Blob(std::span<const std::uint8_t>(fingerprint)));
    }
    auto put = [&](const std::string& entry, const std::string& bytes) {
      (void)d.keychain->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    put(zc::keychain_dk_entry(s.account_id), std::string(32, '\x05'));
    put(zc::keychain_token_entry(s.account_id), s.token);
    put(zc::keychain_device_credential_entry(s.account_id), std::string(32, '\x07'));
    zst::SettingsPatch patch;
    patch.sync_files = true;
    patch.sync_files_max_mb = 100;  // the item limit is then the tighter one
    if (!d.store->update_settings(patch)) throw std::runtime_error("settings failed");
  }

  template <class Tasks>
  void start(Device& d, Tasks tasks) {
    zc::EngineDeps deps;
    deps.store = d.store;
    deps.keychain = d.keychain;
    deps.executor = rt.executor();
    deps.blocking = &rt.blocking();
    deps.config.idle_interval = 200ms;
    deps.config.request_timeout = 60s;
    deps.tasks.stream = zc::wait_for_stop_task;
    tasks(deps);
    d.engine = zc::SyncEngine::create(std::move(deps));
    auto started = await(rt, zc::start_engine_task(d.engine)).value();
    if (!started) throw std::runtime_error(started.error().message());
  }
};

World& world() {
  static World w;
  return w;
}

// Downloads one item per iteration, timing it and the first block's arrival (polled from the
// run's progress record).
void download_each(benchmark::State& state, const std::vector<std::string>& items, std::uint64_t bytes) {
  auto& w = world();
  auto running = await(w.rt, zc::running_engine(w.b.engine));
  if (!running) {
    state.SkipWithError("B's engine is not running");
    return;
  }
  const std::shared_ptr<zc::EngineRun> run = *running;
  std::size_t next = 0;
  double first_ms = 0;
  for (auto _ : state) {
    if (next == items.size()) {
      state.SkipWithError("no item left to download");
      return;
    }
    const std::string item = items[next++];
    const auto start = Clock::now();
    auto pending = zu::spawn(w.rt.executor(),
                             zc::download_remote_media(run, item, zu::CancelToken(), false), asio::use_future);
    std::optional<Clock::duration> first;
    while (pending.wait_for(200us) != std::future_status::ready) {
      if (first) continue;
      auto entry = run->download_entry(item);
      const auto* p = entry ? std::get_if<zc::DownloadProgress>(&*entry) : nullptr;
      if (p && p->bytes_done > 0) first = Clock::now() - start;
    }
    auto got = pending.get().value();
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!got) {
      state.SkipWithError("download failed");
      return;
    }
    state.SetIterationTime(took.count());
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / took.count();
    first_ms = first ? std::chrono::duration<double, std::milli>(*first).count() : took.count() * 1000.0;
    state.counters["first_block_ms"] = first_ms;
  }
  state.counters["gets"] = static_cast<double>(zorvane::crypto::MediaPlan::create(bytes, zorvane::crypto::kMaxChunkSize)->chunks);
  state.counters["item_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void DownloadLargestImage(benchmark::State& state) { download_each(state, world().items, world().image_bytes); }
BENCHMARK(DownloadLargestImage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kImages);

void DownloadLargestFileSet(benchmark::State& state) { download_each(state, world().sets, world().set_bytes); }
BENCHMARK(DownloadLargestFileSet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kSets);

// Seals `plain` block by block beforehand, then times opening every block.
void open_each(benchmark::State& state, const std::vector<std::uint8_t>& plain, zorvane::crypto::ItemKind kind) {
  const auto plan = *zorvane::crypto::MediaPlan::create(plain.size(), zorvane::crypto::kMaxChunkSize);
  zorvane::Key32 key{};
  zu::random_bytes(std::span<std::uint8_t>(key.data(), key.size()));
  const std::string id = zu::new_random_ulid();
  std::vector<std::vector<std::uint8_t>> sealed;
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < plan.chunks; ++i) {
    const auto real = plan.chunk_real_len(i);
    auto env = zorvane::crypto::seal_media_chunk(plan, key, id, kind, i, zu::Bytes(plain).subspan(offset, real));
    if (!env) {
      state.SkipWithError("seal failed");
      return;
    }
    sealed.emplace_back(env->bytes().begin(), env->bytes().end());
    offset += real;
  }
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < plan.chunks; ++i) {
      auto opened = zorvane::crypto::open_media_chunk(plan, key, id, kind, i, zu::Bytes(sealed[i]));
      if (!opened) {
        state.SkipWithError("open failed");
        return;
      }
      benchmark::DoNotOptimize(opened);
    }
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(plain.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void RawOpen(benchmark::State& state) {
  auto& w = world();
  auto stored = w.a.store->get_item(w.items.front());
  if (!stored || !*stored || !(*stored)->blob_path) {
    state.SkipWithError("A's image is not stored");
    return;
  }
  open_each(state, read_file(w.a.store->data_dir_path() / *(*stored)->blob_path), zorvane::crypto::ItemKind::Image);
}
BENCHMARK(RawOpen)->Unit(benchmark::kMillisecond)->Iterations(5);

void RawOpenFileSet(benchmark::State& state) {
  std::vector<std::uint8_t> plain;
  for (const auto& f : world().first_set_files) {
    const auto bytes = read_file(f);
    plain.insert(plain.end(), bytes.begin(), bytes.end());
  }
  open_each(state, plain, zorvane::crypto::ItemKind::File);
}
BENCHMARK(RawOpenFileSet)->Unit(benchmark::kMillisecond)->Iterations(5);

// The pixel digest of the first image, which bounds the image's download: at once over the whole
// file, and streamed in the download's 4 MiB pieces.
void RawPixelDigest(benchmark::State& state) {
  auto& w = world();
  auto stored = w.a.store->get_item(w.items.front());
  if (!stored || !*stored || !(*stored)->blob_path) {
    state.SkipWithError("A's image is not stored");
    return;
  }
  const auto png = read_file(w.a.store->data_dir_path() / *(*stored)->blob_path);
  const bool streamed = state.range(0) != 0;
  for (auto _ : state) {
    if (streamed) {
      zorvane::media::PngDigestStream stream;
      for (std::size_t at = 0; at < png.size(); at += zorvane::crypto::kMaxChunkSize) {
        const std::size_t n = std::min<std::size_t>(zorvane::crypto::kMaxChunkSize, png.size() - at);
        if (!stream.feed(std::span(png).subspan(at, n))) state.SkipWithError("stream refused the image");
      }
      auto got = stream.finish();
      if (!got) state.SkipWithError("stream refused the image");
      benchmark::DoNotOptimize(got);
    } else {
      auto got = zorvane::media::png_pixel_digest(png);
      if (!got) state.SkipWithError("digest failed");
      benchmark::DoNotOptimize(got);
    }
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(png.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(RawPixelDigest)->ArgName("streamed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

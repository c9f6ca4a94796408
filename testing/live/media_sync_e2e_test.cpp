// Media between two devices of one account through the test sync server over pinned HTTPS:
// device A captures an image and a file set (nested folders, an executable file), and its engine's
// upload loop plans, seals and uploads both (a HEAD before every PUT) and posts their adds. Device
// B's engine pulls the adds, records the image with its thumbnail and no original, fetches the file
// set by itself (autoDownloadMb) and the image on request. Same pixels, files byte-identical with
// the exec bit, no ".partial" left. Real time, bounded by polling limits.
#include <sys/stat.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "base/async.hpp"
#include "core/cloud/auto_download.hpp"
#include "core/cloud/catch_up.hpp"
#include "core/cloud/core.hpp"
#include "core/cloud/media_download.hpp"
#include "core/cloud/media_upload.hpp"
#include "core/cloud/remote_media_status.hpp"
#include "core/cloud/resets.hpp"
#include "core/media/image.hpp"
#include "core/media/image_test_support.hpp"
#include "base/ids.hpp"
#include "core/store/sync_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

namespace fs = std::filesystem;
namespace zc = cloud;
namespace zst = store::testing;

const std::string kDeviceA = "01J0000000000000000000MEDA";
const std::string kDeviceB = "01J0000000000000000000MEDB";

base::Task<std::string> get_text(const sync::ApiClient& client, std::string path) {
  auto response = co_await sync::send_judged(client, client.request(sync::Verb::get, path, std::nullopt));
  if (!response) co_return std::string();
  auto text = co_await sync::read_api_body(*response, 8 << 20);
  co_return text && *text ? **text : std::string();
}

base::Task<std::string> delete_text(const sync::ApiClient& client, std::string path) {
  auto response = co_await sync::send_judged(client, client.request(sync::Verb::delete_, path, std::nullopt));
  co_return response ? std::string("ok") : response.error().message();
}

class MediaSyncE2e : public LiveServerTest {
 protected:
  void TearDown() override {
    for (auto& engine : {engine_, engine_a_}) {
      if (engine) base::spawn(rt_.executor(), zc::stop_engine(engine), asio::use_future).get();
    }
    rt_.shutdown();
  }

  // A creates the account; B joins it with a recovery record.
  void two_devices() {
    const auto account = create_two_device_account(*client_, kDeviceA, kDeviceB);
    ASSERT_FALSE(HasFailure());
    account_id_ = account.a.account_id;
    token_a_ = account.a.token;
    store_a_ = zst::open_test_store(data_a_.path(), store::LocalDevice{kDeviceA, "desk", "linux"});
    ASSERT_NE(store_a_, nullptr);
    sign_in_store(*store_a_, *keychain_a_, *server_, account_id_, kDeviceA, account.a.token, 7);
    store_ = zst::open_test_store(data_.path());
    ASSERT_NE(store_, nullptr);
    sign_in_store(*store_, *keychain_, *server_, account_id_, kDeviceB, account.b.token, 8);
  }

  // A's engine: the upload loop and the main loop that posts what it queues; nothing is pulled.
  void start_a() {
    zc::EngineDeps deps;
    deps.store = store_a_;
    deps.keychain = keychain_a_;
    deps.executor = rt_.executor();
    deps.blocking = &rt_.blocking();
    deps.config.idle_interval = 200ms;
    deps.config.backoff_base = 20ms;
    deps.config.backoff_cap = 200ms;
    deps.config.request_timeout = 10s;
    deps.tasks.stream = zc::wait_for_stop_task;
    deps.tasks.media_upload = zc::media_upload_task(hooks_a_);
    engine_a_ = zc::SyncEngine::create(std::move(deps));
    auto started = base::spawn(rt_.executor(), zc::start_engine_task(engine_a_), asio::use_future).get().value();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }

  // A copies a picture: the capture that queues its upload.
  std::string capture_on_a(const std::vector<std::uint8_t>& png) {
    store::ClipCapture c;
    c.kind = static_cast<std::uint8_t>(store::ItemKindCode::Image);
    c.text = png;
    c.captured_at = base::now_ms();
    auto got = store_a_->ingest_clip(c, 0, true, store_a_->settings());
    EXPECT_TRUE(got && got->item_id) << (got ? got->reason.value_or("") : got.error().message());
    return got && got->item_id ? *got->item_id : std::string();
  }

  // "METHOD path" of the server's blob requests, in order.
  std::vector<std::pair<std::string, std::string>> blob_requests() {
    const std::string body = run_task(get_text(*client_, "/_test/log"));
    std::vector<std::pair<std::string, std::string>> out;
    const auto log = json::parse(body);
    if (!log || !log->find("requests")) return out;
    for (const auto& r : *log->find("requests")->as_array()) {
      const std::string path = *r.find("path")->as_string();
      if (path.rfind("/v0/blobs/", 0) == 0) out.emplace_back(*r.find("method")->as_string(), path);
    }
    return out;
  }

  void start_b() {
    zc::EngineDeps deps;
    deps.store = store_;
    deps.keychain = keychain_;
    deps.executor = rt_.executor();
    deps.blocking = &rt_.blocking();
    zc::SyncConfig config;
    config.idle_interval = 200ms;  // the stream is not part of this test: catch-up polls
    config.request_timeout = 10s;
    deps.config = config;
    deps.tasks.main_loop = zc::wait_for_stop_task;
    deps.tasks.media_upload = zc::wait_for_stop_task;
    deps.tasks.stream = zc::wait_for_stop_task;
    deps.tasks.catch_up = zc::catch_up_task;
    deps.tasks.auto_download = zc::auto_download_task;
    engine_ = zc::SyncEngine::create(std::move(deps));
    auto started = base::spawn(rt_.executor(), zc::start_engine_task(engine_), asio::use_future).get().value();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }

  // A copies a folder from its file manager: the capture that queues the set's upload.
  std::string capture_files_on_a(const std::vector<fs::path>& paths) {
    store::SettingsPatch patch;
    patch.sync_files = true;
    EXPECT_TRUE(store_a_->update_settings(patch));
    std::vector<std::string> list;
    for (const auto& p : paths) list.push_back(p.string());
    const std::string text = json::to_json(list).value();
    store::ClipCapture c;
    c.kind = static_cast<std::uint8_t>(store::ItemKindCode::Files);
    c.text.assign(text.begin(), text.end());
    c.captured_at = base::now_ms();
    auto got = store_a_->ingest_clip(c, 0, true, store_a_->settings());
    EXPECT_TRUE(got && got->item_id) << (got ? got->reason.value_or("") : got.error().message());
    return got && got->item_id ? *got->item_id : std::string();
  }

  std::optional<std::string> blob_of(const std::string& id) {
    return zst::text_value(*store_, "SELECT blob_path FROM items WHERE id = '" + id + "'");
  }

  base::testing::TempDir data_{"media-e2e-b"};
  base::testing::TempDir data_a_{"media-e2e-a"};
  base::testing::TempDir copied_{"media-e2e-copied"};  // the folder A copies
  std::shared_ptr<store::Store> store_a_;
  std::shared_ptr<platform::MemoryCredentialStore> keychain_a_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<zc::MediaUploadHooks> hooks_a_ = std::make_shared<zc::MediaUploadHooks>();
  std::shared_ptr<zc::SyncEngine> engine_a_;
  base::Runtime rt_{2, 2};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<platform::MemoryCredentialStore> keychain_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<zc::SyncEngine> engine_;
  std::string account_id_;
  std::string token_a_;
};

TEST_F(MediaSyncE2e, ImageAndFileSetReachTheOtherDevice) {
  two_devices();
  auto settings = store_->update_settings(store::SettingsPatch{.auto_download_mb = std::optional<std::uint32_t>(1)});
  ASSERT_TRUE(settings.has_value());

  const auto png = media::testing::noise_png(640, 480, 12345);
  ASSERT_GT(png.size(), std::size_t{1} << 20);
  // Nested folders with an executable file; over one 256 KiB block, under the 1 MiB limit.
  const fs::path set = copied_.path() / "set";
  fs::create_directories(set / "bin");
  fs::create_directories(set / "docs");
  std::vector<std::uint8_t> tool(300'000), notes(1200);
  for (std::size_t i = 0; i < tool.size(); ++i) tool[i] = static_cast<std::uint8_t>(i * 13 + 1);
  for (std::size_t i = 0; i < notes.size(); ++i) notes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto write = [](const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  };
  write(set / "bin/tool", tool);
  write(set / "docs/a.txt", notes);
  fs::permissions(set / "bin/tool", fs::perms::owner_exec, fs::perm_options::add);
  // Blocks of 256 KiB: the image takes several, the set two.
  control(*client_, "info", R"({"max_chunk_bytes":262185})");
  const std::string files_id = capture_files_on_a({set});
  ASSERT_FALSE(files_id.empty());
  const std::string image_id = capture_on_a(png);
  ASSERT_FALSE(image_id.empty());
  start_a();
  start_b();
  ASSERT_TRUE(eventually([&] { return hooks_a_->uploads_finished.load() == 2; }, 30s))
      << "A never uploaded both (" << hooks_a_->uploads_finished.load() << " done, " << hooks_a_->uploads_failed.load()
      << " failed)";
  ASSERT_TRUE(eventually([&] {
    return zst::int_value(*store_, "SELECT COUNT(*) FROM items WHERE id IN ('" + image_id + "', '" + files_id + "')")
               .value_or(0) == 2;
  })) << "the adds never arrived";
  // A's thumbnail comes with the add.
  {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto thumb = w->query_row("SELECT thumbnail FROM media_remote WHERE item_id = ?1",
                              [](const store::sql::Statement& st) { return st.get_opt_blob(0); }, image_id);
    ASSERT_TRUE(thumb && *thumb && **thumb);
    // A noisy picture's 160-px thumbnail is over the size bound, so A sends a smaller one.
    EXPECT_LE((***thumb).size(), 45'052u);
    auto decoded = media::decode_png_rgba(***thumb);
    ASSERT_TRUE(decoded);
    EXPECT_LE(decoded->width, 160u);
    EXPECT_EQ(decoded->width * 3, decoded->height * 4);
  }
  // Every block A stored was asked for by HEAD first, and each PUT once.
  std::map<std::string, std::string> last;
  int puts = 0;
  for (const auto& [method, path] : blob_requests()) {
    if (method == "PUT") {
      ++puts;
      EXPECT_EQ(last[path], "HEAD") << path;
    }
    last[path] = method;
  }
  EXPECT_GT(puts, 5);  // several of the image, two of the set
  EXPECT_EQ(static_cast<std::uint64_t>(puts), hooks_a_->blocks_sent.load());

  // The file set comes by itself.
  ASSERT_TRUE(eventually([&] { return blob_of(files_id).has_value(); })) << "the file set never arrived";
  const fs::path root = store_->data_dir_path() / "files" / files_id;
  EXPECT_EQ(read_file(root / "set/bin/tool"), tool);
  EXPECT_EQ(read_file(root / "set/docs/a.txt"), notes);
  struct stat st{};
  ASSERT_EQ(::stat((root / "set/bin/tool").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(::stat((root / "set/docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IXUSR, 0u);
  EXPECT_FALSE(fs::exists(store_->data_dir_path() / "files" / (files_id + ".partial")));

  // The image, over the limit of the automatic downloads, waits with its thumbnail until asked for.
  auto run = base::spawn(rt_.executor(), zc::running_engine(engine_), asio::use_future).get();
  ASSERT_TRUE(run);
  EXPECT_FALSE(blob_of(image_id).has_value());
  auto shown = zc::cloud_media_states(*store_, run->get(), {image_id, files_id});
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ(json::to_json(shown->front().second).value_or(""), R"({"state":"thumbnailOnly"})");
  auto got = base::spawn(rt_.executor(),
                         zc::download_remote_media(*run, image_id, base::CancelToken(), false), asio::use_future)
                 .get().value();
  ASSERT_TRUE(got) << got.error().message();
  const auto path = blob_of(image_id);
  ASSERT_TRUE(path);
  const auto original = read_file(store_->data_dir_path() / *path);
  const auto a_path = zst::text_value(*store_a_, "SELECT blob_path FROM items WHERE id = '" + image_id + "'");
  ASSERT_TRUE(a_path);
  EXPECT_EQ(original, read_file(store_a_->data_dir_path() / *a_path));  // A's stored copy, byte for byte
  auto got_pixels = media::decode_png_rgba(original);
  auto sent_pixels = media::decode_png_rgba(png);
  ASSERT_TRUE(got_pixels && sent_pixels);
  EXPECT_EQ(got_pixels->width, 640u);
  EXPECT_TRUE(got_pixels->pixels == sent_pixels->pixels);
}

// B's view of a download asked for by the user, as the pages read it: `downloading` with the
// bytes done growing chunk by chunk, a second request refused as in progress, a cancel that leaves
// only the thumbnail again; then on A a sign-out while a PUT is still unanswered: once the
// server answers, A's upload writes nothing more.
TEST_F(MediaSyncE2e, DownloadProgressCancelAndASignOutDuringAPut) {
  two_devices();
  const auto png = media::testing::noise_png(640, 480, 12345);
  control(*client_, "info", R"({"max_chunk_bytes":262185})");  // 256 KiB blocks: five for this picture
  const std::string image_id = capture_on_a(png);
  const std::string cancelled_id = capture_on_a(media::testing::noise_png(200, 150, 555));  // the one whose download is cancelled
  ASSERT_FALSE(image_id.empty());
  ASSERT_FALSE(cancelled_id.empty());
  start_a();
  start_b();
  ASSERT_TRUE(eventually([&] { return hooks_a_->uploads_finished.load() == 2; }, 30s)) << "A never uploaded both";
  ASSERT_TRUE(eventually([&] {
    return zst::int_value(*store_, "SELECT COUNT(DISTINCT item_id) FROM media_remote WHERE item_id IN ('" + image_id +
                                       "', '" + cancelled_id + "')")
               .value_or(0) == 2;
  })) << "the adds never arrived";
  auto running = base::spawn(rt_.executor(), zc::running_engine(engine_), asio::use_future).get();
  ASSERT_TRUE(running);
  const std::shared_ptr<zc::EngineRun> run = *running;
  auto state_of = [&](const std::string& id) -> std::optional<json::Value> {
    auto shown = zc::cloud_media_states(*store_, run.get(), {id});
    EXPECT_TRUE(shown);
    if (!shown || shown->empty()) return std::nullopt;
    return shown->front().second;
  };
  auto state_name = [&](const std::string& id) -> std::string {
    const auto v = state_of(id);
    return v ? *v->find("state")->as_string() : std::string("none");
  };
  auto start_download = [&](const std::string& id, base::CancelToken cancel) {
    return base::spawn(rt_.executor(), zc::download_remote_media(run, id, cancel, false),
                       asio::use_future);
  };
  auto download_now = [&](const std::string& id) {
    return base::spawn(rt_.executor(),
                       zc::download_remote_media(run, id, base::CancelToken(), false), asio::use_future)
        .get().value();
  };
  using Kind = SyncDownloadError::Kind;

  // A request whose first block hangs, a second request meanwhile, then the cancel. The cancel
  // waits until the server holds that GET: sooner, the hang would be left for the next download.
  auto gets = [&] {
    const auto r = blob_requests();
    return std::count_if(r.begin(), r.end(), [](const auto& m) { return m.first == "GET"; });
  };
  const auto gets_before = gets();
  control(*client_, "fault", R"({"method":"GET","path":"/v0/blobs/*","hang":true})");
  base::CancelToken cancel;
  auto pending = start_download(cancelled_id, cancel);
  ASSERT_TRUE(eventually([&] { return state_name(cancelled_id) == "downloading"; })) << state_name(cancelled_id);
  ASSERT_TRUE(eventually([&] { return gets() > gets_before; })) << "the block GET never reached the server";
  {
    auto second = download_now(cancelled_id);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Kind::InProgress);
  }
  cancel.cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  {
    auto r = pending.get().value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Cancelled);
  }
  EXPECT_EQ(state_name(cancelled_id), "thumbnailOnly");
  EXPECT_FALSE(run->download_entry(cancelled_id).has_value());
  EXPECT_FALSE(blob_of(cancelled_id).has_value());
  for (const auto& e : fs::recursive_directory_iterator(store_->data_dir_path())) {
    if (e.path().parent_path().filename() == "thumbs") continue;
    EXPECT_EQ(e.path().filename().string().find(cancelled_id), std::string::npos) << e.path() << " left by the cancel";
  }

  // Each block answered slowly: the progress the pages poll grows block by block, then is gone.
  control(*client_, "fault", R"({"method":"GET","path":"/v0/blobs/*","delay_ms":250,"count":100})");
  auto slow = start_download(image_id, base::CancelToken());
  std::vector<std::uint64_t> seen;
  while (slow.wait_for(5ms) != std::future_status::ready) {
    const auto v = state_of(image_id);
    if (!v || *v->find("state")->as_string() != "downloading") continue;
    const auto done = v->find("bytesDone")->as_u64();
    ASSERT_TRUE(done);
    // A download shows 0 of 0 until it has opened the manifest, then the declared length.
    if (v->find("bytesTotal")->as_u64() == 0u && *done == 0) continue;
    EXPECT_EQ(v->find("bytesTotal")->as_u64(), png.size());
    if (seen.empty() || seen.back() != *done) seen.push_back(*done);
  }
  {
    auto r = slow.get().value();
    ASSERT_TRUE(r) << r.error().message() << " after " << seen.size() << " progress values";
  }
  (void)run_task(delete_text(*client_, "/_test/fault"));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(seen.size(), 4u) << "the progress did not move block by block";
  EXPECT_EQ(state_of(image_id), std::nullopt);  // on this device now: nothing to show
  const auto path = blob_of(image_id);
  ASSERT_TRUE(path);
  EXPECT_EQ(media::decode_png_rgba(read_file(store_->data_dir_path() / *path))->pixels,
            media::decode_png_rgba(png)->pixels);

  // A signs out while its next picture's PUTs are held by the server for two seconds each. The
  // picture has five blocks and four PUTs go at once; the sign-out comes once all four have reached
  // the server, when the fifth block has normally been readied already, so that a PUT ends and
  // finds the session gone. Readied after the sign-out, that block ends the pass itself and drops
  // the PUTs on their way. Either way the pass ends and writes nothing.
  auto puts = [&] {
    const auto r = blob_requests();
    return std::count_if(r.begin(), r.end(), [](const auto& m) { return m.first == "PUT"; });
  };
  const auto puts_before = puts();
  const auto passes_before = hooks_a_->passes_ended.load();
  control(*client_, "fault", R"({"method":"PUT","path":"/v0/blobs/*","delay_ms":2000,"count":100})");
  const std::string second_id = capture_on_a(media::testing::noise_png(640, 480, 777));
  ASSERT_FALSE(second_id.empty());
  const auto window = static_cast<std::ptrdiff_t>(hooks_a_->blocks_in_flight.load());
  ASSERT_TRUE(eventually([&] { return puts() >= puts_before + window; })) << "A's upload never filled its window of PUTs";
  const auto row = store_a_->get_sync_state();
  ASSERT_TRUE(row && *row);
  zc::Core core(store_a_, keychain_a_);
  ASSERT_TRUE(zc::sign_out_reset_blocking(core, **row, false).has_value());
  const auto snapshot = [&] {
    const std::string upload =
        zst::text_value(*store_a_, "SELECT state || '|' || blocks_done || '|' || repair || '|' || ifnull(failure, '') || "
                                   "'|' || hex(ifnull(plan, '')) FROM media_upload WHERE item_id = '" + second_id + "'")
            .value_or("no row");
    const auto outbox = zst::int_value(*store_a_, "SELECT COUNT(*) FROM outbox").value_or(-1);
    return upload + " outbox " + std::to_string(outbox);
  };
  const std::string before = snapshot();
  EXPECT_EQ(before.rfind("uploading|0|", 0), 0u) << before;
  ASSERT_TRUE(eventually([&] { return hooks_a_->passes_ended.load() > passes_before; }, 10s)) << "the pass never ended";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(hooks_a_->uploads_finished.load(), 2u);
  EXPECT_EQ(zst::int_value(*store_a_, "SELECT COUNT(*) FROM sync_state").value_or(-1), 0);
}

}  // namespace
}  // namespace zorvane::live

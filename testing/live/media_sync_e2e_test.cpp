// Media between two devices of one account through the test sync server over pinned HTTPS:
// device A's sealed image and file set (nested folders, an executable file) are stored as blobs
// and announced by their adds; device B's engine pulls the adds, records both with their
// thumbnail and no original, fetches the file set by itself (autoDownloadMb) and the image on
// request. Same pixels, files byte-identical with the exec bit, no ".partial" left. Real time,
// bounded by polling limits.
#include <sys/stat.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/cloud/auto_download.hpp"
#include "core/cloud/catch_up.hpp"
#include "core/cloud/media_download.hpp"
#include "core/cloud/media_test_support.hpp"
#include "core/cloud/remote_media_status.hpp"
#include "core/store/op_wire.hpp"
#include "core/store/sync_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

namespace fs = std::filesystem;
namespace zc = cloud;
namespace zct = cloud::testing;
namespace zst = store::testing;

const std::string kDeviceA = "01J0000000000000000000MEDA";
const std::string kDeviceB = "01J0000000000000000000MEDB";

// The item keys of the data key the test puts in the credential store (32 bytes of 5).
crypto::ItemKeys account_keys() {
  Key32 dk;
  for (std::size_t i = 0; i < dk.size(); ++i) dk[i] = 5;
  return crypto::derive_item_keys(dk);
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A picture that does not compress: larger than the 1 MiB automatic limit of the test.
std::vector<std::uint8_t> noise_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::uint32_t x = 12345;
  for (auto& b : px) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return media::testing::encode(px, w, h);
}

std::string b64_filled(std::size_t n, std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(n, fill);
  return util::base64url_encode(bytes);
}

util::Task<tl::expected<std::string, ApiError>> put_json(const sync::ApiClient& client, std::string path,
                                                        std::string body, std::string token) {
  auto req = client.request(sync::Verb::put, path, token);
  req.raw_json_body(std::move(body));
  auto response = co_await sync::send_judged(client, std::move(req));
  if (!response) co_return tl::unexpected(response.error());
  auto text = co_await sync::read_api_body(*response, 1 << 20);
  if (!text) co_return tl::unexpected(text.error());
  co_return text->value_or(std::string());
}

class MediaSyncE2e : public LiveServerTest {
 protected:
  void TearDown() override {
    if (engine_) asio::co_spawn(asio::make_strand(rt_.executor()), zc::stop_engine(engine_), asio::use_future).get();
    rt_.shutdown();
  }

  // A creates the account; B joins it with a recovery record.
  void two_devices() {
    const auto account = create_account(*client_, kDeviceA, 7);
    const std::string locator = b64_filled(32, 1), auth = b64_filled(32, 2);
    auto set = run_task(put_json(*client_, "/v0/recovery",
                                 R"({"locator":")" + locator + R"(","recovery_auth":")" + auth +
                                     R"(","wrapped_dk_recovery":")" + b64_filled(73, 3) + R"("})",
                                 account.token));
    ASSERT_TRUE(set) << set.error().message();
    auto joined = run_task(post_json(*client_, "/v0/recovery/join",
                                     R"({"locator":")" + locator + R"(","recovery_auth":")" + auth +
                                         R"(","device":{"id":")" + kDeviceB +
                                         R"(","name":"laptop","platform":"linux"},"device_credential":")" +
                                         credential_text(8) + R"("})"));
    ASSERT_TRUE(joined) << joined.error().message();
    auto b = sync::DeviceSessionResponse::from_json(*joined);
    ASSERT_TRUE(b);
    account_id_ = account.account_id;
    token_a_ = account.token;
    sign_in_b(b->token);
  }

  void sign_in_b(const std::string& token) {
    store_ = zst::open_test_store(data_.path());
    ASSERT_NE(store_, nullptr);
    const auto fp = fingerprint_of(*server_);
    {
      auto w = store_->writer();
      auto r = w->execute(
          "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at, "
          "host_fingerprint) VALUES (1, ?1, 'me', ?2, ?3, 0, 1, 0, ?4)",
          server_->base_url() + "/", account_id_, kDeviceB, store::sql::Blob(std::span<const std::uint8_t>(fp)));
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    auto put = [&](const std::string& entry, const std::string& bytes) {
      ASSERT_TRUE(keychain_->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    };
    put(zc::keychain_dk_entry(account_id_), std::string(32, '\x05'));
    put(zc::keychain_token_entry(account_id_), token);
    put(zc::keychain_device_credential_entry(account_id_), std::string(32, '\x08'));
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
    auto started = asio::co_spawn(asio::make_strand(rt_.executor()), zc::start_engine_task(engine_), asio::use_future).get();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }

  // What A's upload does: every chunk stored, then the add.
  void post_from_a(const zct::SealedMedia& media, unsigned seq) {
    for (const auto& [id, bytes] : media.blobs) {
      auto r = run_task(sync::put_blob(*client_, token_a_, id, std::string(bytes.begin(), bytes.end())));
      ASSERT_TRUE(r) << r.error().message();
    }
    std::string wire;
    ASSERT_TRUE(json::write_json(wire, media.item));
    store::OpWire op{crypto::testing::test_id(800 + seq), kDeviceA, 1'700'000'000'000, proto::OpType::Add,
                     media.item.id, json::parse(wire).value()};
    auto pushed = run_task(sync::push_ops(*client_, token_a_, {op}));
    ASSERT_TRUE(pushed) << pushed.error().message();
  }

  std::optional<std::string> blob_of(const std::string& id) {
    return zst::text_value(*store_, "SELECT blob_path FROM items WHERE id = '" + id + "'");
  }

  util::testing::TempDir data_{"media-e2e-b"};
  util::Runtime rt_{2, 2};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<platform::MemoryCredentialStore> keychain_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<zc::SyncEngine> engine_;
  std::string account_id_;
  std::string token_a_;
  const crypto::ItemKeys keys_ = account_keys();
};

TEST_F(MediaSyncE2e, ImageAndFileSetReachTheOtherDevice) {
  two_devices();
  auto settings = store_->update_settings(store::SettingsPatch{.auto_download_mb = std::optional<std::uint32_t>(1)});
  ASSERT_TRUE(settings.has_value());

  const std::string image_id = crypto::testing::test_id(71);
  const std::string files_id = crypto::testing::test_id(72);
  const auto png = noise_png(640, 480);
  ASSERT_GT(png.size(), std::size_t{1} << 20);
  const auto thumb = zct::solid_png(160, 96, 140);
  const auto image = zct::sealed_image(
      keys_, image_id, png,
      {.thumbnail = thumb, .thumb = proto::MediaImage{"image/png", 160, 96}, .chunk_size = 262144, .blob_base = 100,
       .device_id = kDeviceA});
  std::vector<proto::MediaFileEntry> entries = {{"set", 0, true, false},
                                                {"set/bin", 0, true, false},
                                                {"set/bin/tool", 5000, false, true},
                                                {"set/docs", 0, true, false},
                                                {"set/docs/a.txt", 1200, false, false}};
  std::vector<std::uint8_t> contents(6200);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const auto files = zct::sealed_file_set(keys_, files_id, entries, contents, 1024, 200, kDeviceA);
  post_from_a(image, 1);
  post_from_a(files, 2);

  start_b();
  ASSERT_TRUE(eventually([&] {
    return zst::int_value(*store_, "SELECT COUNT(*) FROM items WHERE id IN ('" + image_id + "', '" + files_id + "')")
               .value_or(0) == 2;
  })) << "the adds never arrived";
  EXPECT_EQ(zst::int_value(*store_, "SELECT length(thumbnail) FROM media_remote WHERE item_id = '" + image_id + "'"),
            static_cast<std::int64_t>(thumb.size()));

  // The file set comes by itself.
  ASSERT_TRUE(eventually([&] { return blob_of(files_id).has_value(); })) << "the file set never arrived";
  const fs::path root = store_->data_dir_path() / "files" / files_id;
  EXPECT_EQ(read_file(root / "set/bin/tool"), std::vector<std::uint8_t>(contents.begin(), contents.begin() + 5000));
  EXPECT_EQ(read_file(root / "set/docs/a.txt"), std::vector<std::uint8_t>(contents.begin() + 5000, contents.end()));
  struct stat st{};
  ASSERT_EQ(::stat((root / "set/bin/tool").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_FALSE(fs::exists(store_->data_dir_path() / "files" / (files_id + ".partial")));

  // The image, over the limit of the automatic downloads, waits with its thumbnail until asked for.
  auto run = asio::co_spawn(asio::make_strand(rt_.executor()), zc::running_engine(engine_), asio::use_future).get();
  ASSERT_TRUE(run);
  EXPECT_FALSE(blob_of(image_id).has_value());
  auto shown = zc::cloud_media_states(*store_, run->get(), {image_id, files_id});
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ(json::to_json(shown->front().second).value_or(""), R"({"state":"thumbnailOnly"})");
  auto got = asio::co_spawn(asio::make_strand(rt_.executor()),
                            zc::download_remote_media(*run, image_id, util::CancelToken(), false), asio::use_future)
                 .get();
  ASSERT_TRUE(got) << got.error().message();
  const auto path = blob_of(image_id);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_file(store_->data_dir_path() / *path), png);
}

}  // namespace
}  // namespace zorvane::live

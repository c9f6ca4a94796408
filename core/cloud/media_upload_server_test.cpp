// The media upload loop of a signed-in engine against the test sync server: blocks that reach
// the server survive a stop, a lost block is repaired once, a full quota parks the upload, an
// image receivers would refuse stays on this device, and a pause during a PUT ends the pass.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <system_error>
#include <thread>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/cloud/engine.hpp"
#include "core/cloud/media_upload.hpp"
#include "core/cloud/media_upload_file_jobs.hpp"
#include "core/cloud/media_upload_window.hpp"
#include "core/media/image.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/capture.hpp"
#include "core/sync/endpoints.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/temp_dir_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace zorvane::cloud {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The test server, once for the program; each test makes an account of its own.
class Server {
 public:
  static Server& get() {
    static Server s;
    return s;
  }
  zorvane::testing::TestSyncServer& process() { return *server_; }
  base::Fingerprint fingerprint{};

 private:
  Server() : dir_("media-server") {
    server_.emplace(dir_.path());
    if (server_->ok()) fingerprint = *base::decode_hex_digest(server_->fingerprint_hex());
  }
  base::testing::TempDir dir_;
  std::optional<zorvane::testing::TestSyncServer> server_;
};

class MediaUploadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = Server::get().process();
    ASSERT_TRUE(server.ok()) << server.error();
    client_.emplace(*sync::ApiClient::create(server.base_url(), Server::get().fingerprint, 10s));
    device_id_ = base::new_random_ulid();
    auto created = call(sync::Verb::post, "/v0/accounts",
                        R"({"device":{"id":")" + device_id_ + R"(","name":"a","platform":"linux"},)" +
                            R"("device_credential":")" + base::base64url_encode(std::vector<std::uint8_t>(32, 7)) +
                            R"("})",
                        std::nullopt);
    auto session = sync::DeviceSessionResponse::from_json(created);
    ASSERT_TRUE(session);
    account_id_ = session->account_id;
    token_ = session->token;
    control("/_test/info", R"({"max_chunk_bytes":null,"max_item_media_bytes":null})");
    (void)call(sync::Verb::delete_, "/_test/fault", "", std::nullopt);
    (void)call(sync::Verb::delete_, "/_test/log", "", std::nullopt);  // each test reads its own requests

    auto opened = store::open_store(dir_.path(), store::LocalDevice{device_id_, "a", "linux"},
                                    [](const std::filesystem::path& p) { return store::dir_probe(p); });
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    auto w = zorvane::store::StoreAccess::writer(*store_);
    ASSERT_TRUE(w->execute("INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, "
                           "logged_in_at, host_fingerprint) VALUES (1, ?1, 'me', ?2, ?3, 0, 1, 0, ?4)",
                           server.base_url() + "/", account_id_, device_id_,
                           store::sql::Blob(std::span<const std::uint8_t>(Server::get().fingerprint))));
    put(keychain_dk_entry(account_id_), std::string(32, '\x05'));
    put(keychain_token_entry(account_id_), token_);
    put(keychain_device_credential_entry(account_id_), std::string(32, '\x07'));
  }
  void TearDown() override {
    if (engine_) await(stop_engine(engine_));
    (void)call(sync::Verb::delete_, "/_test/fault", "", std::nullopt);
    rt_.shutdown();
  }

  // ---- the server ----
  template <class T>
  T await(base::Task<T> task) {
    return base::spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }
  void await(base::Task<void> task) {
    base::spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }
  static base::Task<std::string> send(const sync::ApiClient& client, sync::Verb verb, std::string path, std::string body,
                                      std::optional<std::string> token) {
    auto req = client.request(verb, path, token);
    if (!body.empty()) req.raw_json_body(std::move(body));
    auto response = co_await sync::send_judged(client, std::move(req));
    if (!response) co_return "error: " + response.error().message();
    auto text = co_await sync::read_api_body(*response, 1 << 20);
    co_return text && *text ? **text : std::string();
  }
  std::string call(sync::Verb verb, std::string path, std::string body, std::optional<std::string> token) {
    return await(send(*client_, verb, std::move(path), std::move(body), std::move(token)));
  }
  void control(std::string path, std::string body) {
    const std::string answer = call(sync::Verb::post, std::move(path), std::move(body), std::nullopt);
    ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
  }
  // "METHOD path" of this account's blob requests, in order.
  std::vector<std::string> blob_requests() {
    const auto log = json::parse(call(sync::Verb::get, "/_test/log", "", std::nullopt));
    std::vector<std::string> out;
    if (!log) return out;
    const auto* requests = log->find("requests");
    for (const auto& r : *requests->as_array()) {
      const std::string path = *r.find("path")->as_string();
      if (path.rfind("/v0/blobs/", 0) != 0) continue;
      out.push_back(*r.find("method")->as_string() + " " + path);
    }
    return out;
  }
  int count(const std::vector<std::string>& requests, std::string_view method) {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [&](const std::string& r) { return r.rfind(std::string(method) + " ", 0) == 0; }));
  }

  // ---- this device ----
  void put(const std::string& entry, const std::string& bytes) {
    (void)keychain_->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  void start() {
    if (!engine_) {
      EngineDeps deps;
      deps.store = store_;
      deps.keychain = keychain_;
      deps.executor = rt_.executor();
      deps.blocking = &rt_.blocking();
      deps.config.backoff_base = 20ms;
      deps.config.backoff_cap = 100ms;
      deps.config.idle_interval = 200ms;
      deps.tasks.stream = wait_for_stop_task;
      deps.tasks.media_upload = media_upload_task(hooks_);
      if (quiet_run_) {
        deps.tasks.main_loop = wait_for_stop_task;
        deps.tasks.media_upload = wait_for_stop_task;
        deps.tasks.auto_download = wait_for_stop_task;
      }
      engine_ = SyncEngine::create(std::move(deps));
    }
    auto started = await(start_engine_task(engine_)).value();
    ASSERT_TRUE(started) << started.error().message();
  }
  void restart() {
    await(stop_engine(engine_));
    start();
  }
  // A noisy PNG of about `side` × `side` × 4 bytes, captured as a new image item.
  std::string capture_image(std::uint32_t side) {
    std::vector<std::uint8_t> rgba(std::size_t{side} * side * 4);
    base::random_bytes(rgba);
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    auto png = media::encode_png(rgba, side, side, std::nullopt, 1);
    EXPECT_TRUE(png);
    store::ClipCapture c;
    c.kind = 2;
    c.text = *png;
    c.captured_at = base::now_ms();
    auto got = store_->ingest_clip(c, 0, true, store_->settings());
    EXPECT_TRUE(got && got->item_id);
    return got && got->item_id ? *got->item_id : std::string();
  }
  // A copied set of nested folders holding an executable, captured as a new file item; the
  // folder's path is copied with folder_end after it.
  std::string capture_file_set(std::size_t notes_bytes = 700, std::string_view folder_end = "") {
    const auto base = dir_.path() / "copied";
    auto put_file = [&](const std::string& rel, std::size_t n) {
      std::filesystem::create_directories((base / rel).parent_path());
      std::vector<std::uint8_t> bytes(n);
      base::random_bytes(bytes);
      std::ofstream(base / rel, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
    };
    put_file("project/src/deep/main.c", 2500);
    put_file("project/bin/run", 1800);
    put_file("notes.txt", notes_bytes);
    std::filesystem::permissions(base / "project/bin/run", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    store::SettingsPatch patch;
    patch.sync_files = true;
    EXPECT_TRUE(store_->update_settings(patch));
    store::ClipCapture c;
    c.kind = 3;
    const std::string list =
        json::to_json(std::vector<std::string>{(base / "project").string() + std::string(folder_end),
                                               (base / "notes.txt").string()})
            .value();
    c.text.assign(list.begin(), list.end());
    c.captured_at = base::now_ms();
    auto got = store_->ingest_clip(c, 0, true, store_->settings());
    EXPECT_TRUE(got && got->item_id);
    return got && got->item_id ? *got->item_id : std::string();
  }
  std::string row(const std::string& item, std::string_view cols = "state") {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto r = w->query_row("SELECT CAST(" + std::string(cols) + " AS TEXT) FROM media_upload WHERE item_id = ?1",
                          [](const store::sql::Statement& st) -> store::StoreResult<std::string> {
                            ZV_ASSIGN_OR_RETURN(auto v, st.get_opt_text(0));
                            return v.value_or("NULL");
                          },
                          item);
    return r && *r ? **r : std::string("gone");
  }
  // Remembers the plan's blob ids once the row has one.
  void note_blob_ids(const std::string& item) {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto plan = w->query_row("SELECT CAST(plan AS TEXT) FROM media_upload WHERE item_id = ?1",
                             [](const store::sql::Statement& st) { return st.get_opt_text(0); }, item);
    if (!plan || !*plan || !**plan) return;
    auto parsed = proto::SyncItem::from_json(***plan);
    if (!parsed) {
      auto file_plan = sync::FilePlan::from_json(***plan);
      if (!file_plan) return;
      parsed = std::move(file_plan->wire);
    }
    blob_ids_.insert(parsed->blob_ids.begin(), parsed->blob_ids.end());
    plan_blobs_ = parsed->blob_ids;
  }
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  void small_chunks() { control("/_test/info", R"({"max_chunk_bytes":1065})"); }  // 1,024-byte chunks

  base::testing::TempDir dir_{"media-upload"};
  base::Runtime rt_{2, 2};
  std::optional<sync::ApiClient> client_;
  std::string device_id_, account_id_, token_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<platform::MemoryCredentialStore> keychain_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<MediaUploadHooks> hooks_ = std::make_shared<MediaUploadHooks>();
  bool quiet_run_ = false;  // the run's tasks only wait for its stop; the test runs a pass itself
  std::shared_ptr<SyncEngine> engine_;
  std::set<std::string> blob_ids_;
  std::vector<std::string> plan_blobs_;
};

TEST_F(MediaUploadServerTest, ResumesAfterAStopAndHeadSkipsStoredBlocks) {
  small_chunks();
  const std::string item = capture_image(40);
  hooks_->stop_point = 2;  // the first block that reaches the server stops the engine
  start();
  ASSERT_TRUE(eventually([&] { return hooks_->stop_point.load() == -1; }));
  ASSERT_TRUE(eventually([&] { return engine_->status().kind == SyncStatus::Kind::Offline; }));
  EXPECT_EQ(row(item), "uploading");
  note_blob_ids(item);
  ASSERT_GT(plan_blobs_.size(), 3u);

  // Several blocks were on their way: those the server took are stored, the others were dropped
  // mid-body. A PUT the server logged is one it stored.
  await(stop_engine(engine_));
  const auto before = blob_requests();
  std::set<std::string> stored;
  for (const auto& r : before) {
    if (r.rfind("PUT ", 0) == 0) stored.insert(r.substr(std::string("PUT /v0/blobs/").size()));
  }
  ASSERT_TRUE(stored.count(plan_blobs_[0]));
  EXPECT_LE(stored.size(), kBlocksInFlight);

  start();
  ASSERT_TRUE(eventually([&] { return row(item) == "gone"; })) << row(item);
  const auto requests = blob_requests();
  ASSERT_GT(requests.size(), before.size());
  const std::vector<std::string> after(requests.begin() + static_cast<std::ptrdiff_t>(before.size()), requests.end());
  for (const auto& id : plan_blobs_) {
    // Every block is checked once; only the ones not stored are sent, once each.
    EXPECT_EQ(std::count(after.begin(), after.end(), "HEAD /v0/blobs/" + id), 1) << id;
    EXPECT_EQ(std::count(after.begin(), after.end(), "PUT /v0/blobs/" + id), stored.count(id) ? 0 : 1) << id;
  }
  EXPECT_TRUE(eventually([&] { return hooks_->uploads_finished.load() == 1u; }));  // counted just after the row goes

  // The add reached the server with the item's blocks, and nothing is left to push.
  auto w = zorvane::store::StoreAccess::writer(*store_);
  EXPECT_EQ(**w->query_row("SELECT COUNT(*) FROM outbox", [](const store::sql::Statement& st) { return st.get_i64(0); }), 0);
  EXPECT_EQ(**w->query_row("SELECT queued_add FROM items WHERE id = ?1",
                           [](const store::sql::Statement& st) { return st.get_i64(0); }, item),
            1);
}

TEST_F(MediaUploadServerTest, ALostBlockIsRepairedOnceThenTheUploadFails) {
  small_chunks();
  const std::string item = capture_image(24);
  auto lose_first_block = [&] {
    note_blob_ids(item);
    control("/_test/blob", R"({"account_id":")" + account_id_ + R"(","id":")" + plan_blobs_.at(0) +
                               R"(","state":"lost"})");
  };
  hooks_->stop_point = 4;  // every block stored, the add queued, not yet posted
  start();
  ASSERT_TRUE(eventually([&] { return hooks_->stop_point.load() == -1 && row(item) == "ready"; })) << row(item);
  const int blocks = count(blob_requests(), "PUT");
  lose_first_block();

  hooks_->stop_point = 4;  // the repair pass stops at the same point
  restart();
  ASSERT_TRUE(eventually([&] { return hooks_->stop_point.load() == -1 && row(item) == "ready"; })) << row(item);
  EXPECT_EQ(row(item, "repair"), "1");
  const auto repaired = blob_requests();
  EXPECT_EQ(count(repaired, "DELETE"), blocks);  // the repair starts from nothing
  EXPECT_EQ(count(repaired, "PUT"), 2 * blocks);
  lose_first_block();

  restart();
  ASSERT_TRUE(eventually([&] { return row(item) == "failed"; })) << row(item);
  EXPECT_EQ(row(item, "failure"), std::string(kFailureServerRefused));
  EXPECT_EQ(row(item, "plan IS NULL"), "1");
  EXPECT_EQ(hooks_->uploads_failed.load(), 1u);
}

TEST_F(MediaUploadServerTest, AFullQuotaParksSixHoursUntilAMediaDeleteIsAcknowledged) {
  const std::string first = capture_image(16);
  start();
  ASSERT_TRUE(eventually([&] { return row(first) == "gone"; })) << row(first);

  control("/_test/account", R"({"account_id":")" + account_id_ + R"(","quota_bytes":1})");
  const std::int64_t before = base::now_ms();
  const std::string second = capture_image(16);
  ASSERT_TRUE(eventually([&] { return row(second) == "failed"; })) << row(second) << " " << row(second, "failure");
  EXPECT_EQ(row(second, "failure"), "quota");
  const std::int64_t retry_at = std::stoll(row(second, "quota_retry_at"));
  EXPECT_GE(retry_at, before + 21'600'000);
  EXPECT_LE(retry_at, base::now_ms() + 21'600'000);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(row(second), "failed");  // parked: not picked again

  // Deleting the first image on the server frees the wait at once.
  control("/_test/account", R"({"account_id":")" + account_id_ + R"(","quota_bytes":100000000})");
  ASSERT_TRUE(store_->remove_item_and_notify(first));
  ASSERT_TRUE(eventually([&] { return row(second) == "gone"; })) << row(second) << " " << row(second, "failure");
}

TEST_F(MediaUploadServerTest, AnImageReceiversWouldRefuseStaysLocal) {
  const std::string item = capture_image(16);
  {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    ASSERT_TRUE(w->execute("UPDATE items SET size = ?1 WHERE id = ?2", std::int64_t{0x2000000} + 1, item));
  }
  start();
  ASSERT_TRUE(eventually([&] { return row(item) == "gone"; })) << row(item);  // parked "local", then cleaned up
  EXPECT_TRUE(blob_requests().empty());
  EXPECT_EQ(count(blob_requests(), "PUT"), 0);
}

TEST_F(MediaUploadServerTest, APauseDuringAPutEndsThePassPaused) {
  control("/_test/fault", R"({"method":"PUT","path":"/v0/blobs/*","hang":true,"count":5})");
  const std::string item = capture_image(16);
  start();
  ASSERT_TRUE(eventually([&] {
    note_blob_ids(item);
    return count(blob_requests(), "PUT") == 1;
  }));
  engine_->board()->set_paused();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(row(item, "state || '|' || blocks_done || '|' || IFNULL(failure, '')"), "uploading|0|");
  EXPECT_EQ(count(blob_requests(), "PUT"), 1);  // waits while paused: nothing sent again
  // The board shows the pause, and no failure of the pass.
  const SyncStatus status = engine_->status();
  if (status.kind == SyncStatus::Kind::Error) {
    EXPECT_EQ(status.text, kPausedText);
  }
}

TEST_F(MediaUploadServerTest, APauseWithAFullWindowOfPutsDropsThemAndEndsThePassPaused) {
  small_chunks();
  control("/_test/fault", R"({"method":"PUT","path":"/v0/blobs/*","hang":true,"count":100})");
  const std::string item = capture_image(40);
  start();
  // The window fills and waits: no PUT beyond it starts while the first one is unanswered.
  ASSERT_TRUE(eventually([&] { return count(blob_requests(), "PUT") == static_cast<int>(kBlocksInFlight); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(blob_requests(), "PUT"), static_cast<int>(kBlocksInFlight));
  engine_->board()->set_paused();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(row(item, "state || '|' || blocks_done || '|' || IFNULL(failure, '')"), "uploading|0|");
  EXPECT_EQ(count(blob_requests(), "PUT"), static_cast<int>(kBlocksInFlight));  // nothing sent while paused
  EXPECT_EQ(hooks_->blocks_sent.load(), 0u);
}

// A pass whose blocking job never ran (the pool shut down) ends, as every other end of a pass
// does, only once the blocks it had on their way are dropped: none of them runs on after it.
TEST_F(MediaUploadServerTest, APassEndedByTheShutDownPoolLeavesNoBlockBehind) {
  small_chunks();
  control("/_test/fault", R"({"method":"PUT","path":"/v0/blobs/*","delay_ms":2000,"count":100})");
  (void)capture_image(40);
  quiet_run_ = true;
  start();
  auto live = await(running_engine(engine_));
  ASSERT_TRUE(live);
  const std::shared_ptr<EngineRun> run = *live;
  auto picked = next_media_retry_blocking(*store_, run->session_info, false);
  ASSERT_TRUE(picked) << picked.error().message();
  auto* job = std::get_if<MediaUploadJob>(&*picked);
  ASSERT_NE(job, nullptr);
  const long holders = run.use_count();  // every block's flight holds the run while it runs
  MediaLimitsSlot limits;
  auto pass = base::spawn(rt_.executor(), upload_item_media(run, hooks_, limits, *job),
                          asio::use_future);
  ASSERT_TRUE(eventually([&] { return count(blob_requests(), "PUT") == static_cast<int>(kBlocksInFlight); }));
  // The first PUT is answered after this: its progress is a blocking job that never runs.
  rt_.blocking().shutdown();
  ASSERT_EQ(pass.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(pass.get().has_value()) << "the pass ends Cancelled";
  EXPECT_EQ(run.use_count(), holders) << "a block's flight runs on after its pass";
}

TEST_F(MediaUploadServerTest, TheRestrictedNetworkFlagStopsAndHoldsImageTransfers) {
  control("/_test/fault", R"({"method":"PUT","path":"/v0/blobs/*","hang":true})");
  const std::string item = capture_image(16);
  start();
  ASSERT_TRUE(eventually([&] { return count(blob_requests(), "PUT") == 1; }));
  auto run = await(running_engine(engine_));
  ASSERT_TRUE(run);
  (*run)->media_flag->set(true);  // wifiOnlyImages is on by default
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(row(item, "state || '|' || blocks_done || '|' || IFNULL(failure, '')"), "uploading|0|");
  EXPECT_EQ(blob_requests().size(), 2u);  // held: no HEAD or PUT while the flag is up

  (*run)->media_flag->set(false);
  ASSERT_TRUE(eventually([&] { return row(item) == "gone"; })) << row(item);
}

}  // namespace
}  // namespace zorvane::cloud

namespace zorvane::cloud {
namespace {

TEST_F(MediaUploadServerTest, AFileSetIsPackedUploadedAfterAStopAndItsAddPosted) {
  small_chunks();
  const std::string item = capture_file_set();
  ASSERT_EQ(row(item), "queued");
  hooks_->stop_point = 2;  // the first block that reaches the server stops the engine
  start();
  ASSERT_TRUE(eventually([&] { return hooks_->stop_point.load() == -1; }));
  ASSERT_TRUE(eventually([&] { return engine_->status().kind == SyncStatus::Kind::Offline; }));
  EXPECT_EQ(row(item), "uploading");
  note_blob_ids(item);
  ASSERT_EQ(plan_blobs_.size(), 5u);  // 5,000 bytes in 1,024-byte blocks

  restart();
  ASSERT_TRUE(eventually([&] { return row(item) == "gone"; })) << row(item) << " " << row(item, "failure");
  const auto requests = blob_requests();
  EXPECT_EQ(count(requests, "PUT"), 5);  // the stored first block is found by HEAD, not sent again
  EXPECT_TRUE(eventually([&] { return hooks_->uploads_finished.load() == 1u; }));  // counted just after the row goes

  // The add on the server carries the file kind and the plan's blocks.
  auto pulled = await(sync::pull_ops(*client_, token_, 0, std::nullopt, sync::PullHistory{}));
  ASSERT_TRUE(pulled && std::holds_alternative<sync::GetOpsResponseWire>(*pulled));
  const std::string ops = json::to_json(std::get<sync::GetOpsResponseWire>(*pulled)).value_or("");
  EXPECT_NE(ops.find(item), std::string::npos) << ops;
  EXPECT_NE(ops.find(R"("kind":"file")"), std::string::npos) << ops;
  EXPECT_NE(ops.find(plan_blobs_[4]), std::string::npos) << ops;
}

// A file manager may keep the final slash of a copied folder's URI: the set is packed from the
// folder itself, uploaded and added.
TEST_F(MediaUploadServerTest, AFolderCopiedWithAFinalSlashIsUploadedAndAdded) {
  const std::string item = capture_file_set(700, "/");
  ASSERT_EQ(row(item), "queued") << row(item, "failure");
  start();
  ASSERT_TRUE(eventually([&] { return row(item) == "gone"; })) << row(item) << " " << row(item, "failure");
  auto pulled = await(sync::pull_ops(*client_, token_, 0, std::nullopt, sync::PullHistory{}));
  ASSERT_TRUE(pulled && std::holds_alternative<sync::GetOpsResponseWire>(*pulled));
  const std::string ops = json::to_json(std::get<sync::GetOpsResponseWire>(*pulled)).value_or("");
  EXPECT_NE(ops.find(item), std::string::npos) << ops;
  EXPECT_NE(ops.find(R"("kind":"file")"), std::string::npos) << ops;
}

TEST_F(MediaUploadServerTest, AFileSetChangedDuringItsUploadIsPlannedAgain) {
  small_chunks();
  const std::string item = capture_file_set();
  hooks_->stop_point = 2;
  start();
  ASSERT_TRUE(eventually([&] { return hooks_->stop_point.load() == -1; }));
  ASSERT_TRUE(eventually([&] { return engine_->status().kind == SyncStatus::Kind::Offline; }));
  note_blob_ids(item);
  const auto first_plan = plan_blobs_;
  std::ofstream(dir_.path() / "copied/project/bin/run", std::ios::app) << "grown";

  restart();
  ASSERT_TRUE(eventually([&] { return row(item) == "gone"; })) << row(item) << " " << row(item, "failure");
  EXPECT_TRUE(eventually([&] { return hooks_->uploads_finished.load() == 1u; }));  // counted just after the row goes
  // The first plan's blocks were deleted and the add carries the blocks of the new plan.
  auto pulled = await(sync::pull_ops(*client_, token_, 0, std::nullopt, sync::PullHistory{}));
  ASSERT_TRUE(pulled && std::holds_alternative<sync::GetOpsResponseWire>(*pulled));
  const std::string ops = json::to_json(std::get<sync::GetOpsResponseWire>(*pulled)).value_or("");
  EXPECT_NE(ops.find(item), std::string::npos);
  EXPECT_EQ(ops.find(first_plan[0]), std::string::npos);
  EXPECT_EQ(count(blob_requests(), "DELETE"), static_cast<int>(first_plan.size()));
}

TEST_F(MediaUploadServerTest, AFileSetWaitsWhileEveryFileReaderIsTakenAndUploadsOnceOneIsFree) {
  // Eight readers still busy (stuck on a drive, their passes long gone) hold every permit.
  std::vector<FileJobPermit> busy;
  while (auto p = FileJobPermit::try_take()) busy.push_back(std::move(*p));
  ASSERT_EQ(busy.size(), static_cast<std::size_t>(kFileJobPermits));
  small_chunks();
  const std::string item = capture_file_set();
  start();
  ASSERT_TRUE(eventually([&] { return row(item, "retry_at") != "NULL"; }, 5s)) << row(item);
  std::this_thread::sleep_for(300ms);  // several retries (20 ms apart) find no reader either
  EXPECT_EQ(row(item), "queued");
  EXPECT_EQ(row(item, "plan"), "NULL");
  EXPECT_TRUE(blob_requests().empty());
  busy.pop_back();  // one reader's thread ends
  ASSERT_TRUE(eventually([&] { return row(item) == "gone"; })) << row(item) << " " << row(item, "failure");
  EXPECT_EQ(count(blob_requests(), "PUT"), 5);
}

TEST_F(MediaUploadServerTest, AFileSetOverTheSizeSettingFailsWithItsRefusal) {
  store::SettingsPatch patch;
  patch.sync_files_max_mb = 1;
  ASSERT_TRUE(store_->update_settings(patch));
  const std::string item = capture_file_set(1 << 20);
  start();
  ASSERT_TRUE(eventually([&] { return row(item) == "failed"; })) << row(item);
  EXPECT_EQ(row(item, "failure"), R"({"reason":"too_large","observedBytes":1052876,"limitBytes":1048576})");  // 4,300 + 1 MiB
  EXPECT_EQ(count(blob_requests(), "PUT"), 0);
}

// A file set whose folder cannot be read: the refusal is stored on the row and the I/O error the
// packing met reaches the upload, which logs it.
TEST_F(MediaUploadServerTest, AnIoErrorOfThePackingReachesTheUploadsLog) {
  base::testing::TempDir logs{"media-upload-log"};
  auto log_path = base::open_log_file(logs.path());
  ASSERT_TRUE(log_path) << log_path.error();
  const std::string item = capture_file_set();
  // The copied folder becomes a link to itself: every path below it fails with ELOOP.
  std::filesystem::rename(dir_.path() / "copied", dir_.path() / "copied.real");
  std::filesystem::create_directory_symlink("copied", dir_.path() / "copied");
  start();
  ASSERT_TRUE(eventually([&] { return row(item, "failure") != "NULL"; })) << row(item);
  EXPECT_EQ(row(item, "failure"), R"({"reason":"unsupported"})");
  std::ifstream in(*log_path, std::ios::binary);
  const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(log.find("[WARN] sync: media upload of " + item + " met an I/O error: " +
                     std::error_code(ELOOP, std::generic_category()).message()),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace zorvane::cloud

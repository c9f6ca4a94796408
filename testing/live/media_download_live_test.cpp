// Downloads of remote media from the test sync server: an image on request and a file set by the
// automatic downloader come back byte for byte; expired, tampered, mismatched and oversized media
// fail with their errors and leave nothing; a download can be cancelled mid-request. Real TLS on
// loopback, bounded by polling limits.
#include <sys/stat.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "base/async.hpp"
#include "core/cloud/auto_download.hpp"
#include "core/cloud/media_download.hpp"
#include "core/cloud/media_restore.hpp"
#include "core/cloud/media_test_support.hpp"
#include "core/cloud/remote_media.hpp"
#include "core/store/cloud/cloud_apply.hpp"
#include "core/store/sync_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"
#include "core/store/cloud/internal/synced_items.hpp"
#include "core/store/cloud/internal/cloud_apply.hpp"

namespace zorvane::live {
namespace {

namespace fs = std::filesystem;
namespace zc = cloud;
namespace zct = cloud::testing;
namespace zst = store::testing;
using Kind = SyncDownloadError::Kind;

// The account is created for this device id and the sync_state row carries the same one, so the
// store and the server agree on who is signed in.
const std::string kDevice = "01J0000000000000000000DEVB";

// The item keys of the data key the test puts in the credential store (32 bytes of 5).
crypto::ItemKeys account_keys() {
  // These bytes must equal the data key SetUp writes to the credential store. The test seals media
  // with these keys and the engine opens it with what it reads there, so a change on one side
  // alone makes every download fail.
  Key32 dk;
  for (std::size_t i = 0; i < dk.size(); ++i) dk[i] = 5;
  return crypto::derive_item_keys(dk);
}

// Only auto_download_task does any work here; the other tasks just wait for the stop. With
// catch-up idle nothing fills the download queue, so a test queues items itself, and no push or
// upload disturbs what it checks.
zc::EngineTaskSet downloads_only() {
  zc::EngineTaskSet t;
  t.main_loop = zc::wait_for_stop_task;
  t.media_upload = zc::wait_for_stop_task;
  t.auto_download = zc::auto_download_task;
  t.catch_up = zc::wait_for_stop_task;
  t.stream = zc::wait_for_stop_task;
  t.session_keeper = zc::wait_for_stop_task;
  // This task is also handed a cancel token, which wait_for_stop_task does not take, so a lambda
  // drops it.
  t.blocking_watch = [](std::shared_ptr<zc::EngineRun> run, base::CancelToken) { return zc::wait_for_stop_task(run); };
  return t;
}

// A signed-in device with its own store. A test usually seals media with keys_, hands it to
// receive(), calls start() and then download(). Changes to config_ must come before start(), which
// passes the config to the engine.
class MediaDownloadLiveTest : public LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    // The fill of 8 must match the device credential written to the keychain at the end of SetUp;
    // create_account would otherwise register its default of 7.
    const auto account = create_account(*client_, kDevice, 8);
    account_id_ = account.account_id;
    token_ = account.token;
    store_ = zst::open_test_store(data_.path());
    ASSERT_NE(store_, nullptr);
    const auto fp = fingerprint_of(*server_);
    {
      // The block ends the writer handle's life as soon as the row is in, before the rest of the
      // set-up and the engine use the store.
      auto w = zorvane::store::StoreAccess::writer(*store_);
      auto r = w->execute(
          "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at, "
          "host_fingerprint) VALUES (1, ?1, 'me', ?2, ?3, 0, 1, 0, ?4)",
          server_->base_url() + "/", account_id_, kDevice, store::sql::Blob(std::span<const std::uint8_t>(fp)));
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    auto put = [&](const std::string& entry, const std::string& bytes) {
      ASSERT_TRUE(keychain_->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    };
    // 32 bytes of 5, the same key account_keys() derives from.
    put(zc::keychain_dk_entry(account_id_), std::string(32, '\x05'));
    put(zc::keychain_token_entry(account_id_), token_);
    put(zc::keychain_device_credential_entry(account_id_), std::string(32, '\x08'));
  }
  void TearDown() override {
    // The engine has to stop while the runtime still runs, because stop_engine is itself a task on
    // its executor; get() waits for it to end. Tests that never call start() leave engine_ null
    // and skip this.
    if (engine_) base::spawn(rt_.executor(), zc::stop_engine(engine_), asio::use_future).get();
    rt_.shutdown();
  }

  // Starts an engine on the store as it stands and returns its run, through which tests reach the
  // download entries and the automatic queue. The result is null if no run is active, so callers
  // assert on it first.
  std::shared_ptr<zc::EngineRun> start() {
    zc::EngineDeps deps;
    deps.store = store_;
    deps.keychain = keychain_;
    deps.executor = rt_.executor();
    deps.blocking = &rt_.blocking();
    deps.config = config_;
    deps.tasks = downloads_only();
    engine_ = zc::SyncEngine::create(std::move(deps));
    // value() opens the outer layer that comes with the spawned task; what is left is the engine's
    // own result, checked on the next line.
    auto started = await(zc::start_engine_task(engine_)).value();
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    auto run = await(zc::running_engine(engine_));
    return run ? *run : nullptr;
  }

  template <class T>
  T await(base::Task<T> task) {
    // Blocks the test thread until the task has finished on the runtime's threads. A test that
    // must act while a task is still running has to spawn it directly instead.
    return base::spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  // Uploads the chunks and records the item as a remote item of this device.
  void receive(const zct::SealedMedia& media, bool upload = true) {
    // With `upload` false the store learns of the item but the server has none of its blocks, so
    // any fetch would fail.
    if (upload) {
      for (const auto& [id, bytes] : media.blobs) {
        // The blocks go up exactly as they stand in `media`, so a case can alter, shorten or
        // lengthen one after sealing and before calling receive().
        auto r = run_task(sync::put_blob(*client_, token_, id, std::string(bytes.begin(), bytes.end())));
        ASSERT_TRUE(r) << r.error().message();
      }
    }
    store::RemoteApplyCounts counts;
    zst::in_tx(*store_, [&](store::sql::Connection& conn) -> store::StoreResult<void> {
      // File sets and images are recorded by different store calls, each given the item's details
      // opened with keys_. Both run inside one transaction.
      if (media.item.kind == proto::ItemKind::File) {
        return store::insert_synced_item(conn, *store_, media.item, zc::open_remote_file_set(keys_, media.item), counts,
                                         false);
      }
      return store::insert_remote_image(conn, *store_, media.item, zc::open_remote_image(keys_, media.item), counts, false);
    });
    // Exactly one new row must come of it. An item that was not inserted would otherwise show up
    // later as a puzzling download error.
    ASSERT_EQ(counts.inserted, 1u);
  }

  zc::DownloadResult download(const std::shared_ptr<zc::EngineRun>& run, const std::string& id, bool automatic = false,
                              base::CancelToken cancel = {}) {
    return await(zc::download_remote_media(run, id, cancel, automatic)).value();
  }

  // An image whose sealed bytes are `png` while its record claims the pixels of `claimed`.
  zct::SealedMedia claimed_image(const std::string& id, const std::vector<std::uint8_t>& png,
                                 const std::vector<std::uint8_t>& claimed, unsigned blob_base) {
    // Digest, width and height all come from `claimed`, and the content hash is built from that
    // digest. The record is therefore consistent in itself, and only the decoded pixels of `png`
    // can contradict it.
    const auto digested = media::png_pixel_digest(claimed).value();
    const crypto::Digest hash = keys_.content_hash(proto::ItemKind::Image, digested.digest);
    const proto::MediaImage meta{"image/png", digested.width, digested.height};
    return zct::seal_media_bytes(keys_, id, proto::ItemKind::Image, png, 1024, blob_base,
                                 proto::digest_to_json(digested.digest), hash, std::nullopt,
                                 [&](proto::MediaManifest& m) { m.image = meta; });
  }

  static std::size_t files_in(const fs::path& dir) {
    // The error_code overloads make a folder that does not exist count as 0 instead of throwing.
    // Subfolders count as one entry each and are not entered.
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }

  std::optional<std::string> blob_of(const std::string& id) {
    // The path is empty until a download has finished, so tests use it as the sign that the item's
    // media is here.
    return zst::text_value(*store_, "SELECT blob_path FROM items WHERE id = '" + id + "'");
  }

  // The device's own folder, apart from the server's dir_. Members are destroyed in reverse order,
  // so the folder and the runtime outlive the store and the engine declared below them.
  base::testing::TempDir data_{"media-down"};
  base::Runtime rt_{2, 2};
  zc::SyncConfig config_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<platform::MemoryCredentialStore> keychain_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<zc::SyncEngine> engine_;
  std::string account_id_;
  std::string token_;
  const crypto::ItemKeys keys_ = account_keys();
};

TEST_F(MediaDownloadLiveTest, ImageOnRequestComesBackAsTheSamePixels) {
  const std::string id = crypto::testing::test_id(40);
  const auto png = zct::solid_png(300, 200, 77);
  // Small chunks split the picture into several blocks, so the download has to join them in order;
  // the next line makes sure there really is more than one.
  const auto media = zct::sealed_image(keys_, id, png, {.chunk_size = 256, .blob_base = 100});
  ASSERT_GT(media.blobs.size(), 1u);
  receive(media);
  auto run = start();
  ASSERT_TRUE(run);
  auto done = download(run, id);
  ASSERT_TRUE(done) << done.error().message();
  const auto path = blob_of(id);
  ASSERT_TRUE(path);
  // The stored file is compared byte for byte with the PNG that was sealed, which is stricter than
  // comparing pixels.
  EXPECT_EQ(read_file(store_->data_dir_path() / *path), png);
  // A finished download leaves no entry behind; an entry that stays means a download under way or
  // a failure.
  EXPECT_FALSE(run->download_entry(id).has_value());
  // Once here, a request answers at once: no further block request reaches the server.
  for (const auto& [blob, bytes] : media.blobs) {
    control(*client_, "blob", R"({"account_id":")" + account_id_ + R"(","id":")" + blob + R"(","state":"lost"})");
  }
  // Every block is now lost on the server, so this can succeed only from the local copy.
  EXPECT_TRUE(download(run, id));
}

TEST_F(MediaDownloadLiveTest, FileSetArrivesAutomaticallyWithItsExecBit) {
  const std::string id = crypto::testing::test_id(41);
  // Each entry is a path, a size, whether it is a folder and whether it is executable. Folders and
  // the empty file take no bytes, so the contents are run.sh's 3000 bytes followed by readme.txt's
  // 1500.
  std::vector<proto::MediaFileEntry> entries = {
      {"top", 0, true, false}, {"top/inner", 0, true, false}, {"top/inner/run.sh", 3000, false, true},
      {"top/readme.txt", 1500, false, false}, {"top/empty", 0, false, false}};
  std::vector<std::uint8_t> contents(4500);
  // The pattern shows a file cut at the wrong place: run.sh starts with byte 7, while readme.txt,
  // at offset 3000, starts with 79. With 1024-byte chunks that offset also falls inside a block,
  // not on its edge.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const auto media = zct::sealed_file_set(keys_, id, entries, contents, 1024, 200);
  receive(media);
  // The automatic downloader gets a limit of 1 MB, far above the 4500 bytes queued below.
  auto settings = store_->update_settings(store::SettingsPatch{.auto_download_mb = std::optional<std::uint32_t>(1)});
  ASSERT_TRUE(settings.has_value());
  auto run = start();
  ASSERT_TRUE(run);
  {
    // The running downloader shares this queue from the runtime's threads, hence the lock. It is
    // released before the wake, and the item is already queued when the task looks.
    std::lock_guard lock(run->auto_downloads.mutex);
    run->auto_downloads.pending.push_back({id, static_cast<std::int64_t>(contents.size())});
  }
  run->auto_downloads.wake->notify();
  // The path appearing must mean the whole set is in place, since the files are read right after
  // without another wait.
  ASSERT_TRUE(eventually([&] { return blob_of(id).has_value(); })) << "the set never arrived";
  const fs::path root = store_->data_dir_path() / "files" / id;
  EXPECT_EQ(read_file(root / "top/inner/run.sh"),
            std::vector<std::uint8_t>(contents.begin(), contents.begin() + 3000));
  EXPECT_EQ(read_file(root / "top/readme.txt"), std::vector<std::uint8_t>(contents.begin() + 3000, contents.end()));
  EXPECT_TRUE(fs::is_regular_file(root / "top/empty"));
  struct stat st{};
  ASSERT_EQ(::stat((root / "top/inner/run.sh").c_str(), &st), 0);
  // The bit is checked both ways: run.sh must have it and readme.txt must not, so setting it on
  // every file would fail too.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(::stat((root / "top/readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IXUSR, 0u);
  EXPECT_FALSE(fs::exists(store_->data_dir_path() / "files" / (id + ".partial")));
}

TEST_F(MediaDownloadLiveTest, FailuresLeaveNothingAndSayWhy) {
  auto run = start();
  ASSERT_TRUE(run);
  struct Case {
    const char* name;
    // Called in the loop, not when the table is built, so each item is created just before its own
    // download.
    std::function<std::string()> make;  // the item's id, received
    Kind want;
    bool expired = false;
    bool recorded = true;  // the failure came after the download started, so it is kept as the item's
  };
  // The lambdas hold `n` by reference and the loop raises it before each call, so the first case
  // uses id 51. All cases share one store and one server, so a new case needs its own blob_base as
  // well.
  unsigned n = 50;
  const std::vector<Case> cases = {
      {"expired blob",
       [&] {
         const std::string id = crypto::testing::test_id(n);
         const auto media = zct::sealed_image(keys_, id, zct::solid_png(64, 64, 1), {.blob_base = 300});
         receive(media);
         control(*client_, "blob",
                 R"({"account_id":")" + account_id_ + R"(","id":")" + media.blobs[0].first + R"(","state":"expired"})");
         return id;
       },
       Kind::OriginalUnavailable, true},
      {"tampered chunk",
       [&] {
         const std::string id = crypto::testing::test_id(n);
         auto media = zct::sealed_image(keys_, id, zct::solid_png(64, 64, 2), {.blob_base = 320});
         // One flipped bit leaves the block's length right, so only the check of its sealed
         // content can catch it.
         media.blobs.back().second[50] ^= 0x01;
         receive(media);
         return id;
       },
       Kind::IntegrityFailed},
      {"tampered middle block of a file set",  // the next block is already on its way: nothing is kept
       [&] {
         const std::string id = crypto::testing::test_id(n);
         std::vector<std::uint8_t> contents(3000);
         for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7);
         auto media = zct::sealed_file_set(keys_, id, {{"a.bin", 3000, false, false}}, contents, 1024, 380);
         // 3000 bytes in 1024-byte chunks make three blocks, so index 1 is the middle one, with a
         // good block before and after it.
         media.blobs[1].second[50] ^= 0x01;
         receive(media);
         return id;
       },
       Kind::IntegrityFailed},
      // The server's copy of a block is not of the length the manifest seals ("truncated media
      // block", "unexpected media block length" at the request): the block does not check out.
      {"a block shorter than its sealed length",
       [&] {
         const std::string id = crypto::testing::test_id(n);
         auto media = zct::sealed_image(keys_, id, zct::solid_png(64, 64, 9), {.blob_base = 500});
         media.blobs.back().second.pop_back();
         receive(media);
         return id;
       },
       Kind::IntegrityFailed},
      {"a block longer than its sealed length",
       [&] {
         const std::string id = crypto::testing::test_id(n);
         auto media = zct::sealed_image(keys_, id, zct::solid_png(64, 64, 10), {.blob_base = 520});
         media.blobs.back().second.push_back(0);
         receive(media);
         return id;
       },
       Kind::IntegrityFailed},
      {"pixels of another size",
       [&] {
         const std::string id = crypto::testing::test_id(n);
         // The blocks are intact and open correctly, but the manifest says 64 by 65 while the
         // picture is 64 by 64. Only a look at the picture itself finds this.
         const auto media =
             zct::sealed_image(keys_, id, zct::solid_png(64, 64, 3),
                               {.image = proto::MediaImage{"image/png", 64, 65}, .blob_base = 340});
         receive(media);
         return id;
       },
       Kind::IntegrityFailed},
      {"pixels that differ from the record's",
       [&] {
         const std::string id = crypto::testing::test_id(n);
         // Both pictures are 64 by 64, so the size check passes and the pixel digest has to tell
         // them apart.
         receive(claimed_image(id, zct::solid_png(64, 64, 5), zct::solid_png(64, 64, 6), 440));
         return id;
       },
       Kind::IntegrityFailed},
      {"animated",  // refused from its first block on
       [&] {
         const std::string id = crypto::testing::test_id(n);
         // The default image has the 64 by 64 size the record claims, while the animation frame is
         // 8 by 8, so the size of the still picture gives no reason to refuse it.
         const auto animated = media::testing::apng_with_separate_default(
             media::testing::solid(64, 64, 1, 2, 3, 255), 64, 64, media::testing::solid(8, 8, 4, 5, 6, 255), 8, 8, 0, 0);
         receive(claimed_image(id, animated, zct::solid_png(64, 64, 7), 460));
         return id;
       },
       Kind::IntegrityFailed},
      {"not a picture",
       [&] {
         const std::string id = crypto::testing::test_id(n);
         receive(claimed_image(id, std::vector<std::uint8_t>(3000, 0x42), zct::solid_png(64, 64, 8), 480));
         return id;
       },
       Kind::IntegrityFailed},
      {"no remote copy",
       [&] {
         const std::string id = crypto::testing::test_id(n);
         receive(zct::sealed_image(keys_, id, zct::solid_png(64, 64, 4), {.blob_base = 360}));
         // The blocks are on the server, but without this row the device does not know of them.
         // The download is refused before it starts, which is why `recorded` is false for this
         // case.
         zst::exec(*store_, "DELETE FROM media_remote WHERE item_id = '" + id + "'");
         return id;
       },
       Kind::OriginalUnavailable, false, false},
  };
  for (const auto& c : cases) {
    ++n;
    const std::string id = c.make();
    auto r = download(run, id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name << ": " << r.error().message();
    EXPECT_FALSE(blob_of(id).has_value()) << c.name;
    EXPECT_FALSE(fs::exists(store_->data_dir_path() / "files" / id)) << c.name;
    EXPECT_FALSE(fs::exists(store_->data_dir_path() / "files" / (id + ".partial"))) << c.name;
    // The blobs folder is shared by all cases, so a file left by one would also fail the ones
    // after it.
    EXPECT_EQ(files_in(store_->data_dir_path() / "blobs"), 0u) << c.name;  // not even a temporary
    const auto entry = run->download_entry(id);
    ASSERT_EQ(entry.has_value(), c.recorded) << c.name;
    if (entry) {
      // The entry must have moved on to its text form: std::get throws if it still holds anything
      // but the failure message.
      EXPECT_EQ(std::get<std::string>(*entry), r.error().message()) << c.name;
    }
    // Only an expired block marks the remote copy as expired. An integrity failure must not, and
    // the case whose row was deleted counts 0 as well.
    EXPECT_EQ(zst::int_value(*store_, "SELECT COUNT(*) FROM media_remote WHERE item_id = '" + id + "' AND expired = 1"),
              c.expired ? 1 : 0)
        << c.name;
    // The automatic downloader skips an expired copy without asking the server.
    if (c.expired) {
      EXPECT_EQ(download(run, id, true).error().kind, Kind::OriginalUnavailable);
    }
  }
}

TEST_F(MediaDownloadLiveTest, FileSetWithoutRoomFailsBeforeAnyFetch) {
  const std::string id = crypto::testing::test_id(60);
  std::vector<std::uint8_t> contents(2000, 0x33);
  const auto media = zct::sealed_file_set(keys_, id, {{"a.bin", 2000, false, false}}, contents, 1024, 400);
  // Nothing is uploaded: a fetch would fail as unavailable, not for lack of room.
  receive(media, false);
  // The free space is 67110863 bytes, one short of the set's 2000 plus 67108864, so this pins the
  // exact edge at which a download is refused. It must be set before start().
  config_.free_space = [](const fs::path&) -> tl::expected<std::uint64_t, std::error_code> {
    return std::uint64_t{2000} + 67'108'864 - 1;
  };
  auto run = start();
  auto r = download(run, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::DiskSpace);
  EXPECT_FALSE(fs::exists(store_->data_dir_path() / "files" / (id + ".partial")));
}

TEST_F(MediaDownloadLiveTest, CancelEndsAHangingRequestAndClearsTheEntry) {
  const std::string id = crypto::testing::test_id(61);
  const auto media = zct::sealed_image(keys_, id, zct::solid_png(40, 40), {.blob_base = 420});
  receive(media);
  control(*client_, "fault", R"({"method":"GET","path":"/v0/blobs/*","hang":true})");
  auto run = start();
  base::CancelToken cancel;
  // Spawned directly because download() would block this thread on the hanging request. The token
  // is passed by value, yet cancelling the test's copy below reaches the download.
  auto pending = base::spawn(rt_.executor(), zc::download_remote_media(run, id, cancel, false),
                             asio::use_future);
  // Waits until the download is registered; cancelling earlier would test the case of a download
  // that never got going.
  ASSERT_TRUE(eventually([&] { return run->download_entry(id).has_value(); }));
  // A second request meanwhile is refused.
  EXPECT_EQ(download(run, id).error().kind, Kind::InProgress);
  cancel.cancel();
  // The bounded wait turns a cancel that does not get through into a test failure; get() alone
  // would block for as long as the request hangs.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get().value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
  // Unlike a failure, a cancelled download is not kept as the item's error, so it can be asked for
  // again.
  EXPECT_FALSE(run->download_entry(id).has_value());
}

// A download whose token is cancelled before its first block is asked for ends as cancelled,
// whatever the kind, and leaves no entry and no failure reason behind.
TEST_F(MediaDownloadLiveTest, ADownloadCancelledBeforeItsFirstBlockEndsAsCancelled) {
  // Both kinds are tried, an image and a file set. Their blocks are uploaded, so the cancelled
  // token is the only reason for either to fail.
  const std::string image = crypto::testing::test_id(62), set = crypto::testing::test_id(63);
  receive(zct::sealed_image(keys_, image, zct::solid_png(40, 40), {.blob_base = 430}));
  const std::vector<std::uint8_t> contents(3000, 'c');
  receive(zct::sealed_file_set(keys_, set, {{"a.bin", 3000, false, false}}, contents, 1024, 440));
  auto run = start();
  for (const auto& id : {image, set}) {
    base::CancelToken cancel;
    cancel.cancel();
    auto r = download(run, id, false, cancel);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind, Kind::Cancelled) << id;
    EXPECT_FALSE(run->download_entry(id).has_value()) << id;
  }
}

TEST_F(MediaDownloadLiveTest, RestoreCheckKeepsOnlyBlobsTheServerStillHolds) {
  const std::string kept = crypto::testing::test_id(90), expired = crypto::testing::test_id(91),
                    missing = crypto::testing::test_id(92);
  // The check only asks whether a block exists, so plain bytes will do and nothing is sealed.
  // `missing` is never uploaded.
  for (const auto& id : {kept, expired}) ASSERT_TRUE(run_task(sync::put_blob(*client_, token_, id, std::string(64, 'x'))));
  control(*client_, "blob", R"({"account_id":")" + account_id_ + R"(","id":")" + expired + R"(","state":"expired"})");
  // Each candidate pairs an item id with a block id. The last block id is malformed and must
  // simply drop out, without failing the check for the others.
  const std::vector<zc::RestoreCandidate> candidates = {
      {"I1", kept}, {"I2", expired}, {"I3", missing}, {"I4", "not/an id"}};
  auto got = run_task(zc::check_restorable_media(candidates, zc::head_blob_check(*client_, token_)));
  ASSERT_TRUE(got) << got.error().message();
  // The answer names items, not blocks: of the four only I1 has a block the server still holds.
  EXPECT_EQ(*got, (std::set<std::string>{"I1"}));
  // One refusal fails the whole check.
  control(*client_, "fault", R"({"method":"HEAD","path":"/v0/blobs/*","status":500})");
  // The same candidates now give an error instead of a smaller set, so a server failure is not
  // mistaken for media that is gone.
  auto failed = run_task(zc::check_restorable_media(candidates, zc::head_blob_check(*client_, token_)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
}

}  // namespace
}  // namespace zorvane::live

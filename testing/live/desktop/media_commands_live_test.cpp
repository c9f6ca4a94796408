// The media commands of the pages through the dispatcher on a running two-device set-up: device A
// (an engine with its upload loop) uploads a picture to the test sync server over pinned HTTPS;
// device B is the desktop command application, its sync runtime signed in to the same account.
// B's media_states, download_original and cancel_download are called as the pages call them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/media_upload.hpp"
#include "core/media/image.hpp"
#include "core/media/image_test_support.hpp"
#include "core/store/sync_test_support.hpp"
#include "base/ids.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/cloud/sync_runtime.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

namespace zc = cloud;
namespace zst = store::testing;
using desktop::ipc::Reply;

// Drives the media commands of a full command application while a second device, reduced to a
// store and an engine, supplies the picture. SetUp creates the account, starts A, then signs B in
// from inside the application's start-up callback and starts B's engine. Commands that answer
// promptly go through the application's blocking call, while one that is meant to hang goes
// through call_later, which hands back a future. Server faults and the server's request log let
// the test hold a download at a known point. TearDown takes B down before A, whose engine runs on
// the fixture's own runtime.
const std::string kDeviceA = "01J0000000000000000000CMDA";
const std::string kDeviceB = "01J0000000000000000000CMDB";

std::string code_of(const Reply& r) {
  const auto v = json::parse(r.json);
  const auto* code = v ? v->find("code") : nullptr;
  return code && code->as_string() ? *code->as_string() : std::string("<none>");
}

class MediaCommandsLive : public LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    const auto account = create_two_device_account(*client_, kDeviceA, kDeviceB);
    // The helper returns an account even when it has recorded a failure, so this check stops SetUp
    // before it signs in with unusable ids or tokens.
    ASSERT_FALSE(HasFailure());
    account_id_ = account.a.account_id;

    store_a_ = zst::open_test_store(data_a_.path(), store::LocalDevice{kDeviceA, "desk", "linux"});
    ASSERT_NE(store_a_, nullptr);
    sign_in_store(*store_a_, *keychain_a_, *server_, account_id_, kDeviceA, account.a.token, 7);
    start_a();

    // B: the command application, signed in before its loop runs, then its engine started.
    const std::string token_b = account.b.token;
    // A failed ASSERT inside this callback leaves only the callback; the application is still
    // built and SetUp goes on to the checks below.
    running_.emplace(data_b_.path(), [&](const desktop::shell::AppHandle&, desktop::ipc::Services& services) {
      auto rt = services.sync.get();
      ASSERT_TRUE(rt && rt->core);
      // The account is written to the store before the sync services are attached to it. Both
      // steps use rt->core, so the engine and the sign-in share one store.
      sign_in_store(*rt->core, *keychain_b_, *server_, account_id_, kDeviceB, token_b, 8);
      desktop::attach_sync_services(*rt, rt->core, keychain_b_, data_b_.path(),
                                    std::make_shared<desktop::AutoDownloadMarker>(data_b_.path()));
    });
    ASSERT_TRUE(running_->app().state);
    sync_b_ = running_->app().services->sync.get();
    auto started = base::spawn(sync_b_->runtime->executor(), desktop::engine_start_logged(*sync_b_, kDeviceB),
                               asio::use_future)
                       .get().value();
    ASSERT_TRUE(started) << started.error().message();
  }

  // Each part may be missing if SetUp stopped early, hence the checks. B's engine is stopped while
  // its runtime and the application still exist, then the application goes. A's engine is stopped
  // on rt_, so rt_ is shut down last.
  void TearDown() override {
    if (sync_b_ && sync_b_->runtime) {
      base::spawn(sync_b_->runtime->executor(), zc::stop_engine(sync_b_->engine), asio::use_future).get();
      sync_b_->runtime->shutdown();
    }
    running_.reset();
    if (engine_a_) base::spawn(rt_.executor(), zc::stop_engine(engine_a_), asio::use_future).get();
    rt_.shutdown();
  }

  // A's engine: the upload loop and the main loop that posts what it queues.
  void start_a() {
    zc::EngineDeps deps;
    deps.store = store_a_;
    deps.keychain = keychain_a_;
    deps.executor = rt_.executor();
    // A plain pointer into rt_. rt_ is declared after engine_a_ and so is destroyed before it,
    // which is why TearDown has to stop the engine first.
    deps.blocking = &rt_.blocking();
    // Short waits keep the test quick: an idle pass comes after 200 ms, and retries start at 20 ms
    // and are capped at 200 ms.
    deps.config.idle_interval = 200ms;
    deps.config.backoff_base = 20ms;
    deps.config.backoff_cap = 200ms;
    deps.config.request_timeout = 10s;
    deps.tasks.stream = zc::wait_for_stop_task;
    deps.tasks.media_upload = zc::media_upload_task(hooks_a_);
    engine_a_ = zc::SyncEngine::create(std::move(deps));
    auto started = base::spawn(rt_.executor(), zc::start_engine_task(engine_a_), asio::use_future).get().value();
    // A failure here returns from start_a only. SetUp continues with B, but gtest skips the test
    // body after a fatal failure.
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }

  std::string capture_on_a(const std::vector<std::uint8_t>& png) {
    store::ClipCapture c;
    c.kind = static_cast<std::uint8_t>(store::ItemKindCode::Image);
    // The field called text carries the PNG bytes; kind is what marks the clip as an image.
    c.text = png;
    c.captured_at = base::now_ms();
    auto got = store_a_->ingest_clip(c, 0, true, store_a_->settings());
    // The capture can fail with an error, or succeed without making an item and give a reason. The
    // message covers both, and the caller then gets an empty id.
    EXPECT_TRUE(got && got->item_id) << (got ? got->reason.value_or("") : got.error().message());
    return got && got->item_id ? *got->item_id : std::string();
  }

  // A command from the settings window whose reply comes later.
  std::future<Reply> call_later(std::string name, const std::string& args) {
    // The reply may come after this function has returned, so the callback shares ownership of the
    // promise. It must be called once at most, because a second set_value throws.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(desktop::ipc::handle_invoke(
        running_->app().services, running_->app().app, desktop::ipc::Call{std::move(name), "settings", desktop::ipc::Payload(json::parse(args).value()),
                                                [promise](Reply r) { promise->set_value(std::move(r)); }}));
    return answer;
  }

  // Counts the GET requests for blobs in the server's log. A log that cannot be read counts as 0.
  std::size_t block_gets() {
    const std::string body = run_task([&]() -> base::Task<std::string> {
      auto response = co_await sync::send_judged(*client_, client_->request(sync::Verb::get, "/_test/log", std::nullopt));
      if (!response) co_return std::string();
      auto text = co_await sync::read_api_body(*response, 8 << 20);
      co_return text && *text ? **text : std::string();
    }());
    const auto log = json::parse(body);
    std::size_t n = 0;
    if (!log || !log->find("requests")) return n;
    for (const auto& r : *log->find("requests")->as_array()) {
      // The whole && expression is added as 0 or 1, and rfind with position 0 tests for a prefix.
      // A GET of /v0/blobs/X adds 1; a HEAD of the same path adds 0.
      n += *r.find("method")->as_string() == "GET" && r.find("path")->as_string()->rfind("/v0/blobs/", 0) == 0;
    }
    return n;
  }

  base::testing::TempDir data_a_{"media-cmd-a"};
  desktop::testing::TempDir data_b_;
  std::string account_id_;
  std::shared_ptr<store::Store> store_a_;
  std::shared_ptr<platform::MemoryCredentialStore> keychain_a_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<platform::MemoryCredentialStore> keychain_b_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<zc::MediaUploadHooks> hooks_a_ = std::make_shared<zc::MediaUploadHooks>();
  std::shared_ptr<zc::SyncEngine> engine_a_;
  base::Runtime rt_{2, 2};
  std::optional<desktop::testing::RunningCommandApp> running_;
  std::shared_ptr<desktop::SyncRuntime> sync_b_;
};

// A picture from A: thumbnail only on B; a request whose block GET hangs shows as downloading, a
// second request is refused as in progress, cancel_download ends the first as cancelled and
// leaves the thumbnail only; the next request fetches the original, and then no state is shown.
TEST_F(MediaCommandsLive, DownloadOriginalStatesAndCancelThroughTheDispatcher) {
  const auto png = media::testing::noise_png(200, 150, 4242);
  // The id given on A is used unchanged in B's queries and commands, so an item has to keep its id
  // across devices here.
  const std::string id = capture_on_a(png);
  ASSERT_FALSE(id.empty());
  auto& b = *running_;
  auto& store_b = *b.app().store;
  ASSERT_TRUE(eventually([&] {
    return zst::int_value(store_b, "SELECT COUNT(*) FROM media_remote WHERE item_id = '" + id + "'").value_or(0) == 1;
  }, 30s)) << "the picture's add never reached B";

  // The second id belongs to no item. The replies below name only the first, so unknown ids are
  // left out and not reported as an error.
  const std::string ids = R"({"ids":[")" + id + R"(","01J0000000000000000000NONE"]})";
  const std::string one = R"({"id":")" + id + R"("})";
  EXPECT_EQ(b.call("media_states", ids), (Reply{true, R"({")" + id + R"(":{"state":"thumbnailOnly"}})"}));

  control(*client_, "fault", R"({"method":"GET","path":"/v0/blobs/*","hang":true})");
  // Blocks may have been fetched earlier, so the wait below looks for a rise in the count and not
  // for a fixed number.
  const auto gets_before = block_gets();
  // A blocking call would never return while the block GET hangs.
  auto pending = call_later("download_original", one);
  // Once the GET is in the server's log the download is certainly under way, so the state query,
  // the second request and the cancel all meet a running transfer.
  ASSERT_TRUE(eventually([&] { return block_gets() > gets_before; })) << "the block GET never reached the server";
  const Reply downloading = b.call("media_states", ids);
  EXPECT_TRUE(downloading.ok);
  EXPECT_NE(downloading.json.find(R"("state":"downloading")"), std::string::npos) << downloading.json;
  const Reply second = b.call("download_original", one);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(code_of(second), "in_progress") << second.json;
  EXPECT_EQ(b.call("cancel_download", one), (Reply{true, "null"}));
  // Waiting with a limit first turns a cancel that does not work into a failure after 10 s; get
  // alone would block for good.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  const Reply cancelled = pending.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(code_of(cancelled), "cancelled") << cancelled.json;
  EXPECT_EQ(b.call("media_states", ids), (Reply{true, R"({")" + id + R"(":{"state":"thumbnailOnly"}})"}));
  // After a cancel the item must have no file path, or it would pass for one whose original is
  // present.
  EXPECT_FALSE(zst::text_value(store_b, "SELECT blob_path FROM items WHERE id = '" + id + "'").has_value());

  // The hang fault is removed first, since the next download asks for the same blob paths.
  const bool cleared = run_task([&]() -> base::Task<bool> {
    auto r = co_await sync::send_judged(*client_, client_->request(sync::Verb::delete_, "/_test/fault", std::nullopt));
    co_return r.has_value();
  }());
  ASSERT_TRUE(cleared);
  EXPECT_EQ(b.call("download_original", one), (Reply{true, "null"}));
  EXPECT_EQ(b.call("media_states", ids), (Reply{true, "{}"}));
  const auto path = zst::text_value(store_b, "SELECT blob_path FROM items WHERE id = '" + id + "'");
  ASSERT_TRUE(path);
  // blob_path is relative to the store's data folder.
  const auto got = media::decode_png_rgba(read_file(store_b.data_dir_path() / *path));
  ASSERT_TRUE(got);
  // Comparing pixels and not file bytes lets the stored PNG be encoded differently from the
  // captured one.
  EXPECT_EQ(got->pixels, media::decode_png_rgba(png)->pixels);
}

}  // namespace
}  // namespace zorvane::live

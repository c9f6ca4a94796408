/*
 * Checks the path parser on its own, then whole requests from the registered scheme handler to the
 * answer, with real picture files and a shell kept in memory. The fixture stores an image item and
 * a text item, registers the scheme and only then creates the application state, which the handler
 * reaches through a callback. Requests go through get(), which blocks until an answer has come,
 * except in the last test, which has to hold several answers open at once.
 */
#include "desktop/media/media_scheme.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <utility>

#include "core/store/test_support.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop {
namespace {

constexpr std::string_view kImage = "01J00000000000000000000PNG";
constexpr std::string_view kText = "01J0000000000000000000TEXT";

TEST(MediaPath, OnlyAKindAndAValidIdNameAPicture) {
  const std::string id(kImage);
  struct Case {
    const char* path;
    std::optional<MediaTarget> want;
  };
  // "%5F" decodes to the underscore and is accepted, while "%2F" gives slashes that land inside
  // the id, which is then refused. A cut escape ("PN%") and a non-hex one ("%G1") fail in the
  // decoder. "/thumb01J..." has no underscore to split at, and the last underscore of "PNG_" stays
  // in the id, because only the first one splits.
  const Case cases[] = {
      {"/thumb_01J00000000000000000000PNG", MediaTarget{MediaPicture::Thumb, id}},
      {"/full_01J00000000000000000000PNG", MediaTarget{MediaPicture::Full, id}},
      {"/thumb%5F01J00000000000000000000PNG", MediaTarget{MediaPicture::Thumb, id}},
      {"thumb_01J00000000000000000000PNG", std::nullopt},
      {"/Thumb_01J00000000000000000000PNG", std::nullopt},
      {"/small_01J00000000000000000000PNG", std::nullopt},
      {"/thumb01J00000000000000000000PNG", std::nullopt},
      {"/thumb_", std::nullopt},
      {"/thumb_01j00000000000000000000png", std::nullopt},
      {"/thumb_81J00000000000000000000PNG", std::nullopt},
      {"/thumb_01J00000000000000000000PNG/../x", std::nullopt},
      {"/thumb_..%2F..%2Fetc%2Fpasswd", std::nullopt},
      {"/full_01J00000000000000000000PN%", std::nullopt},
      {"/full_01J00000000000000000000PN%G1", std::nullopt},
      {"/thumb_01J00000000000000000000PNG_", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_media_path(c.path), c.want) << c.path;
  // 7 + 4096 bytes is over the 128-byte limit, so this is refused before decoding.
  EXPECT_FALSE(parse_media_path("/thumb_" + std::string(4096, '0')));
}

// An image item with its blob and thumbnail files, a text item, on a memory shell.
class MediaSchemeTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto conn = raw_conn();
    for (auto [id, kind, blob] : {std::tuple{kImage, 2, std::optional<std::string>("blobs/" + std::string(kImage) + ".png")},
                                  std::tuple{kText, 1, std::optional<std::string>()}}) {
      auto r = conn->execute(
          "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, hash, device_id, "
          "blob_path, preview) VALUES (?1, 1, 1, ?2, ?3, 7, 0, 0, ?1, 'DEV', ?4, 'p')",
          id, kind, kind == 2 ? 4 : 1, blob);
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    write("blobs/" + std::string(kImage) + ".png", "FULLPNG");
    write("thumbs/" + std::string(kImage) + ".png", "THUMBPNG");

    shell::Builder builder(std::make_unique<shell::MemoryBackend>());
    // The callback reads state_ at each request, so the scheme can be registered while state_ is
    // still null, and a test can take the state away later.
    register_media_scheme(builder, [this] { return state_ ? state_->core() : nullptr; });
    auto built = builder.build(shell::AppContext{"test.media", "T", "1", {}});
    ASSERT_TRUE(built);
    app_ = *built;
    auto state = AppState::create(store_, [](const std::string&) { return tl::expected<void, std::string>(); });
    ASSERT_TRUE(state);
    state_ = *state;
    // get() and the last test call entry 0, so this must be the one scheme.
    ASSERT_EQ(app_->uri_schemes().size(), 1u);
    EXPECT_EQ(app_->uri_schemes()[0].name, "zorvane-media");
  }
  void TearDown() override {
    if (state_) state_->shut_down();
  }
  void write(const std::string& rel, std::string_view bytes) {
    std::filesystem::create_directories((dir_.path() / rel).parent_path());
    std::ofstream(dir_.path() / rel, std::ios::binary) << bytes;
  }
  shell::SchemeResponse get(std::string window, std::string method, std::string path) {
    // Shared with the responder, which may still be returning on a pool thread when get() has
    // already left.
    auto answered = std::make_shared<std::promise<shell::SchemeResponse>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    app_->uri_schemes()[0].handler(app_, shell::SchemeRequest{std::move(window), std::move(method), std::move(path)},
                                   [answered, count](shell::SchemeResponse r) {
                                     // A second set_value would throw, so a further answer is only
                                     // counted, for the check of the count below.
                                     if (count->fetch_add(1) == 0) answered->set_value(std::move(r));
                                   });
    auto f = answered->get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = f.get();
    EXPECT_EQ(count->load(), 1);
    return r;
  }

  shell::AppHandle app_;
  std::shared_ptr<AppState> state_;
};

TEST_F(MediaSchemeTest, ThePanelGetsPicturesWithTheirHeadersAndEverythingElseAnEmpty404) {
  const std::string id(kImage);
  struct Case {
    const char* name;
    std::string window, method, path;
    std::string body;  // empty: 404
  };
  const Case cases[] = {
      {"thumbnail", "panel", "GET", "/thumb_" + id, "THUMBPNG"},
      {"full image", "panel", "GET", "/full_" + id, "FULLPNG"},
      {"another window", "settings", "GET", "/thumb_" + id, ""},
      {"no window", "", "GET", "/thumb_" + id, ""},
      {"a post", "panel", "POST", "/thumb_" + id, ""},
      {"a text item", "panel", "GET", "/full_" + std::string(kText), ""},
      {"an unknown item", "panel", "GET", "/full_01J00000000000000000000ABC", ""},
      {"no thumbnail stored", "panel", "GET", "/thumb_" + std::string(kText), ""},
      {"an odd path", "panel", "GET", "/../zorvane.db", ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.window, c.method, c.path);
    if (c.body.empty()) {
      EXPECT_EQ(r.status, 404) << c.name;
      EXPECT_TRUE(r.body.empty()) << c.name;
      EXPECT_TRUE(r.headers.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body) << c.name;
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "image/png"},
        {"Cache-Control", "private, max-age=31536000, immutable"},
        {"x-content-type-options", "nosniff"}};
    EXPECT_EQ(r.headers, headers) << c.name;
  }
}

TEST_F(MediaSchemeTest, BeforeTheHistoryIsMadeEveryPictureIsA404) {
  // Taking the state out makes the callback return null, so the handler answers at once without
  // posting a job. The local keeps the state alive until it is put back for the last request and
  // for TearDown.
  const auto state = std::exchange(state_, nullptr);
  for (const std::string& path : {"/thumb_" + std::string(kImage), "/full_" + std::string(kImage)}) {
    const auto r = get("panel", "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
  state_ = state;
  EXPECT_EQ(get("panel", "GET", "/full_" + std::string(kImage)).status, 200);
}

TEST_F(MediaSchemeTest, AMissingOrLinkedFileIsA404) {
  const std::string id(kImage);
  std::filesystem::remove(dir_.path() / "thumbs" / (id + ".png"));
  // The link points at the full image, which still exists here, so the 404 shows that a linked
  // file is not served rather than that the link is broken. The blob therefore has to be removed
  // after this request.
  std::filesystem::create_symlink(dir_.path() / "blobs" / (id + ".png"), dir_.path() / "thumbs" / (id + ".png"));
  EXPECT_EQ(get("panel", "GET", "/thumb_" + id).status, 404);
  std::filesystem::remove(dir_.path() / "blobs" / (id + ".png"));
  EXPECT_EQ(get("panel", "GET", "/full_" + id).status, 404);
}

TEST_F(MediaSchemeTest, TwoImagesAtATimeEachHoldingItsPlaceUntilItsResponseIsHandedOver) {
  // Each responder waits for the test to let it go, so its request keeps its permit meanwhile.
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  int released = 0;
  int left = 0;
  const auto path = "/thumb_" + std::string(kImage);
  for (int i = 0; i < 3; ++i) {
    // The lambda uses the test's locals by reference, so the test must not end before all three
    // responders have left, which the final wait checks.
    app_->uri_schemes()[0].handler(app_, shell::SchemeRequest{"panel", "GET", path}, [&](shell::SchemeResponse) {
      std::unique_lock lock(m);
      const int me = ++entered;
      cv.notify_all();
      // Responders are numbered in the order they enter, so released = 1 frees the first alone.
      // Waiting gives up the mutex, which lets another responder enter.
      cv.wait(lock, [&] { return released >= me; });
      ++left;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered == 2; }));
  // On a timeout wait_for returns the predicate's value, so false means that no third responder
  // entered within 200 ms.
  EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return entered > 2; }))
      << "a third image was served while two were being handed over";
  // One place becomes free: responder 1 leaves, its thread takes the queued request, and that one
  // enters as number 3 while number 2 still waits.
  released = 1;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered == 3; }));
  released = 3;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return left == 3; }));
}

}  // namespace
}  // namespace zorvane::desktop

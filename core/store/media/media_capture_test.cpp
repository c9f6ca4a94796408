#include "core/store/media/media_capture.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <functional>
#include <thread>

#include "core/media/image.hpp"
#include "core/media/image_test_support.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/media/internal/media_files.hpp"
#include "core/store/media/media_uploads.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/test_support.hpp"
#include "core/store/media/internal/media_capture.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/history/delete.hpp"
#include "base/json.hpp"
#include "core/store/media/internal/media_uploads.hpp"

namespace zorvane::store {
namespace {

namespace fs = std::filesystem;
namespace mt = zorvane::media::testing;
using testing::StoreTest;

constexpr std::uint32_t kPng = 0;
constexpr std::uint32_t kDib = 2;

ClipCapture image_clip(std::vector<std::uint8_t> bytes, std::int64_t at = 1'000) {
  ClipCapture c;
  c.kind = 2;
  c.text = std::move(bytes);
  c.captured_at = at;
  c.source_app = "gimp";
  return c;
}

ClipCapture files_clip(std::string_view json, std::int64_t at = 1'000) {
  ClipCapture c;
  c.kind = 3;
  c.text.assign(json.begin(), json.end());
  c.captured_at = at;
  return c;
}

std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class MediaCaptureTest : public StoreTest {
 protected:
  StoreResult<IngestOutcome> ingest(const ClipCapture& c, std::uint32_t image_kind = kPng, bool shareable = true) {
    return store_->ingest_clip(c, image_kind, shareable, store_->settings());
  }
  std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::int64_t count(std::string_view sql) {
    auto c = raw_conn();
    auto n = c->query_row(sql, [](const sql::Statement& r) { return r.get_i64(0); });
    return n && *n ? **n : -1;
  }
  std::vector<std::string> media_files() {
    std::vector<std::string> out;
    for (const char* d : {"blobs", "thumbs"}) {
      for (auto& f : files_under(dir_.path() / d)) out.push_back(std::string(d) + "/" + f);
    }
    return out;
  }
  const std::vector<std::uint8_t> rgba_ = mt::solid(300, 200, 10, 120, 200, 255);
  const std::vector<std::uint8_t> png_ = mt::encode(rgba_, 300, 200);
};

TEST_F(MediaCaptureTest, StoresAPngWithItsThumbnailAndTouchesItWhenTheSamePixelsComeAsADib) {
  const auto first = ingest(image_clip(png_));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->status, IngestStatus::Inserted);
  const std::string id = *first->item_id;
  auto conn = raw_conn();
  auto row = conn->query_row("SELECT kind, category, width, height, blob_path, size FROM items WHERE id = ?1",
                             [](const sql::Statement& r) {
                               return r.columns<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string,
                                                std::int64_t>();
                             },
                             id);
  ASSERT_TRUE(row && *row);
  const auto [kind, category, width, height, blob, size] = **row;
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(category, 4);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 200);
  EXPECT_EQ(blob, "blobs/" + id + ".png");
  EXPECT_EQ(size, static_cast<std::int64_t>(png_.size()));
  EXPECT_EQ(read_file(dir_.path() / blob), png_);
  const auto thumb = media::is_png_within_limits(read_file(dir_.path() / "thumbs" / (id + ".png")));
  ASSERT_TRUE(thumb.has_value());
  EXPECT_EQ(thumb->width, 160U);

  // The same pixels as a DIB, captured "earlier": one item, touched, its use time kept.
  const auto again = ingest(image_clip(mt::dib32(300, 200, rgba_), 500), kDib);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, IngestStatus::Deduplicated);
  EXPECT_EQ(again->item_id, id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
  EXPECT_EQ(count("SELECT last_used_at FROM items"), 1'000);
  EXPECT_EQ(media_files().size(), 2U);
}

TEST_F(MediaCaptureTest, RefusesBadImagesAndLeavesNoFile) {
  std::vector<std::uint8_t> huge = png_;
  for (int i = 0; i < 4; ++i) huge[16 + i] = huge[20 + i] = static_cast<std::uint8_t>(20'000U >> (24 - 8 * i));
  std::vector<std::uint8_t> dib = mt::dib_header(40, 4, 4, 24);
  dib.resize(60);  // offsets past its end
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t kind;
    const char* reason;
  };
  const Case cases[] = {
      {"truncated PNG", std::vector<std::uint8_t>(png_.begin(), png_.begin() + 60), kPng, "invalid_image"},
      {"tiny PNG claiming 20,000 x 20,000", huge, kPng, "too_large"},
      {"DIB with offsets past its end", dib, kDib, "invalid_image"},
      {"no bytes", {}, kPng, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ingest(image_clip(c.bytes), c.kind);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, IngestStatus::Ignored);
    EXPECT_EQ(got->reason, c.reason);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
  EXPECT_TRUE(media_files().empty());
}

TEST_F(MediaCaptureTest, SettingsRefuseInTheirOrder) {
  store_->set_platform(build_platform_index());
  struct Case {
    const char* name;
    std::function<void(Settings&)> set;
    std::optional<std::string> app;
    const char* reason;
  };
  const Case cases[] = {
      {"paused wins", [](Settings& s) { s.paused = true; s.record_images = false; }, "keepassxc", "paused"},
      {"built-in list", [](Settings& s) { s.blacklist = {"keepassxc"}; }, "keepassxc", "excluded_app"},
      {"user's list, blanks and case", [](Settings& s) { s.blacklist = {"gimp"}; }, "  GIMP ", "blacklisted"},
      {"images off", [](Settings& s) { s.record_images = false; }, "gimp", "images_disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    c.set(s);
    ClipCapture clip = image_clip(png_);
    clip.source_app = c.app;
    const auto got = store_->ingest_clip(clip, kPng, true, s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->reason, c.reason);
  }
  // The snapshot allows images but the database says no: refused inside the transaction.
  SettingsPatch patch;
  patch.record_images = false;
  ASSERT_TRUE(store_->update_settings(patch).has_value());
  const auto got = store_->ingest_clip(image_clip(png_), kPng, true, Settings{});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->reason, "images_disabled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
  EXPECT_TRUE(media_files().empty());
}

TEST_F(MediaCaptureTest, AFailedCaptureLeavesNoFileAndNoRow) {
  // Fail the n-th statement of the writer for n = 1, 2, ... until the capture goes through.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    { StoreAccess::writer(*store_).conn().fail_nth_operation(n); }
    const auto got = ingest(image_clip(png_));
    { StoreAccess::writer(*store_).conn().fail_nth_operation(0); }
    if (got.has_value() && got->status == IngestStatus::Inserted) break;
    ASSERT_LT(n, 200U);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
    EXPECT_TRUE(media_files().empty()) << media_files().front();
  }
  EXPECT_EQ(media_files().size(), 2U);
}

TEST_F(MediaCaptureTest, DeleteAndClearRemoveTheFilesOnceUnreferenced) {
  const auto a = ingest(image_clip(png_));
  const auto b = ingest(image_clip(mt::encode(mt::solid(5, 5, 1, 1, 1, 255), 5, 5), 2'000));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(media_files().size(), 4U);
  ASSERT_TRUE(store_->remove_item(*a->item_id).has_value());
  EXPECT_EQ(media_files(), (std::vector<std::string>{"blobs/" + *b->item_id + ".png", "thumbs/" + *b->item_id + ".png"}));
  ASSERT_TRUE(store_->clear_unpinned().has_value());
  EXPECT_TRUE(media_files().empty());
}

TEST_F(MediaCaptureTest, TrimRemovesTheOldestImagesFiles) {
  SettingsPatch patch;
  patch.max_items = 1;
  ASSERT_TRUE(store_->update_settings(patch).has_value());
  const auto a = ingest(image_clip(png_, 1'000));
  const auto b = ingest(image_clip(mt::encode(mt::solid(5, 5, 1, 1, 1, 255), 5, 5), 2'000));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
  EXPECT_EQ(media_files(), (std::vector<std::string>{"blobs/" + *b->item_id + ".png", "thumbs/" + *b->item_id + ".png"}));
}

TEST_F(MediaCaptureTest, ThumbnailsAreMadeOnDemandAndRebuiltWhenDeleted) {
  const auto a = ingest(image_clip(png_));
  ASSERT_TRUE(a.has_value());
  const fs::path thumb = dir_.path() / "thumbs" / (*a->item_id + ".png");
  const auto original = read_file(thumb);
  fs::remove(thumb);
  const auto made = store_->ensure_thumbnail(*a->item_id);
  ASSERT_TRUE(made.has_value() && made->has_value());
  EXPECT_EQ(**made, read_file(thumb));
  EXPECT_EQ(media::is_png_within_limits(**made)->width, 160U);

  for (const std::string& id : {std::string("not-an-id"), std::string("01HZZZZZZZZZZZZZZZZZZZZZZZ")}) {
    const auto none = store_->ensure_thumbnail(id);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(MediaCaptureTest, AThumbnailMadeByTheCallerIsKeptOnlyWhenNoneIsStored) {
  const auto a = ingest(image_clip(png_));
  ASSERT_TRUE(a.has_value());
  const fs::path thumb = dir_.path() / "thumbs" / (*a->item_id + ".png");
  const auto original = read_file(thumb);
  int calls = 0;
  const std::vector<std::uint8_t> made_here = mt::encode(mt::solid(4, 4, 9, 9, 9, 255), 4, 4);
  auto make = [&]() -> StoreResult<std::optional<std::vector<std::uint8_t>>> {
    ++calls;
    return std::optional<std::vector<std::uint8_t>>(made_here);
  };
  // Stored: the file is the answer and nothing is made.
  auto got = store_->ensure_thumbnail(*a->item_id, make);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, original);
  EXPECT_EQ(calls, 0);
  // Deleted on disk: the caller's thumbnail is made once, kept and answered.
  fs::remove(thumb);
  got = store_->ensure_thumbnail(*a->item_id, make);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, made_here);
  EXPECT_EQ(read_file(thumb), made_here);
  EXPECT_EQ(calls, 1);
  // A maker's failure is the answer; none made is none kept.
  fs::remove(thumb);
  auto failing = []() -> StoreResult<std::optional<std::vector<std::uint8_t>>> {
    return tl::unexpected(StoreError::io("disk gone"));
  };
  EXPECT_FALSE(store_->ensure_thumbnail(*a->item_id, failing).has_value());
  auto nothing = []() -> StoreResult<std::optional<std::vector<std::uint8_t>>> {
    return std::optional<std::vector<std::uint8_t>>();
  };
  got = store_->ensure_thumbnail(*a->item_id, nothing);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(fs::exists(thumb));
}

TEST_F(MediaCaptureTest, TheSweepRemovesOrphansAndKeepsWhatIsReferenced) {
  const auto a = ingest(image_clip(png_));
  ASSERT_TRUE(a.has_value());
  const std::string orphan = "01J00000000000000000000000";
  for (const std::string& rel : {"blobs/" + orphan + ".png", "blobs/" + orphan + ".tmp", "thumbs/" + orphan + ".png",
                                "thumbs/" + orphan + ".tmp", std::string("blobs/notes.txt")}) {
    std::ofstream(dir_.path() / rel) << "x";
  }
  fs::create_directories(dir_.path() / "files" / (orphan + ".partial"));
  fs::create_directories(dir_.path() / "files" / orphan / "inner");
  ASSERT_TRUE(store_->sweep_orphan_media().has_value());
  EXPECT_EQ(media_files(), (std::vector<std::string>{"blobs/" + *a->item_id + ".png", "blobs/notes.txt",
                                                     "thumbs/" + *a->item_id + ".png"}));
  EXPECT_TRUE(fs::exists(dir_.path() / "files" / (orphan + ".partial")));
  EXPECT_FALSE(fs::exists(dir_.path() / "files" / orphan));
}

TEST_F(MediaCaptureTest, TheSizeBackfillSkipsRemoteOnlyImagesAndMarksUnreadableOnes) {
  const auto a = ingest(image_clip(png_));
  ASSERT_TRUE(a.has_value());
  auto conn = raw_conn();
  ASSERT_TRUE(conn->execute("UPDATE items SET width = NULL, height = NULL WHERE id = ?1", *a->item_id).has_value());
  ASSERT_TRUE(conn->execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, "
                            "preview) VALUES ('01J00000000000000000000001', 1, 1, 2, 4, 0, 0, x'01', 'd', '')")
                  .has_value());
  const auto missing = store_->images_missing_size();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::vector<std::string>{*a->item_id});
  EXPECT_EQ(store_->backfill_image_size(*a->item_id).value_or(false), true);
  EXPECT_EQ(count("SELECT width FROM items WHERE id = '" + *a->item_id + "'"), 300);

  ASSERT_TRUE(conn->execute("UPDATE items SET width = NULL WHERE id = ?1", *a->item_id).has_value());
  fs::remove(dir_.path() / ("blobs/" + *a->item_id + ".png"));
  EXPECT_EQ(store_->backfill_image_size(*a->item_id).value_or(true), false);
  EXPECT_EQ(count("SELECT width FROM items WHERE id = '" + *a->item_id + "'"), 0);
  EXPECT_TRUE(store_->images_missing_size()->empty());
}

TEST_F(MediaCaptureTest, TheRehashDigestComesFromTheManagedFileOnly) {
  const auto a = ingest(image_clip(png_));
  ASSERT_TRUE(a.has_value());
  const auto digest = media::png_pixel_digest(png_);
  EXPECT_EQ(image_digest_for_rehash(dir_.path(), "blobs/" + *a->item_id + ".png"), digest->digest);
  EXPECT_EQ(image_digest_for_rehash(dir_.path(), "../" + *a->item_id + ".png"), std::nullopt);
  fs::remove(dir_.path() / ("blobs/" + *a->item_id + ".png"));
  EXPECT_EQ(image_digest_for_rehash(dir_.path(), "blobs/" + *a->item_id + ".png"), std::nullopt);
}

TEST_F(MediaCaptureTest, ImagesAreRehashedAfterALanKeyChange) {
  const auto a = ingest(image_clip(png_));
  ASSERT_TRUE(a.has_value());
  PeerHashKey key{};
  key.fill(7);
  ASSERT_TRUE(set_peer_hash_key(*store_, key).has_value());
  // The worker runs on its own thread; wait (bounded) for it to finish its batches.
  for (int i = 0; i < 1000 && store_->image_rehash_running().load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(store_->image_rehash_running().load());
  const auto digest = media::png_pixel_digest(png_).value().digest;
  const HashKey expected = store_->content_hash(2, digest);
  auto conn = raw_conn();
  auto hash = conn->query_row("SELECT hash FROM items WHERE id = ?1", [](const sql::Statement& r) { return r.get_bytes(0); },
                              *a->item_id);
  ASSERT_TRUE(hash && *hash);
  EXPECT_EQ(**hash, std::vector<std::uint8_t>(expected.begin(), expected.end()));
  // The same picture captured now is the same item.
  const auto again = ingest(image_clip(png_, 5'000));
  EXPECT_EQ(again->item_id, a->item_id);
}

TEST_F(MediaCaptureTest, TheCacheEvictsLeastRecentlyUsedCopiesWithAServerOriginal) {
  auto conn = raw_conn();
  // id, last used, cached at, size, pinned, has a server copy
  struct Row {
    const char* id;
    std::int64_t used, cached, size;
    bool pinned, remote;
  };
  const Row rows[] = {{"01J00000000000000000000001", 10, 5, 40, false, true},
                      {"01J00000000000000000000002", 10, 5, 40, false, true},
                      {"01J00000000000000000000003", 1, 1, 40, true, true},
                      {"01J00000000000000000000004", 1, 1, 40, false, false},
                      {"01J00000000000000000000005", 1, 1, 40, false, true}};
  for (const auto& r : rows) {
    ASSERT_TRUE(conn->execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, "
                              "preview, blob_path, media_cached_at, pinned_at) VALUES (?1, ?2, 1, 2, 4, ?3, 0, ?1, 'd', '', "
                              "'blobs/' || ?1 || '.png', ?4, ?5)",
                              std::string(r.id), r.used, r.size, r.cached,
                              r.pinned ? std::optional<std::int64_t>(1) : std::nullopt)
                    .has_value());
    if (r.remote) {
      ASSERT_TRUE(conn->execute("INSERT INTO media_remote (remote_id, item_id, wire) VALUES (?1, ?1, x'00')",
                                std::string(r.id)).has_value());
    }
  }
  auto evicted = StoreAccess::write(*store_, [&](sql::Transaction& tx) { return enforce_media_cache_limit(tx.conn(), 200, std::nullopt); });
  ASSERT_TRUE(evicted.has_value());
  EXPECT_TRUE(evicted->empty());  // exactly at the limit
  evicted = StoreAccess::write(*store_, [&](sql::Transaction& tx) {
    return enforce_media_cache_limit(tx.conn(), 100, std::string_view("01J00000000000000000000005"));
  });
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(*evicted, (std::vector<std::string>{"blobs/01J00000000000000000000001.png",
                                                "blobs/01J00000000000000000000002.png"}));
}

TEST_F(MediaCaptureTest, AReceivedImageAttachesOnlyToAnImageWithoutBlob) {
  auto conn = raw_conn();
  for (const auto& [id, kind] : {std::pair{"01J00000000000000000000001", 2}, std::pair{"01J00000000000000000000002", 3}}) {
    ASSERT_TRUE(conn->execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, "
                              "preview) VALUES (?1, 1, 1, ?2, 4, 0, 0, ?1, 'd', '')",
                              std::string(id), std::int64_t{kind}).has_value());
  }
  const fs::path source = dir_.path() / "received.png";
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(png_.data()), static_cast<std::streamsize>(png_.size()));
  EXPECT_EQ(store_->attach_received_image("01J00000000000000000000002", source).value_or(true), false);
  EXPECT_TRUE(files_under(dir_.path() / "blobs").empty());
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(png_.data()), static_cast<std::streamsize>(png_.size()));
  EXPECT_EQ(store_->attach_received_image("01J00000000000000000000001", source).value_or(false), true);
  EXPECT_EQ(files_under(dir_.path() / "blobs").size(), 1U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE blob_path IS NOT NULL AND media_cached_at IS NOT NULL"), 1);
}

// Starts the store's background threads and waits (bounded) for the maintenance pass.
TEST(MediaMaintenance, SweepsOrphansAndFillsSizesOncePerStart) {
  testing::TempDir dir;
  const auto png = mt::encode(mt::solid(200, 100, 1, 2, 3, 255), 200, 100);
  std::string id;
  {
    auto store = testing::open_test_store(dir.path());
    ASSERT_NE(store, nullptr);
    ClipCapture c = image_clip(png);
    auto got = store->ingest_clip(c, kPng, true, store->settings());
    ASSERT_TRUE(got && got->item_id);
    id = *got->item_id;
    auto w = StoreAccess::writer(*store);
    ASSERT_TRUE(w.conn().execute("UPDATE items SET width = NULL, height = NULL").has_value());
  }
  fs::remove(dir.path() / "thumbs" / (id + ".png"));
  const fs::path orphan = dir.path() / "blobs" / "01J00000000000000000000009.png";
  std::ofstream(orphan) << "x";
  auto started = start_store(dir.path(), testing::test_device(), testing::test_dir_probe());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const auto width = [&] {
    auto conn = StoreAccess::read(*(*started));
    auto w = conn->query_row("SELECT width FROM items WHERE id = ?1",
                             [](const sql::Statement& r) { return r.get_opt_i64(0); }, id);
    return w && *w ? **w : std::nullopt;
  };
  for (int i = 0; i < 1000 && (fs::exists(orphan) || !width()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_EQ(width(), 200);
  EXPECT_TRUE(fs::exists(dir.path() / "thumbs" / (id + ".png")));
}

// ---- file sets ----

class FileCaptureTest : public MediaCaptureTest {
 protected:
  void SetUp() override {
    MediaCaptureTest::SetUp();
    src_ = dir_.path() / "src";
    fs::create_directories(src_ / "folder");
    std::ofstream(src_ / "b.txt") << "hello";
    std::ofstream(src_ / "a.pdf") << "x";
    std::ofstream(src_ / "folder" / "inner.txt") << "12";
  }
  std::string list(std::initializer_list<std::string> names) {
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back((src_ / n).string());
    return json::to_json(paths).value();
  }
  fs::path src_;
};

TEST_F(FileCaptureTest, StoresTheListInOrderWithStampsNamesAndPreview) {
  const auto got = ingest(files_clip(list({"b.txt", "folder", "a.pdf"})));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->status, IngestStatus::Inserted);
  auto conn = raw_conn();
  auto rows = conn->query_rows("SELECT ord, name, is_dir, size, mtime IS NOT NULL FROM item_files ORDER BY ord",
                               [](const sql::Statement& r) {
                                 return r.columns<std::int64_t, std::string, bool, std::optional<std::int64_t>, bool>();
                               });
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3U);
  EXPECT_EQ(std::get<1>((*rows)[0]), "b.txt");
  EXPECT_EQ(std::get<3>((*rows)[0]), 5);
  EXPECT_TRUE(std::get<2>((*rows)[1]));
  EXPECT_EQ(std::get<1>((*rows)[2]), "a.pdf");
  EXPECT_TRUE(std::get<4>((*rows)[2]));
  auto item = conn->query_row("SELECT i.kind, i.category, i.preview, i.file_count, b.text FROM items i JOIN item_bodies "
                              "b ON b.item_rowid = i.rowid",
                              [](const sql::Statement& r) {
                                return r.columns<std::int64_t, std::int64_t, std::string, std::int64_t, std::string>();
                              });
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(**item, std::make_tuple(std::int64_t{3}, std::int64_t{5}, std::string("b.txt"), std::int64_t{3},
                                    std::string("b.txt\nfolder\na.pdf")));

  const auto again = ingest(files_clip(list({"b.txt", "folder", "a.pdf"}), 2'000));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, IngestStatus::Deduplicated);
  EXPECT_EQ(again->item_id, got->item_id);
}

TEST_F(FileCaptureTest, RefusesBadListsAndWritesNothing) {
  const std::string abs = (src_ / "b.txt").string();
  struct Case {
    const char* name;
    std::string json;
    const char* reason;
  };
  const Case cases[] = {
      {"a relative entry", "[\"b.txt\"]", "invalid_paths"},
      {"text after the array", "[\"" + abs + "\"] x", "invalid_paths"},
      {"not an array of strings", "[1]", "invalid_paths"},
      {"an empty list", "[]", "empty"},
      {"over 8 MiB", "[\"" + std::string(kMaxFileListBytes, 'a') + "\"]", "too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ingest(files_clip(c.json));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, IngestStatus::Ignored);
    EXPECT_EQ(got->reason, c.reason);
  }
  EXPECT_TRUE(ingest(files_clip("[\"" + abs + "\"]  \n")).has_value());  // white space after is fine
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
}

// With cloud sync on and file sync chosen, a copied set is queued for upload only while the
// server is not known to lack media support; copied again after its add reached the server, it is
// only touched.
class FileUploadQueueTest : public FileCaptureTest {
 protected:
  void SetUp() override {
    FileCaptureTest::SetUp();
    testing::sign_in(*store_, "01HZZZZZZZZZZZZZZZZZZZZZZZ");
    SettingsPatch patch;
    patch.sync_files = true;
    ASSERT_TRUE(store_->update_settings(patch).has_value());
  }
  std::int64_t upload_rows(const std::string& id) {
    auto c = raw_conn();
    auto n = c->query_row("SELECT COUNT(*) FROM media_upload WHERE item_id = ?1",
                          [](const sql::Statement& r) { return r.get_i64(0); }, id);
    return n && *n ? **n : -1;
  }
};

TEST_F(FileUploadQueueTest, QueuedOnlyWhileTheServerMayTakeMedia) {
  struct Case {
    const char* name;
    std::optional<bool> media_support;  // what the server's information said, when it was asked
    std::int64_t rows;
  };
  const Case cases[] = {
      {"the server not asked yet", std::nullopt, 1},
      {"a server with media support", true, 1},
      {"a server without media support", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::exec(*store_, "DELETE FROM items; DELETE FROM media_upload");
    if (c.media_support) store_->set_sync_server_note("ACCOUNT", "https://sync.example", *c.media_support);
    const auto got = ingest(files_clip(list({"b.txt", "a.pdf"})));
    ASSERT_TRUE(got.has_value() && got->item_id) << (got ? "refused" : got.error().message());
    EXPECT_EQ(got->status, IngestStatus::Inserted);
    EXPECT_EQ(upload_rows(*got->item_id), c.rows);
    // Copied again: touched, and queued as the first copy was.
    const auto again = ingest(files_clip(list({"b.txt", "a.pdf"}), 2'000));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, IngestStatus::Deduplicated);
    EXPECT_EQ(upload_rows(*got->item_id), c.rows);
  }
}

// A file manager may keep the final slash of a folder's URI: "…/folder/" is the folder "folder",
// walked, shared and queued as "…/folder" would be, while a link or a file reached that way is not.
TEST_F(FileUploadQueueTest, APathEndingInASlashNamesTheEntryBeforeIt) {
  fs::create_directory_symlink(src_ / "folder", src_ / "toplink");
  struct Case {
    const char* name;
    std::string path;
    std::string stored_name;
    bool is_dir;
    std::optional<std::string> refusal;  // the upload row's failure; none: shared and queued
  };
  const std::string folder = (src_ / "folder").string();
  const Case cases[] = {
      {"a folder with a final slash", folder + "/", "folder", true, std::nullopt},
      {"a folder with two final slashes", folder + "//", "folder", true, std::nullopt},
      {"a folder with a final dot", folder + "/.", "folder", true, std::nullopt},
      {"a link to the folder with a final slash", (src_ / "toplink").string() + "/", "toplink", false,
       R"({"reason":"unsupported"})"},
      {"a file with a final slash", (src_ / "b.txt").string() + "/", "b.txt", false, R"({"reason":"missing"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::exec(*store_, "DELETE FROM items; DELETE FROM media_upload");
    const auto got = ingest(files_clip(json::to_json(std::vector<std::string>{c.path}).value()));
    ASSERT_TRUE(got.has_value() && got->item_id) << (got ? "refused" : got.error().message());
    EXPECT_EQ(got->status, IngestStatus::Inserted);
    auto conn = raw_conn();
    auto row = conn->query_row(
        "SELECT i.local_only, f.name, f.is_dir, u.state, u.failure FROM items i JOIN item_files f ON f.item_id = i.id\n"
        "JOIN media_upload u ON u.item_id = i.id WHERE i.id = ?1",
        [](const sql::Statement& r) {
          return r.columns<bool, std::string, bool, std::string, std::optional<std::string>>();
        },
        *got->item_id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, std::make_tuple(c.refusal.has_value(), c.stored_name, c.is_dir,
                                     std::string(c.refusal ? "failed" : "queued"), c.refusal));
    if (!c.refusal) {
      // The upload reads the folder itself, as its own checks (no link, a canonical path) need.
      EXPECT_EQ(store_->item_files_on_disk(*got->item_id).value(), std::vector<fs::path>{src_ / "folder"});
    }
  }
}

TEST_F(FileUploadQueueTest, ASetWhoseAddReachedTheServerIsNotUploadedAgain) {
  const auto got = ingest(files_clip(list({"b.txt", "a.pdf"})));
  ASSERT_TRUE(got.has_value() && got->item_id);
  const std::string id = *got->item_id;
  ASSERT_EQ(upload_rows(id), 1);
  // The upload loop posts the add and the server acknowledges it.
  {
    auto w = StoreAccess::writer(*store_);
    auto op = w.conn().query_row("SELECT op_id FROM media_upload WHERE item_id = ?1",
                                 [](const sql::Statement& r) { return r.get_text(0); }, id);
    ASSERT_TRUE(op && *op);
    ASSERT_TRUE(enqueue_media_add(w.conn(), **op, id, "{}", 1'500).has_value());
    ASSERT_TRUE(drop_upload_requeue_add(w.conn(), **op, id).value());
  }
  ASSERT_EQ(upload_rows(id), 0);
  const auto again = ingest(files_clip(list({"b.txt", "a.pdf"}), 2'000));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, IngestStatus::Deduplicated);
  EXPECT_EQ(again->item_id, id);
  EXPECT_EQ(upload_rows(id), 0) << "the set would be uploaded and added a second time";
}

TEST(FileStamps, ChangedOnlyWhenEveryValueIsKnownAndOneDiffers) {
  struct Case {
    const char* name;
    std::optional<FileMeta> now;
    bool changed;
  };
  const Case cases[] = {{"same", FileMeta{5, 100}, false},
                        {"size differs", FileMeta{6, 100}, true},
                        {"time differs", FileMeta{5, 101}, true},
                        {"no time now", FileMeta{6, std::nullopt}, false},
                        {"no stamp now", std::nullopt, false}};
  testing::TempDir dir;
  auto store = testing::open_test_store(dir.path());
  ASSERT_NE(store, nullptr);
  auto w = StoreAccess::writer(*store);
  auto& conn = w.conn();
  ASSERT_TRUE(conn.execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, "
                           "preview) VALUES ('01J00000000000000000000001', 1, 1, 3, 5, 0, 0, x'01', 'd', '')")
                  .has_value());
  ASSERT_TRUE(conn.execute("INSERT INTO item_files (item_id, ord, path, name, is_dir, size, mtime) VALUES "
                           "('01J00000000000000000000001', 0, '/a', 'a', 0, 5, 100)")
                  .has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FileCapture> files = {FileCapture{"/a", "a", FileStamp{true, false, c.now}}};
    EXPECT_EQ(read_item_file_stamps(conn, "01J00000000000000000000001", files).value(), c.changed);
  }
  EXPECT_FALSE(read_item_file_stamps(conn, "01J00000000000000000000001", {}).value());  // another count
}

TEST(MediaUploadQueue, ResetsOnlyRowsThatFailedForAnotherReasonThanQuota) {
  testing::TempDir dir;
  auto store = testing::open_test_store(dir.path());
  ASSERT_NE(store, nullptr);
  auto w = StoreAccess::writer(*store);
  auto& conn = w.conn();
  struct Case {
    const char* id;
    const char* state;
    std::optional<std::string> failure;
    bool reset;
  };
  const Case cases[] = {{"01J00000000000000000000001", "failed", std::string("{\"reason\":\"missing\"}"), true},
                        {"01J00000000000000000000002", "failed", std::nullopt, true},
                        {"01J00000000000000000000003", "failed", std::string("quota"), false},
                        {"01J00000000000000000000004", "uploading", std::nullopt, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(conn.execute("INSERT INTO media_upload (item_id, op_id, state, failure) VALUES (?1, ?1, ?2, ?3)",
                             std::string(c.id), std::string(c.state), c.failure).has_value());
    ASSERT_TRUE(queue_media_upload(conn, c.id, std::nullopt).has_value());
    auto state = conn.query_row("SELECT state FROM media_upload WHERE item_id = ?1",
                                [](const sql::Statement& r) { return r.get_text(0); }, std::string(c.id));
    EXPECT_EQ(**state, c.reset ? "queued" : c.state) << c.id;
  }
  ASSERT_TRUE(queue_media_upload(conn, "01J00000000000000000000009",
                                 FileSyncRejection{FileSyncRejection::TooMany{}}).has_value());
  auto failure = conn.query_row("SELECT state || ' ' || failure FROM media_upload WHERE item_id = ?1",
                                [](const sql::Statement& r) { return r.get_text(0); },
                                std::string("01J00000000000000000000009"));
  EXPECT_EQ(**failure, "failed {\"reason\":\"too_many\"}");
}

}  // namespace
}  // namespace zorvane::store

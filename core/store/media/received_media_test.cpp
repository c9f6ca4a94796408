#include "core/store/media/received_media.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/expected_macros.hpp"
#include "core/media/image_test_support.hpp"
#include "core/store/test_support.hpp"
#include "base/hash.hpp"

namespace zorvane::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;
using E = proto::MediaFileEntry;
using Kind = SyncDownloadError::Kind;

constexpr std::string_view kItem = "01J00000000000000000000001";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const std::uint8_t> bytes(std::string_view s) { return base::text_bytes(s); }

class ReceivedMediaTest : public StoreTest {
 protected:
  void insert_item(std::string_view id, int kind) {
    auto c = raw_conn();
    ASSERT_TRUE(c->execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, "
                           "device_id, preview) VALUES (?1, 1, 1, ?2, 5, 0, 0, ?1, 'd', '')",
                           std::string(id), std::int64_t{kind}).has_value());
  }
  FreeSpaceQuery free_space(std::uint64_t n) {
    return [n](const fs::path&) { return tl::expected<std::uint64_t, std::error_code>(n); };
  }
  tl::expected<StagingFile, SyncDownloadError> prepare(std::vector<E> entries, std::uint64_t total,
                                                       std::uint64_t free = UINT64_MAX) {
    return prepare_staging_folder(store_->path_claims(), dir_.path() / "files" / std::string(kItem), std::move(entries), total,
                                  testing::test_dir_probe(), free_space(free));
  }
  std::function<StoreResult<bool>(sql::Connection&)> available_ = [](sql::Connection&) -> StoreResult<bool> { return true; };
  base::CancelToken download_, shutdown_;
};

TEST_F(ReceivedMediaTest, StagesAndPublishesASetWithItsEmptyEntries) {
  insert_item(kItem, 3);
  const std::vector<E> entries = {{"a.txt", 3}, {"d", 0, true}, {"d/b.txt", 2}, {"d/empty", 0}, {"d/e", 0, true}};
  auto staging = prepare(entries, 5);
  ASSERT_TRUE(staging.has_value()) << staging.error().message();
  ASSERT_TRUE(staging->write(bytes("abc")).has_value());
  ASSERT_TRUE(staging->write(bytes("xy")).has_value());
  std::vector<std::string> marked;
  const MarkDownloaded mark = [&](const fs::path& p, bool, bool) -> tl::expected<void, std::string> {
    marked.push_back(p.filename().string());
    return {};
  };
  ASSERT_TRUE(publish_received_files(*store_, kItem, download_, shutdown_, std::move(*staging), mark, available_));
  const fs::path set = dir_.path() / "files" / std::string(kItem);
  EXPECT_EQ(read_all(set / "a.txt"), "abc");
  EXPECT_EQ(read_all(set / "d" / "b.txt"), "xy");
  EXPECT_TRUE(fs::is_regular_file(set / "d" / "empty"));
  EXPECT_TRUE(fs::is_directory(set / "d" / "e"));
  EXPECT_FALSE(fs::exists(dir_.path() / "files" / (std::string(kItem) + ".partial")));
  EXPECT_EQ(marked, (std::vector<std::string>{"e", "empty", "b.txt", "d", "a.txt"}));  // last to first
}

TEST_F(ReceivedMediaTest, RefusesWhatCannotBeStagedOrPublished) {
  insert_item(kItem, 3);
  {
    auto first = prepare({{"a", 1}}, 1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(prepare({{"a", 1}}, 1).error().kind, Kind::InProgress);
  }
  EXPECT_TRUE(prepare({{"a", 1}}, 1).has_value());  // the claim went with the first
  EXPECT_EQ(prepare({{"a", 1}}, 1'000, 1'000 + kFreeSpaceMargin - 1).error().kind, Kind::DiskSpace);
  EXPECT_TRUE(prepare({{"a", 1}}, 1'000, 1'000 + kFreeSpaceMargin).has_value());
  EXPECT_EQ(prepare({{"a/b", 1}}, 1).error().kind, Kind::Integrity);  // folder not listed first
  {
    auto staging = prepare({{"a", 2}}, 2);
    ASSERT_TRUE(staging.has_value());
    EXPECT_EQ(staging->write(bytes("abc")).error(), std::errc::invalid_argument);
  }
  {
    auto staging = prepare({{"a", 2}}, 2);
    ASSERT_TRUE(staging->write(bytes("a")).has_value());
    EXPECT_EQ(publish_received_files(*store_, kItem, download_, shutdown_, std::move(*staging), {}, available_).error().kind,
              Kind::Integrity);
  }
  {
    auto staging = prepare({{"a", 1}}, 1);
    ASSERT_TRUE(staging->write(bytes("a")).has_value());
    const auto gone = [](sql::Connection&) -> StoreResult<bool> { return false; };
    EXPECT_EQ(publish_received_files(*store_, kItem, download_, shutdown_, std::move(*staging), {}, gone).error().kind,
              Kind::OriginalUnavailable);
  }
  {
    auto staging = prepare({{"a", 1}}, 1);
    ASSERT_TRUE(staging->write(bytes("a")).has_value());
    base::CancelToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(publish_received_files(*store_, kItem, cancelled, shutdown_, std::move(*staging), {}, available_).error().kind,
              Kind::Cancelled);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "files" / std::string(kItem)));
  EXPECT_FALSE(fs::exists(dir_.path() / "files" / (std::string(kItem) + ".partial")));
}

TEST_F(ReceivedMediaTest, PublishingForAnItemWithMediaChangesNothing) {
  insert_item(kItem, 3);
  auto c = raw_conn();
  ASSERT_TRUE(c->execute("UPDATE items SET blob_path = 'files/' || id").has_value());
  auto staging = prepare({{"a", 1}}, 1);
  ASSERT_TRUE(staging->write(bytes("a")).has_value());
  EXPECT_TRUE(publish_received_files(*store_, kItem, download_, shutdown_, std::move(*staging), {}, available_));
  EXPECT_FALSE(fs::exists(dir_.path() / "files" / std::string(kItem)));
  EXPECT_FALSE(fs::exists(dir_.path() / "files" / (std::string(kItem) + ".partial")));
}

// A downloaded image as the download keeps it: written through a staging file, then stored.
StoreResult<std::vector<std::string>> cache_image(Store& store, std::string_view id, std::span<const std::uint8_t> png,
                                                  const media::PixelDigest& digest) {
  ZV_ASSIGN_OR_RETURN(auto staging, prepare_image_staging(store.data_dir_path()), StoreError::io(error.message()));
  ZV_TRY(staging.write(png), StoreError::io(error.message()));
  return cache_staged_image(store, id, std::move(staging), digest, {});
}

TEST_F(ReceivedMediaTest, ADownloadedImageIsACacheCopy) {
  insert_item(kItem, 2);
  std::vector<StoreEvent> events;
  store_->add_settings_listener([&](StoreEvent e) { events.push_back(std::move(e)); });
  const auto png = media::testing::encode(media::testing::solid(4, 4, 1, 2, 3, 255), 4, 4);
  const auto digest = media::png_pixel_digest(png).value().digest;
  EXPECT_FALSE(cache_image(*store_, "01J00000000000000000000009", png, digest).has_value());
  EXPECT_TRUE(events.empty()) << "a refused image is not announced";
  const auto evicted = cache_image(*store_, kItem, png, digest);
  ASSERT_TRUE(evicted.has_value()) << evicted.error().message();
  auto c = raw_conn();
  auto row = c->query_row("SELECT blob_path, media_cached_at IS NOT NULL FROM items WHERE id = ?1",
                          [](const sql::Statement& r) { return r.columns<std::string, bool>(); }, std::string(kItem));
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE(std::get<1>(**row));
  EXPECT_EQ(read_all(dir_.path() / std::get<0>(**row)), std::string(png.begin(), png.end()));
  // A second download of an item that has its blob writes nothing.
  EXPECT_TRUE(cache_image(*store_, kItem, png, digest).value().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "blobs"), fs::directory_iterator()), 1);
  // Each stored download tells the pages the top item, so that they show the image.
  const StoreEvent told = ItemsChanged{std::nullopt, std::nullopt, std::string(kItem)};
  EXPECT_EQ(events, (std::vector<StoreEvent>{told, told}));
}

TEST_F(ReceivedMediaTest, APeersFileSetAttachesOnlyToAFileItemWithoutMedia) {
  insert_item(kItem, 3);
  insert_item("01J00000000000000000000002", 2);
  const fs::path source = dir_.path() / "received.bin";
  const std::vector<E> entries = {{"a", 2}, {"b", 0, true}, {"b/c", 3}};
  std::ofstream(source) << "..xyz";
  EXPECT_EQ(attach_received_files(*store_, "01J00000000000000000000002", source, entries).value_or(true), false);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_FALSE(fs::exists(dir_.path() / "files" / "01J00000000000000000000002"));
  std::ofstream(source) << "..xyz";
  ASSERT_EQ(attach_received_files(*store_, kItem, source, entries).value_or(false), true);
  EXPECT_EQ(read_all(dir_.path() / "files" / std::string(kItem) / "b" / "c"), "xyz");
  std::ofstream(source) << "..";  // too short for the entries
  insert_item("01J00000000000000000000003", 3);
  EXPECT_FALSE(attach_received_files(*store_, "01J00000000000000000000003", source, entries).has_value());
  EXPECT_FALSE(fs::exists(dir_.path() / "files" / "01J00000000000000000000003.partial"));
  EXPECT_EQ(attach_received_files(*store_, kItem, source, {{"../x", 1}}).error().message(),
            "invalid argument: unsafe file entries");
}

}  // namespace
}  // namespace zorvane::store

/*
 * Checks how a sealed remote image becomes database rows: a new item with only a thumbnail, an
 * alias of a local item with the same pixels, or nothing. The tests seal small pictures with test
 * keys, insert them in a write transaction, compare the returned counters and then read the tables
 * with plain SQL. Two further paths are covered: the flag that marks a server copy as expired,
 * which moves only for the current session, and the apply and restore routes.
 */
#include "core/cloud/remote_media.hpp"
#include "core/store/cloud/cloud_apply.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/cloud/apply.hpp"
#include "core/cloud/media_test_support.hpp"
#include "core/store/history/detached_media.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/cloud/internal/cloud_apply.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
namespace zct = zorvane::cloud::testing;
using zorvane::crypto::testing::test_id;

namespace {

class RemoteMediaTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    zst::StoreTest::SetUp();
    zst::sign_in(*store_, zct::kThisDevice);
  }

  // Counters start from zero on each call, so the result tells what became of this one item.
  zs::RemoteApplyCounts insert(const zorvane::proto::SyncItem& item) {
    zs::RemoteApplyCounts c;
    zst::in_tx(*store_, [&](zs::sql::Connection& conn) -> zs::StoreResult<void> {
      return zs::insert_remote_image(conn, *store_, item, zc::open_remote_image(keys_, item), c, false);
    });
    return c;
  }

  // The changed flag follows from the numbers: counts(0, 1, 0, 0) expects it set because a merge
  // changes the history, while counts(0, 0, 1, 0) and counts(0, 0, 0, 1) expect it clear.
  static zs::RemoteApplyCounts counts(std::uint32_t inserted, std::uint32_t merged, std::uint32_t present,
                                      std::uint32_t skipped) {
    return zs::RemoteApplyCounts{inserted, merged, present, skipped, inserted + merged > 0};
  }

  // Describes the sign-in made by SetUp with the store's present reset generation, so it counts as
  // current until a test alters a field.
  zc::CloudSession session() {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    return zc::CloudSession{w.reset_generation(), "ACCOUNT", zct::kThisDevice, "https://sync.example", std::nullopt};
  }

  std::optional<std::int64_t> int_of(const std::string& sql) { return zst::int_value(*store_, sql); }
  std::optional<std::string> text_of(const std::string& sql) { return zst::text_value(*store_, sql); }

  zorvane::crypto::ItemKeys keys_ = zct::test_keys();
  const std::vector<std::uint8_t> png_ = zct::solid_png(20, 10);
};

TEST_F(RemoteMediaTest, RemoteImageIsRecordedWithItsThumbnailAndNoBytes) {
  const std::string id = test_id(1);
  const auto thumb = zct::solid_png(8, 4, 30);
  auto sealed = zct::sealed_image(keys_, id, png_,
                                  {.thumbnail = thumb, .thumb = zorvane::proto::MediaImage{"image/png", 8, 4}});
  EXPECT_EQ(insert(sealed.item), counts(1, 0, 0, 0));
  // Four columns are packed into one number: 2411 means kind 2, category 4, origin 1 and no blob
  // path.
  EXPECT_EQ(int_of("SELECT kind * 1000 + category * 100 + origin * 10 + (blob_path IS NULL) FROM items WHERE id = '" +
                   id + "'"),
            2411);
  // The size is that of the full picture, although its bytes are not here.
  EXPECT_EQ(int_of("SELECT size FROM items WHERE id = '" + id + "'"), static_cast<std::int64_t>(png_.size()));
  EXPECT_EQ(int_of("SELECT width * 1000 + height FROM items WHERE id = '" + id + "'"), 20010);
  EXPECT_EQ(text_of("SELECT source_app FROM items WHERE id = '" + id + "'"), "painter");
  EXPECT_EQ(int_of("SELECT norm_hash IS NOT NULL FROM items WHERE id = '" + id + "'"), 1);
  EXPECT_EQ(int_of("SELECT length(thumbnail) FROM media_remote WHERE remote_id = '" + id + "' AND item_id = '" + id +
                   "' AND expired = 0"),
            static_cast<std::int64_t>(thumb.size()));
  // The same add again is known.
  EXPECT_EQ(insert(sealed.item), counts(0, 0, 1, 0));
  // So is an id that is an alias of a local item, or one the server deleted.
  zst::exec(*store_, "INSERT INTO item_alias (alias_id, item_id) VALUES ('" + test_id(2) + "', '" + id + "')");
  // A different picture is used, so that only the alias, and not equal pixels, can make this add
  // count as present.
  EXPECT_EQ(insert(zct::sealed_image(keys_, test_id(2), zct::solid_png(3, 3)).item), counts(0, 0, 1, 0));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM media_remote"), 1);
}

// Each case departs from a valid image in one respect. All use the same id, which works because a
// skipped image leaves no row behind; the last insert shows that the id is still free.
TEST_F(RemoteMediaTest, UnusableImagesAreCountedAndNotRecorded) {
  const auto other_keys = zorvane::crypto::derive_item_keys(zorvane::crypto::testing::filled_key(99));
  using zorvane::proto::MediaImage;
  struct Case {
    const char* name;
    std::function<zct::SealedMedia()> make;
  };
  const std::string id = test_id(3);
  // The limits are tried just beyond their edge. 8000 x 5001 is 40,008,000 pixels with both sides
  // well under 16384, so only the pixel count can refuse it. 0x2000001 is 33,554,433, one more
  // than 32 MiB, and is just a declared length: the picture itself stays small.
  const std::vector<Case> cases = {
      {"sealed under another key", [&] { return zct::sealed_image(other_keys, id, png_); }},
      {"not a PNG", [&] { return zct::sealed_image(keys_, id, png_, {.image = MediaImage{"image/jpeg", 20, 10}}); }},
      {"no width", [&] { return zct::sealed_image(keys_, id, png_, {.image = MediaImage{"image/png", 0, 10}}); }},
      {"side above 16384",
       [&] { return zct::sealed_image(keys_, id, png_, {.image = MediaImage{"image/png", 16385, 10}}); }},
      {"more than 40 million pixels",
       [&] { return zct::sealed_image(keys_, id, png_, {.image = MediaImage{"image/png", 8000, 5001}}); }},
      {"one byte over 32 MiB",
       [&] { return zct::sealed_image(keys_, id, png_, {.declared_len = 0x2000001, .chunk_size = 4194304}); }},
      {"thumbnail of 257 x 10",
       [&] {
         // Picture and metadata agree on 257 x 10, so a mismatch between them cannot be the reason
         // for the refusal.
         return zct::sealed_image(keys_, id, png_,
                                  {.thumbnail = zct::solid_png(257, 10), .thumb = MediaImage{"image/png", 257, 10}});
       }},
      {"thumbnail header differs from its metadata",
       [&] {
         return zct::sealed_image(keys_, id, png_,
                                  {.thumbnail = zct::solid_png(8, 4), .thumb = MediaImage{"image/png", 8, 5}});
       }},
      {"hash of another digest",
       [&] {
         // This preview is a well-formed digest that does not belong to the picture. A preview
         // that is no digest at all does not cause a refusal, as the later test with free text
         // shows.
         auto s = zct::sealed_image(keys_, id, png_, {.preview = zorvane::proto::digest_to_json({})});
         return s;
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insert(c.make().item), counts(0, 0, 0, 1)) << c.name;
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM items"), 0) << c.name;
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM media_remote"), 0) << c.name;
  }
  // Exactly 32 MiB is taken.
  EXPECT_EQ(insert(zct::sealed_image(keys_, id, png_, {.declared_len = 0x2000000, .chunk_size = 4194304}).item),
            counts(1, 0, 0, 0));
}

TEST_F(RemoteMediaTest, SamePixelsAsALocalImageBecomeAnAlias) {
  // The pixel digest is hashed once more by the store, which gives the value an arriving image is
  // matched on through norm_hash.
  const auto digest = zorvane::media::png_pixel_digest(png_).value().digest;
  const auto norm = store_->content_hash(2, digest);
  const std::string local = zst::item_id(5);
  {
    // The plain hash is x'01', so only norm_hash can match. The block ends the writer before
    // insert() opens its own transaction.
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto r = w->execute(
        "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, norm_hash, "
        "device_id, preview, blob_path) VALUES (?1, 1, 1, 2, 4, 10, 0, x'01', ?2, 'D', '', 'blobs/x.png')",
        local, zs::sql::Blob(std::span<const std::uint8_t>(norm)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  const std::string id = test_id(6);
  EXPECT_EQ(insert(zct::sealed_image(keys_, id, png_).item), counts(0, 1, 0, 0));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM items"), 1);
  EXPECT_EQ(text_of("SELECT item_id FROM media_remote WHERE remote_id = '" + id + "'"), local);
  EXPECT_EQ(text_of("SELECT item_id FROM item_alias WHERE alias_id = '" + id + "'"), local);
}

// A picture whose preview is free text is still taken, but with no digest to compare it gets no
// norm_hash.
TEST_F(RemoteMediaTest, PreviewThatIsNoDigestTakesPartInNoMatching) {
  const std::string first = test_id(7);
  const std::string second = test_id(8);
  EXPECT_EQ(insert(zct::sealed_image(keys_, first, png_, {.preview = "a picture"}).item), counts(1, 0, 0, 0));
  EXPECT_EQ(int_of("SELECT norm_hash IS NULL FROM items WHERE id = '" + first + "'"), 1);
  // In place of a picture digest the hash is taken over the item's own id, so two such pictures do
  // not share one.
  const auto own = store_->content_hash(2, zorvane::base::text_bytes(first));
  {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto stored = w->query_row("SELECT hash FROM items WHERE id = ?1",
                               [](const zs::sql::Statement& st) { return st.get_blob(0); }, first);
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE(std::equal(own.begin(), own.end(), (*stored)->begin(), (*stored)->end()));
  }
  // A later identical picture is not matched against it.
  EXPECT_EQ(insert(zct::sealed_image(keys_, second, png_).item), counts(1, 0, 0, 0));
}

TEST_F(RemoteMediaTest, ExpiryFlagMovesOnceAndOnlyForTheCurrentSession) {
  const std::string id = test_id(9);
  ASSERT_EQ(insert(zct::sealed_image(keys_, id, png_).item), counts(1, 0, 0, 0));
  // Counts every event the listener gets, so the total of 1 further down proves that the second
  // mark, which moved nothing, also announced nothing.
  std::atomic<int> events{0};
  auto listener = store_->add_settings_listener([&](zs::StoreEvent) { ++events; });
  const auto s = session();
  EXPECT_EQ(zc::mark_remote_media_expired(*store_, s, id, id), true);
  EXPECT_EQ(zc::mark_remote_media_expired(*store_, s, id, id), false);
  EXPECT_EQ(int_of("SELECT expired FROM media_remote"), 1);
  EXPECT_EQ(events.load(), 1);
  EXPECT_EQ(zc::remote_media_current(*store_, s, id, id), true);
  EXPECT_EQ(zc::remote_media_current(*store_, s, id, test_id(10)), false);
  // Clearing has to come before the checks with the other account: with the flag still set, a
  // false answer there could just mean that it was set already.
  ASSERT_TRUE(zc::clear_remote_media_expired(*store_, s, id, id));
  EXPECT_EQ(int_of("SELECT expired FROM media_remote"), 0);

  auto gone = s;
  gone.account_id = "OTHER";
  EXPECT_EQ(zc::mark_remote_media_expired(*store_, gone, id, id), false);
  EXPECT_EQ(int_of("SELECT expired FROM media_remote"), 0);
  EXPECT_EQ(zc::remote_media_current(*store_, gone, id, id), false);
  // The listener refers to the local counter, so it has to go before the counter does.
  store_->remove_listener(listener);
}

TEST_F(RemoteMediaTest, ApplyRecordsReceivedImagesAndRestoreUsesTheSameInsert) {
  const std::string id = test_id(11);
  auto op = zct::op(1, zorvane::proto::OpType::Add, id);
  op.item = zct::sealed_image(keys_, id, png_).item;
  zc::ApplyCounters c;
  std::vector<zs::RemovedMedia> removed;
  const zc::ApplyContext ctx{*store_, zct::kThisDevice};
  zst::in_tx(*store_, [&](zs::sql::Connection& conn) {
    return zs::apply_cloud_op(conn, ctx, zc::open_cloud_op(keys_, zct::kThisDevice, op), c, removed);
  });
  EXPECT_EQ(c.inserted, 1u);
  EXPECT_TRUE(c.changed);

  // Restore: the image record comes back through the inserter; a wire that is no SyncItem is left.
  zst::exec(*store_, "DELETE FROM items");
  // With the items gone the record can be inserted afresh; otherwise its id would count as known.
  auto inserter = zc::remote_media_inserter(*store_, keys_);
  // The inserter takes a JSON value, so the item is written out and parsed again before it is
  // handed over.
  std::string wire;
  ASSERT_TRUE(zorvane::json::write_json(wire, *op.item));
  auto value = zorvane::json::parse(wire);
  ASSERT_TRUE(value.has_value());
  zs::RestoreInsert got;
  zst::in_tx(*store_, [&](zs::sql::Connection& conn) -> zs::StoreResult<void> {
    ZV_ASSIGN_OR_RETURN(got, inserter(conn, *value));
    // A null value is no error: an error would leave the lambda here and fail the transaction. It
    // just reports that nothing was inserted.
    ZV_ASSIGN_OR_RETURN(auto bad, inserter(conn, zorvane::json::Value()));
    EXPECT_FALSE(bad.inserted);
    return {};
  });
  EXPECT_TRUE(got.inserted);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM media_remote WHERE item_id = '" + id + "'"), 1);
}

}  // namespace

/*
 * Exercises storing, serving, automatic download and announcing of peer media on the fixture's
 * store, then checks the tables and the files on disk. `PeerMedia` inserts descriptions the way a
 * peer's add would; `ServedMedia` and `Announce` build on it but write item rows directly, because
 * they need items this device owns. Descriptions use fill bytes for hashes and digests, so a
 * matching seed means matching content. Files on disk are runs of 'x', which leaves the size as
 * the thing that tells them apart.
 */
#include "core/store/lan/peer_media.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/media/image.hpp"
#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/test_support.hpp"
#include "core/store/lan/internal/peer_media.hpp"
#include "core/store/lan/internal/peer_reconcile.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"

namespace zs = zorvane::store;
namespace fs = std::filesystem;
using zs::MediaDesc;
using zs::MediaKind;

namespace {

// Pads with zeros to a fixed 26 characters: `id_of(7)` is "01J", 22 zeros and "7". The ids must
// pass the validity check, or every insert would be refused.
std::string id_of(int n) {
  std::string s = std::to_string(n);
  return "01J" + std::string(23 - s.size(), '0') + s;
}

std::vector<std::uint8_t> tiny_png() {
  // 2 by 2 pixels at four bytes each make the 16 bytes, all set to 0x80.
  const std::vector<std::uint8_t> rgba(4 * 4, 0x80);
  return zorvane::media::encode_png(rgba, 2, 2, std::nullopt, 1).value();
}

MediaDesc image_desc(std::uint8_t hash_seed, std::uint64_t size) {
  MediaDesc d;
  d.kind = MediaKind::Image;
  d.size = size;
  // The seed decides identity: two images with the same seed are the same content to
  // `insert_peer_item`, which makes the second an alias.
  d.hash.fill(hash_seed);
  // The same digest for every image; `ServedMedia` asks for exactly these bytes.
  d.digest = std::vector<std::uint8_t>(32, 0xd1);
  d.width = 2;
  d.height = 2;
  return d;
}

MediaDesc files_desc(std::vector<zs::MediaFileEntry> entries, std::uint64_t size) {
  MediaDesc d;
  d.kind = MediaKind::File;
  d.size = size;
  // The hash is fixed, so a second set inserted in the same test would become an alias of the
  // first.
  d.hash.fill(0x33);
  d.digest = std::vector<std::uint8_t>(32, 0xd2);
  d.entries = std::move(entries);
  return d;
}

// Creates missing parent folders and replaces an existing file, so a second call with another
// count changes the file's size. The temporary stream closes at the end of the statement, so the
// bytes are written before the test goes on.
void write_bytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

class PeerMedia : public zs::testing::StoreTest {
 protected:
  // Returns the id the item is stored under, or none for a refusal. A failed write also gives none
  // but marks the test as failed, so the two cannot be mixed up.
  std::optional<std::string> insert(const std::string& id, const MediaDesc& d, std::int64_t at = 1'000) {
    zs::AddContent content;
    content.media = d;
    auto r = zs::StoreAccess::write(*store_, [&](zs::sql::Transaction& tx) {
      return zs::insert_peer_item(tx.conn(), *store_, id_of(900), id, at, content, d);
    });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::nullopt;
  }
  std::int64_t count(const std::string& sql) {
    auto c = raw_conn();
    // -1 stands for no row, which keeps it apart from a real count of 0.
    return c->query_row(sql, [](const zs::sql::Statement& st) { return st.get_i64(0); }).value().value_or(-1);
  }
};

// Each case breaks a single rule and is otherwise acceptable, so a refusal points to that rule.
// The table counts at the end show that nothing was written on the way to a refusal.
TEST_F(PeerMedia, RefusesDescriptionsOutOfBounds) {
  using E = zs::MediaFileEntry;
  MediaDesc big_thumb = image_desc(1, 10);
  // One byte over the bound of 524,288.
  big_thumb.thumb = std::vector<std::uint8_t>(524'289, 0);
  MediaDesc short_digest = image_desc(1, 10);
  short_digest.digest = std::vector<std::uint8_t>(31, 0);
  MediaDesc image_with_entry = image_desc(1, 10);
  image_with_entry.entries = {E{"a", 10, false, false}};
  std::vector<E> many(1'001, E{"f", 0, false, false});
  // Distinct names and sizes of 0 that add up to the described 0 leave the number of entries as
  // the only thing wrong.
  for (std::size_t i = 0; i < many.size(); ++i) many[i].path = "f" + std::to_string(i);
  const struct {
    const char* name;
    MediaDesc desc;
    std::string id;
  } cases[] = {
      {"thumbnail over 512 KiB", big_thumb, id_of(1)},
      {"digest not 32 bytes", short_digest, id_of(1)},
      {"image with entries", image_with_entry, id_of(1)},
      {"size over 4 GiB", image_desc(1, 4'294'967'297ULL), id_of(1)},
      {"path-like item id", image_desc(1, 10), "../../etc"},
      {"sizes 3 + 4 for 8", files_desc({E{"a", 3, false, false}, E{"b", 4, false, false}}, 8), id_of(1)},
      {"folder of size 1", files_desc({E{"d", 1, true, false}}, 1), id_of(1)},
      {"1,001 entries", files_desc(many, 0), id_of(1)},
      {"no entries", files_desc({}, 0), id_of(1)},
      {"entry climbing out", files_desc({E{"../x", 1, false, false}}, 1), id_of(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insert(c.id, c.desc), std::nullopt) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_media"), 0);
}

// The entry sizes 3 and 4 have to add up to the described 7, or the set would be refused before
// anything is stored.
TEST_F(PeerMedia, StoresAFileSetWithItsLocalNames) {
  using E = zs::MediaFileEntry;
  const std::string id = id_of(2);
  ASSERT_EQ(insert(id, files_desc({E{"a.txt", 3, false, false}, E{"b.txt", 4, false, false}}, 7)), id);
  auto c = raw_conn();
  auto row = c->query_row("SELECT preview, file_count, kind, category FROM items WHERE id = ?1",
                          [](const zs::sql::Statement& st) {
                            return st.row_as<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>,
                                             std::string, std::int64_t, std::int64_t, std::int64_t>();
                          },
                          id);
  ASSERT_TRUE(row && *row);
  // The preview is the first name, followed by two files, kind 3 for a file set and category 5.
  EXPECT_EQ(**row, std::make_tuple(std::string("a.txt"), 2, 3, 5));
  auto body = c->query_row("SELECT text FROM item_bodies JOIN items ON items.rowid = item_rowid WHERE id = ?1",
                           [](const zs::sql::Statement& st) { return st.get_text(0); }, id);
  EXPECT_EQ(body.value().value_or(""), "a.txt\nb.txt");
  auto paths = c->query_rows("SELECT path FROM item_files WHERE item_id = ?1 ORDER BY ord",
                             [](const zs::sql::Statement& st) { return st.get_text(0); }, id);
  ASSERT_EQ(paths.value().size(), 2U);
  // The path names the place under the data directory where the file will go; it does not exist
  // yet.
  EXPECT_EQ(fs::path(paths.value()[1]), dir_.path() / "files" / id / "b.txt");
  auto state = zs::load_item_blob_state(*store_, id);
  ASSERT_TRUE(state);
  // Remote, because the row has a peer's description and no `blob_path`.
  EXPECT_EQ(state->kind, zs::BlobState::Kind::Remote);
}

// The second insert uses another id but the same hash seed, so it returns the first id and adds an
// alias row instead of an item. Its later time, 5,000, replaces the 1,000 stored before.
TEST_F(PeerMedia, SameImageBecomesAnAliasOfTheLocalItem) {
  const std::string first = id_of(3);
  ASSERT_EQ(insert(first, image_desc(7, 10), 1'000), first);
  EXPECT_EQ(insert(id_of(4), image_desc(7, 10), 5'000), first);
  EXPECT_EQ(count("SELECT last_used_at FROM items WHERE id = '" + first + "'"), 5'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_alias WHERE alias_id = '" + id_of(4) + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
}

TEST_F(PeerMedia, KeepsOnlyAThumbnailThatIsAPngWithinLimits) {
  MediaDesc good = image_desc(1, 10);
  good.thumb = tiny_png();
  // Needs a different seed from `good`; with the same one it would become an alias and the count
  // of 2 below would fail.
  MediaDesc bad = image_desc(2, 10);
  // The five bytes spell "<svg>", which is no PNG, so the thumbnail is dropped while the item
  // stays.
  bad.thumb = std::vector<std::uint8_t>{'<', 's', 'v', 'g', '>'};
  ASSERT_TRUE(insert(id_of(5), good));
  ASSERT_TRUE(insert(id_of(6), bad));
  EXPECT_TRUE(fs::exists(dir_.path() / "thumbs" / (id_of(5) + ".png")));
  EXPECT_FALSE(fs::exists(dir_.path() / "thumbs" / (id_of(6) + ".png")));
  // The item itself is kept either way.
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 2);
}

// A local image with a description of our own and its blob path.
class ServedMedia : public PeerMedia {
 protected:
  // `described` goes into both the row's size and the description, whatever the file on disk
  // holds. That lets a case describe 10 bytes for a file of 9.
  void add_image(const std::string& id, const std::string& blob_path, std::uint64_t described) {
    auto c = raw_conn();
    const std::string hash = "h" + id;
    ASSERT_TRUE(c->execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, "
                           "hash, device_id, blob_path, preview) VALUES (?1, 1, 1, 2, 4, ?2, 0, 0, ?3, 'd', ?4, '')",
                           id, static_cast<std::int64_t>(described), zs::sql::Blob(std::string_view(hash)), blob_path));
    const auto desc = zorvane::json::to_json(image_desc(9, described)).value();
    ASSERT_TRUE(c->execute("INSERT INTO peer_media (item_id, remote, desc) VALUES (?1, 0, ?2)", id, desc));
  }
  std::span<const std::uint8_t, 32> digest() const { return std::span<const std::uint8_t, 32>(want_.data(), 32); }
  // Has to repeat the 0xd1 fill of `image_desc`; otherwise every case would be refused for its
  // digest and the path checks would go untested.
  std::array<std::uint8_t, 32> want_ = [] {
    std::array<std::uint8_t, 32> a{};
    a.fill(0xd1);
    return a;
  }();
};

TEST_F(ServedMedia, ServesOnlyManagedBlobsOfTheDescribedSize) {
  const fs::path outside = dir_.path() / "secret.txt";
  // Given the described size of 10 on purpose, so that only its location can be the reason for
  // refusing it.
  write_bytes(outside, 10);
  write_bytes(dir_.path() / "blobs" / (id_of(10) + ".png"), 10);
  write_bytes(dir_.path() / "blobs" / (id_of(11) + ".png"), 9);
  const struct {
    const char* name;
    std::string id;
    std::string blob_path;
    bool served;
  } cases[] = {
      {"managed blob", id_of(10), "blobs/" + id_of(10) + ".png", true},
      {"path outside blobs", id_of(12), "secret.txt", false},
      {"climbing path", id_of(13), "blobs/../secret.txt", false},
      {"file of another size", id_of(11), "blobs/" + id_of(11) + ".png", false},
  };
  for (const auto& c : cases) add_image(c.id, c.blob_path, 10);
  for (const auto& c : cases) {
    auto got = zs::peer_media_for_item(*store_, c.id, digest());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->has_value(), c.served) << c.name;
  }
  // The id served a moment ago is refused once the digest differs, so knowing an id is not enough.
  std::array<std::uint8_t, 32> other{};
  EXPECT_FALSE(zs::peer_media_for_item(*store_, id_of(10), other).value().has_value()) << "another digest";
}

TEST_F(PeerMedia, FileSetWhoseFolderIsGoneIsUnavailable) {
  using E = zs::MediaFileEntry;
  const std::string id = id_of(20);
  ASSERT_EQ(insert(id, files_desc({E{"a.txt", 3, false, false}}, 3)), id);
  auto c = raw_conn();
  // Marks the set as stored while its folder does not exist yet, which is the state under test.
  ASSERT_TRUE(c->execute("UPDATE items SET blob_path = ?2 WHERE id = ?1", id, "files/" + id));
  EXPECT_EQ(zs::load_item_blob_state(*store_, id)->kind, zs::BlobState::Kind::Unavailable);
  // Creates the folder and a file of the described size together. The folder alone turns the state
  // to Local; serving also needs the file with its 3 bytes.
  write_bytes(dir_.path() / "files" / id / "a.txt", 3);
  EXPECT_EQ(zs::load_item_blob_state(*store_, id)->kind, zs::BlobState::Kind::Local);
  std::array<std::uint8_t, 32> d{};
  // Matches the fill that `files_desc` uses for its digest.
  d.fill(0xd2);
  auto served = zs::peer_media_for_item(*store_, id, d);
  ASSERT_TRUE(served && *served);
  EXPECT_EQ((*served)->size, 3U);
  EXPECT_EQ(zs::load_item_blob_state(*store_, id_of(21))->kind, zs::BlobState::Kind::Unavailable) << "no such item";
}

TEST_F(PeerMedia, AutomaticDownloadTakesOnlyItemsWithinTheLimit) {
  // Large enough for the 24-hour window to start at 99,913,600,000. The case aged 86,400,001 ms is
  // created at 99,913,599,999, one millisecond too early.
  const std::int64_t now = 100'000'000'000;
  zs::SettingsPatch patch;
  // 1 means 1,048,576 bytes, the size in the first case; the second case is one byte above it.
  patch.auto_download_mb = std::optional<std::uint32_t>(1);
  ASSERT_TRUE(store_->update_settings(patch));
  // Each case alone: the newest qualifying item wins.
  const struct {
    const char* name;
    std::uint64_t row_size;
    std::uint64_t desc_size;
    std::int64_t age;
    bool offered;
  } cases[] = {
      {"exactly the limit", 1'048'576, 1'048'576, 0, true},
      {"one byte more", 1'048'577, 1'048'577, 0, false},
      {"description larger than the item", 10, 1'048'577, 0, false},
      {"description differs from the item", 10, 11, 0, false},
      {"24 h and 1 ms old", 10, 10, 86'400'001, false},
  };
  int n = 30;
  for (const auto& c : cases) {
    const std::string id = id_of(n++);
    // `n` has already moved on, so ids 30 to 34 go with hash seeds 31 to 35. Each case needs its
    // own seed to be stored as a new item.
    ASSERT_EQ(insert(id, image_desc(static_cast<std::uint8_t>(n), c.desc_size), now - c.age), id) << c.name;
    auto conn = raw_conn();
    // The insert copies the description's size into the row. Overwriting it here is how the two
    // sizes come to differ.
    ASSERT_TRUE(conn->execute("UPDATE items SET size = ?2 WHERE id = ?1", id, static_cast<std::int64_t>(c.row_size)));
    auto got = zs::next_peer_media_download(*store_, {}, now);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got == std::optional<std::string>(id), c.offered) << c.name;
    // The download query joins `peer_media` to `items`, so without its item this case can no
    // longer be offered in a later round.
    ASSERT_TRUE(conn->execute("DELETE FROM items WHERE id = ?1", id));
  }
  // The patch now carries an empty limit, which clears the setting. The item inserted next is new
  // and only 10 bytes, so the missing limit is the only reason it is not offered.
  patch.auto_download_mb = std::optional<std::uint32_t>();
  ASSERT_TRUE(store_->update_settings(patch));
  ASSERT_TRUE(insert(id_of(50), image_desc(50, 10), now));
  EXPECT_EQ(zs::next_peer_media_download(*store_, {}, now).value(), std::nullopt) << "limit not set";
}

}  // namespace

namespace {

class Announce : public PeerMedia {
 protected:
  // Writes an item as this device's own, without a `peer_media` row, so that announcing will find
  // it. `created` sets the order, newest first, and also fills the 32-byte hash, so each item
  // needs a different value below 256.
  void add_item(const std::string& id, int kind, std::optional<std::string> blob_path, std::int64_t size,
                std::int64_t created) {
    auto c = raw_conn();
    const std::vector<std::uint8_t> hash(32, static_cast<std::uint8_t>(created));
    ASSERT_TRUE(c->execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, "
                           "hash, device_id, blob_path, preview, norm_hash) VALUES (?1, ?2, ?2, ?3, 4, ?4, 0, 0, ?5, "
                           "'d', ?6, '', ?5)",
                           id, created, kind, size, zs::sql::Blob(hash), blob_path));
  }
  void add_file(const std::string& id, int ord, const fs::path& path) {
    auto c = raw_conn();
    ASSERT_TRUE(c->execute("INSERT INTO item_files (item_id, ord, path, name, is_dir) VALUES (?1, ?2, ?3, ?4, 0)", id,
                           ord, path.string(), path.filename().string()));
  }
  // None when the item has no `peer_media` row, which is how the test sees that an item was not
  // announced.
  std::optional<MediaDesc> desc_of(const std::string& id) {
    auto c = raw_conn();
    auto d = zs::read_peer_media_desc(*c, id).value();
    return d ? std::optional<MediaDesc>(d->first) : std::nullopt;
  }
};

TEST_F(Announce, DescribesOwnImagesAndFileSets) {
  const std::string with_file = id_of(60), without_file = id_of(61), files = id_of(62), refused = id_of(63);
  write_bytes(dir_.path() / "blobs" / (with_file + ".png"), 1'000);
  add_item(with_file, 2, "blobs/" + with_file + ".png", 1'000, 10);
  add_item(without_file, 2, std::nullopt, 777, 11);
  // A sibling of the data directory, not a folder inside it: the file filter applies only to files
  // outside. The fixture's own folder does not contain it, so the test removes it at the end.
  const fs::path outside = dir_.path().parent_path() / ("announce-" + files);
  write_bytes(outside / "a.txt", 3);
  write_bytes(outside / "tool.exe", 5);
  add_item(files, 3, std::nullopt, 3, 12);
  add_file(files, 0, outside / "a.txt");
  add_item(refused, 3, std::nullopt, 5, 13);
  add_file(refused, 0, outside / "tool.exe");

  // Four items and three descriptions: both images and the .txt set are announced, the .exe set is
  // not.
  EXPECT_EQ(zs::announce_peer_media(*store_).value(), 3U);
  const auto image = desc_of(with_file);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size, 1'000U);
  // Hashes the same 1,000 bytes of 'x' that were written to the blob, so the expected digest does
  // not depend on the code under test reading the file.
  const auto sha = zorvane::base::sha256({zorvane::base::text_bytes(std::string(1'000, 'x'))});
  EXPECT_EQ(image->digest, std::vector<std::uint8_t>(sha.begin(), sha.end()));
  const auto bare = desc_of(without_file);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->digest, std::nullopt) << "nothing to fetch: no peer can name a digest";
  EXPECT_EQ(bare->size, 777U);
  const auto set = desc_of(files);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->entries.size(), 1U);
  EXPECT_EQ(set->entries[0].path, "a.txt");
  EXPECT_FALSE(desc_of(refused)) << "the file-sync filter keeps .exe sets on this device";
  // The set is served as described; an announcement never replaces a row.
  std::array<std::uint8_t, 32> d{};
  // The digest is taken from the stored description, as a peer that received it would name it.
  std::copy(set->digest->begin(), set->digest->end(), d.begin());
  auto served = zs::peer_media_for_item(*store_, files, d);
  ASSERT_TRUE(served && *served);
  EXPECT_EQ((*served)->files.size(), 1U);
  // The file grows from 3 to 4 bytes, so the new walk no longer equals the described entries.
  write_bytes(outside / "a.txt", 4);
  EXPECT_FALSE(zs::peer_media_for_item(*store_, files, d).value()) << "a file that changed is not served";
  // The three described items already have rows, even the one whose file has just changed, and the
  // .exe set is refused again, so nothing is written.
  EXPECT_EQ(zs::announce_peer_media(*store_).value(), 0U);
  fs::remove_all(outside);
}

}  // namespace

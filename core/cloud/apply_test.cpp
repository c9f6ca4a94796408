/*
 * Runs server operations through the cloud apply code and checks what they leave in the local
 * store. A test builds operations with the sealing helpers and passes them to the fixture's
 * apply(), which opens them with the test keys and applies them in one transaction. The returned
 * counters are compared with counted(), and SQL queries then check the rows. Tests that expect a
 * merge by text set the store's hash key before capturing locally, and the outbox is emptied after
 * setup so that later counts show only what applying did. Page commits and some file-set cases
 * call the store functions directly.
 */
#include "core/cloud/apply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/cloud/apply_test_support.hpp"
#include "core/cloud/remote_media.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/cloud/internal/cloud_apply.hpp"
#include "core/store/cloud/internal/synced_items.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
namespace zct = zorvane::cloud::testing;
using zorvane::proto::OpType;

namespace {

// Equal to the default timestamp of the operation builders, so a test that wants to see a time
// carried through adds an offset, such as kT0 + 5.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// Signs the store in as kThisDevice. The same id goes into the apply context, so an operation
// built with that device id counts as this device's own and one built with kOtherDevice as
// received.
class ApplyTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    // The base setup has to come first because sign_in works on store_.
    zst::StoreTest::SetUp();
    zst::sign_in(*store_, zct::kThisDevice);
  }

  // Applies the ops in one transaction; the page's counters.
  zc::ApplyCounters apply(const std::vector<zorvane::proto::ServerOpWire>& ops) {
    // Fresh counters for each call, so an expectation covers just the operations of that call and
    // not the ones applied earlier in the test.
    zc::ApplyCounters c;
    const zc::ApplyContext ctx{*store_, zct::kThisDevice};
    // Cleared here, so after a call removed_ holds only the removals of that call.
    removed_.clear();
    zst::in_tx(*store_, [&](zs::sql::Connection& conn) -> zs::StoreResult<void> {
      // The outcome of open_cloud_op is passed on unchecked, so an operation that cannot be opened
      // is counted as invalid by apply_cloud_op. An error from apply_cloud_op itself leaves the
      // lambda, and the operations after it are not applied.
      for (const auto& o : ops) ZV_TRY(zs::apply_cloud_op(conn, ctx, zc::open_cloud_op(keys_, zct::kThisDevice, o), c, removed_));
      return {};
    });
    return c;
  }

  // A column that is NULL reads as nullopt, which the tests use to check that a value was left
  // unset.
  std::optional<std::int64_t> int_of(const std::string& sql) { return zst::int_value(*store_, sql); }
  std::optional<std::string> text_of(const std::string& sql) { return zst::text_value(*store_, sql); }
  // Falls back to -1 rather than 0, so a query that yields no value cannot pass for a count of
  // zero.
  std::int64_t count(const std::string& sql) { return int_of(sql).value_or(-1); }

  // A local text item as a capture stores it, with its outbox rows cleared.
  std::string local_text(const std::string& text, std::int64_t at = kT0) {
    const std::string id = zst::capture_text(*store_, text, at);
    // Empties the whole outbox, not just the rows of this item. A test that needs queued work must
    // insert it after this call.
    zst::exec(*store_, "DELETE FROM outbox");
    return id;
  }

  // The helpers seal items under these keys and apply() opens them with the same ones. Some tests
  // also give the hash key to the store, so that local and received text hash alike.
  zorvane::crypto::ItemKeys keys_ = zct::test_keys();
  std::vector<zs::RemovedMedia> removed_;
};

// Builds the expected counters in the order inserted, dedup, pins, deletes, own, skipped, invalid.
zc::ApplyCounters counted(std::uint32_t inserted, std::uint32_t dedup, std::uint32_t pins, std::uint32_t deletes,
                          std::uint32_t own, std::uint32_t skipped, std::uint32_t invalid) {
  zc::ApplyCounters c{inserted, dedup, pins, deletes, own, skipped, invalid, false};
  // Only the first four counters mean that the store's items changed. One merge, counted(0, 1, 0,
  // 0, 0, 0, 0), sets the flag; two skipped operations, counted(0, 0, 0, 0, 0, 2, 0), leave it
  // false.
  c.changed = inserted + dedup + pins + deletes > 0;
  return c;
}

}  // namespace

TEST_F(ApplyTest, TextAddFromAnotherDeviceBecomesARemoteItem) {
  const std::string id = zorvane::crypto::testing::test_id(1);
  EXPECT_EQ(apply({zct::text_add(keys_, 1, id, "hello from B", kT0 + 5)}), counted(1, 0, 0, 0, 0, 0, 0));
  const std::string where = " FROM items WHERE id = '" + id + "'";
  EXPECT_EQ(int_of("SELECT origin" + where), 1);
  // The time comes from the sealed item's creation time. text_add does not pass it to the
  // operation, whose own timestamp stays kT0, so kT0 + 5 shows which of the two was used.
  EXPECT_EQ(int_of("SELECT last_used_at" + where), kT0 + 5);
  EXPECT_EQ(int_of("SELECT created_at" + where), kT0 + 5);
  // "hello from B" is 12 bytes long.
  EXPECT_EQ(int_of("SELECT size" + where), 12);
  EXPECT_EQ(text_of("SELECT device_id" + where), zct::kOtherDevice);
  // The helper puts "editor" into the sealed payload, so finding it here shows that the payload
  // was opened and stored.
  EXPECT_EQ(text_of("SELECT source_app" + where), "editor");
  EXPECT_EQ(count("SELECT length(norm_hash)" + where), 32);
  EXPECT_EQ(text_of("SELECT b.text FROM item_bodies b JOIN items i ON i.rowid = b.item_rowid WHERE i.id = '" + id + "'"),
            "hello from B");
  // NULL means that the whole text is indexed. A number appears only for text over the prefix
  // limit, as LongTextKeepsTheIndexedPrefixCount shows.
  EXPECT_EQ(int_of("SELECT b.fts_chars FROM item_bodies b JOIN items i ON i.rowid = b.item_rowid"), std::nullopt);
  // Received items queue nothing for the server.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
}

// Adds that change nothing, each against a fresh store state prepared by `setup`.
TEST_F(ApplyTest, AddsThatAreNotApplied) {
  const std::string id = zorvane::crypto::testing::test_id(2);
  // Derived from a different key than the fixture's, so an item sealed with these cannot be opened
  // with keys_.
  const auto other_keys = zorvane::crypto::derive_item_keys(zorvane::crypto::testing::filled_key(99));
  struct Case {
    const char* name;
    // The operation is built when the loop reaches the case. The lambdas capture id and the keys
    // by reference, which holds because both outlive the loop.
    std::function<zorvane::proto::ServerOpWire()> make;
    zc::ApplyCounters want;
  };
  const std::vector<Case> cases = {
      {"own echo", [&] { return zct::text_add(keys_, 1, id, "mine", kT0, zct::kThisDevice); },
       counted(0, 0, 0, 0, 1, 0, 0)},
      {"add without its item", [&] { return zct::op(1, OpType::Add, id); }, counted(0, 0, 0, 0, 0, 1, 0)},
      {"bad op id", [&] {
         auto o = zct::text_add(keys_, 1, id, "x");
         o.op_id = "not an id";
         return o;
       },
       counted(0, 0, 0, 0, 0, 0, 1)},
      {"sealed under another account's key", [&] { return zct::text_add(other_keys, 1, id, "x"); },
       counted(0, 0, 0, 0, 0, 0, 1)},
      {"item id differs from the op's", [&] {
         auto o = zct::text_add(keys_, 1, id, "x");
         // Changes only the id on the operation. The sealed item inside still carries the old one,
         // and the mismatch makes the operation invalid.
         o.item_id = zorvane::crypto::testing::test_id(3);
         return o;
       },
       counted(0, 0, 0, 0, 0, 0, 1)},
      {"file item without blobs", [&] {
         auto o = zct::file_add(keys_, 1, id, {{"a.txt", 3, false, false}});
         // The item is sealed correctly and loses its blob ids afterwards. That counts as skipped,
         // not as invalid.
         o.item->blob_ids.clear();
         return o;
       },
       counted(0, 0, 0, 0, 0, 1, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply({c.make()}), c.want) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0) << c.name;
  }
}

TEST_F(ApplyTest, TextAddAgainstWhatIsAlreadyHere) {
  const std::string local = local_text("shared text", kT0);
  const std::string remote = zorvane::crypto::testing::test_id(4);

  // The same id again: skipped, the item untouched.
  EXPECT_EQ(apply({zct::text_add(keys_, 1, local, "other text")}), counted(0, 0, 0, 0, 0, 1, 0));

  // The id deleted remotely earlier: never inserted again.
  zst::exec(*store_, "INSERT INTO item_sync (item_id, del_seq) VALUES ('" + remote + "', 3)");
  // The add has sequence 4, newer than the recorded delete at 3, and is still skipped: a recorded
  // delete blocks the id whatever the sequence of the add.
  EXPECT_EQ(apply({zct::text_add(keys_, 4, remote, "gone")}), counted(0, 0, 0, 0, 0, 1, 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);

  // A local image the account does not know is not found under its id; the insert then finds the
  // id taken and changes nothing.
  const std::string image = zorvane::crypto::testing::test_id(8);
  // The hash x'02' matches no text used here, so the clash tested below is over the id and not
  // over the content.
  zst::exec(*store_,
            "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, "
            "preview) VALUES ('" + image + "', 1, 1, 2, 2, 10, 0, x'02', 'D', '')");
  EXPECT_EQ(apply({zct::text_add(keys_, 5, image, "not a picture")}), counted(0, 0, 0, 0, 0, 1, 0));
  EXPECT_EQ(int_of("SELECT kind FROM items WHERE id = '" + image + "'"), 2);
}

TEST_F(ApplyTest, SameTextUnderAnotherIdBecomesAnAliasAndCarriesThePin) {
  // The account hash key makes the local hash equal to what the other device computed.
  store_->set_hash_key(std::optional<zs::HashKey>(keys_.hash_key.array()));
  // Captured once the key is set, so that the stored hash can match the one in the received item.
  const std::string local = local_text("same words", kT0);
  ASSERT_TRUE(store_->set_pinned(local, true, kT0 + 1).has_value());
  // Pinning queues an outbox row of its own. It is removed so that the pin counted at the end can
  // only come from the merge.
  zst::exec(*store_, "DELETE FROM outbox");
  const std::string remote = zorvane::crypto::testing::test_id(5);

  EXPECT_EQ(apply({zct::text_add(keys_, 1, remote, "same words", kT0 + 100)}), counted(0, 1, 0, 0, 0, 0, 0));
  EXPECT_EQ(text_of("SELECT item_id FROM item_alias WHERE alias_id = '" + remote + "'"), local);
  // The merge moves the last use forward from kT0 to the received item's time, kT0 + 100.
  EXPECT_EQ(int_of("SELECT last_used_at FROM items WHERE id = '" + local + "'"), kT0 + 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
  // Without a queued pin the local pinned state is queued for the new id (and the item itself).
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE type = 2 AND item_id = '" + remote + "'"), 1);
}

// A hash match alone is not enough to merge. When the matching local row is an image, the received
// text gets neither a row nor a merge.
TEST_F(ApplyTest, SameHashAsALocalImageIsSkipped) {
  const std::string remote = zorvane::crypto::testing::test_id(6);
  // Built before the local row, because that row is given the hash of this sealed item.
  auto o = zct::text_add(keys_, 1, remote, "picture?");
  zst::exec(*store_,
            "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, "
            "preview) VALUES ('" + zorvane::crypto::testing::test_id(7) + "', 1, 1, 2, 2, 10, 0, x'" +
                [&] {
                  std::string hex;
                  for (auto b : o.item->hash) {
                    static const char* d = "0123456789abcdef";
                    // A SQL blob literal takes two hex digits per byte, high half first: 0x5A
                    // becomes "5a".
                    hex += d[b >> 4];
                    hex += d[b & 15];
                  }
                  return hex;
                }() +
                "', 'D', '')");
  EXPECT_EQ(apply({o}), counted(0, 0, 0, 0, 0, 1, 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
}

TEST_F(ApplyTest, LongTextKeepsTheIndexedPrefixCount) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // "é" is two bytes: 65,537 bytes of it and a trailing "a" cut on a character boundary.
  std::string two_byte;
  for (int i = 0; i < 32'768; ++i) two_byte += "\xC3\xA9";
  // The limit is 65,536 bytes. Text of exactly that length has no prefix count, and one byte more
  // gives 65,536. In the third case "a" takes one byte and 32,767 whole "é" take 65,534, which
  // leaves one byte, too little for another "é". That makes 1 + 32,767 = 32,768 characters.
  const std::vector<Case> cases = {
      {std::string(65'536, 'a'), std::nullopt},
      {std::string(65'537, 'a'), 65'536},
      {"a" + two_byte, 32'768},  // 1 + 65,535 bytes fit: the last "é" would cross the limit
  };
  // Serves as both the item's test id and the operation's sequence, so the cases stay separate
  // items within one store.
  unsigned n = 10;
  for (const auto& c : cases) {
    const std::string id = zorvane::crypto::testing::test_id(n);
    apply({zct::text_add(keys_, n, id, c.text)});
    EXPECT_EQ(int_of("SELECT b.fts_chars FROM item_bodies b JOIN items i ON i.rowid = b.item_rowid WHERE i.id = '" +
                     id + "'"),
              c.want)
        << c.text.size();
    ++n;
  }
}

TEST_F(ApplyTest, PinsFollowTheServerSequenceThroughAliases) {
  store_->set_hash_key(std::optional<zs::HashKey>(keys_.hash_key.array()));
  const std::string local = local_text("pin me", kT0);
  const std::string alias = zorvane::crypto::testing::test_id(20);
  // With the shared hash key this add merges into the local item, which makes the id an alias of
  // it. The operations below name either id and should reach the same row.
  apply({zct::text_add(keys_, 1, alias, "pin me")});
  zst::exec(*store_, "DELETE FROM outbox");
  // Reads the row under the local id, even where the operation named the alias.
  const auto pinned = [&] { return int_of("SELECT pinned_at FROM items WHERE id = '" + local + "'"); };

  // The pin time is the timestamp of the operation, here 111, and not the time of applying it.
  EXPECT_EQ(apply({zct::op(5, OpType::Pin, alias, zct::kOtherDevice, 111)}), counted(0, 0, 1, 0, 0, 0, 0));
  EXPECT_EQ(pinned(), 111);
  // Equal seq from another device: ignored.
  EXPECT_EQ(apply({zct::op(5, OpType::Unpin, alias)}), counted(0, 0, 0, 0, 0, 1, 0));
  // This device's own older unpin coming back does not undo the newer pin; counted as an echo only.
  EXPECT_EQ(apply({zct::op(4, OpType::Unpin, local, zct::kThisDevice)}), counted(0, 0, 0, 0, 1, 0, 0));
  // Still 111 after an unpin at the equal sequence 5 and an own unpin at the older sequence 4.
  EXPECT_EQ(pinned(), 111);
  // A newer unpin while this device has queued a pin: recorded, but the local pin wins.
  zst::exec(*store_, "INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES ('" + zct::op_id(90) + "', 2, '" +
                         local + "', 1, x'00')");
  // Sequence 9 is newer than 5, yet the operation counts as skipped because the visible pin did
  // not change.
  EXPECT_EQ(apply({zct::op(9, OpType::Unpin, alias)}), counted(0, 0, 0, 0, 0, 1, 0));
  EXPECT_EQ(pinned(), 111);
  // The unpin is recorded as -1, and under the local id even though the operation named the alias.
  EXPECT_EQ(int_of("SELECT pin_val FROM item_sync WHERE item_id = '" + local + "'"), -1);
  // A pin of an id nobody knows.
  EXPECT_EQ(apply({zct::op(10, OpType::Pin, zorvane::crypto::testing::test_id(21))}), counted(0, 0, 0, 0, 0, 1, 0));
}

// One item can be known to the server under its own id and under aliases. Deleting one of those
// ids only detaches that id; the row goes when the last one is deleted.
TEST_F(ApplyTest, DeletesRemoveAnItemOnlyOnceNoServerIdStandsForIt) {
  store_->set_hash_key(std::optional<zs::HashKey>(keys_.hash_key.array()));
  const std::string local = local_text("twice known", kT0);
  const std::string alias = zorvane::crypto::testing::test_id(30);
  apply({zct::text_add(keys_, 1, alias, "twice known")});
  zst::exec(*store_, "DELETE FROM outbox");
  const auto items = [&] { return count("SELECT COUNT(*) FROM items"); };

  // The alias goes; the item lives on under its own id.
  EXPECT_EQ(apply({zct::op(2, OpType::Delete, alias)}), counted(0, 0, 0, 0, 0, 1, 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_alias"), 0);
  // The delete above counted as skipped since no item was removed, but its sequence is still
  // stored for the alias.
  EXPECT_EQ(int_of("SELECT del_seq FROM item_sync WHERE item_id = '" + alias + "'"), 2);
  EXPECT_EQ(items(), 1);

  // A second delete of the known deleted alias raises del_seq; an id never seen records nothing.
  const std::string unseen = zorvane::crypto::testing::test_id(31);
  EXPECT_EQ(apply({zct::op(7, OpType::Delete, alias), zct::op(8, OpType::Delete, unseen)}),
            counted(0, 0, 0, 0, 0, 2, 0));
  // Raised from 2 to 7 by the second delete.
  EXPECT_EQ(int_of("SELECT del_seq FROM item_sync WHERE item_id = '" + alias + "'"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_sync WHERE item_id = '" + unseen + "'"), 0);

  // The delete of its own id removes it, with this device's queued delete of that id dropped.
  zst::exec(*store_, "INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES ('" + zct::op_id(91) + "', 4, '" +
                         local + "', 1, x'00')");
  // The alias is already gone, so no server id is left for the item and this delete removes the
  // row.
  EXPECT_EQ(apply({zct::op(9, OpType::Delete, local)}), counted(0, 0, 0, 1, 0, 0, 0));
  EXPECT_EQ(items(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
  // Asserted rather than expected, because the next line reads the first element.
  ASSERT_EQ(removed_.size(), 1u);
  EXPECT_EQ(removed_[0].id, local);

  // This device's own delete coming back only records the sequence.
  const std::string own = zorvane::crypto::testing::test_id(32);
  // The id has no item here either. Unlike the other device's delete of an unseen id above, an own
  // delete does leave a del_seq row.
  EXPECT_EQ(apply({zct::op(12, OpType::Delete, own, zct::kThisDevice)}), counted(0, 0, 0, 0, 1, 0, 0));
  EXPECT_EQ(int_of("SELECT del_seq FROM item_sync WHERE item_id = '" + own + "'"), 12);
}

TEST_F(ApplyTest, DeleteOfAnItemWithMediaHandsItsPathBack) {
  const std::string id = zorvane::crypto::testing::test_id(40);
  const std::string blob = "blobs/" + id + ".png";
  zst::exec(*store_,
            "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, "
            "preview, origin, blob_path) VALUES ('" + id + "', 1, 1, 2, 2, 10, 0, x'01', 'D', '', 1, '" + blob + "')");
  EXPECT_EQ(apply({zct::op(3, OpType::Delete, id)}), counted(0, 0, 0, 1, 0, 0, 0));
  ASSERT_EQ(removed_.size(), 1u);
  // The path has to travel with the removal, since the row that held it is gone once the delete is
  // applied.
  EXPECT_EQ(removed_[0].blob_path, blob);
}

TEST_F(ApplyTest, ADeleteOfAnItemWhoseMediaDeletionWasQueuedReleasesHeldWork) {
  const std::string id = local_text("with media delete", kT0);
  // A queued delete of this item, marked as one that also deletes media.
  zst::exec(*store_, "INSERT INTO outbox (op_id, type, item_id, ts, body, media_delete) VALUES ('" + zct::op_id(92) +
                         "', 4, '" + id + "', 1, x'00', 1)");
  // Held far into the future and belonging to a different item, so a changed held_until can only
  // come from the release.
  zst::exec(*store_, "INSERT INTO outbox (op_id, type, item_id, ts, body, held_until) VALUES ('" + zct::op_id(93) +
                         "', 1, 'OTHER', 1, x'00', 99999999999999)");
  apply({zct::op(3, OpType::Delete, id)});
  // Zero means no longer held: the release reaches work of other items too.
  EXPECT_EQ(int_of("SELECT held_until FROM outbox WHERE op_id = '" + zct::op_id(93) + "'"), 0);
}

TEST_F(ApplyTest, FinishedPageQueuesDownloadsOnlyAfterItsCommit) {
  zc::AutoDownloadQueue queue;
  const std::vector<zs::AutoDownloadCandidate> candidates = {{"A", 10}, {"B", 20}};
  {
    // The inner block gives the writer back before the second half of the test asks for one again.
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto tx = zs::sql::Transaction::begin(w.conn(), zs::sql::BeginMode::Deferred);
    ASSERT_TRUE(tx.has_value());
    const auto sink = zc::download_sink(queue);
    ASSERT_TRUE(zs::commit_cloud_page(*tx, &sink, candidates).has_value());
    // Committing closes the transaction, so the candidates checked below were handed over by a
    // finished commit.
    EXPECT_FALSE(tx->is_open());
  }
  EXPECT_EQ(std::vector(queue.pending.begin(), queue.pending.end()), candidates);
  // A wait of zero length succeeds only if the wake was already signalled, so the download task
  // would not have to wait for its timer.
  EXPECT_TRUE(queue.wake->wait_for(std::chrono::milliseconds(0)));

  // A failing commit queues nothing.
  zc::AutoDownloadQueue untouched;
  auto w = zorvane::store::StoreAccess::writer(*store_);
  auto tx = zs::sql::Transaction::begin(w.conn(), zs::sql::BeginMode::Deferred);
  ASSERT_TRUE(tx.has_value());
  // Armed after the transaction has begun, so the operation that fails is the one inside the
  // commit.
  w.conn().fail_nth_operation(1);
  const auto untouched_sink = zc::download_sink(untouched);
  EXPECT_FALSE(zs::commit_cloud_page(*tx, &untouched_sink, candidates).has_value());
  EXPECT_TRUE(untouched.pending.empty());
  // Reset while the writer is still held, so the injected failure does not outlast this check.
  w.conn().fail_nth_operation(0);
}

TEST_F(ApplyTest, ReceivedFileSetIsRecordedBeforeItsBytes) {
  const std::string id = zorvane::crypto::testing::test_id(50);
  // The names differ only in case. They may not share a path, so the second is stored as "A
  // (2).txt".
  const std::vector<zorvane::proto::MediaFileEntry> entries = {{"a.txt", 3, false, false}, {"A.txt", 4, false, true}};
  EXPECT_EQ(apply({zct::file_add(keys_, 1, id, entries)}), counted(1, 0, 0, 0, 0, 0, 0));
  const std::string where = " FROM items WHERE id = '" + id + "'";
  EXPECT_EQ(int_of("SELECT kind" + where), 3);
  EXPECT_EQ(int_of("SELECT category" + where), 5);
  EXPECT_EQ(int_of("SELECT origin" + where), 1);
  // The sum of the entry sizes, 3 + 4, known from the manifest before any byte is fetched.
  EXPECT_EQ(int_of("SELECT size" + where), 7);
  EXPECT_EQ(int_of("SELECT file_count" + where), 2);
  EXPECT_EQ(int_of("SELECT blob_path IS NULL" + where), 1);
  EXPECT_EQ(text_of("SELECT preview" + where), "a.txt");
  EXPECT_EQ(text_of("SELECT source_app" + where), "files");
  // The row hash names the item (file kind over its id), so it never collides with a local set.
  const auto want_hash = store_->content_hash(3, zorvane::base::text_bytes(id));
  EXPECT_EQ(zst::text_value(*store_, "SELECT hash" + where),
            std::string(want_hash.begin(), want_hash.end()));
  EXPECT_EQ(text_of("SELECT b.text FROM item_bodies b JOIN items i ON i.rowid = b.item_rowid WHERE i.id = '" + id + "'"),
            "a.txt\nA (2).txt");
  const std::string files = (store_->data_dir_path() / "files" / id).string();
  EXPECT_EQ(text_of("SELECT path FROM item_files WHERE item_id = '" + id + "' AND ord = 1"), files + "/A (2).txt");
  EXPECT_EQ(text_of("SELECT name FROM item_files WHERE item_id = '" + id + "' AND ord = 1"), "A (2).txt");
  // The size of a single file stays NULL at this stage, although the item already shows the total
  // of 7.
  EXPECT_EQ(int_of("SELECT size FROM item_files WHERE item_id = '" + id + "' AND ord = 0"), std::nullopt);
  // The server's description is kept for the download, readable as the item it was.
  auto wire = text_of("SELECT wire FROM media_remote WHERE remote_id = '" + id + "'");
  ASSERT_TRUE(wire.has_value());
  auto item = zorvane::proto::SyncItem::from_json(*wire);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->id, id);
  // Seven bytes planned in chunks of 1024 make one chunk, hence one blob id.
  EXPECT_EQ(item->blob_ids.size(), 1u);
}

TEST_F(ApplyTest, ReceivedFileSetsThatAreKnownOrUnusable) {
  const std::string first = zorvane::crypto::testing::test_id(60);
  const std::string second = zorvane::crypto::testing::test_id(61);
  const std::vector<zorvane::proto::MediaFileEntry> entries = {{"report.pdf", 10, false, false}};
  // Stores the set under its first id, which the merge and the cases below build on.
  apply({zct::file_add(keys_, 1, first, entries)});

  // The same content under another id merges: an alias and a description, no second row.
  EXPECT_EQ(apply({zct::file_add(keys_, 2, second, entries)}), counted(0, 1, 0, 0, 0, 0, 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
  EXPECT_EQ(text_of("SELECT item_id FROM item_alias WHERE alias_id = '" + second + "'"), first);
  // The description received with the second id is kept under that id but points to the surviving
  // item.
  EXPECT_EQ(text_of("SELECT item_id FROM media_remote WHERE remote_id = '" + second + "'"), first);

  struct Case {
    const char* name;
    zorvane::proto::SyncItem item;
    zs::RemoteApplyCounts want;
  };
  const std::string gone = zorvane::crypto::testing::test_id(62);
  zst::exec(*store_, "INSERT INTO item_sync (item_id, del_seq) VALUES ('" + gone + "', 5)");
  // Known or deleted ids are expected in the third count, and sets that do not open or whose hash
  // does not fit in the fourth. The two replaced hashes separate a wrong value of the right
  // length, 32 bytes, from a wrong length of 31.
  const std::vector<Case> cases = {
      {"known by its id", zct::sealed_files(keys_, first, entries), {0, 0, 1, 0, false}},
      {"known by an alias", zct::sealed_files(keys_, second, entries), {0, 0, 1, 0, false}},
      {"deleted remotely", zct::sealed_files(keys_, gone, entries), {0, 0, 1, 0, false}},
      {"hash of another set", zct::sealed_files(keys_, zorvane::crypto::testing::test_id(63), entries, 1,
                                                std::vector<std::uint8_t>(32, 7)),
       {0, 0, 0, 1, false}},
      {"hashed under the image kind byte", zct::sealed_files(keys_, zorvane::crypto::testing::test_id(66), entries, 1,
                                                             std::nullopt, zorvane::proto::ItemKind::Image),
       {0, 0, 0, 1, false}},
      {"hash of the wrong length", zct::sealed_files(keys_, zorvane::crypto::testing::test_id(64), entries, 1,
                                                     std::vector<std::uint8_t>(31, 7)),
       {0, 0, 0, 1, false}},
      {"sealed under another key",
       zct::sealed_files(zorvane::crypto::derive_item_keys(zorvane::crypto::testing::filled_key(1)),
                         zorvane::crypto::testing::test_id(65), entries),
       {0, 0, 0, 1, false}},
  };
  for (const auto& c : cases) {
    zs::RemoteApplyCounts counts;
    // Calls the insert directly instead of going through apply(), so the item is tested without an
    // operation around it.
    zst::in_tx(*store_, [&](zs::sql::Connection& conn) {
      return zs::insert_synced_item(conn, *store_, c.item, zc::open_remote_file_set(keys_, c.item), counts, true);
    });
    EXPECT_EQ(counts, c.want) << c.name;
  }
  // Only the item stored at the start remains; no case added a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
}

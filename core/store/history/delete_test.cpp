/*
 * Exercises removal from the history end to end: single deletes, the plain clear, the age and
 * count limits, the clean-up thread and the batched clear for a LAN group. A test makes its change
 * through the store and then checks the resulting rows through a separate connection, so what it
 * sees is what was committed. Besides the items themselves, the checks cover the traces a removal
 * leaves: `peer_op` and `peer_tomb` for a logged group delete, `peer_hidden` for a removal on this
 * device, and `item_sync` for cloud sync. The second fixture builds on the first and adds a group
 * roster and bulk items.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/store/journal/outbox.hpp"
#include "core/store/internal/background.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/history/detached_media.hpp"
#include "core/store/history/history_testing.hpp"
#include "core/store/history/internal/delete.hpp"
#include "core/store/internal/sync_state.hpp"

namespace zorvane::store {
namespace {

using testing::capture_text;
using testing::count_rows;

class DeleteTest : public testing::StoreTest {
 protected:
  // The connection is opened after the base set-up because it looks into the same database that
  // `store_` writes.
  void SetUp() override {
    StoreTest::SetUp();
    conn_ = raw_conn();
  }
  std::int64_t items() { return count_rows(*conn_, "SELECT COUNT(*) FROM items"); }
  // `at` becomes the item's time in milliseconds, so the order of these values decides which item
  // is the latest and which ones retention takes first.
  std::string add(std::string_view text, std::int64_t at) { return testing::captured_id(*store_, text, at); }
  // A `max_items` of 0 turns the count limit off, and an empty `max_age_days` turns the age limit
  // off, so a test can try one rule without the other.
  Settings limits(std::uint32_t max_items, std::optional<std::uint32_t> max_age_days = std::nullopt) {
    Settings s;
    s.max_items = max_items;
    s.max_age_days = max_age_days;
    return s;
  }
  // Used both to count rows and to plant states directly in the tables, such as a queued upload or
  // a roster. A row planted here must be committed before the store is asked to act on it.
  std::unique_ptr<sql::Connection> conn_;
};

TEST_F(DeleteTest, RemoveItem) {
  const std::string a = add("first", 1000);
  const std::string b = add("second", 2000);
  ASSERT_TRUE(store_->set_pinned(b, true, 3000).has_value());

  // An unknown id is a normal answer, not an error: `removed` stays false and `latest_id` still
  // names the current latest item.
  auto none = store_->remove_item("01J00000000000000000000000");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->removed);
  EXPECT_EQ(none->latest_id, std::optional<std::string>(b));

  auto pinned = store_->remove_item(b);  // a pinned item goes like any other
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(pinned->removed);
  // With `b` gone the latest item falls back to `a`, and the cached count has followed the delete
  // from 2 to 1 without a recount being asked for.
  EXPECT_EQ(pinned->latest_id, std::optional<std::string>(a));
  EXPECT_EQ(store_->cached_item_count(), 1u);
  // Shared: a LAN delete with a tombstone.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE item_id = ?1 AND kind = 2", b), 1);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_tomb WHERE item_id = ?1", b), 1);
}

// Three items separate the two kinds of bookkeeping: one that is never shared, one that is too
// long for the cloud but still shared on the LAN, and one exactly at the cloud limit.
TEST_F(DeleteTest, RemovalBookkeepingByKindAndSize) {
  testing::sign_in_sync(*conn_);
  const std::string local = testing::capture_text(*store_, "local only", 1000, std::nullopt, false).item_id.value();
  // One byte over the limit here and exactly at it in the next item, which pins the limit down as
  // inclusive: a text of `kMaxCloudTextBytes` bytes still takes part in cloud sync.
  const std::string big = add(std::string(kMaxCloudTextBytes + 1, 'b'), 1100);
  const std::string edge = add(std::string(kMaxCloudTextBytes, 'e'), 1200);
  for (const auto& id : {local, big, edge}) ASSERT_TRUE(store_->remove_item(id).has_value());

  // The local-only item was never announced to anyone, so its removal must leave nothing in the
  // outbox, the sync marks or the group log.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM outbox WHERE item_id = ?1", local), 0);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM item_sync WHERE item_id = ?1", local), 0);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE item_id = ?1", local), 0);

  // The cloud size limit has no say in the group log: the oversized text gets its LAN delete but
  // no cloud trace.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE item_id = ?1 AND kind = 2", big), 1);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM outbox WHERE item_id = ?1", big), 0);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM item_sync WHERE item_id = ?1", big), 0);

  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE item_id = ?1 AND kind = 2", edge), 1);
  // Cloud sync learns of the removal: the id is marked removed by the user.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM item_sync WHERE item_id = ?1 AND user_removed = 1", edge), 1);
}

TEST_F(DeleteTest, ClearKeepsPinnedItemsAndHidesTheRest) {
  testing::EventLog log;
  const std::string a = add("one", 1000);
  const std::string b = add("two", 2000);
  const std::string keep = add("kept", 3000);
  ASSERT_TRUE(store_->set_pinned(keep, true, 4000).has_value());
  // The log is attached after the captures and the pin, so the one event counted below can only
  // come from the clear.
  log.attach(*store_);
  auto removed = store_->clear_unpinned_and_notify();
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(items(), 1);
  // The plain clear hides the removed ids from the group instead of logging a delete for them.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_hidden WHERE item_id IN (?1, ?2)", a, b), 2);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM item_sync"), 0);  // no sync account known
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM outbox"), 0);
  ASSERT_EQ(log.items().size(), 1u);
  // One event covers the whole clear, however many items went, and it names the pinned survivor as
  // the latest item.
  EXPECT_EQ(log.items()[0], (ItemsChanged{std::nullopt, std::nullopt, keep}));

  // With an account, the cleared items are marked removed by the user.
  testing::sign_in_sync(*conn_, "01J00000000000000000000DEV", 9);
  // Only this item is removed by the second clear, since the pinned one stays. Its `del_seq` of 9
  // is the number given at the sign-in above.
  const std::string c = add("three", 5000);
  auto again = store_->clear_unpinned();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->removed, 1u);
  EXPECT_EQ(count_rows(*conn_, "SELECT del_seq FROM item_sync WHERE item_id = ?1 AND user_removed = 1", c), 9);
}

// Stored records of detached media may hold anything, and a clear has to get through all of them.
// The four records are a pinned one, an unpinned one with odd entries, one that is not JSON, and
// one whose `items` is not an array.
TEST_F(DeleteTest, ClearSurvivesACorruptDetachedRecord) {
  testing::sign_in_sync(*conn_);
  const std::string pinned_id = "01J0000000000000000000PIN0";
  const std::string unpinned_id = "01J0000000000000000000FREE";
  auto put = [&](const std::string& key, std::string_view value) {
    ASSERT_TRUE(kv_set(*conn_, key, sql::Blob(value)).has_value());
  };
  put("detached_media/ACC/" + pinned_id, R"({"pinned_at":5,"last_used_at":1,"items":[]})");
  // Only the first entry is an object with an id. The string and the number after it must be
  // passed over without making the statement fail.
  put("detached_media/ACC/" + unpinned_id, R"({"pinned_at":null,"last_used_at":1,"items":[{"item":{"id":"X1"}},"s",3]})");
  put("detached_media/ACC/01J0000000000000000000BAD0", "{not json");
  // Valid JSON without a `pinned_at` counts as unpinned, so this record is dropped too, although
  // there are no entries to read from it.
  put("detached_media/ACC/01J0000000000000000000ODD0", R"({"items":"text"})");
  add("something", 1000);

  auto cleared = store_->clear_unpinned();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  // Three of the four records go, and the pinned one is the survivor.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM kv WHERE k GLOB 'detached_media/*'"), 1);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM kv WHERE k = ?1", "detached_media/ACC/" + pinned_id), 1);
  // These ids come from three places: the key of a readable record, an entry inside that record,
  // and the key of the record that cannot be parsed.
  for (const auto& id : {unpinned_id, std::string("X1"), std::string("01J0000000000000000000BAD0")}) {
    EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM item_sync WHERE item_id = ?1 AND user_removed = 1", id), 1)
        << id;
  }
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM item_sync WHERE item_id = ?1", pinned_id), 0);
}

// Pinned items count towards the limit but are never trimmed. With nine items, the two oldest
// pinned and a limit of 5, four have to go, and they are the oldest unpinned ones: numbers 2 to 5.
// Numbers 0, 1, 6, 7 and 8 remain.
TEST_F(DeleteTest, RetentionByCount) {
  std::vector<std::string> ids;
  for (int k = 0; k < 9; ++k) ids.push_back(add("item " + std::to_string(k), 1000 + k));
  ASSERT_TRUE(store_->set_pinned(ids[0], true, 1).has_value());
  ASSERT_TRUE(store_->set_pinned(ids[1], true, 1).has_value());

  auto none = store_->apply_retention(5000, limits(0));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->trimmed, 0u);

  auto out = store_->apply_retention(5000, limits(5));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->trimmed, 4u);
  EXPECT_EQ(items(), 5);
  for (int k = 2; k < 6; ++k) EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items WHERE id = ?1", ids[k]), 0);
  EXPECT_EQ(out->latest_id, std::optional<std::string>(ids[8]));
  EXPECT_EQ(store_->cached_item_count(), 5u);

  // Protected items stay even above the limit.
  auto tight = store_->apply_retention(5000, limits(1));
  // A limit of 1 takes the last three unpinned items and stops at the two pinned ones, leaving the
  // history above its limit.
  ASSERT_TRUE(tight.has_value());
  EXPECT_EQ(items(), 2);
}

// Each item but the last gets one extra row that may or may not protect it. All were captured
// about a second after time zero and the pass runs at day 100, so both limits would take every one
// of them if nothing protected it.
TEST_F(DeleteTest, ProtectedItemsSurviveBothLimits) {
  const std::string queued = add("queued add", 1000);
  const std::string uploading = add("upload in flight", 1001);
  const std::string parked = add("quota parked", 1002);
  const std::string failed = add("failed upload", 1003);
  const std::string plain = add("plain", 1004);
  // An outbox row of type 1 is an unsent add. Deleting its item now would leave the operation
  // without the item it is about.
  ASSERT_TRUE(conn_->execute("INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES ('OP', 1, ?1, 1, x'00')",
                             queued).has_value());
  auto upload = [&](const std::string& id, std::string_view state, std::optional<std::int64_t> quota) {
    ASSERT_TRUE(conn_->execute("INSERT INTO media_upload (item_id, op_id, state, quota_retry_at) VALUES (?1, ?1, ?2, ?3)",
                               id, state, quota).has_value());
  };
  // A failed upload protects its item only while a quota retry is set: `parked` stays, whereas
  // `failed`, with a null `quota_retry_at`, may go.
  upload(uploading, "uploading", std::nullopt);
  upload(parked, "failed", 5);
  upload(failed, "failed", std::nullopt);

  auto out = store_->apply_retention(100 * 86'400'000LL, limits(1, 30));
  ASSERT_TRUE(out.has_value());
  // The age rule has already taken both removable items, so the count rule finds three items
  // against a limit of 1 and nothing it may trim.
  EXPECT_EQ(out->aged_out, 2u);  // failed and plain
  EXPECT_EQ(items(), 3);
  for (const auto& id : {queued, uploading, parked}) {
    EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items WHERE id = ?1", id), 1);
  }
}

// With now at day 40 and a limit of 30 days, the cutoff is day 10, or 864,000,000 ms. An item
// stamped exactly there stays, and one stamped a millisecond earlier goes. The count limit is off,
// so age alone decides.
TEST_F(DeleteTest, RetentionByAgeIsStrictAndSaturates) {
  const std::int64_t now = 40 * 86'400'000LL;
  const std::int64_t cutoff = now - 30 * 86'400'000LL;
  const std::string at_cutoff = add("exactly at the cutoff", cutoff);
  const std::string older = add("one ms older", cutoff - 1);
  auto out = store_->apply_retention(now, limits(0, 30));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->aged_out, 1u);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items WHERE id = ?1", at_cutoff), 1);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items WHERE id = ?1", older), 0);

  // A clock far in the past saturates instead of wrapping around.
  auto early = store_->apply_retention(std::numeric_limits<std::int64_t>::min() + 5, limits(0, 4'000'000'000u));
  // Four billion days are about 3.5e17 ms, which fits in 64 bits, but subtracting them from a
  // clock near the minimum does not. A wrapped cutoff would land far in the future and age out the
  // whole history.
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->aged_out, 0u);
  // 0 days means no age limit.
  auto zero = store_->apply_retention(now * 10, limits(0, 0));
  // At day 400 the remaining item is 390 days old, so any real age limit below that would have
  // removed it.
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->aged_out, 0u);
}

// Either limit would remove something here: a limit of one day at day 100 covers both items, and a
// count limit of 1 covers one of them. Nothing may go while `sync_history` is set for the account.
TEST_F(DeleteTest, HistorySyncModeDisablesBothLimits) {
  testing::sign_in_sync(*conn_);
  ASSERT_TRUE(kv_set(*conn_, "sync_history", std::string_view("due")).has_value());
  add("a", 1);
  add("b", 2);
  auto out = store_->apply_retention(100 * 86'400'000LL, limits(1, 1));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->aged_out + out->trimmed, 0u);
  EXPECT_EQ(items(), 2);
}

// An `origin` of 1 marks an item that came from elsewhere. One such id among local ones is enough
// for true, and an empty list gives false.
TEST_F(DeleteTest, AnyRemoteOrigin) {
  const std::string a = add("here", 1);
  const std::string b = add("there", 2);
  ASSERT_TRUE(conn_->execute("UPDATE items SET origin = 1 WHERE id = ?1", b).has_value());
  auto w = StoreAccess::writer(*store_);
  EXPECT_EQ(any_remote_origin(w.conn(), {}), StoreResult<bool>(false));
  EXPECT_EQ(any_remote_origin(w.conn(), {a}), StoreResult<bool>(false));
  EXPECT_EQ(any_remote_origin(w.conn(), {a, b}), StoreResult<bool>(true));
}

TEST_F(DeleteTest, CleanupThreadStopsWhenSignalled) {
  auto signal = std::make_shared<CleanupSignal>();
  // The promise is shared with the worker so that it outlives the test body if the thread has to
  // be detached and ends later.
  auto ended = std::make_shared<std::promise<void>>();
  auto returned = ended->get_future();
  std::thread worker([signal, store = std::weak_ptr<Store>(store_), ended] {
    cleanup_thread(signal, store);
    ended->set_value();
  });
  {
    // Setting the flag under the mutex keeps it from falling between a waiter's check and its
    // wait, where the notification would be lost.
    std::lock_guard lock(signal->mutex);
    signal->stop = true;
  }
  signal->cv.notify_all();
  // It returns without waiting out its 60-second interval; one that does not is left to end by
  // itself (it holds the store only weakly) so that the failure is reported, not hung on.
  const bool stopped = returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The 20-second limit is well under the interval, so a thread that ends only by running out its
  // wait counts as not stopped. One of the two branches must run, because destroying a
  // `std::thread` that is still joinable ends the whole program.
  if (stopped) {
    worker.join();
  } else {
    worker.detach();
  }
  EXPECT_TRUE(stopped) << "the clean-up thread went on after the stop";
}

// The names of this process's threads (as the kernel keeps them: at most 15 characters).
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists one directory per thread here, with the thread's name in `comm`.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and the read. Its file then gives no line, and it is
    // left out.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// Counts across the whole process. The text compared is exactly 15 characters long, the most the
// kernel keeps, so a longer name cut to that length still matches.
std::size_t cleanup_threads() {
  const auto names = thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), std::string("zorvane-core-cl")));
}

// Starts a store of its own through `start_store`. Finding exactly one clean-up thread afterwards
// also shows that the fixture's store is not running one.
TEST_F(DeleteTest, CleanupThreadRunsOnWakeAndStopsOnRelease) {
  testing::TempDir dir;
  auto started = start_store(dir.path(), testing::test_device(), testing::test_dir_probe());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  std::shared_ptr<Store> store = std::move(*started);
  // The thread names itself once it runs.
  for (int k = 0; k < 500 && cleanup_threads() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(cleanup_threads(), 1u);

  SettingsPatch one;
  // The count limit is off while the two items go in, so a pass that happens to run early cannot
  // trim them before the limit of 1 is set.
  one.max_items = 0;
  ASSERT_TRUE(store->update_settings(one).has_value());
  testing::capture_text(*store, "older", 1000);
  testing::capture_text(*store, "newer", 2000);
  one.max_items = 1;
  ASSERT_TRUE(store->update_settings(one).has_value());

  // An early wake-up runs a pass: the history is trimmed to its limit.
  auto conn = sql::Connection::open(dir.db_path(), sql::OpenMode::ReadWriteCreate).value();
  // The deadline is shorter than the 60-second interval, so a trim seen in time comes from a
  // wake-up. The notification is repeated because one sent while the thread is not waiting has no
  // effect.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count_rows(*conn, "SELECT COUNT(*) FROM items") != 1 && std::chrono::steady_clock::now() < deadline) {
    store->cleanup_signal()->cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count_rows(*conn, "SELECT COUNT(*) FROM items"), 1);

  // Releasing the last reference stops the thread at once (it is joined; the kernel may take a
  // moment to drop its entry), not after its 60-second wait.
  store.reset();
  // Polls for about one second at most. A thread that noticed the release only at its next
  // interval would still be counted.
  for (int k = 0; k < 100 && cleanup_threads() != 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cleanup_threads(), 0u);
}

// Adds what the batched clear needs: membership of a group and enough items to fill several
// passes.
class LanClearTest : public DeleteTest {
 protected:
  // One roster row is enough for `clear_history_batches` to log deletions for the group instead of
  // doing the plain clear.
  void join_group() {
    ASSERT_TRUE(conn_->execute("INSERT INTO peer_roster (version, body, sig, digest) VALUES (1, '{}', x'00', x'00')")
                    .has_value());
  }
  // `n` text items in one transaction, the k-th with rowid k + 1 and an id ending in k.
  void add_items(int n) {
    testing::exec_ok(*conn_, "BEGIN");
    for (int k = 0; k < n; ++k) {
      testing::FixtureItem item;
      // Padding with zeros makes each id 26 characters long and keeps the ids in insertion order
      // when sorted: 42 becomes `01J`, 21 zeros and `42`.
      item.id = "01J" + std::string(23 - std::to_string(k).size(), '0') + std::to_string(k);
      item.text = "item " + std::to_string(k);
      ASSERT_NO_FATAL_FAILURE(testing::insert_fixture_item(*conn_, item));
    }
    testing::exec_ok(*conn_, "COMMIT");
  }
};

// Asking for every device has no effect without a roster: no delete is logged and both ids are
// only hidden.
TEST_F(LanClearTest, OutsideAGroupItIsThePlainClear) {
  add("one", 1);
  add("two", 2);
  auto n = clear_history_batches(*store_, true, true);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE kind = 2"), 0);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_hidden"), 2);
}

TEST_F(LanClearTest, InAGroupItLogsTheDeletionsInBatches) {
  join_group();
  ASSERT_NO_FATAL_FAILURE(add_items(1234));
  // Rowids start at 1 and the numbers in the ids at 0, so rowid 1 is the id ending in 0, now
  // local-only, and rowid 2 is `keep_id`.
  testing::exec_ok(*conn_, "UPDATE items SET local_only = 1 WHERE rowid = 1");
  testing::exec_ok(*conn_, "UPDATE items SET pinned_at = 1 WHERE rowid = 2");
  const std::string keep_id = "01J00000000000000000000001";

  auto n = clear_history_batches(*store_, true, true);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // The local-only item is removed and counted like the others, so 1234 items less the pinned one
  // make 1233, one more than the ids logged below.
  EXPECT_EQ(*n, 1233u);
  EXPECT_EQ(items(), 1);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items WHERE id = ?1", keep_id), 1);
  // 1232 shared ids in pieces of at most 500; the local-only item is never logged.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE kind = 2"), 3);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_tomb"), 1232);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_tomb WHERE item_id = ?1", "01J00000000000000000000000"), 0);
}

// A pass that fails keeps the passes before it: their items stay removed and their deletions go to
// the group. The answer says how many items went before the clear stopped; clearing again finishes.
TEST_F(LanClearTest, AClearThatStopsPartWaySaysHowManyItemsItRemoved) {
  join_group();
  ASSERT_NO_FATAL_FAILURE(add_items(1200));
  // The 700th row refuses its delete: the second pass (rows 501 to 1000) fails.
  testing::exec_ok(*conn_, "CREATE TRIGGER refuse_700 BEFORE DELETE ON items WHEN old.rowid = 700 "
                           "BEGIN SELECT RAISE(ABORT, 'refused here'); END;");
  auto stopped = clear_history_batches(*store_, true, true);
  ASSERT_FALSE(stopped.has_value());
  // Only the committed first pass is counted. The second pass is undone as a whole, so rows 501 to
  // 699 come back although their deletes had not been refused, which leaves 700 items.
  EXPECT_EQ(stopped.error().removed, 500u);
  EXPECT_NE(stopped.error().message().find("refused here"), std::string::npos) << stopped.error().message();
  EXPECT_EQ(items(), 700);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_tomb"), 500);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE kind = 2"), 1);

  // A failure before the first pass has removed nothing.
  testing::exec_ok(*conn_, "CREATE TRIGGER refuse_501 BEFORE DELETE ON items WHEN old.rowid = 501 "
                           "BEGIN SELECT RAISE(ABORT, 'refused here'); END;");
  // Row 501 is now the oldest one left, so the very first pass of this call meets the new trigger.
  // The count starts afresh with each call and does not include the 500 from before.
  stopped = clear_history_batches(*store_, true, true);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().removed, 0u);
  EXPECT_EQ(items(), 700);

  testing::exec_ok(*conn_, "DROP TRIGGER refuse_700; DROP TRIGGER refuse_501;");
  auto rest = clear_history_batches(*store_, true, true);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  // The count covers this call alone, while the tombstones add up over both clears: 500 and 700
  // make 1200.
  EXPECT_EQ(*rest, 700u);
  EXPECT_EQ(items(), 0);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_tomb"), 1200);
}

// A batch is bounded by the ids it logs as well as by its items, because an item brings its
// aliases with it. Few items with many aliases make the second bound the one that decides.
TEST_F(LanClearTest, ABatchEndsBeforeItLogsMoreThan500Ids) {
  join_group();
  testing::sign_in_sync(*conn_, "01J00000000000000000000DEV", 3);
  testing::exec_ok(*conn_, "BEGIN");
  std::vector<std::string> ids;
  for (int k = 0; k < 300; ++k) {
    testing::FixtureItem item;
    item.id = "01J" + std::string(23 - std::to_string(k).size(), '0') + std::to_string(k);
    item.text = "item " + std::to_string(k);
    testing::insert_fixture_item(*conn_, item);
    ids.push_back(item.id);
  }
  // Item 100 has 250 aliases; item 299 alone has 600.
  for (int a = 0; a < 250; ++a) {
    ASSERT_TRUE(conn_->execute("INSERT INTO item_alias (alias_id, item_id) VALUES (?1, ?2)",
                               "A" + std::to_string(a), ids[100]).has_value());
  }
  for (int a = 0; a < 600; ++a) {
    ASSERT_TRUE(conn_->execute("INSERT INTO item_alias (alias_id, item_id) VALUES (?1, ?2)",
                               "B" + std::to_string(a), ids[299]).has_value());
  }
  testing::exec_ok(*conn_, "UPDATE items SET local_only = 1 WHERE id = '" + ids[0] + "'");
  testing::exec_ok(*conn_, "COMMIT");

  auto n = clear_history_batches(*store_, false, true);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // Items are counted, not ids: the 850 aliases do not raise the number.
  EXPECT_EQ(*n, 300u);
  EXPECT_EQ(items(), 0);
  // Pass 1: items 0..250 (the local-only one logs nothing: 1 + 250 + 249 = 500 ids); pass 2:
  // items 251..298 (48 ids); pass 3: item 299 alone, its 601 ids in pieces of 500 and 101.
  auto sizes = conn_->query_rows("SELECT json_array_length(ids) FROM peer_op WHERE kind = 2 ORDER BY seq",
                                 [](const sql::Statement& r) { return r.get_i64(0); });
  ASSERT_TRUE(sizes.has_value());
  // Item 251 would have been the 501st id of the first pass, and item 299 with its 601 ids does
  // not fit behind the 48 of the second. An item too large for one batch gets a pass to itself,
  // and only its log entries are split. The sizes add up to 1149, which is all 1150 ids less the
  // local-only one.
  EXPECT_EQ(*sizes, (std::vector<std::int64_t>{500, 48, 500, 101}));
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_tomb WHERE item_id = ?1", ids[0]), 0);
  // With an account, every cleared text item and alias is marked removed, the local-only one too.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM item_sync WHERE user_removed = 1 AND del_seq >= 3"),
            300 + 250 + 600);
}

// Removes the item here and tells nobody: no group delete and no cloud mark. Its alias has to be
// hidden as well, or the group could still refer to the item by that id.
TEST_F(LanClearTest, DeleteOnThisDeviceOnly) {
  const std::string id = add("mine only", 1);
  ASSERT_TRUE(conn_->execute("INSERT INTO item_alias (alias_id, item_id) VALUES ('ALIAS1', ?1)", id).has_value());
  auto missing = delete_item_this_device(*store_, true, "01J00000000000000000000000");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  auto done = delete_item_this_device(*store_, true, id);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  EXPECT_EQ(items(), 0);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_hidden WHERE item_id IN (?1, 'ALIAS1')", id), 2);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE kind = 2"), 0);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM item_sync"), 0);
}

}  // namespace
}  // namespace zorvane::store

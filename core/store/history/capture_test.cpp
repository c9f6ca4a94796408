/*
 * Sends captures through `Store::ingest_clip`, directly or by `capture_text`, and checks both the
 * returned outcome and the rows left in the database. The rows are read over a connection of the
 * test's own, which sees a change once the store has committed it. The same connection prepares
 * states that captures alone would not produce, such as tombstones, a dropped table or a failing
 * trigger. Capture times are small fixed numbers, so stamps and their order can be compared
 * exactly. The last test checks the cloud size rule by itself, without a store.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/store/journal/outbox.hpp"
#include "core/store/classify.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/history/history_testing.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/rich.hpp"
#include "core/store/history/search.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/temp_dir_test_support.hpp"

namespace zorvane::store {
namespace {

using testing::capture_text;
using testing::count_rows;
using testing::text_capture;

// `store_` comes from the base fixture and is the object under test; `conn_` bypasses it, so
// writes made there raise no store event and leave the cached item count alone.
class CaptureTest : public testing::StoreTest {
 protected:
  // The base set-up must run first, as it provides the store used here. The platform picks the
  // built-in list of excluded applications, which the refusal test relies on.
  void SetUp() override {
    StoreTest::SetUp();
    store_->set_platform(build_platform_index());
    conn_ = raw_conn();
  }
  // A failed ASSERT leaves this helper only; the calling test is marked as failed but runs on.
  void patch(const SettingsPatch& p) {
    auto r = store_->update_settings(p);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // The column is pasted into the SQL as text, while the id is bound. That lets a caller pass a
  // whole subquery in place of a name, as the rich-form test does for the stamp in `item_rich`;
  // pass fixed strings only.
  std::int64_t item_i64(std::string_view column, const std::string& id) {
    return count_rows(*conn_, "SELECT " + std::string(column) + " FROM items WHERE id = ?1", id);
  }
  std::unique_ptr<sql::Connection> conn_;
};

TEST_F(CaptureTest, SameBytesTwiceReuseTheItem) {
  testing::EventLog log;
  // Attached before the first capture, whose event would otherwise be missed.
  log.attach(*store_);
  const auto first = capture_text(*store_, "hello world", 1000);
  const auto second = capture_text(*store_, "hello world", 2000);
  EXPECT_EQ(first.status, IngestStatus::Inserted);
  EXPECT_EQ(second.status, IngestStatus::Deduplicated);
  ASSERT_TRUE(first.item_id);
  EXPECT_EQ(second.item_id, first.item_id);
  EXPECT_TRUE(second.removed.empty());
  // Reuse moves the last use from 1000 to 2000 and leaves the creation time alone.
  EXPECT_EQ(item_i64("last_used_at", *first.item_id), 2000);
  EXPECT_EQ(item_i64("created_at", *first.item_id), 1000);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 1);

  const auto events = log.items();
  ASSERT_EQ(events.size(), 2u);
  // One event for each capture: the first names the item as inserted, the second as touched, and
  // both name it as the top item.
  EXPECT_EQ(events[0], (ItemsChanged{first.item_id, std::nullopt, first.item_id}));
  EXPECT_EQ(events[1], (ItemsChanged{std::nullopt, first.item_id, first.item_id}));
}

// The two texts have different bytes (two against three) but the same normalised form. That is no
// reuse: a new item is stored, the old one is removed, and the pin moves over with its own time,
// 1500, not the capture's 2000.
TEST_F(CaptureTest, DifferentLineEndingsReplaceTheOlderItemAndInheritItsPin) {
  const auto old = capture_text(*store_, "a\n", 1000);
  ASSERT_TRUE(store_->set_pinned(*old.item_id, true, 1500).has_value());
  const auto fresh = capture_text(*store_, "a\r\n", 2000);
  EXPECT_EQ(fresh.status, IngestStatus::Inserted);
  EXPECT_NE(fresh.item_id, old.item_id);
  EXPECT_EQ(fresh.removed, (std::vector<std::string>{*old.item_id}));
  EXPECT_EQ(item_i64("pinned_at", *fresh.item_id), 1500);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 1);
  // One item added and one removed in the same capture must leave the cached count at 1.
  EXPECT_EQ(store_->cached_item_count(), 1u);
  // The replaced item is hidden from LAN peers.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_hidden WHERE item_id = ?1", *old.item_id), 1);
}

TEST_F(CaptureTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    SettingsPatch settings;
    std::string text;
    std::optional<std::string> app;
    const char* reason;
  };
  SettingsPatch paused;
  paused.paused = true;
  SettingsPatch blacklist;
  // Spaces and letter case must not matter: " Editor.BIN " has to match the application
  // "editor.bin". "keepassxc" is listed here as well as being a built-in exclusion, so the reason
  // returned tells which check ran first.
  blacklist.blacklist = std::vector<std::string>{" Editor.BIN ", "keepassxc"};
  // The early cases meet several refusals at once, so that the order shows. The first is paused,
  // excluded and empty; the second is excluded, empty and blacklisted. The too-large text is one
  // byte over the limit, and the white-space text ends in the three-byte ideographic space, so
  // ASCII blanks are not the only ones that count.
  const Case cases[] = {
      {"paused beats every other check", paused, "", std::string("keepassxc"), "paused"},
      {"built-in list before the text checks", blacklist, "", std::string(" KeePassXC "), "excluded_app"},
      {"empty", {}, "", std::nullopt, "empty"},
      {"too large", {}, std::string(kMaxTextBytes + 1, 'x'), std::nullopt, "too_large"},
      {"white space only", {}, " \r\n\t\xe3\x80\x80", std::nullopt, "whitespace"},
      {"user blacklist after the text checks", blacklist, "secret", std::string("editor.bin"), "blacklisted"},
  };
  for (const auto& c : cases) {
    // A patch changes just the fields it sets, so "paused" from the first case would otherwise
    // last through the others. The blacklist is cleared with a list that is present but empty; an
    // absent one would leave it as it was.
    SettingsPatch reset;
    reset.paused = false;
    reset.blacklist = std::vector<std::string>{};
    patch(reset);
    patch(c.settings);
    auto out = store_->ingest_clip(text_capture(c.text, 1000, c.app), 0, true);
    // A refusal is a successful result with status Ignored; an error here would mean that the
    // capture itself failed.
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->status, IngestStatus::Ignored) << c.name;
    EXPECT_EQ(out->reason, std::optional<std::string>(c.reason)) << c.name;
    EXPECT_FALSE(out->item_id) << c.name;
  }
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 0);
}

TEST_F(CaptureTest, SizeLimitAndInvalidUtf8) {
  // The limit is inclusive: exactly 8,388,608 bytes are stored, one more is refused as too large.
  const std::string max(kMaxTextBytes, 'y');
  const auto stored = capture_text(*store_, max, 1000);
  EXPECT_EQ(stored.status, IngestStatus::Inserted);
  EXPECT_EQ(item_i64("size", *stored.item_id), static_cast<std::int64_t>(kMaxTextBytes));

  // Invalid UTF-8 is an error and not an Ignored outcome. The literal is split because a hex
  // escape takes in all hex digits that follow, and "c" and "d" are such digits.
  auto bad = store_->ingest_clip(text_capture("ab\xff" "cd", 2000), 0, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid utf-8 text payload");
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 1);
}

TEST_F(CaptureTest, DerivedColumns) {
  // 300 characters of two bytes each: the preview is the first 200 characters, untrimmed.
  std::string text = "  ";
  for (int k = 0; k < 300; ++k) text += "\xc3\xa9";
  const auto small = capture_text(*store_, text, 1000, std::string("code.exe"));
  // Two spaces and 300 two-byte characters make 302 characters and 2 + 600 = 602 bytes.
  EXPECT_EQ(item_i64("char_count", *small.item_id), 302);
  EXPECT_EQ(item_i64("size", *small.item_id), 602);
  EXPECT_EQ(item_i64("category", *small.item_id), static_cast<std::int64_t>(CategoryCode::Code));
  auto preview = conn_->query_row("SELECT preview FROM items WHERE id = ?1",
                                  [](const sql::Statement& r) { return r.get_text(0); }, *small.item_id);
  ASSERT_TRUE(preview && *preview);
  // The two spaces count towards the 200 characters, which leaves 198 of two bytes: 2 + 396 = 398
  // bytes.
  EXPECT_EQ(**preview, text.substr(0, 2 + 198 * 2));
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM item_bodies WHERE fts_chars IS NULL"), 1);

  // Over 64 KiB only the first 65,536 bytes' characters are indexed.
  std::string big(65'535, 'a');
  // The two-byte character takes bytes 65,536 and 65,537, so the limit falls in its middle. It is
  // left out whole, which gives 65,535 indexed characters and not 65,536.
  big += "\xc3\xa9tail";
  const auto large = capture_text(*store_, big, 2000);
  auto fts = conn_->query_row(
      "SELECT b.fts_chars FROM items i JOIN item_bodies b ON b.item_rowid = i.rowid WHERE i.id = ?1",
      [](const sql::Statement& r) { return r.get_opt_i64(0); }, *large.item_id);
  ASSERT_TRUE(fts && *fts);
  EXPECT_EQ(**fts, std::optional<std::int64_t>(65'535));

  // The source application is the same one as for the first text, yet the category is Link: a web
  // address outweighs what the application suggests.
  const auto link = capture_text(*store_, "https://example.com/x", 3000, std::string("code.exe"));
  EXPECT_EQ(item_i64("category", *link.item_id), static_cast<std::int64_t>(CategoryCode::Link));
}

// The last argument of `capture_text` is whether the item may be shared. Identical bytes are
// matched only within the same side, so one text can be held twice, once shared and once
// local-only.
TEST_F(CaptureTest, LocalOnlyNeverMatchesSharedItems) {
  const auto shared = capture_text(*store_, "same text", 1000);
  const auto local = capture_text(*store_, "same text", 2000, std::nullopt, false);
  EXPECT_EQ(local.status, IngestStatus::Inserted);
  EXPECT_NE(local.item_id, shared.item_id);
  EXPECT_TRUE(local.removed.empty());
  EXPECT_EQ(item_i64("local_only", *local.item_id), 1);
  EXPECT_EQ(item_i64("local_only", *shared.item_id), 0);
  // Nothing of the local item enters the LAN log.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE item_id = ?1", *local.item_id), 0);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE item_id = ?1 AND kind = 1", *shared.item_id), 1);
  // Both items now hold these bytes; a further local-only capture has to find the local one.
  EXPECT_EQ(capture_text(*store_, "same text", 3000, std::nullopt, false).item_id, local.item_id);
}

TEST_F(CaptureTest, ItemDeletedElsewhereIsNotRevived) {
  const auto old = capture_text(*store_, "deleted on another device", 1000);
  // Marks the item as deleted through the cloud while its row is still here. Reusing it would tie
  // the new copy to an id that counts as deleted elsewhere, so the capture stores a new id and
  // removes the old row.
  ASSERT_TRUE(conn_->execute("INSERT INTO item_sync (item_id, del_seq) VALUES (?1, 5)", *old.item_id).has_value());
  const auto fresh = capture_text(*store_, "deleted on another device", 2000);
  EXPECT_EQ(fresh.status, IngestStatus::Inserted);
  EXPECT_NE(fresh.item_id, old.item_id);
  EXPECT_EQ(fresh.removed, (std::vector<std::string>{*old.item_id}));
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 1);

  // A LAN tombstone counts the same.
  ASSERT_TRUE(conn_->execute("INSERT INTO peer_tomb (item_id) VALUES (?1)", *fresh.item_id).has_value());
  const auto third = capture_text(*store_, "deleted on another device", 3000);
  EXPECT_EQ(third.status, IngestStatus::Inserted);
  EXPECT_NE(third.item_id, fresh.item_id);
}

TEST_F(CaptureTest, FailingGoneLookupCountsAsNotDeletedAndKeepsTheCopy) {
  base::testing::TempDir logs("store-log");
  // The log has to be open before the capture that writes the warning.
  auto log_path = base::open_log_file(logs.path());  // run as a process of its own, as ctest runs it
  ASSERT_TRUE(log_path.has_value()) << log_path.error();
  const auto old = capture_text(*store_, "keep me", 1000);
  // Without the table, the question whether the item was deleted elsewhere ends in a database
  // error and not in a "no".
  testing::exec_ok(*conn_, "DROP TABLE peer_tomb;");
  auto again = store_->ingest_clip(text_capture("keep me", 2000), 0, true);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The copy is recorded: the item is reused, not lost with the capture.
  EXPECT_EQ(again->status, IngestStatus::Deduplicated);
  EXPECT_EQ(again->item_id, old.item_id);
  EXPECT_EQ(item_i64("last_used_at", *old.item_id), 2000);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 1);
  std::ifstream in(*log_path);
  std::vector<std::string> warned;
  for (std::string line; std::getline(in, line);) {
    // The line is cut at the level tag, so whatever stands before it does not disturb the
    // `starts_with` check below.
    if (line.find("[WARN] capture: ") != std::string::npos) warned.push_back(line.substr(line.find("[WARN]")));
  }
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("[WARN] capture: could not tell whether item " + *old.item_id +
                                    " was deleted elsewhere, counted as not deleted: database error: "))
      << warned[0];
  EXPECT_NE(warned[0].find("peer_tomb"), std::string::npos) << warned[0];
}

TEST_F(CaptureTest, ItemLimitTrimsTheOldestButNeverTheNewItem) {
  SettingsPatch limit;
  limit.max_items = 3;
  patch(limit);
  std::vector<std::string> ids;
  // The items are last used at 1000 to 1003, so the fourth capture pushes out the first.
  for (int k = 0; k < 4; ++k) ids.push_back(*capture_text(*store_, "item " + std::to_string(k), 1000 + k).item_id);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 3);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items WHERE id = ?1", ids[0]), 0);
  EXPECT_EQ(store_->cached_item_count(), 3u);

  // Every other item protected: the new one stays although the history remains above the limit.
  limit.max_items = 1;
  // Lowering the limit trims at once, which is why the search that follows finds a single item.
  patch(limit);
  auto remaining = store_->search(SearchQuery{.limit = 10});
  ASSERT_TRUE(remaining.has_value());
  ASSERT_EQ(remaining->items.size(), 1u);
  // With the survivor pinned, the next capture finds nothing it may trim: the older item is
  // protected by its pin and the other is the new one. Two items therefore remain under a limit of
  // one.
  ASSERT_TRUE(store_->set_pinned(remaining->items[0].id, true, 5000).has_value());
  const auto fresh = capture_text(*store_, "newest", 6000);
  EXPECT_EQ(fresh.status, IngestStatus::Inserted);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items WHERE id = ?1", *fresh.item_id), 1);
  EXPECT_EQ(fresh.top_id, fresh.item_id);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 2);
}

TEST_F(CaptureTest, RichFormsAreStampedAndReplacedOnReuse) {
  ClipCapture c = text_capture("rich text", 1000);
  c.html = "<b>rich</b>";
  // The two trailing zero bytes are dropped when stored: nine bytes go in, seven come out.
  c.rtf = std::vector<std::uint8_t>{'{', '\\', 'r', 't', 'f', '1', '}', 0, 0};
  auto first = store_->ingest_clip(c, 0, true);
  ASSERT_TRUE(first.has_value());
  const std::string id = *first->item_id;
  auto rich = store_->item_rich(id);
  ASSERT_TRUE(rich && *rich);
  EXPECT_EQ((*rich)->html, std::optional<std::string>("<b>rich</b>"));
  EXPECT_EQ((*rich)->rtf, (std::vector<std::uint8_t>{'{', '\\', 'r', 't', 'f', '1', '}'}));
  EXPECT_EQ(item_i64("(SELECT ts FROM item_rich WHERE item_id = items.id)", id), 1000);

  // Captured again at an earlier clock reading, without rich forms: the forms go and the stamp
  // still moves above the previous one.
  const auto second = capture_text(*store_, "rich text", 900);
  EXPECT_EQ(second.status, IngestStatus::Deduplicated);
  rich = store_->item_rich(id);
  ASSERT_TRUE(rich.has_value());
  EXPECT_FALSE(*rich);
  // The clock reading of 900 lies below the stored 1000, so the new stamp is 1000 + 1. The row
  // outlives its forms, since it carries the stamp.
  EXPECT_EQ(item_i64("(SELECT ts FROM item_rich WHERE item_id = items.id)", id), 1001);
  // The two captures together leave a single log row of this kind for the item.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE item_id = ?1 AND kind = 5", id), 1);
}

TEST_F(CaptureTest, ActiveCloudSyncQueuesTheAdd) {
  // Has to come before the captures, as an add is queued while sync is active.
  testing::sign_in_sync(*conn_);
  const auto out = capture_text(*store_, "to the cloud", 1000);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM outbox WHERE item_id = ?1 AND type = 1", *out.item_id), 1);
  EXPECT_EQ(item_i64("queued_add", *out.item_id), 1);
  // One byte over the cloud limit: the item is stored here, but no upload is queued for it.
  const auto big = capture_text(*store_, std::string(kMaxCloudTextBytes + 1, 'z'), 2000);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM outbox WHERE item_id = ?1", *big.item_id), 0);
}

// A copy taken while signed in to cloud sync, without the account's hash key, looks at whether the
// settings were read; a settings change saves while it holds the settings lock. The two at once on
// two threads must both finish (were the capture to ask under the writer, each would wait for the
// other's lock for good) and every copy is stored and queued.
TEST_F(CaptureTest, CopiesWhileTheSettingsChangeAllFinishAndAreQueued) {
  testing::sign_in_sync(*conn_);
  constexpr int kCopies = 150;
  std::thread changer([&] {
    for (int i = 0; i < kCopies; ++i) {
      SettingsPatch p;
      // The value alternates, so each round really changes a setting.
      p.collapse_after_paste = i % 2 == 0;
      EXPECT_TRUE(store_->update_settings(p).has_value());
    }
  });
  for (int i = 0; i < kCopies; ++i) {
    auto out = store_->ingest_clip(text_capture("copy " + std::to_string(i), 1000 + i), 0, true);
    // EXPECT and not ASSERT: leaving the test before `join` would destroy a running `std::thread`,
    // which ends the whole process.
    EXPECT_TRUE(out && out->status == IngestStatus::Inserted) << (out ? "not inserted" : out.error().message());
  }
  changer.join();
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), kCopies);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM outbox WHERE type = 1"), kCopies);
}

// An image handed to `ingest_clip` as a plain capture is refused as "empty". Once image recording
// is off, the reason becomes "images_disabled", so that setting is looked at first.
TEST_F(CaptureTest, MediaCapturesAreRefusedWithoutWritingAnything) {
  ClipCapture image;
  image.kind = 2;
  auto refused = store_->ingest_clip(image, 0, true);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, IngestStatus::Ignored);
  EXPECT_EQ(refused->reason, std::optional<std::string>("empty"));
  SettingsPatch no_images;
  no_images.record_images = false;
  patch(no_images);
  auto ignored = store_->ingest_clip(image, 0, true);
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(ignored->reason, std::optional<std::string>("images_disabled"));
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 0);
}

TEST_F(CaptureTest, FailedCaptureLeavesTheCachedCount) {
  capture_text(*store_, "already here", 1000);
  ASSERT_EQ(store_->cached_item_count(), 1u);
  // The body insert fails after the item row was written: everything rolls back.
  testing::exec_ok(*conn_,
                   "CREATE TRIGGER fail_bodies BEFORE INSERT ON item_bodies BEGIN SELECT RAISE(ABORT, 'no'); END;");
  auto failed = store_->ingest_clip(text_capture("never stored", 2000), 0, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(store_->cached_item_count(), 1u);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 1);
}

// Listeners run after the commit and with no store lock held: from inside a listener another
// thread can take the writer, and a fresh read sees the change.
TEST_F(CaptureTest, EventsFollowTheCommitWithNoStoreLockHeld) {
  struct Seen {
    bool writer_free = false;
    bool committed = false;
  };
  std::vector<Seen> seen;
  Store& store = *store_;
  store.add_settings_listener([&](StoreEvent e) {
    const auto* items = std::get_if<ItemsChanged>(&e);
    if (items == nullptr) return;
    // The helper thread may outlive the five-second wait and this call, so it shares ownership of
    // the promise and of the store instead of referring to locals.
    auto taken = std::make_shared<std::promise<void>>();
    auto done = taken->get_future();
    // Detached, because joining would hang for good if the listener were called with the writer
    // held. As it is, the wait runs out and the event is recorded as not free.
    std::thread([keep = store_, taken] {
      { auto w = StoreAccess::writer(*keep); }
      (void)keep->settings();  // only the settings lock matters here, not the copy
      taken->set_value();
    }).detach();
    Seen s;
    s.writer_free = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The id the event names (inserted, else touched, else top) is visible to a new reader, or
    // is gone for good after a removal.
    const auto& id = items->inserted_id ? items->inserted_id : items->touched_id ? items->touched_id : items->top_id;
    auto row = id ? store.item_row(*id) : StoreResult<std::optional<HistoryItem>>(std::nullopt);
    // An event without an id, as an emptied history may give, has no row to look up and passes
    // once the read succeeds.
    s.committed = row.has_value() && (!id || row->has_value());
    seen.push_back(s);
  });

  const auto a = capture_text(store, "first", 1000);
  capture_text(store, "first", 1100);  // reused
  const auto b = capture_text(store, "second", 1200);
  // The pin keeps "second" through the clearing and the limit of one below, so there is still a
  // row for later events to name as the top item.
  ASSERT_TRUE(store.pin_item_and_notify(*b.item_id, true).has_value());
  ASSERT_TRUE(store.touch_item_and_notify(*a.item_id).has_value());
  ASSERT_TRUE(store.remove_item_and_notify(*a.item_id).has_value());
  capture_text(store, "third", 1300);
  ASSERT_TRUE(store.clear_unpinned_and_notify().has_value());
  capture_text(store, "fourth", 1400);
  SettingsPatch one;
  one.max_items = 1;
  patch(one);
  // The settings change trims at once; a row written behind the store's back goes at the next
  // clean-up pass.
  testing::FixtureItem extra;
  extra.id = "01J0000000000000000000EXTR";
  extra.text = "extra";
  testing::insert_fixture_item(*conn_, extra);
  // The fixture row raised no event. The count is compared right after the clean-up, so its event
  // must arrive before `run_cleanup` returns.
  const std::size_t before_cleanup = seen.size();
  ASSERT_TRUE(store.run_cleanup(base::now_ms()).has_value());
  EXPECT_EQ(seen.size(), before_cleanup + 1);

  // Five captures, the pin, the touch, the removal, the clearing, the trim by the new limit and
  // the clean-up make 5 + 6 = 11 item events. Settings events are skipped by the listener.
  ASSERT_EQ(seen.size(), 11u);
  for (std::size_t k = 0; k < seen.size(); ++k) {
    EXPECT_TRUE(seen[k].writer_free) << "event " << k;
    EXPECT_TRUE(seen[k].committed) << "event " << k;
  }
}

TEST(CaptureSizes, TextPayloadFits) {
  const std::optional<std::string> none;
  EXPECT_TRUE(text_payload_fits(std::string(kMaxCloudTextBytes, 'a'), none, none, std::string(200, 'a')));
  EXPECT_FALSE(text_payload_fits(std::string(kMaxCloudTextBytes + 1, 'a'), none, none, ""));
  // The preview must fit its sealed limit of 2048 bytes.
  EXPECT_TRUE(text_payload_fits("x", none, none, std::string(2048 - 41, 'p')));
  // A preview of 2007 bytes fits and one of 2008 does not: 41 further bytes are counted with it
  // towards the 2048.
  EXPECT_FALSE(text_payload_fits("x", none, none, std::string(2048 - 40, 'p')));
  // Escaped characters count as written: a text of control characters grows sixfold.
  EXPECT_FALSE(text_payload_fits(std::string(300'000, '\x01'), none, none, ""));
}

}  // namespace
}  // namespace zorvane::store

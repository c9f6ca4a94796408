/*
 * Runs the history store against real SQLite files in temporary directories, from opening and
 * starting it to its connections, notices, clean-up and release. Many tests first write rows
 * through a bare connection or the store's writer, let that block end, and only then open or start
 * a store, so that what the store reports must have come from the file. The fixture-based tests
 * share one open store per test and reach its writer, read pool and notices through test-only
 * helpers. Notices are checked by order as well as content: NoticeLog records signals, change
 * watch and listener events in one list. Tests with threads join them before reading what those
 * threads wrote to plain variables.
 */
#include "core/store/store.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/expected_macros.hpp"
#include "core/store/classify.hpp"
#include "core/store/cloud/account.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/history/history_testing.hpp"
#include "core/store/lan/peer_apply.hpp"
#include "core/store/settings.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/test_support.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/history/capture.hpp"
#include "base/ids.hpp"
#include "base/overloaded.hpp"

namespace zorvane::store {
namespace {

using testing::advance_change_watch;
using testing::build_schema_fixture;
using testing::kv_text;
using testing::open_test_store;
using testing::publish_notice;
using testing::StoreTest;
using testing::TempDir;
using testing::test_device;
using testing::test_dir_probe;

TEST(StoreOpenTest, CreatesTheDirectoryAndAWalDatabase) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so opening has to create both levels.
  const auto data = dir.path() / "a" / "b";
  auto store = open_test_store(data, test_device("01HDEVICE00000000000000000"));
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(std::filesystem::exists(data / "zorvane.db"));
  EXPECT_EQ(store->data_dir(), data.string());

  auto w = StoreAccess::writer(*store);
  // query_row answers in two layers: the outer one says whether the query ran, the inner one
  // whether it gave a row. Hence the double dereference on the next line and below.
  auto mode = w->query_row("PRAGMA journal_mode", [](const sql::Statement& st) { return st.get_text(0); });
  EXPECT_EQ(**mode, "wal");
  EXPECT_EQ(kv_text(w.conn(), "schema_version"), "16");
  // Joining the columns checks the whole row in one comparison; typeof shows that last_seen is
  // stored as an integer and not as text.
  auto device = w->query_row("SELECT id || '|' || name || '|' || platform || '|' || typeof(last_seen) FROM devices",
                             [](const sql::Statement& st) { return st.get_text(0); });
  EXPECT_EQ(**device, "01HDEVICE00000000000000000|Test Device|linux|integer");
  // A new database gets a 32-byte local key, and the copy the store holds in memory must equal the
  // stored one byte for byte. The peer key has no such default: it stays empty until one is set.
  auto key = kv_get(w.conn(), "local_hash_key");
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_EQ((*key)->size(), 32u);
  EXPECT_TRUE(std::equal((*key)->begin(), (*key)->end(), store->local_hash_key().begin()));
  EXPECT_EQ(store->peer_hash_key(), std::nullopt);
  EXPECT_EQ(store->cached_item_count(), 0u);
}

// The fixture is a valid version 16 database whose version row alone is raised to 17, so the
// version number is the only ground for refusing it. The error carries both numbers: 17 found, 16
// supported.
TEST(StoreOpenTest, RefusesANewerSchemaBeforeAnyStep) {
  TempDir dir;
  build_schema_fixture(dir.db_path(), 16);
  {
    auto c = sql::Connection::open(dir.db_path(), sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(kv_set(**c, "schema_version", std::string_view("17")).has_value());
  }
  // Uses open_store itself and not the test helper, because the error is what this test needs to
  // see.
  auto s = open_store(dir.path(), test_device(), test_dir_probe());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), StoreError::unsupported_schema(17, 16));
}

// The database overrides the caller here: the device id of the signed-in session replaces the one
// passed in, a stored peer key is loaded as it is, and a local key of the wrong length is
// replaced.
TEST(StoreOpenTest, KeysAndDeviceIdComeFromTheDatabase) {
  TempDir dir;
  build_schema_fixture(dir.db_path(), 16);
  HashKey peer{};
  peer.fill(7);
  {
    auto c = sql::Connection::open(dir.db_path(), sql::OpenMode::ReadWriteCreate);
    sql::Connection& conn = **c;
    // 16 bytes is half the length of a local key, so the open must not take this value over.
    ASSERT_TRUE(kv_set(conn, "local_hash_key", sql::Blob(sql::Bytes(16, 1))).has_value());
    ASSERT_TRUE(kv_set(conn, "peer_hash_key", sql::Blob(peer)).has_value());
    // The session's device_id differs from the id passed to the open below, which shows which of
    // the two wins.
    ASSERT_TRUE(conn.exec("INSERT INTO sync_state (id, server_url, account, account_id, device_id, logged_in_at) "
                          "VALUES (1, 'https://s', 'a', 'acc', '01HSYNCDEVICE0000000000000', 0);")
                    .has_value());
    testing::insert_fixture_item(conn, {.id = "01HA0000000000000000000001", .text = "x"});
  }
  auto store = open_test_store(dir.path(), test_device("01HCALLER00000000000000000"));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->local_device().id, "01HSYNCDEVICE0000000000000");
  EXPECT_EQ(store->peer_hash_key(), peer);
  // The item was inserted before the store existed, so a count of 1 can only have been read from
  // the file during the open.
  EXPECT_EQ(store->cached_item_count(), 1u);
  auto w = StoreAccess::writer(*store);
  auto key = kv_get(w.conn(), "local_hash_key");
  EXPECT_EQ((*key)->size(), 32u);  // the 16-byte value was replaced
  // Selects all device rows, so a row for the caller's id beside the session's would fail the
  // comparison.
  auto ids = w->query_rows("SELECT id FROM devices", [](const sql::Statement& st) { return st.get_text(0); });
  EXPECT_EQ(*ids, std::vector<std::string>{"01HSYNCDEVICE0000000000000"});
}

// Resident bytes of the process's mappings of the database file, from /proc/self/smaps.
std::uint64_t database_map_resident_kb() {
  std::ifstream smaps("/proc/self/smaps");
  std::uint64_t kb = 0;
  bool db = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's header starts with its address range, as in "7f10a000-7f10b000 r--s ...", so a
    // dash comes before the first space and the line begins with a hex digit. Field lines such as
    // "Rss:  128 kB" fail that test and belong to the last header seen.
    const std::size_t dash = line.find('-');
    if (dash != std::string::npos && dash < line.find(' ') && std::isxdigit(static_cast<unsigned char>(line[0]))) {
      // Assigned at each header, so the fields of the next mapping are not added by mistake.
      // Matching the end of the line leaves out the "-wal" and "-shm" files; SQLite maps the
      // latter in WAL mode.
      db = line.ends_with("/zorvane.db");
    } else if (db && line.rfind("Rss:", 0) == 0) {
      // Drops the four characters of "Rss:"; stoull then skips the blanks and stops at the unit,
      // so "Rss:     128 kB" adds 128.
      kb += std::stoull(line.substr(4));
    }
  }
  return kb;
}

// Counting the items reads an index spread over the whole file, and the kernel maps the cached
// pages around each page read: an open must not leave them mapped into the process.
TEST(StoreOpenTest, OpeningLeavesNoPageOfTheFileMapped) {
  TempDir dir;
  // With texts of 326 characters each, 4000 items hold about 1.3 MB of text, so the file spans
  // many pages.
  constexpr int kItems = 4000;
  {
    auto store = open_test_store(dir.path());
    ASSERT_NE(store, nullptr);
    auto w = StoreAccess::writer(*store);
    // One transaction around the loop spares a commit for each of the 4000 inserts.
    ASSERT_TRUE(w->exec("BEGIN").has_value());
    for (int i = 0; i < kItems; ++i) {
      // Room for a 26-character id and the terminator: "01HB" and 22 zero-padded digits. Item 7
      // becomes "01HB0000000000000000000007".
      char id[27];
      std::snprintf(id, sizeof id, "01HB%022d", i);
      // The repeated letter comes round again after 26 items; the id at the end keeps each text
      // distinct.
      testing::insert_fixture_item(w.conn(), {.id = id, .text = std::string(300, 'a' + i % 26) + id,
                                              .created_at = 1'700'000'000'000 + i});
    }
    ASSERT_TRUE(w->exec("COMMIT").has_value());
  }
  // The store that wrote the items went away with its block, so the mappings measured below belong
  // to this fresh open.
  auto store = open_test_store(dir.path());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->cached_item_count(), static_cast<std::uint64_t>(kItems));
  EXPECT_EQ(database_map_resident_kb(), 0u);
  // The readers read into their page caches: their queries map nothing either.
  auto listed = StoreAccess::read(*store)->query_rows("SELECT id FROM items ORDER BY last_used_at DESC LIMIT 3",
                                          [](const sql::Statement& st) { return st.get_text(0); });
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 3u);
  EXPECT_EQ(database_map_resident_kb(), 0u);
}

// No session row is added here, so the id under last_device_id is the next source, ahead of the
// device the helper passes in.
TEST(StoreOpenTest, DeviceIdFallsBackToTheLastSignedInDevice) {
  TempDir dir;
  build_schema_fixture(dir.db_path(), 16);
  {
    auto c = sql::Connection::open(dir.db_path(), sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(kv_set(**c, "last_device_id", std::string_view("01HLAST0000000000000000000")).has_value());
  }
  auto store = open_test_store(dir.path());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->local_device().id, "01HLAST0000000000000000000");
}

// The pool starts with three free connections. Each block below ends a loan by destroying the
// PooledConn, and the second relies on that to see which connection is lent next.
TEST_F(StoreTest, ReadPoolIsLifoWithReaderPragmas) {
  ConnPool& pool = StoreAccess::read_pool(*store_);
  ASSERT_EQ(pool.available(), 3u);
  {
    PooledConn c = StoreAccess::read(*store_);
    auto fk = c->query_row("PRAGMA foreign_keys", [](const sql::Statement& st) { return st.get_i64(0); });
    EXPECT_EQ(**fk, 1);
    auto qo = c->query_row("PRAGMA query_only", [](const sql::Statement& st) { return st.get_i64(0); });
    EXPECT_EQ(**qo, 1);
    // query_only makes SQLite refuse the insert, so a reader can't change the database by
    // accident.
    EXPECT_FALSE(c->execute("INSERT INTO kv (k, v) VALUES ('x', x'00')").has_value());
  }
  sql::Connection* last = nullptr;
  {
    PooledConn a = StoreAccess::read(*store_);
    // Only the address is kept, to compare with the next loan; it is not used to reach the
    // connection after the loan has ended.
    last = &*a;
  }
  PooledConn again = StoreAccess::read(*store_);
  EXPECT_EQ(&*again, last);  // the most recently returned connection is lent next
}

TEST_F(StoreTest, FourthBorrowerWaitsForTheReturnedConnection) {
  PooledConn a = StoreAccess::read(*store_);
  PooledConn b = StoreAccess::read(*store_);
  PooledConn c = StoreAccess::read(*store_);
  ASSERT_EQ(StoreAccess::read_pool(*store_).available(), 0u);
  // Atomic because the main thread reads it while the fourth borrower may be running. The plain
  // pointer below needs no such care, as it is read only after the join.
  std::atomic<bool> got{false};
  sql::Connection* received = nullptr;
  std::thread fourth([&] {
    PooledConn d = StoreAccess::read(*store_);
    received = &*d;
    got = true;
  });
  // Give the fourth borrower time to reach the pool: it must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  // The address has to be taken before the release, since a PooledConn that has been released may
  // no longer be dereferenced, as the last line of the test checks.
  sql::Connection* returned = &*b;
  // Ends this loan early. The join after it returns only if the release wakes the waiting
  // borrower; otherwise the test hangs here.
  b.release();
  fourth.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(received, returned);
  // Comes after the join because a death test runs its statement in a child process, which is best
  // started while no other thread is running. Where death tests are unsupported, the line checks
  // nothing.
  EXPECT_DEATH_IF_SUPPORTED((void)&*b, "pooled connection present");
}

// The writer and the readers have their own PRAGMA lists: the readers leave out the journal mode,
// synchronous and secure delete, and are query-only.
TEST_F(StoreTest, WriterAndReadersRunTheirPragmas) {
  struct Case {
    std::string_view pragma;
    std::int64_t writer;
    std::optional<std::int64_t> reader;  // none: left at SQLite's default
  };
  // By SQLite's rules a negative cache_size counts KiB, so the writer gets 8 MiB and each reader 4
  // MiB. busy_timeout is in milliseconds, synchronous 1 is NORMAL, temp_store 2 keeps temporary
  // tables in memory, and mmap_size 0 turns memory-mapped reading off.
  const Case cases[] = {
      {"synchronous", 1, std::nullopt},  {"secure_delete", 1, std::nullopt}, {"foreign_keys", 1, 1},
      {"busy_timeout", 5000, 5000},       {"cache_size", -8192, -4096},       {"mmap_size", 0, 0},
      {"temp_store", 2, 2},               {"query_only", 0, 1},
  };
  const auto value = [](sql::Connection& c, std::string_view pragma) {
    auto v = c.query_row("PRAGMA " + std::string(pragma), [](const sql::Statement& st) { return st.get_i64(0); });
    EXPECT_TRUE(v.has_value() && v->has_value()) << pragma;
    return v && *v ? **v : -1;
  };
  // All three loans are held at once. The pool lends the last returned connection first, so
  // borrowing one at a time would inspect the same connection three times.
  std::vector<PooledConn> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(StoreAccess::read(*store_));  // every pooled connection
  auto w = StoreAccess::writer(*store_);
  for (const Case& c : cases) {
    EXPECT_EQ(value(w.conn(), c.pragma), c.writer) << c.pragma;
    if (!c.reader) continue;
    for (const PooledConn& r : readers) EXPECT_EQ(value(*r, c.pragma), *c.reader) << c.pragma;
  }
  auto mode = w->query_row("PRAGMA journal_mode", [](const sql::Statement& st) { return st.get_text(0); });
  EXPECT_EQ(**mode, "wal");
}

TEST_F(StoreTest, ListenersGetIdsFromOneCounterAndRunOutsideTheLock) {
  std::vector<std::string> calls;
  const ListenerId first = store_->add_settings_listener([&](StoreEvent e) {
    calls.push_back(std::holds_alternative<ItemsChanged>(e) ? "items:first" : "other:first");
  });
  EXPECT_EQ(first, 1u);
  // Declared before the listener that uses it: the callback captures it by reference, and the id
  // is only known once add_settings_listener has returned.
  ListenerId self = 0;
  ListenerId late = 0;
  self = store_->add_settings_listener([&](StoreEvent) {
    calls.push_back("self-removing");
    store_->remove_listener(self);  // takes the list lock: must not deadlock
    // Adding a listener during a notice must work as well; the new one is not called for the
    // notice under way.
    late = store_->add_settings_listener([&](StoreEvent) { calls.push_back("late"); });
  });
  EXPECT_EQ(self, 2u);

  publish_notice(*store_, {.events = {ItemsChanged{std::nullopt, std::nullopt, std::string("top")}}});
  publish_notice(*store_, {.events = {SettingsChanged{}}});
  // The first notice reaches "first" and the self-removing listener. By the second, that one is
  // gone and "late" has joined, so the order is "other:first", then "late".
  EXPECT_EQ(calls, (std::vector<std::string>{"items:first", "self-removing", "other:first", "late"}));
  // Ids go on counting: the removed listener's 2 is not given out again.
  EXPECT_EQ(late, 3u);

  store_->remove_listener(first);
  calls.clear();
  publish_notice(*store_, {.events = {RemoteItemsChanged{}}});
  EXPECT_EQ(calls, std::vector<std::string>{"late"});
}

// Hears every receiver of one store's notices as it is told, on the notifying thread: the
// listener list's events, and the media signal, the sync signal and the change watch through their
// wakers, armed again after each event so that a change that sends two notices is heard in full.
// Item ids are written by name ("none" for no item, "new" for an item the change made).
class NoticeLog {
 public:
  // The version is read at construction, so watch_moves() counts only what happens afterwards.
  // Captures that prepare a case must therefore come before the log is made.
  NoticeLog(Store& store, std::map<std::string, std::string> names)
      : store_(store), names_(std::move(names)), start_version_(store.store_change_version()) {
    listener_ = store_.add_settings_listener([this](StoreEvent e) {
      heard.push_back(describe(e));
      // Listener events come after the signals and the watch within a notice, so arming here
      // readies the wakers for the next notice.
      arm();
    });
    arm();
  }
  // The listener and the wakers hold a pointer to this object; a copy would share their ids and
  // remove them a second time.
  NoticeLog(const NoticeLog&) = delete;
  NoticeLog& operator=(const NoticeLog&) = delete;
  // Takes back everything that still points here. A waker that has run has already cleared its id,
  // so only those still waiting are removed. The store must outlive the log.
  ~NoticeLog() {
    store_.remove_listener(listener_);
    if (media_) store_.media_signal()->remove_waker(*media_);
    if (sync_) store_.sync_signal()->remove_waker(*sync_);
    if (watch_) store_.subscribe_store_events().watch()->remove_waker(*watch_);
  }

  [[nodiscard]] std::uint64_t watch_moves() const { return store_.store_change_version() - start_version_; }

  std::vector<std::string> heard;

 private:
  // A waker is called once; one that has not been called yet stays as it is.
  void arm() {
    // Takes the id by reference, and the waker keeps that reference. This is sound only because
    // the ids passed in are members, which live as long as the log.
    const auto arm_signal = [this](base::Signal& signal, std::optional<std::uint64_t>& id, const char* what) {
      if (id) return;
      // Uses up permits left from earlier wake-ups, such as those of the captures that set up a
      // case, before the new waker goes in.
      while (signal.try_take()) {
      }
      id = signal.add_waker([this, &id, what] {
        // Cleared before anything else, so that the next arm() registers a new waker and the
        // destructor doesn't try to remove one that has run.
        id.reset();
        heard.emplace_back(what);
      });
    };
    arm_signal(*store_.media_signal(), media_, "media");
    arm_signal(*store_.sync_signal(), sync_, "sync");
    if (!watch_) {
      const auto receiver = store_.subscribe_store_events();
      // Registers against the version the fresh receiver has seen, so the waker stands for a move
      // beyond the present version.
      watch_ = receiver.watch()->add_waker(receiver.seen(), [this] {
        watch_.reset();
        heard.emplace_back("watch");
      });
    }
  }
  // An id that is not in the map can only have come from the change under test, because the map
  // holds both items that existed before it.
  [[nodiscard]] std::string name(const std::optional<std::string>& id) const {
    if (!id) return "none";
    const auto it = names_.find(*id);
    return it == names_.end() ? "new" : it->second;
  }
  [[nodiscard]] std::string describe(const StoreEvent& e) const {
    return std::visit(base::Overloaded{
                          [](const SettingsChanged&) -> std::string { return "settings"; },
                          [this](const ItemsChanged& c) {
                            // Absent inserted and touched ids are left out, while the top is
                            // written even when there is none: a repeated capture reads "items
                            // touched=top top=top", a cleared history "items top=none".
                            std::string out = "items";
                            if (c.inserted_id) out += " inserted=" + name(c.inserted_id);
                            if (c.touched_id) out += " touched=" + name(c.touched_id);
                            return out + " top=" + name(c.top_id);
                          },
                          [](const DatabaseDamaged&) -> std::string { return "damaged"; },
                          [](const RemoteItemsChanged&) -> std::string { return "remote"; },
                      },
                      e);
  }

  Store& store_;
  std::map<std::string, std::string> names_;
  std::uint64_t start_version_;
  ListenerId listener_ = 0;
  // Each of these three holds a value only while its waker is registered and has not been called.
  std::optional<std::uint64_t> media_;
  std::optional<std::uint64_t> sync_;
  std::optional<std::uint64_t> watch_;
};

// What each kind of change tells the store's receivers, and in which order they hear it: the
// media signal, the sync signal, the change watch and the listeners' events, as they are woken,
// and how many versions the watch moved. Each case starts from a store holding two shareable text
// items, "older" and "top" (the most recently used).
TEST(StoreNoticeTest, EachChangeTellsItsReceiversInOrder) {
  struct Ids {
    std::string older;
    std::string top;
  };
  // The change gets the ids and the directory as arguments, since both differ for each case and
  // are unknown when the table is built.
  struct Case {
    const char* name;
    std::function<void(Store&, const Ids&, const std::filesystem::path& dir)> change;
    std::vector<std::string> heard;
    std::uint64_t watch_moves;
  };
  // Takes results of differing value types. The error text is only evaluated when the check fails,
  // so a success never touches error().
  const auto ok = [](const auto& r) { EXPECT_TRUE(r.has_value()) << r.error().message(); };
  const std::vector<Case> cases = {
      // Captures.
      {"text captured",
       [&](Store& s, const Ids&, const auto&) { ok(s.ingest_clip(testing::text_capture("new text"), 0, true)); },
       {"sync", "watch", "items inserted=new top=new"},
       1},
      {"text captured again",
       [&](Store& s, const Ids&, const auto&) { ok(s.ingest_clip(testing::text_capture("top text"), 0, true)); },
       {"sync", "watch", "items touched=top top=top"},
       1},
      {"files captured",
       [&](Store& s, const Ids&, const std::filesystem::path& dir) {
         // The stream is a temporary, closed at the end of the next statement, so the file's
         // content is written before the capture looks at it.
         const auto file = dir / "copied.txt";
         std::ofstream(file) << "copied";
         ok(s.ingest_clip(testing::files_capture({file}, base::now_ms()), 0, true));
       },
       {"media", "watch", "items inserted=new top=new"},
       1},
      {"capture refused",
       [&](Store& s, const Ids&, const auto&) { ok(s.ingest_clip(testing::text_capture(""), 0, true)); },
       {},
       0},
      // Pins, touches, removals.
      {"pinned", [&](Store& s, const Ids& i, const auto&) { ok(s.pin_item_and_notify(i.older, true)); },
       {"sync", "watch", "items top=top"}, 1},
      {"touched", [&](Store& s, const Ids& i, const auto&) { ok(s.touch_item_and_notify(i.older)); },
       {"items top=older"}, 0},
      {"removed", [&](Store& s, const Ids& i, const auto&) { ok(s.remove_item_and_notify(i.top)); },
       {"media", "sync", "watch", "items top=older"}, 1},
      {"removal of an unknown item", [&](Store& s, const Ids&, const auto&) {
         // Removing an item that doesn't exist counts as success; the empty list below shows that
         // nobody is told.
         ok(s.remove_item_and_notify("01HUNKNOWN0000000000000000"));
       },
       {}, 0},
      {"cleared", [&](Store& s, const Ids&, const auto&) { ok(s.clear_unpinned_and_notify()); },
       {"media", "items top=none"}, 0},
      {"history cleared on this device",
       [&](Store& s, const Ids&, const auto&) { ok(clear_history_batches(s, true, false)); },
       {"sync", "watch", "items top=none"},
       1},
      {"deleted on this device",
       [&](Store& s, const Ids& i, const auto&) { ok(delete_item_this_device(s, true, i.top)); },
       {"sync", "watch", "items top=older"},
       1},
      // Settings and the clean-up that follows them.
      {"settings updated",
       [&](Store& s, const Ids&, const auto&) {
         SettingsPatch patch;
         // Negating the present value makes this a real change whatever the default is.
         patch.record_images = !s.settings().record_images;
         ok(s.update_settings(patch));
       },
       {"media", "settings"},
       0},
      {"settings unchanged",
       [&](Store& s, const Ids&, const auto&) {
         SettingsPatch patch;
         // Writes back the value already in force: the update succeeds but changes nothing, so not
         // even "settings" is announced.
         patch.max_items = s.settings().max_items;
         ok(s.update_settings(patch));
       },
       {},
       0},
      {"settings that trim the history",
       [&](Store& s, const Ids&, const auto&) {
         SettingsPatch patch;
         // The store holds two items, so a limit of 1 trims "older". That makes two notices:
         // "media" and "settings" for the update, then "media" and "items top=top" for the trim.
         // The second "media" is heard because the settings event armed the wakers again.
         patch.max_items = 1;
         ok(s.update_settings(patch));
       },
       {"media", "settings", "media", "items top=top"},
       0},
      // An item from a LAN peer: the remote pulse after the batch's commit, then the new top item
      // once the session's acknowledgements are stored.
      {"peer batch",
       [&](Store& s, const Ids&, const auto&) {
         testing::set_peer_device(s, testing::device_hex('b'));
         PeerOp op;
         op.origin = testing::device_hex('c');
         op.epoch = 1;
         op.seq = 1;
         op.op_id = testing::item_id(1);
         op.kind = PeerOpKind::Add;
         op.item_id = testing::item_id(1);
         op.ts = base::now_ms();
         op.content = AddContent{"from a peer", "app", std::nullopt, std::nullopt, std::nullopt};
         // apply_session_batch takes a checked batch, so the raw operations have to pass this
         // check first.
         auto checked = CheckedOpBatch::check(OpBatch{{op}, false}, std::nullopt);
         // A failed ASSERT returns from this lambda only; the loop then still compares what was
         // heard.
         ASSERT_TRUE(checked.has_value()) << checked.error();
         ok(apply_session_batch(PeerApplyContext{s, true}, *checked, {}));
       },
       {"remote", "watch", "items top=new"},
       1},
      // A healthy file tells nobody anything.
      {"integrity checked", [&](Store& s, const Ids&, const auto&) { EXPECT_TRUE(s.check_integrity()); }, {}, 0},
      // Sync's announcements.
      {"ops queued", [](Store& s, const Ids&, const auto&) { s.announce_ops_queued(); }, {"sync"}, 0},
      {"synced changes", [](Store& s, const Ids& i, const auto&) { s.announce_synced_changes(i.top); },
       {"remote", "items top=top"}, 0},
      {"items changed", [](Store& s, const Ids& i, const auto&) { s.announce_items_changed(i.older); },
       {"items top=older"}, 0},
      {"media state", [](Store& s, const Ids&, const auto&) { s.announce_media_state_changed(); },
       {"items top=top"}, 0},
      {"media state of an empty history",
       [&](Store& s, const Ids&, const auto&) {
         // Deletes the rows behind the store's back, which notifies nobody, so what is heard comes
         // from the announcement alone. It looks up the top item and finds none.
         ok(StoreAccess::writer(s)->execute("DELETE FROM items"));
         s.announce_media_state_changed();
       },
       {"items top=none"},
       0},
      {"media holds released", [](Store& s, const Ids&, const auto&) { s.announce_media_holds_released(); },
       {"media"}, 0},
      {"sync requested", [](Store& s, const Ids&, const auto&) { s.announce_sync_requested(); },
       {"sync", "watch"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and store for each case, so no item, setting or permit carries over to the
    // next.
    TempDir dir;
    auto store = open_test_store(dir.path());
    ASSERT_NE(store, nullptr);
    // The times are one second apart, which makes "top" the most recently used item.
    const Ids ids{testing::capture_text(*store, "older text", 1'700'000'000'000),
                  testing::capture_text(*store, "top text", 1'700'000'001'000)};
    // Declared after the store, so it is destroyed first and can still remove its listener and
    // wakers.
    NoticeLog log(*store, {{ids.older, "older"}, {ids.top, "top"}});
    c.change(*store, ids, dir.path());
    EXPECT_EQ(log.heard, c.heard);
    EXPECT_EQ(log.watch_moves(), c.watch_moves);
  }
}

// The exact sum matters: two advances may not be merged into one, unlike two wake-ups of a signal.
TEST_F(StoreTest, ChangeWatchAdvancesByOne) {
  const auto v = store_->store_change_version();
  advance_change_watch(*store_);
  advance_change_watch(*store_);
  EXPECT_EQ(store_->store_change_version(), v + 2);
}

// The two keys have separate slots: the peer key is set while the other slot is empty, and each is
// read back through its own getter.
TEST_F(StoreTest, HashKeySlotsReplaceAndClear) {
  HashKey k{};
  k.fill(3);
  store_->set_hash_key(k);
  EXPECT_EQ(store_->hash_key(), k);
  store_->set_hash_key(std::nullopt);
  EXPECT_EQ(store_->hash_key(), std::nullopt);
  store_->set_peer_hash_key_slot(k);
  EXPECT_EQ(store_->peer_hash_key(), k);
}

TEST_F(StoreTest, WriteRollsBackWhenTheBodyFails) {
  // The body writes a row and then fails. Returning the error must undo the write and leave the
  // writer outside a transaction, or the next user of the connection would inherit an open one.
  auto r = StoreAccess::write(*store_, [](sql::Transaction& tx) -> StoreResult<void> {
    ZV_TRY(kv_set(tx.conn(), "probe", std::string_view("1")));
    return fail(StoreError::invalid_argument("stop"));
  });
  ASSERT_FALSE(r.has_value());
  auto w = StoreAccess::writer(*store_);
  EXPECT_FALSE(w->in_transaction());
  EXPECT_EQ(kv_text(w.conn(), "probe"), std::nullopt);
}

TEST(StoreStartTest, StartsWithStoredSettingsAndStopsOnRelease) {
  TempDir dir;
  {
    // This store only serves to create the database and hold the settings row; it is gone before
    // the start below reads the file.
    auto store = open_test_store(dir.path());
    ASSERT_NE(store, nullptr);
    auto w = StoreAccess::writer(*store);
    ASSERT_TRUE(kv_set(w.conn(), "settings", std::string_view(R"({"maxItems":500})")).has_value());
  }
  auto started = start_store(dir.path(), test_device(), test_dir_probe());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // 500 differs from the default of 10000, so it can only have come from the stored row.
  EXPECT_EQ((*started)->max_items(), 500u);
  started->reset();  // joins the clean-up thread
}

// An unreadable settings row stops the start, so that no later save can replace the user's
// settings with the defaults.
TEST(StoreStartTest, UnreadableSettingsFailTheStart) {
  TempDir dir;
  {
    auto store = open_test_store(dir.path());
    ASSERT_NE(store, nullptr);
    auto w = StoreAccess::writer(*store);
    // The closing brace is missing, so the row is present but is not valid JSON.
    ASSERT_TRUE(kv_set(w.conn(), "settings", std::string_view(R"({"maxItems":5)")).has_value());
  }
  auto started = start_store(dir.path(), test_device(), test_dir_probe());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, StoreErrorKind::Serialization);
  // The expected text is taken from the parser itself, so the test holds even if the parser's
  // wording changes.
  EXPECT_EQ(started.error().message(), "serialization error: " + parse_settings(R"({"maxItems":5)").error());
}

// A settings row whose value is NULL (a key-value table made without its NOT NULL, by an older or
// foreign schema) holds no settings: the start goes on with the defaults.
TEST(StoreStartTest, ANullSettingsValueStartsWithTheDefaults) {
  TempDir dir;
  {
    auto store = open_test_store(dir.path());
    ASSERT_NE(store, nullptr);
    auto w = StoreAccess::writer(*store);
    // The table is rebuilt by renaming, copying and dropping. Copying keeps the other rows,
    // schema_version among them, so the NULL settings row and the looser column are all that
    // differ.
    ASSERT_TRUE(w->exec("ALTER TABLE kv RENAME TO kv_old; CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB); "
                        "INSERT INTO kv SELECT k, v FROM kv_old; DROP TABLE kv_old; "
                        "INSERT INTO kv (k, v) VALUES ('settings', NULL);")
                    .has_value());
  }
  auto started = start_store(dir.path(), test_device(), test_dir_probe());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ((*started)->max_items(), 10000u);
  started->reset();
}

TEST(StoreOpenTest, DataDirTextReplacesWhatIsNotUtf8) {
  TempDir dir;
  // The byte E9 opens a multi-byte UTF-8 sequence, but nothing follows it. The text form of the
  // path must show U+FFFD, the bytes EF BF BD, in its place.
  const auto odd = dir.path() / std::string("caf\xe9");
  auto store = open_test_store(odd);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->data_dir(), dir.path().string() + "/caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zorvane::store

namespace zorvane::store {
namespace {

class CleanupTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto w = StoreAccess::writer(*store_);
    // The ids end in 0, 1 and 2 and the times rise by a millisecond each, so item 2 is the newest
    // and the one that a limit of 1 leaves.
    for (int i = 0; i < 3; ++i) {
      testing::insert_fixture_item(w.conn(), {.id = "01HA000000000000000000000" + std::to_string(i), .text = "t",
                                              .created_at = 1'700'000'000'000 + i});
    }
    // Added after the inserts, so events_ starts out empty in each test.
    store_->add_settings_listener([this](StoreEvent e) { events_.push_back(std::move(e)); });
  }
  // Writes the row directly and so does not touch the settings store_ has cached; a store started
  // afterwards on the same directory reads it.
  void set_max_items(std::uint32_t n) {
    auto w = StoreAccess::writer(*store_);
    ASSERT_TRUE(kv_set(w.conn(), "settings", std::string_view(R"({"maxItems":)" + std::to_string(n) + "}"))
                    .has_value());
  }
  std::int64_t items() {
    auto w = StoreAccess::writer(*store_);
    auto n = w->query_row("SELECT COUNT(*) FROM items", [](const sql::Statement& st) { return st.get_i64(0); });
    // -1 marks a failed query, which no real count can equal.
    return n && *n ? **n : -1;
  }
  std::vector<StoreEvent> events_;
};

TEST_F(CleanupTest, RemovingNothingSendsNothing) {
  // The items' times lie far before the present, yet three items are well under the default limit
  // of 10000 and none is removed for its age.
  auto r = store_->run_cleanup(base::now_ms());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(store_->media_signal()->try_take());
}

TEST_F(CleanupTest, TrimmedItemsWakeTheMediaSignalAndAnnounceTheTop) {
  set_max_items(1);
  auto started = start_store(dir_.path(), test_device(), test_dir_probe());  // its first clean-up trims
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // Checked straight after the start, so the first clean-up has to be finished by the time
  // start_store returns. The count is read through store_, which sees what the other store
  // committed.
  EXPECT_EQ(items(), 1);
  started->reset();

  // The same through this store, whose cached settings come from an update.
  {
    auto w = StoreAccess::writer(*store_);
    // Older than the item that is left, so the next trim must remove this one and keep item 2,
    // although it was inserted last.
    testing::insert_fixture_item(w.conn(), {.id = "01HA0000000000000000000009", .text = "t9",
                                            .created_at = 1'600'000'000'000});
  }
  SettingsPatch patch;
  patch.max_items = 1;
  events_.clear();
  ASSERT_TRUE(store_->update_settings(patch).has_value());  // announces the settings, then cleans up
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<SettingsChanged>(events_[0]));
  // Trimming names no inserted or touched item, only the top one that remains.
  EXPECT_EQ(std::get<ItemsChanged>(events_[1]),
            (ItemsChanged{std::nullopt, std::nullopt, std::string("01HA0000000000000000000002")}));
  EXPECT_TRUE(store_->media_signal()->try_take());
  EXPECT_EQ(items(), 1);
  EXPECT_EQ(store_->cached_item_count(), 1u);
}

TEST_F(CleanupTest, FailingRetentionReturnsItsErrorAndSendsNothing) {
  {
    auto w = StoreAccess::writer(*store_);
    // Aims the failure at the first operation on the writer, which the clean-up below runs into.
    w->fail_nth_operation(1);
  }
  auto r = store_->run_cleanup(base::now_ms());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StoreErrorKind::Database);
  auto w = StoreAccess::writer(*store_);
  // Ends the injected failure before the connection is checked. The failed clean-up must have left
  // no transaction open.
  w->fail_nth_operation(0);
  EXPECT_FALSE(w->in_transaction());
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(store_->media_signal()->try_take());
}

TEST_F(StoreTest, SignalsKeepOnePermitForTheNextWaiter) {
  publish_notice(*store_, {.wake_sync = true});
  publish_notice(*store_, {.wake_sync = true});
  EXPECT_TRUE(store_->sync_signal()->try_take());
  EXPECT_FALSE(store_->sync_signal()->try_take());  // two wake-ups made one permit
  EXPECT_FALSE(store_->media_signal()->try_take());
  publish_notice(*store_, {.wake_media = true});
  std::thread waiter([&] { store_->media_signal()->wait(); });  // returns at once: the permit is kept
  waiter.join();
}

TEST_F(StoreTest, ChangeReceiverWakesOnlyForLaterChanges) {
  advance_change_watch(*store_);
  // Subscribed after the first advance, so that change counts as already seen.
  StoreChangeReceiver rx = store_->subscribe_store_events();
  const auto start = rx.seen();
  std::thread notifier([&] { advance_change_watch(*store_); });
  // Works whichever thread is first: the receiver compares versions, so an advance made before the
  // wait begins is not lost.
  auto v = rx.wait_changed();
  notifier.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, start + 1);
}

TEST(StoreReleaseTest, ChangeReceiverWakesWhenTheStoreGoes) {
  TempDir dir;
  auto store = open_test_store(dir.path());
  ASSERT_NE(store, nullptr);
  StoreChangeReceiver rx = store->subscribe_store_events();
  // Starts with a value, so the empty result at the end proves that wait_changed() returned and
  // reported the store's end.
  std::optional<std::uint64_t> woke = 1;
  std::thread waiter([&] { woke = rx.wait_changed(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Gives up the test's only reference. The receiver must not keep the store alive, or the waiter
  // would never wake and the join would hang.
  store.reset();
  waiter.join();
  EXPECT_EQ(woke, std::nullopt);
}

TEST_F(StoreTest, LastSessionInfoNeedsTheRevokedKey) {
  {
    auto w = StoreAccess::writer(*store_);
    ASSERT_TRUE(kv_set(w.conn(), "last_server_url", std::string_view("https://s")).has_value());
  }
  // A server address alone is not enough to report a last session.
  EXPECT_EQ(last_session_info(*store_).value(), std::nullopt);
  {
    auto w = StoreAccess::writer(*store_);
    ASSERT_TRUE(kv_set(w.conn(), "device_revoked", std::string_view("acc")).has_value());
  }
  // The account id comes from the value of device_revoked. The third field stays empty because
  // nothing was stored for it.
  EXPECT_EQ(last_session_info(*store_).value(), (LastSessionInfo{"acc", "https://s", ""}));
}

TEST_F(StoreTest, DeviceRegistrationRecord) {
  // A copy taken up front, to show at the end that building records leaves the store's own device
  // unchanged.
  const LocalDevice local = store_->local_device();
  // Without a name and without asking for a new id, the record repeats the local device.
  auto same = device_registration_record(*store_, std::nullopt, false);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(same->id, local.id);
  EXPECT_EQ(same->name, local.name);
  // Asking for a new id gives a fresh 26-character one, together with the name passed in.
  auto fresh = device_registration_record(*store_, std::string("Laptop"), true);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->id, local.id);
  EXPECT_EQ(fresh->id.size(), 26u);
  EXPECT_EQ(fresh->name, "Laptop");
  EXPECT_EQ(store_->local_device(), local);
  auto bad = device_registration_record(*store_, std::string(""), false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid input: device: invalid device name");
}

// Each store keeps the platform it was told it runs on: two stores in one process (the two-device
// tests) refuse copies from their own platform's password managers, and a store never told refuses
// none of them.
TEST(StorePlatform, EachStoreChecksCopiesAgainstItsOwnPlatformsList) {
  TempDir windows_dir, linux_dir, unset_dir;
  const auto windows = open_test_store(windows_dir.path());
  const auto linux = open_test_store(linux_dir.path());
  const auto unset = open_test_store(unset_dir.path());
  windows->set_platform(kPlatformWindows);
  linux->set_platform(kPlatformLinux);
  // Gives the reason a copy was refused, or none when it was taken. A refusal is still a
  // successful result, so a failed capture has to be caught by the check inside, or it would pass
  // for an accepted copy.
  const auto reason = [](Store& store, const char* app) -> std::optional<std::string> {
    auto out = store.ingest_clip(testing::text_capture("a secret", std::nullopt, app), 0, true);
    EXPECT_TRUE(out.has_value()) << app;
    return out ? out->reason : std::nullopt;
  };
  // The four checks cross two app names with two platforms: each name is refused on its own
  // platform and accepted on the other, though all stores live in one process.
  EXPECT_EQ(reason(*windows, "KeePassXC.exe"), "excluded_app");
  EXPECT_EQ(reason(*linux, "KeePassXC.exe"), std::nullopt);
  EXPECT_EQ(reason(*linux, "keepassxc"), "excluded_app");
  EXPECT_EQ(reason(*windows, "keepassxc"), std::nullopt);
  EXPECT_EQ(unset->platform_index(), kPlatformUnset);
  EXPECT_EQ(reason(*unset, "keepassxc"), std::nullopt);
}

}  // namespace
}  // namespace zorvane::store

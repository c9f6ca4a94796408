// A database file damaged on purpose: the store still opens it, finds the damage in the background,
// logs one ERROR line naming the file and tells its listeners. Nothing is repaired or deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/store/internal/background.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/history/history_testing.hpp"
#include "core/store/test_support.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/search.hpp"
#include "core/store/cloud/cloud_apply.hpp"
#include "core/store/lan/peer_apply.hpp"
#include "core/media/image_test_support.hpp"
#include "base/cancel.hpp"
#include "base/expected_macros.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"

namespace zorvane::store {
namespace {

constexpr std::size_t kDamageBytes = 4096;
constexpr char kDamageByte = '\xA5';

// Where the damage goes: the root page of the item bodies, which opening the store never reads.
struct DamagedFile {
  std::vector<std::string> ids;
  std::int64_t offset = 0;
};

std::int64_t scalar(sql::Connection& conn, std::string_view sql) {
  auto v = conn.query_row(sql, [](const sql::Statement& r) { return r.get_i64(0); });
  EXPECT_TRUE(v.has_value() && v->has_value()) << sql << ": " << (v ? "no row" : v.error().message());
  return v && *v ? **v : 0;
}

// A store file with enough long texts that their bodies span many pages, then 4 KiB of it
// overwritten inside the bodies' root page once every connection is closed.
DamagedFile make_damaged_file(const testing::TempDir& dir) {
  DamagedFile out;
  {
    auto store = testing::open_test_store(dir.path());
    if (!store) return out;
    for (int k = 0; k < 40; ++k) {
      out.ids.push_back(testing::captured_id(*store, std::string(3000, static_cast<char>('a' + k % 26)) + std::to_string(k),
                                             1000 + k));
    }
    auto conn = sql::Connection::open(dir.db_path(), sql::OpenMode::ReadOnly).value();
    const std::int64_t page_size = scalar(*conn, "PRAGMA page_size");
    const std::int64_t root = scalar(*conn, "SELECT rootpage FROM sqlite_schema WHERE name = 'item_bodies'");
    EXPECT_GE(page_size, static_cast<std::int64_t>(kDamageBytes));
    EXPECT_GT(root, 1);
    out.offset = (root - 1) * page_size;
  }
  std::fstream file(dir.db_path(), std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(out.offset);
  const std::string junk(kDamageBytes, kDamageByte);
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  EXPECT_TRUE(file.good());
  return out;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> error_lines(const std::filesystem::path& log) {
  std::vector<std::string> out;
  std::istringstream in(read_all(log));
  for (std::string line; std::getline(in, line);) {
    if (line.find("[ERROR] database damaged: ") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::vector<DatabaseDamaged> damage_events(const testing::EventLog& log) {
  std::vector<DatabaseDamaged> out;
  for (const auto& e : log.events()) {
    if (const auto* d = std::get_if<DatabaseDamaged>(&e)) out.push_back(*d);
  }
  return out;
}

class DatabaseDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = base::open_log_file(logs_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    log_path_ = *opened;
  }
  // Runs the clean-up thread body until `done` holds (at most 10 s), then stops it.
  template <class Done>
  void run_cleanup_thread(const std::shared_ptr<Store>& store, Done done) {
    auto signal = std::make_shared<CleanupSignal>();
    std::thread worker(cleanup_thread, signal, std::weak_ptr<Store>(store));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard lock(signal->mutex);
      signal->stop = true;
    }
    signal->cv.notify_all();
    worker.join();
  }

  // The damaged file opened as a store, with `events_` listening.
  void open_damaged() {
    damaged_ = make_damaged_file(dir_);
    ASSERT_FALSE(damaged_.ids.empty());
    store_ = testing::open_test_store(dir_.path());
    ASSERT_NE(store_, nullptr);
    events_.attach(*store_);
  }

  base::testing::TempDir logs_{"store-log"};
  std::filesystem::path log_path_;
  testing::TempDir dir_;
  DamagedFile damaged_;
  testing::EventLog events_;  // outlives the store it listens to
  std::shared_ptr<Store> store_;
};

TEST_F(DatabaseDamageTest, TheCheckAfterStartReportsTheFileAndTheFirstLinesAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(open_damaged());

  run_cleanup_thread(store_, [&] { return store_->database_damage().has_value(); });

  const auto sent = damage_events(events_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].file, dir_.db_path().string());
  ASSERT_FALSE(sent[0].lines.empty());
  EXPECT_LE(sent[0].lines.size(), 5u);
  EXPECT_NE(sent[0].lines[0], "ok");
  EXPECT_EQ(store_->database_damage(), sent[0]);

  const auto lines = error_lines(log_path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("database damaged: " + dir_.db_path().string() + ": " + sent[0].lines[0]), std::string::npos);

  // Nothing was repaired: the damaged page is as the test left it.
  store_.reset();
  const std::string bytes = read_all(dir_.db_path());
  ASSERT_GE(bytes.size(), static_cast<std::size_t>(damaged_.offset) + kDamageBytes);
  EXPECT_EQ(bytes.substr(static_cast<std::size_t>(damaged_.offset), kDamageBytes), std::string(kDamageBytes, kDamageByte));
}

TEST_F(DatabaseDamageTest, AStatementThatMeetsTheDamageIsLoggedAndItsEventSentByTheCleanupThread) {
  ASSERT_NO_FATAL_FAILURE(open_damaged());

  auto content = store_->item_content(damaged_.ids.front());
  ASSERT_FALSE(content.has_value());
  EXPECT_TRUE(sql::is_damage_error(content.error())) << content.error().message();
  // Logged at once, naming the statement; the event waits for a thread that holds no store lock.
  const auto damage = store_->database_damage();
  ASSERT_TRUE(damage.has_value());
  EXPECT_EQ(damage->file, dir_.db_path().string());
  ASSERT_EQ(damage->lines.size(), 2u);
  EXPECT_EQ(damage->lines[0], "a read failed: " + content.error().message());
  EXPECT_EQ(damage->lines[1].rfind("statement: SELECT ", 0), 0u) << damage->lines[1];
  EXPECT_TRUE(damage_events(events_).empty());
  const auto lines = error_lines(log_path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("database damaged: " + dir_.db_path().string() + ": a read failed: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("; statement: SELECT "), std::string::npos) << lines[0];

  run_cleanup_thread(store_, [&] { return !damage_events(events_).empty(); });
  // The statement's damage, and the check the thread starts with, which may report its own lines.
  const auto sent = damage_events(events_);
  ASSERT_GE(sent.size(), 1u);
  ASSERT_LE(sent.size(), 2u);
  for (const auto& d : sent) EXPECT_EQ(d.file, dir_.db_path().string());
}

// Every search and capture that meets the damaged page fails; the log and the listeners hear of
// the first read and the first write only, not of each row or each retry.
TEST_F(DatabaseDamageTest, FailedReadsAndWritesAreLoggedAndSentOncePerKind) {
  ASSERT_NO_FATAL_FAILURE(open_damaged());

  for (int round = 0; round < 3; ++round) {
    for (const auto& id : damaged_.ids) {
      auto content = store_->item_content(id);
      if (!content) {
        EXPECT_TRUE(sql::is_damage_error(content.error())) << content.error().message();
      }
    }
  }
  ASSERT_EQ(error_lines(log_path_).size(), 1u);
  EXPECT_NE(error_lines(log_path_)[0].find(": a read failed: "), std::string::npos);

  bool write_failed = false;
  for (int round = 0; round < 2; ++round) {
    for (const auto& id : damaged_.ids) {
      auto removed = store_->remove_item(id);
      if (!removed && sql::is_damage_error(removed.error())) write_failed = true;
    }
  }
  ASSERT_TRUE(write_failed) << "no delete met the damaged page";
  const auto lines = error_lines(log_path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("database damaged: " + dir_.db_path().string() + ": a write failed: "), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("; statement: "), std::string::npos) << lines[1];

  // One event for both, sent by the clean-up thread with the check's own findings at most.
  run_cleanup_thread(store_, [&] { return !damage_events(events_).empty(); });
  const auto sent = damage_events(events_);
  ASSERT_GE(sent.size(), 1u);
  ASSERT_LE(sent.size(), 2u);
  EXPECT_LE(error_lines(log_path_).size(), 3u);
}

TEST(DamageOfStatement, PutsTheStatementOnOneBoundedLineWithoutItsValues) {
  const auto error = StoreError::database("database disk image is malformed", 11);
  const struct {
    const char* name;
    sql::DamagedAccess access;
    std::string statement;
    std::string line;
  } cases[] = {
      {"a read", sql::DamagedAccess::Read, "SELECT id\n  FROM items\n WHERE id = ?1 ", "statement: SELECT id FROM items WHERE id = ?1"},
      {"a write", sql::DamagedAccess::Write, "\tDELETE FROM items WHERE rowid = ?1", "statement: DELETE FROM items WHERE rowid = ?1"},
      {"a long statement", sql::DamagedAccess::Read, "SELECT " + std::string(400, 'x'), "statement: SELECT " + std::string(233, 'x') + "..."},
  };
  for (const auto& c : cases) {
    const auto d = damage_of_statement("/h/zorvane.db", error, c.access, c.statement);
    EXPECT_EQ(d.file, "/h/zorvane.db") << c.name;
    ASSERT_EQ(d.lines.size(), 2u) << c.name;
    EXPECT_EQ(d.lines[0], std::string(c.access == sql::DamagedAccess::Read ? "a read failed: " : "a write failed: ") +
                              error.message())
        << c.name;
    EXPECT_EQ(d.lines[1], c.line) << c.name;
  }
}

TEST_F(DatabaseDamageTest, AnUndamagedFilePassesTheCheckWithoutAWord) {
  auto store = testing::open_test_store(dir_.path());
  ASSERT_NE(store, nullptr);
  testing::capture_text(*store, "fine", 1000);
  testing::EventLog events;
  events.attach(*store);
  EXPECT_TRUE(store->check_integrity());
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(store->database_damage(), std::nullopt);
  EXPECT_TRUE(error_lines(log_path_).empty());
}

// One item more than the defaults' limit.
constexpr int kOverTheDefaultLimit = 10'001;

// A history in `dir` of 10,001 text items ("fixture-0" to "fixture-10000") under the user's limit
// of 20,000, with `also` run on a connection of its own inside the items' transaction; then its
// one page of `kv` (the settings, the schema version, the hash keys) overwritten, once every
// connection is closed. `kv` is that page.
void damaged_kv_page_over_the_default_limit(const testing::TempDir& dir, testing::PageAt& kv,
                                            const std::function<void(sql::Connection&)>& also) {
  {
    auto store = testing::open_test_store(dir.path());
    ASSERT_NE(store, nullptr);
    SettingsPatch patch;
    patch.max_items = 20'000;
    ASSERT_TRUE(store->update_settings(patch).has_value());
    {
      auto conn = sql::Connection::open(dir.db_path(), sql::OpenMode::ReadWriteCreate).value();
      testing::exec_ok(*conn, "BEGIN");
      for (int k = 0; k < kOverTheDefaultLimit; ++k) {
        ASSERT_NO_FATAL_FAILURE(testing::insert_fixture_item(
            *conn, {.id = "fixture-" + std::to_string(k), .text = "item " + std::to_string(k), .created_at = 1'700'000'000'000 + k}));
      }
      ASSERT_NO_FATAL_FAILURE(also(*conn));
      testing::exec_ok(*conn, "COMMIT");
    }
    auto page = testing::page_to_damage(*store, testing::DamagedPage::KvPage);
    ASSERT_TRUE(page.has_value());
    kv = *page;
  }
  ASSERT_TRUE(testing::overwrite_page(dir.db_path(), kv));
}

// The one page of `kv` damaged under an intact history: the settings row, the schema version and
// the hash keys cannot be read. A history whose schema is the newest starts with the default
// settings held in memory and reads, lists and captures as before; it removes nothing by the
// defaults' limits and writes nothing over the page. One whose schema is older cannot be migrated
// without its version and fails with the damage.
TEST(DamagedKvPage, StartsOnTheNewestSchemaWithDefaultsHeldInMemoryAndFailsOnAnOlderOne) {
  constexpr int kItems = kOverTheDefaultLimit;
  const struct {
    const char* name;
    bool older_schema;
  } cases[] = {{"the newest schema", false}, {"a schema one step older", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::PageAt kv;
    ASSERT_NO_FATAL_FAILURE(damaged_kv_page_over_the_default_limit(dir, kv, [&](sql::Connection& conn) {
      if (!c.older_schema) return;
      testing::exec_ok(conn, "ALTER TABLE item_rich DROP COLUMN op; ALTER TABLE item_rich DROP COLUMN ts;");
      ASSERT_TRUE(kv_set(conn, "schema_version", std::string_view("15")).has_value());
    }));
    const std::string damaged = testing::page_bytes(dir.db_path(), kv);

    {
      auto started = start_store(dir.path(), testing::test_device(), testing::test_dir_probe());
      if (c.older_schema) {
        ASSERT_FALSE(started.has_value());
        EXPECT_TRUE(sql::is_damage_error(started.error())) << started.error().message();
      } else {
        ASSERT_TRUE(started.has_value()) << started.error().message();
        Store& store = **started;
        EXPECT_EQ(store.settings(), Settings{});
        ASSERT_TRUE(store.settings_unread().has_value());
        EXPECT_TRUE(sql::is_damage_error(*store.settings_unread()));
        EXPECT_TRUE(store.database_damage().has_value());
        // What the settings window and the paste read: the same defaults.
        auto read = store.read_settings();
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(*read, Settings{});

        auto listed = store.search(SearchQuery{.limit = 1});
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        EXPECT_EQ(listed->total, static_cast<std::uint64_t>(kItems)) << "the start's clean-up removed items";

        EXPECT_EQ(testing::capture_text(store, "a new copy", 1'800'000'000'000).status, IngestStatus::Inserted);
        EXPECT_EQ(testing::capture_text(store, "a new copy", 1'800'000'000'001).status, IngestStatus::Deduplicated);

        SettingsPatch patch;
        patch.max_items = 50;
        auto updated = store.update_settings(patch);
        ASSERT_FALSE(updated.has_value());
        EXPECT_TRUE(sql::is_damage_error(updated.error())) << updated.error().message();
        EXPECT_EQ(store.settings(), Settings{});
      }
    }
    EXPECT_EQ(testing::page_bytes(dir.db_path(), kv), damaged) << "the damaged page was written";
  }
}

// A history of 10,001 items under the user's limit of 20,000, whose one page of `kv` (the settings
// among it) is damaged: the store holds the defaults in memory, whose limit is 10,000. Whatever
// road would trim the history or age items out, none removes an item: the user's limits are
// unknown, and the defaults' would take what the user keeps.
TEST(DamagedKvPage, NothingIsTrimmedOrAgedOutWhateverRoadRuns) {
  constexpr int kItems = kOverTheDefaultLimit;
  const std::string peer(64, 'b');
  const std::string cloud_device = "01J0000000000000000000C900";
  testing::TempDir seed;
  testing::PageAt kv;
  // With a LAN identity of its own.
  ASSERT_NO_FATAL_FAILURE(damaged_kv_page_over_the_default_limit(seed, kv, [](sql::Connection& conn) {
    ASSERT_TRUE(conn.execute("UPDATE peer_self SET device = ?1 WHERE id = 1", std::string(64, 'a')).has_value());
  }));

  const std::string damaged = testing::page_bytes(seed.db_path(), kv);

  const auto listed_file = seed.path() / "listed.txt";
  { std::ofstream(listed_file) << "a file"; }
  const auto png = media::testing::encode(media::testing::solid(8, 8, 10, 120, 200, 255), 8, 8);
  const auto clip = [](std::uint8_t kind, std::span<const std::uint8_t> content) {
    ClipCapture c;
    c.kind = kind;
    c.text.assign(content.begin(), content.end());
    c.captured_at = 1'800'000'000'000;
    return c;
  };
  // What the desktop's capture hands over: the settings as read for the page (the defaults).
  const auto capture = [](Store& store, const ClipCapture& c) -> StoreResult<void> {
    auto settings = store.read_settings();
    if (!settings) return tl::unexpected(settings.error());
    auto out = store.ingest_clip(c, 0, true, *settings);
    if (!out) return tl::unexpected(out.error());
    if (out->status != IngestStatus::Inserted) return fail(StoreError::invalid_argument("not inserted"));
    return {};
  };
  // Signed in to an account after the damage: the sync state is not kept in `kv`.
  const auto sign_in = [&](Store& store) {
    return StoreAccess::writer(store)->execute(
        "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at, "
        "paused) VALUES (1, 'https://sync.example', 'me', 'ACCOUNT', ?1, 0, 1, 0, 0)",
        cloud_device);
  };
  struct Road {
    const char* name;
    std::function<StoreResult<void>(Store&)> run;
    int adds;      // items the road itself stores
    bool refused;  // a settings change is refused while the settings are unread
    int queued = 0;  // operations the road queues for the account
  };
  const std::string file_list = "[\"" + listed_file.string() + "\"]";
  const std::vector<Road> roads = {
      {"a text capture", [&](Store& s) { return capture(s, clip(1, base::text_bytes("a new copy"))); }, 1, false},
      {"an image capture", [&](Store& s) { return capture(s, clip(2, png)); }, 1, false},
      {"a file-list capture", [&](Store& s) { return capture(s, clip(3, base::text_bytes(file_list))); }, 1, false},
      // The same three while signed in: a text is also queued for the account.
      {"a text capture while signed in",
       [&](Store& s) -> StoreResult<void> {
         ZV_TRY(sign_in(s));
         return capture(s, clip(1, base::text_bytes("a new copy")));
       },
       1, false, 1},
      {"an image capture while signed in",
       [&](Store& s) -> StoreResult<void> {
         ZV_TRY(sign_in(s));
         return capture(s, clip(2, png));
       },
       1, false},
      {"a file-list capture while signed in",
       [&](Store& s) -> StoreResult<void> {
         ZV_TRY(sign_in(s));
         return capture(s, clip(3, base::text_bytes(file_list)));
       },
       1, false},
      {"a LAN batch",
       [&](Store& s) -> StoreResult<void> {
         PeerOp op;
         op.origin = peer;
         op.epoch = 7;
         op.seq = 1;
         op.op_id = "01J0000000000000000000P001";
         op.kind = PeerOpKind::Add;
         op.item_id = op.op_id;
         op.ts = 1'800'000'000'000;
         op.content = AddContent{"from a peer", "app", std::nullopt, std::nullopt, std::nullopt};
         auto applied = apply_peer_batch(PeerApplyContext{s}, OpBatch{{op}, false});
         if (!applied) return tl::unexpected(applied.error());
         return {};
       },
       1, false},
      {"the last page of a cloud history pass",
       [&](Store& s) -> StoreResult<void> {
         ZV_TRY(sign_in(s));
         SyncSession session{StoreAccess::writer(s).reset_generation(), "ACCOUNT", cloud_device, "https://sync.example",
                             std::nullopt};
         const base::CancelToken stop;
         CloudPage page{.session = session, .stop = stop, .ops = {}, .head = 0, .mode = CloudPageMode::HistoryLast};
         auto applied = apply_cloud_page(s, page);
         if (!applied) return tl::unexpected(applied.error());
         return {};
       },
       0, false},
      {"a settings change",
       [](Store& s) -> StoreResult<void> {
         SettingsPatch patch;
         patch.paused = false;
         auto updated = s.update_settings(patch);
         if (!updated) return tl::unexpected(updated.error());
         return {};
       },
       0, true},
      {"the clean-up", [](Store& s) { return s.run_cleanup(1'900'000'000'000).map([](auto) {}); }, 0, false},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    testing::TempDir dir;
    std::filesystem::copy(seed.path(), dir.path(), std::filesystem::copy_options::recursive |
                                                       std::filesystem::copy_options::overwrite_existing);
    StoreResult<void> ran;
    // The store closes where its last reference goes, which may be one of its own threads between
    // two of its steps, after this scope: the file is read once the store has closed.
    auto closed = std::make_shared<std::promise<void>>();
    auto store_closed = closed->get_future();
    {
      auto started = start_store(dir.path(), testing::test_device(), testing::test_dir_probe());
      ASSERT_TRUE(started.has_value()) << started.error().message();
      Store& store = **started;
      ASSERT_TRUE(store.settings_unread().has_value());
      store.set_on_closed([closed] { closed->set_value(); });
      ran = road.run(store);
    }
    ASSERT_EQ(store_closed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the store did not close";
    if (road.refused) {
      EXPECT_FALSE(ran.has_value());
    } else {
      EXPECT_TRUE(ran.has_value()) << ran.error().message();
    }
    auto conn = sql::Connection::open(dir.db_path(), sql::OpenMode::ReadOnly).value();
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM items WHERE id LIKE 'fixture-%'"), kItems) << "items were removed";
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM items"), kItems + road.adds);
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM outbox"), road.queued);
    EXPECT_EQ(testing::page_bytes(dir.db_path(), kv), damaged) << "the damaged page was written";
  }
}

}  // namespace
}  // namespace zorvane::store

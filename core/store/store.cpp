#include "core/store/store.hpp"
#include "core/store/internal/connections.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "base/expected_macros.hpp"
#include "core/store/classify.hpp"
#include "core/store/internal/background.hpp"
#include "core/store/internal/schema.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/internal/settings.hpp"
#include "core/store/internal/store.hpp"
#include "core/store/internal/sync_state.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/random.hpp"
#include "base/thread.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace zorvane::store {

static_assert(kPlatformUnset == 0xFF, "a new store starts with no platform");

// ---- read pool ----

sql::Connection& PooledConn::operator*() const {
  if (!conn_) {
    std::fputs("pooled connection present\n", stderr);
    std::abort();
  }
  return *conn_;
}

PooledConn::PooledConn(PooledConn&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

void PooledConn::release() {
  if (!conn_ || pool_ == nullptr) return;
  pool_->put_back(std::move(conn_));
}

PooledConn ConnPool::get() {
  base::MutexLock lock(mutex_);
  while (conns_.empty()) cv_.wait(mutex_);
  auto conn = std::move(conns_.back());
  conns_.pop_back();
  return PooledConn(this, std::move(conn));
}

void ConnPool::put_back(std::unique_ptr<sql::Connection> conn) {
  {
    base::MutexLock lock(mutex_);
    conns_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

std::size_t ConnPool::available() const {
  base::MutexLock lock(mutex_);
  return conns_.size();
}

namespace {

// No connection memory-maps the file: the kernel keeps a file's cached pages in large folios and
// maps a folio whole on a fault, so a map that had served a few reads here and there (the item
// count at open, the first clean-up, the LAN identity's first adoption of the early log) kept tens
// of MB of a large history mapped for the rest of the run. Pages are read into each connection's
// own page cache, which holds them until the connection closes: the writer's 8 MiB keeps the hot
// index pages of captures, and a pass over the whole history spills to the log instead of
// staying resident.
constexpr std::string_view kWriterPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA cache_size = -8192;"
    "PRAGMA mmap_size = 0;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA secure_delete = ON;";

// The writer's list without journal mode, synchronous and secure delete, plus query-only, with a
// smaller page cache each.
constexpr std::string_view kReaderPragmas =
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA cache_size = -4096;"
    "PRAGMA mmap_size = 0;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA query_only = ON;";

constexpr int kReadConnections = 3;

}  // namespace

StoreResult<std::unique_ptr<ConnPool>> open_read_pool(const std::filesystem::path& db_path,
                                                     const sql::DamageHook& damage_hook) {
  std::vector<std::unique_ptr<sql::Connection>> conns;
  for (int i = 0; i < kReadConnections; ++i) {
    ZV_ASSIGN_OR_RETURN(auto c, sql::Connection::open(db_path, sql::OpenMode::ReadOnly));
    if (damage_hook) c->set_damage_hook(damage_hook);
    ZV_TRY(c->exec(kReaderPragmas));
    conns.push_back(std::move(c));
  }
  return std::make_unique<ConnPool>(std::move(conns));
}

// ---- the change watch ----

std::uint64_t Store::store_change_version() const { return change_watch_->version(); }
StoreChangeReceiver Store::subscribe_store_events() const {
  return StoreChangeReceiver(change_watch_, change_watch_->version());
}

std::optional<std::uint64_t> StoreChangeReceiver::wait_changed() {
  auto snap = watch_->wait_changed(seen_);
  if (!snap) return std::nullopt;
  seen_ = snap->version;
  return seen_;
}

// ---- writer ----

const std::shared_ptr<const ResetGeneration>& WriterGuard::reset_generation() const {
  store_->writer_mutex_.assert_held();  // through `lock_`
  return store_->reset_generation_;
}

void WriterGuard::replace_reset_generation() {
  store_->writer_mutex_.assert_held();  // through `lock_`
  store_->reset_generation_ = std::make_shared<const ResetGeneration>();
}

std::shared_ptr<const ResetGeneration> Store::reset_generation() {
  auto w = writer();
  return w.reset_generation();
}

WriterGuard Store::writer() {
  std::unique_lock<base::Mutex> lock(writer_mutex_);
  return WriterGuard(this, std::move(lock), writer_.get());
}

// ---- identity and keys ----

std::string Store::data_dir() const { return base::utf8_lossy(data_dir_.string()); }

LocalDevice Store::local_device() const {
  base::ReaderLock lock(local_device_mutex_);
  return local_device_;
}

void Store::set_local_device(LocalDevice d) {
  base::WriterLock lock(local_device_mutex_);
  local_device_ = std::move(d);
}

namespace {
// Overwrites the old key's bytes before the slot takes the new value.
void replace_key(std::optional<HashKey>& slot, const std::optional<HashKey>& key) {
  if (slot) sodium_memzero(slot->data(), slot->size());
  slot = key;
}
}  // namespace

std::optional<HashKey> Store::hash_key() const {
  base::ReaderLock lock(hash_key_mutex_);
  return hash_key_;
}

void Store::set_hash_key(const std::optional<HashKey>& key) {
  base::WriterLock lock(hash_key_mutex_);
  replace_key(hash_key_, key);
}

std::optional<HashKey> Store::peer_hash_key() const {
  base::ReaderLock lock(peer_hash_key_mutex_);
  return peer_hash_key_;
}

void Store::set_peer_hash_key_slot(const std::optional<HashKey>& key) {
  base::WriterLock lock(peer_hash_key_mutex_);
  replace_key(peer_hash_key_, key);
}

StoreResult<bool> Store::norm_backfill_pending() {
  auto conn = read();
  ZV_ASSIGN_OR_RETURN(const bool done, conn->exists("SELECT 1 FROM kv WHERE k = ?1", "norm_backfill_done"));
  return !done;
}

Settings Store::settings() const {
  base::MutexLock lock(settings_mutex_);
  return settings_;
}

std::uint32_t Store::max_items() const { return settings_in_effect(*this).max_items; }

std::optional<StoreError> Store::settings_unread() const {
  base::MutexLock lock(settings_mutex_);
  return settings_unread_;
}

// ---- listeners ----

ListenerId Store::add_settings_listener(std::function<void(StoreEvent)> listener) {
  const ListenerId id = next_listener_id_.fetch_add(1);
  base::MutexLock lock(event_listeners_mutex_);
  event_listeners_.emplace_back(std::make_shared<std::function<void(StoreEvent)>>(std::move(listener)), id);
  return id;
}

void Store::remove_listener(ListenerId id) {
  base::MutexLock lock(event_listeners_mutex_);
  std::erase_if(event_listeners_, [&](const auto& e) { return e.second == id; });
}

// ---- the one door of the notices ----

void Store::publish(StoreNotice notice) {
  if (notice.latest_item) {
    StoreResult<std::optional<std::string>> latest;
    {
      auto conn = read();
      latest = latest_item_id(*conn);
    }
    if (latest) notice.events.emplace_back(ItemsChanged{std::nullopt, std::nullopt, std::move(*latest)});
  }
  if (notice.wake_media) media_signal_->notify();
  if (notice.wake_sync) sync_signal_->notify();
  if (notice.advance_watch) change_watch_->update([](std::monostate&) {});
  for (const StoreEvent& event : notice.events) {
    // The list is copied for each event: a listener added or removed while one event is delivered
    // takes part from the next event on.
    std::vector<std::shared_ptr<std::function<void(StoreEvent)>>> copy;
    {
      base::MutexLock lock(event_listeners_mutex_);
      copy.reserve(event_listeners_.size());
      for (const auto& e : event_listeners_) copy.push_back(e.first);
    }
    for (const auto& l : copy) (*l)(event);
  }
}

void detail::publish_notice(Store& store, StoreNotice notice) { store.publish(std::move(notice)); }

// ---- announcements of sync's changes ----

void Store::announce_ops_queued() { publish({.wake_sync = true}); }

void Store::announce_synced_changes(std::optional<std::string> top_id) {
  publish({.events = {RemoteItemsChanged{}, ItemsChanged{std::nullopt, std::nullopt, std::move(top_id)}}});
}

void Store::announce_items_changed(std::optional<std::string> top_id) {
  publish({.events = {ItemsChanged{std::nullopt, std::nullopt, std::move(top_id)}}});
}

void Store::announce_media_state_changed() { publish({.latest_item = true}); }

void Store::announce_media_holds_released() { publish({.wake_media = true}); }

void Store::announce_sync_requested() { publish({.wake_sync = true, .advance_watch = true}); }

// ---- background threads ----

void Store::adopt_background_thread(std::thread thread) {
  base::MutexLock lock(background_threads_mutex_);
  background_threads_.push_back(std::move(thread));
}

// ---- damage of the database file ----

namespace {

constexpr std::size_t kDamageLines = 5;

constexpr std::size_t kStatementChars = 240;

std::string damage_log_line(const DatabaseDamaged& d) {
  std::string line = "database damaged: " + d.file + ":";
  for (std::size_t k = 0; k < d.lines.size(); ++k) line += (k == 0 ? " " : "; ") + d.lines[k];
  return line;
}

}  // namespace

DatabaseDamaged damage_of_statement(std::string file, const StoreError& e, sql::DamagedAccess access,
                                    std::string_view statement) {
  // The statement on one line (the store's SQL spans several), cut at a bounded length.
  std::string sql;
  for (const char c : statement) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space && (sql.empty() || sql.back() == ' ')) continue;
    sql.push_back(space ? ' ' : c);
  }
  while (!sql.empty() && sql.back() == ' ') sql.pop_back();
  if (sql.size() > kStatementChars) sql = std::string(base::utf8_prefix_within(sql, kStatementChars)) + "...";
  const std::string_view what = access == sql::DamagedAccess::Read ? "a read failed: " : "a write failed: ";
  return DatabaseDamaged{std::move(file), {std::string(what) + e.message(), "statement: " + sql}};
}

void Store::report_damage(DatabaseDamaged damage) {
  base::log_error(damage_log_line(damage));
  base::MutexLock lock(damage_mutex_);
  damage_ = std::move(damage);
}

void Store::note_damage(const StoreError& e, sql::DamagedAccess access, std::string_view statement) {
  // Once per kind: a damaged page meets every search and capture that reads it, and the clean-up
  // pass each minute; the first of each kind names the statement, the rest would repeat it.
  {
    base::MutexLock lock(damage_mutex_);
    bool& seen = access == sql::DamagedAccess::Read ? read_damage_seen_ : write_damage_seen_;
    if (std::exchange(seen, true)) return;
  }
  report_damage(damage_of_statement(base::utf8_lossy(db_path_.string()), e, access, statement));
  {
    base::MutexLock lock(damage_mutex_);
    damage_unsent_ = true;
  }
  {
    base::MutexLock lock(cleanup_signal_->mutex);
    cleanup_signal_->damage_noted = true;
  }
  cleanup_signal_->cv.notify_all();
}

// The integrity check reads every page of the file. It runs on a connection of its own, without
// a memory map and with a small page cache, closed after: on a pooled connection the pages it
// read stayed mapped into the process (and counted against it) as long as the program ran.
constexpr std::string_view kCheckPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA cache_size = -2048;"
    "PRAGMA mmap_size = 0;"
    "PRAGMA query_only = ON;";

bool Store::check_integrity() {
  std::vector<std::string> lines;
  {
    auto opened = sql::Connection::open(db_path_, sql::OpenMode::ReadOnly);
    if (!opened) {
      base::log_warn("quick check could not run: " + opened.error().message());
      return false;
    }
    const std::unique_ptr<sql::Connection> conn = std::move(*opened);
    conn->set_damage_hook(
        [this](const StoreError& e, sql::DamagedAccess access, std::string_view statement) { note_damage(e, access, statement); });
    if (auto r = conn->exec(kCheckPragmas); !r) {
      if (!sql::is_damage_error(r.error())) base::log_warn("quick check could not run: " + r.error().message());
      return false;
    }
    auto st = conn->prepare("PRAGMA quick_check");
    if (!st) {
      // A damaged file has been reported by the damage hook already.
      if (!sql::is_damage_error(st.error())) base::log_warn("quick check could not run: " + st.error().message());
      return false;
    }
    while (lines.size() < kDamageLines) {
      auto row = st->step();
      if (!row) {
        if (!sql::is_damage_error(row.error())) base::log_warn("quick check could not run: " + row.error().message());
        return false;
      }
      if (!*row) break;
      auto text = st->get_text(0);
      lines.push_back(text ? std::move(*text) : text.error().message());
    }
  }
  if (lines.size() == 1 && lines[0] == "ok") return true;
  DatabaseDamaged damage{base::utf8_lossy(db_path_.string()), std::move(lines)};
  report_damage(damage);
  publish({.events = {std::move(damage)}});
  return false;
}

std::optional<DatabaseDamaged> Store::database_damage() const {
  base::MutexLock lock(damage_mutex_);
  return damage_;
}

void Store::emit_noted_damage() {
  std::optional<DatabaseDamaged> damage;
  {
    base::MutexLock lock(damage_mutex_);
    if (!std::exchange(damage_unsent_, false)) return;
    damage = damage_;
  }
  if (damage) publish({.events = {std::move(*damage)}});
}

// ---- open, start, release ----

namespace {

// A read of `kv` at start whose page is damaged reads as no value.
template <class T>
StoreResult<std::optional<T>> unless_damaged(StoreResult<std::optional<T>> read) {
  if (!read && is_damage_error(read.error())) return std::optional<T>{};
  return read;
}

}  // namespace

StoreResult<void> upsert_device(sql::Connection& conn, const LocalDevice& device) {
  return conn.execute(
      "INSERT INTO devices (id, name, platform, last_seen) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, platform = excluded.platform, "
      "last_seen = excluded.last_seen",
      device.id, device.name, device.platform, base::now_ms());
}

StoreResult<HashKey> load_or_create_local_hash_key(sql::Connection& conn) {
  auto read = kv_get(conn, "local_hash_key");
  HashKey key{};
  if (!read && is_damage_error(read.error())) {
    // The stored key is on a damaged page: new copies are hashed with a key of this run only, and
    // nothing is written over the row. They are not found as duplicates of older items.
    base::log_warn("the local hash key cannot be read from the damaged history file; this run uses a key of its own, not saved");
    base::random_bytes(key);
    return key;
  }
  ZV_ASSIGN_OR_RETURN(auto stored, std::move(read));
  if (stored && stored->size() == key.size()) {
    std::copy(stored->begin(), stored->end(), key.begin());
    return key;
  }
  base::random_bytes(key);
  ZV_TRY(kv_set(conn, "local_hash_key", sql::Blob(key)));
  return key;
}

Store::~Store() {
  // Receivers of the change watch that outlive the store wake with none instead of waiting forever.
  change_watch_->close();
  {
    base::MutexLock lock(cleanup_signal_->mutex);
    cleanup_signal_->stop = true;
  }
  cleanup_signal_->cv.notify_all();
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(background_threads_mutex_);
    threads = std::move(background_threads_);
  }
  // Each thread holds the store only weakly between its steps, so it ends on its own once the store
  // is gone. The one that dropped the last reference cannot join itself and is let go.
  for (auto& t : threads) base::join_unless_self(t);
  // Members close in reverse order: the pool before the writer.
  read_pool_.reset();
  writer_.reset();
  if (on_closed_) on_closed_();
}

StoreResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& data_dir, LocalDevice device,
                                               DirProbe dir_probe) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(StoreError::io(ec.message()));
  std::shared_ptr<Store> store(new Store());
  store->data_dir_ = data_dir;
  store->db_path_ = data_dir / kDatabaseFileName;
  store->dir_probe_ = std::move(dir_probe);

  // The store owns every connection, so its address outlives their hooks.
  const sql::DamageHook damage_hook = [s = store.get()](const StoreError& e, sql::DamagedAccess access,
                                                       std::string_view statement) { s->note_damage(e, access, statement); };
  ZV_ASSIGN_OR_RETURN(auto writer, sql::Connection::open(store->db_path_, sql::OpenMode::ReadWriteCreate));
  sql::Connection& w = *writer;
  w.set_damage_hook(damage_hook);
  ZV_TRY(w.exec(kWriterPragmas));
  ZV_TRY(migrate_schema(w));
  ZV_TRY(ensure_search_indexes(w));

  // The records of `kv` read here are each taken as absent when their page is damaged (the damage
  // hook has reported it): the history opens with what it can read, and nothing is written over them.
  ZV_ASSIGN_OR_RETURN(auto recorded_id, unless_damaged(load_device_id(w)));
  if (recorded_id) device.id = std::move(*recorded_id);
  ZV_TRY(upsert_device(w, device));

  ZV_ASSIGN_OR_RETURN(store->local_hash_key_, load_or_create_local_hash_key(w));
  ZV_ASSIGN_OR_RETURN(auto peer_key, unless_damaged(load_peer_hash_key(w)));
  store->set_peer_hash_key_slot(peer_key);

  ZV_ASSIGN_OR_RETURN(const auto count, w.query_row("SELECT COUNT(*) FROM items", [](const sql::Statement& st) {
    return st.get_i64(0);
  }));
  store->cached_item_count_.store(non_negative(count.value_or(0)), std::memory_order_relaxed);

  ZV_ASSIGN_OR_RETURN(store->read_pool_, open_read_pool(store->db_path_, damage_hook));
  store->writer_ = std::move(writer);
  store->set_local_device(std::move(device));
  return store;
}

StoreResult<std::shared_ptr<Store>> start_store(const std::filesystem::path& data_dir, LocalDevice device,
                                                DirProbe dir_probe) {
  auto opened = open_store(data_dir, std::move(device), std::move(dir_probe));
  if (!opened) return opened;
  std::shared_ptr<Store> store = std::move(*opened);
  auto stored = store->read_settings();
  if (!stored && is_damage_error(stored.error())) {
    // Settings that read but do not parse stop the start below; a row the file cannot give back is
    // not theirs to judge. The defaults are held in memory and never saved over it.
    base::log_warn("the settings cannot be read from the damaged history file; running with the default settings, not saved");
    base::MutexLock lock(store->settings_mutex_);
    store->settings_unread_ = stored.error();
  } else {
    if (!stored) return tl::unexpected(std::move(stored).error());
    base::MutexLock lock(store->settings_mutex_);
    store->settings_ = std::move(*stored);
  }
  // A failed first pass is not fatal: the clean-up thread tries again a minute later.
  if (auto first = store->run_cleanup(base::now_ms()); !first) {
    base::log_warn("clean-up at start failed: " + first.error().message());
  }
  const std::weak_ptr<Store> weak = store;
  // A thread that cannot be started is left out, and said so.
  const auto keep = [&](tl::expected<std::thread, std::string> t) {
    if (!t) {
      base::log_error(t.error());
      return;
    }
    store->adopt_background_thread(std::move(*t));
  };
  auto pending = store->norm_backfill_pending();
  if (!pending) {
    // The backfill is looked for again at the next start.
    base::log_warn("norm backfill check failed: " + pending.error().message());
  } else if (*pending) {
    keep(base::start_named_thread("zorvane-core-norm-backfill", [weak] { norm_backfill_thread(weak); }));
  }
  keep(base::start_named_thread("zorvane-media-maintenance", [weak] { media_maintenance_thread(weak); }));
  auto signal = store->cleanup_signal_;
  keep(base::start_named_thread("zorvane-core-cleanup", [signal, weak] { cleanup_thread(signal, weak); }));
  return store;
}

StoreResult<std::optional<std::string>> latest_item_id(sql::Connection& conn) {
  return conn.query_row("SELECT id FROM items\nORDER BY last_used_at DESC, rowid DESC\nLIMIT 1",
                        [](const sql::Statement& r) { return r.get_text(0); });
}

}  // namespace zorvane::store

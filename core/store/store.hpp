// The Store: the one object through which the program reaches the history database "zorvane.db".
//
// Connections: one writer behind a mutex (`Store::writer`), and a pool of three read-only
// connections (`Store::read`), handed out last-in first-out; a fourth borrower waits until one comes
// back. An operation never holds two pooled connections at once, and never borrows a pooled
// connection while it holds the writer (release the writer first). The connection types and the
// bodies of the write helpers are core/store's own (core/store/internal/connections.hpp): callers
// outside core/store reach the history through the methods below and the free functions over
// `Store&` of the public headers.
//
// Lock order: maintenance lock, then settings mutex, then writer mutex, then at most one hash-key
// lock. The listener list's mutex is a leaf: listeners are always called with no store lock held.
// So are the damage slot's and the background threads' mutexes, and the clean-up signal's (the
// damage hook takes them inside a statement, possibly under the writer). Who guards which member
// is written beside it (GUARDED_BY) and checked by clang.
//
// Calls out of the process: no store lock (the maintenance lock, the settings mutex, the writer, a
// pooled read connection, a hash-key lock) is held while calling the credential store, D-Bus, the
// network or a prompt, which can take a minute or never answer while every capture waits. Read
// what the call needs, release everything, make the call (off the main thread), then take the
// writer again to record its answer, checking there that what was read still holds.
//
// Writes: every write goes through `Store::write` (over `sql::run_transaction`, the only place a
// transaction is begun; `write_in_generation` is the same for work tied to the sync account, and
// `read_snapshot` the read-only one on a pooled connection): it locks the writer, begins in `Store::kBeginMode` (DEFERRED; media file
// operations and schema steps 5-16 use IMMEDIATE), runs the feature, commits, and releases the
// writer; files are removed and the change's notice sent (`Store::publish`) after that.
//
// The rule for new work: a store feature is a free function over the open transaction (or a
// connection) that returns an outcome (`StoreResult<T>`). A `Store` method only takes the locks,
// runs the feature through `write`, and hands the change's StoreNotice to `publish` after the
// commit. The operations the account layer needs live in account.hpp, so that this header stays
// free of crypto.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "core/store/file_checks.hpp"
#include "core/store/image_rehash_hooks.hpp"
#include "core/store/path_claims.hpp"
#include "core/store/settings.hpp"
#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"
#include "base/mutex.hpp"
#include "base/signal.hpp"
#include "base/watch.hpp"

namespace zorvane::store {

// The records of the areas that the methods below take or give; a caller includes the area's
// header for the whole record (history/items.hpp, history/capture.hpp, history/search.hpp, ...).
struct CapturedRich;
struct ClearOutcome;
struct ClipCapture;
struct DeviceCount;
struct ExportBody;
struct ExportKey;
struct ExportRow;
struct HistoryItem;
struct IngestOutcome;
struct ItemContent;
struct NormBackfillProgress;
struct RemoveOutcome;
struct RemovedMedia;
struct RetentionOutcome;
struct SearchPage;
struct SearchQuery;
struct SourceAppCount;
struct StoredItem;
struct SyncState;

// What cloud media sync learned about the current account's server; memory only.
struct SyncServerNote {
  std::string account_id;
  std::string server_url;  // normalised
  std::uint8_t flag = 0;
};

using HashKey = std::array<std::uint8_t, 32>;
using ListenerId = std::uint64_t;

inline constexpr std::uint32_t kSchemaVersion = 16;
inline constexpr std::string_view kDatabaseFileName = "zorvane.db";

// This device's identity. `open_store` may replace `id` with the one recorded for cloud sync.
struct LocalDevice {
  std::string id;
  std::string name;
  std::string platform;
  friend bool operator==(const LocalDevice&, const LocalDevice&) = default;
};

// Succeeds when the path names a directory that is not a link; an I/O error otherwise. The file
// operations use it before they remove or write into a folder.
using DirProbe = std::function<std::error_code(const std::filesystem::path&)>;

// What the store's listeners receive.
struct ItemsChanged {
  std::optional<std::string> inserted_id;  // an item just inserted by a capture
  std::optional<std::string> touched_id;   // an existing item a capture updated instead
  std::optional<std::string> top_id;       // the most recently used item after the change
  friend bool operator==(const ItemsChanged&, const ItemsChanged&) = default;
};
struct SettingsChanged {
  Settings settings;  // the new record; its onboarding `ax_granted_identity` is always absent
  friend bool operator==(const SettingsChanged&, const SettingsChanged&) = default;
};
// The database file is damaged: `PRAGMA quick_check` found faults, or a statement failed with
// SQLite's "damaged file" errors. Nothing is repaired or deleted; the user is to be told.
struct DatabaseDamaged {
  std::string file;                // the database file's path
  std::vector<std::string> lines;  // the check's first lines, or the failing statement's error
  friend bool operator==(const DatabaseDamaged&, const DatabaseDamaged&) = default;
};
// The history changed through sync: items from another device arrived, or sync removed or trimmed
// items. Raised before the ItemsChanged of the same change; the tray shows it as a pulse.
struct RemoteItemsChanged {
  friend bool operator==(const RemoteItemsChanged&, const RemoteItemsChanged&) = default;
};
using StoreEvent = std::variant<SettingsChanged, ItemsChanged, DatabaseDamaged, RemoteItemsChanged>;

// What one change tells the store's receivers, sent once the change is committed (or, for a
// damage, seen) with no store lock held. The receivers hear it in the order of the fields: the
// media signal, the sync signal, the change watch (one version), then the listener list, each of
// `events` in turn and, with `latest_item`, an ItemsChanged naming the most recently used item as
// read when the notice goes out (none for an empty history; a read error leaves that event out).
struct StoreNotice {
  bool wake_media = false;
  bool wake_sync = false;
  bool advance_watch = false;
  std::vector<StoreEvent> events;
  bool latest_item = false;
};

// The damage a failing statement met, as it is logged and sent: the file, then "a read failed: "
// or "a write failed: " with the error, and "statement: " with the SQL on one line, cut after 240
// characters (the SQL text only: bound values, the user's data, never appear).
[[nodiscard]] DatabaseDamaged damage_of_statement(std::string file, const StoreError& e, sql::DamagedAccess access,
                                                  std::string_view statement);

// The stop signal of the clean-up thread: the thread waits on `cv` for up to 60 seconds at a time
// and ends when `stop` is set. `damage_noted` wakes it to send a damage event without a pass.
struct CleanupSignal {
  base::Mutex mutex;
  std::condition_variable cv;
  bool stop GUARDED_BY(mutex) = false;
  bool damage_noted GUARDED_BY(mutex) = false;
};

// Compared by identity only; see Store's writer guard.
struct ResetGeneration {};

// A subscriber of the store's change watch. It starts at the version current when it subscribed,
// so it wakes only for later changes.
class StoreChangeReceiver {
 public:
  StoreChangeReceiver(std::shared_ptr<base::Watch<std::monostate>> watch, std::uint64_t seen)
      : watch_(std::move(watch)), seen_(seen) {}
  // Blocks until the watch has moved past the last version seen; returns the new version, or none
  // once the store is gone.
  [[nodiscard]] std::optional<std::uint64_t> wait_changed();
  [[nodiscard]] std::uint64_t seen() const { return seen_; }
  // The watch itself, for waiters that must not block a thread (base::wait_changed).
  [[nodiscard]] const std::shared_ptr<base::Watch<std::monostate>>& watch() const { return watch_; }

 private:
  std::shared_ptr<base::Watch<std::monostate>> watch_;
  std::uint64_t seen_;
};

class ConnPool;
class PooledConn;
class WriterGuard;
class Store;
struct StoreAccess;

namespace detail {
// The store's one door for the notices of core/store's own free functions (`Store::publish`);
// code outside core/store announces its changes through the store's `announce_*` methods.
void publish_notice(Store& store, StoreNotice notice);
}  // namespace detail

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Write transactions begin "BEGIN DEFERRED" unless their operation is one of the IMMEDIATE ones.
  static constexpr sql::BeginMode kBeginMode = sql::BeginMode::Deferred;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the change watch, stops and joins the clean-up thread (lets it go when this runs on that
  // thread), then closes the pooled connections and the writer.
  ~Store();

  // Called at the very end of the store's release, once every connection is closed (and the
  // log checkpointed), on whichever thread released it. Set it before the store is shared.
  void set_on_closed(std::function<void()> on_closed) { on_closed_ = std::move(on_closed); }

  // The reset generation current now (the writer is taken for the read and released).
  [[nodiscard]] std::shared_ptr<const ResetGeneration> reset_generation();

 private:
  // ---- connections: core/store's own ----
  // Only core/store reaches these, through `StoreAccess` (core/store/internal/connections.hpp),
  // where the connection types and these bodies are; callers outside it use the methods below and
  // the free functions over `Store&` of the public headers.
  friend struct StoreAccess;
  [[nodiscard]] WriterGuard writer();
  [[nodiscard]] PooledConn read();
  [[nodiscard]] ConnPool& read_pool();

  // The one write path: locks the writer and runs `feature(sql::Transaction&)` through
  // `sql::run_transaction` in `mode`; `after_commit(value)` runs after the commit while the writer
  // is still held (so that, for example, the cached item count follows the commits in their order).
  // The writer is released before this returns.
  template <class F, class A = sql::NothingAfterCommit>
  [[nodiscard]] auto write(F&& feature, sql::BeginMode mode = kBeginMode, A&& after_commit = {})
      -> std::invoke_result_t<F&, sql::Transaction&>;

  // `write` for work tied to the sync account: `feature(tx, generation)` is also handed the reset
  // generation current under the writer, to compare with the one its work started with, and
  // `after_commit(guard, value)` (or `after_commit(guard)`) gets the writer's guard, which can
  // replace the generation after a sign-in or sign-out.
  template <class F, class A = sql::NothingAfterCommit>
  [[nodiscard]] auto write_in_generation(F&& feature, A&& after_commit = {})
      -> std::invoke_result_t<F&, sql::Transaction&, const std::shared_ptr<const ResetGeneration>&>;
  // Runs `feature(sql::Transaction&)` in a read transaction on one pooled connection, so that
  // everything it reads comes from one snapshot.
  template <class F>
  [[nodiscard]] auto read_snapshot(F&& feature) -> std::invoke_result_t<F&, sql::Transaction&>;

 public:

  // ---- identity, keys, counts ----
  [[nodiscard]] const std::filesystem::path& db_path() const { return db_path_; }
  [[nodiscard]] const std::filesystem::path& data_dir_path() const { return data_dir_; }
  // The data directory as text (U+FFFD for what cannot be represented).
  [[nodiscard]] std::string data_dir() const;
  [[nodiscard]] const DirProbe& dir_probe() const { return dir_probe_; }
  [[nodiscard]] LocalDevice local_device() const;
  void set_local_device(LocalDevice d);
  // The platform this store runs on (an index of classify.hpp), whose built-in list of password
  // managers every capture is checked against; none (`kPlatformUnset`) until start-up sets it,
  // before the first capture.
  void set_platform(std::uint8_t platform_index) { platform_index_.store(platform_index, std::memory_order_release); }
  [[nodiscard]] std::uint8_t platform_index() const { return platform_index_.load(std::memory_order_acquire); }
  [[nodiscard]] const HashKey& local_hash_key() const { return local_hash_key_; }
  // The account hash key slot (memory only).
  [[nodiscard]] std::optional<HashKey> hash_key() const;
  void set_hash_key(const std::optional<HashKey>& key);
  // The LAN group's hash key slot (memory only). The operation that stores the peer hash key in
  // the database and rehashes the items is a different one and calls this.
  [[nodiscard]] std::optional<HashKey> peer_hash_key() const;
  void set_peer_hash_key_slot(const std::optional<HashKey>& key);
  [[nodiscard]] std::atomic<std::uint64_t>& hash_key_generation() { return hash_key_generation_; }
  [[nodiscard]] std::uint64_t cached_item_count() const { return cached_item_count_.load(std::memory_order_relaxed); }
  void set_cached_item_count(std::uint64_t n) { cached_item_count_.store(n, std::memory_order_relaxed); }
  [[nodiscard]] StoreResult<bool> norm_backfill_pending();
  [[nodiscard]] base::Mutex& maintenance_lock() { return maintenance_lock_; }
  [[nodiscard]] const std::shared_ptr<CleanupSignal>& cleanup_signal() const { return cleanup_signal_; }

  // ---- settings and key-value records ----
  // A copy of the cached settings.
  [[nodiscard]] Settings settings() const;
  // 0 (no limit) while the settings could not be read.
  [[nodiscard]] std::uint32_t max_items() const;
  // Why the stored settings could not be read at start (their page is damaged): the cached ones are
  // then the defaults, and `update_settings` answers with this error instead of saving.
  [[nodiscard]] std::optional<StoreError> settings_unread() const;
  // The stored settings, read from the database (not the cache); the defaults held in memory while
  // the row cannot be read (see `settings_unread`).
  [[nodiscard]] StoreResult<Settings> read_settings();
  // Applies the patch, validates it, saves and caches the result, announces a change, then runs the
  // clean-up. Returns the new settings once they are saved; a failing clean-up is logged, not
  // returned (the settings have taken effect, and the periodic clean-up retries).
  [[nodiscard]] StoreResult<Settings> update_settings(const SettingsPatch& patch);
  [[nodiscard]] StoreResult<WindowState> load_window_state();
  [[nodiscard]] StoreResult<void> save_window_state(const WindowState& state);
  // Stores `version` and returns the one stored before (none on the first run).
  [[nodiscard]] StoreResult<std::optional<sql::Bytes>> swap_last_run_version(std::string_view version);
  [[nodiscard]] StoreResult<std::vector<LocalAppCount>> app_filter_view();

  // ---- events ----
  // Every notice of a change leaves the store through one door (`publish`, reached by core/store's
  // free functions as `detail::publish_notice`): a change made here hands it one StoreNotice after
  // its commit, with no store lock held, and the notice is fanned out on the calling thread in its
  // one order (see StoreNotice). Code outside core/store announces its changes through the named
  // methods further down and never raises a notice itself. The receivers:
  //
  // The listeners get every StoreEvent, each with its own copy, in registration order, on a copy of
  // the list, with no store lock held. Listener ids come from one counter, starting at 1.
  ListenerId add_settings_listener(std::function<void(StoreEvent)> listener);
  void remove_listener(ListenerId id);
  // Each signal wakes one waiter, or keeps one permit for the next waiter. The sync signal is woken
  // after text captures, pin changes and removals; the media signal after media captures,
  // removals, clears, settings updates and clean-ups. Cloud sync waits on shared handles.
  [[nodiscard]] const std::shared_ptr<base::Signal>& sync_signal() const { return sync_signal_; }
  [[nodiscard]] const std::shared_ptr<base::Signal>& media_signal() const { return media_signal_; }
  // The change watch moves by one version for each notice that advances it, waking every receiver
  // (the LAN sessions, the peer auto-download).
  [[nodiscard]] std::uint64_t store_change_version() const;
  [[nodiscard]] StoreChangeReceiver subscribe_store_events() const;

  // ---- announcements of changes made by sync work outside the store's own methods ----
  // Sync writes its pages and acknowledgements through `write_in_generation`, and keeps download
  // states of its own; these send the store's notice for such a change once it is committed (or,
  // for a download state, made). Call them with no store lock held, after the change.
  //
  // A cloud page queued outbox ops (pins carried over to a new alias): wakes the sync signal, so
  // that the main loop pushes them at once.
  void announce_ops_queued();
  // A cloud page changed the history (items arrived, were removed or trimmed): RemoteItemsChanged,
  // then ItemsChanged naming `top_id`, the top item the page's transaction read.
  void announce_synced_changes(std::optional<std::string> top_id);
  // Sync changed what the pages show (a pin the server acknowledged, a sign-out, a LAN download
  // that ended, with or without a failure note): ItemsChanged naming `top_id`, read by the caller.
  void announce_items_changed(std::optional<std::string> top_id);
  // A remote media copy was marked expired, or a cloud download began or failed: ItemsChanged
  // naming the top item read now; a read error sends nothing.
  void announce_media_state_changed();
  // An acknowledged delete released the ops held for a full cloud and the uploads parked for
  // quota: wakes the media signal (the media upload loop waits on it).
  void announce_media_holds_released();
  // The user asked to sync now: wakes the sync signal (the cloud main loop) and advances the change
  // watch (the LAN sessions).
  void announce_sync_requested();

  // The clean-up run: retention with a copy of the cached settings, then the media cache trim;
  // when anything was removed, wakes the media signal and announces the new top item.
  // Returns (aged_out, trimmed).
  [[nodiscard]] StoreResult<std::pair<std::uint64_t, std::uint64_t>> run_cleanup(std::int64_t now_ms);
  // Evicts cached media beyond the cache limit (defined with the media files).
  [[nodiscard]] StoreResult<void> trim_media_cache();

  // ---- claims on the store's own paths, its file checks, its LAN identity loads, test hooks ----
  // Work that must not run twice at once on one of this store's folders or files claims it here
  // (see path_claims.hpp); another store's claims are its own.
  [[nodiscard]] const std::shared_ptr<PathClaims>& path_claims() const noexcept { return path_claims_; }
  // What this store's captures, pastes and walks ask of copied paths runs on its file checks' pool
  // and reads metadata through their reader (see file_checks.hpp); another store's are its own.
  [[nodiscard]] FileChecks& file_checks() noexcept { return file_checks_; }
  // Serialises this store's loads of the LAN identity: a second load waits for the first one's
  // keyring answer instead of asking (and perhaps writing a key) beside it.
  [[nodiscard]] base::Mutex& peer_identity_loading() noexcept { return peer_identity_loading_; }
  // Tests only: the hooks of this store's image rehash worker (set through hash_keys.hpp).
  [[nodiscard]] ImageRehashTestHooks& image_rehash_test_hooks() noexcept { return image_rehash_test_hooks_; }

 private:
  const std::shared_ptr<PathClaims> path_claims_ = std::make_shared<PathClaims>();
  FileChecks file_checks_;
  base::Mutex peer_identity_loading_;
  ImageRehashTestHooks image_rehash_test_hooks_;

 public:
  // ---- damage of the database file ----
  // Runs "PRAGMA quick_check" on a pooled connection; on faults logs one ERROR line naming the file
  // and the first lines, and emits DatabaseDamaged. The clean-up thread runs it once as it starts.
  // Call with no store lock held. Returns whether the check passed.
  bool check_integrity();
  // The last damage seen (by the check or by a failing statement), for whoever subscribed too late
  // for its event.
  [[nodiscard]] std::optional<DatabaseDamaged> database_damage() const;
  // Emits the damage noted by failing statements since the last call (at most one event). Call with
  // no store lock held; the clean-up thread does.
  void emit_noted_damage();

  // ---- sync bookkeeping: declared by outbox/sync_marks/hash_keys/peer_*.cpp ----
  // Set while the image rehash worker runs (at most one runs at a time).
  [[nodiscard]] std::atomic<bool>& image_rehash_running() { return image_rehash_running_; }
  // Keeps a background thread to be joined when the store is released, as those of `start_store`
  // are. The thread must hold the store only weakly between its steps.
  void adopt_background_thread(std::thread thread);

 private:
  std::atomic<bool> image_rehash_running_{false};

 public:

  // ---- text history: declared by capture/search/items/delete/tools/...cpp ----
  // Stores a capture: text through the text path, images and files through the media store. A
  // stored or reused item wakes the sync (text) or media signal, advances the change watch and
  // emits an items-changed event; a refusal and an error send nothing. `image_kind` and
  // `settings_override` matter only to media; `shareable` false keeps the item on this device.
  [[nodiscard]] StoreResult<IngestOutcome> ingest_clip(const ClipCapture& capture, std::uint32_t image_kind,
                                                       bool shareable,
                                                       const std::optional<Settings>& settings_override = std::nullopt);

  // The item hash of content of a kind: under the LAN group's key when there is one, else text
  // under the account's key when there is one, else under the local key.
  [[nodiscard]] HashKey content_hash(std::uint8_t kind, std::span<const std::uint8_t> content) const;
  // The norm hash of a text under the local hash key.
  [[nodiscard]] HashKey local_norm_hash(std::string_view text) const;

  // Reads, each on one pooled connection.
  [[nodiscard]] StoreResult<SearchPage> search(const SearchQuery& query);
  [[nodiscard]] StoreResult<std::vector<HistoryItem>> pinned_items();
  [[nodiscard]] StoreResult<std::optional<HistoryItem>> latest_remote_item();
  [[nodiscard]] StoreResult<std::optional<HistoryItem>> item_row(std::string_view id);
  [[nodiscard]] StoreResult<std::optional<StoredItem>> get_item(std::string_view id);
  // Not found for an unknown id. A file set's text is its file paths joined by "\r\n".
  [[nodiscard]] StoreResult<ItemContent> item_content(std::string_view id);
  // An image's stored bytes; absent for other kinds and for any path not of the managed form.
  [[nodiscard]] StoreResult<std::optional<std::vector<std::uint8_t>>> read_item_blob(std::string_view id);
  [[nodiscard]] StoreResult<std::optional<CapturedRich>> item_rich(std::string_view id);

  // Pins and touches; each returns the top id after the change.
  [[nodiscard]] StoreResult<std::optional<std::string>> set_pinned(std::string_view id, bool pinned, std::int64_t at);
  [[nodiscard]] StoreResult<std::optional<std::string>> touch_item(std::string_view id, std::int64_t at);
  [[nodiscard]] StoreResult<void> rename_device(std::string_view name);
  // The same at the current time, followed by their notices.
  [[nodiscard]] StoreResult<void> pin_item_and_notify(std::string_view id, bool pinned);
  [[nodiscard]] StoreResult<void> touch_item_and_notify(std::string_view id);

  // Removals. An unknown id is not an error for `remove_item`.
  [[nodiscard]] StoreResult<RemoveOutcome> remove_item(std::string_view id);
  [[nodiscard]] StoreResult<void> remove_item_and_notify(std::string_view id);
  [[nodiscard]] StoreResult<ClearOutcome> clear_unpinned();
  [[nodiscard]] StoreResult<std::uint64_t> clear_unpinned_and_notify();
  [[nodiscard]] StoreResult<RetentionOutcome> apply_retention(std::int64_t now_ms, const Settings& settings);
  // Removes the media files of deleted items that no item refers to any more. Takes the writer
  // itself: never call it while holding the writer. Reports nothing.
  void cleanup_removed_item_files(const std::vector<RemovedMedia>& removed);

  // ---- media files beside the database: declared by media_files.cpp ----
  // The thumbnail PNG of an image item, made on demand: the file "thumbs/<id>.png", else the
  // server's thumbnail, else one made from the stored image and kept on disk (so a thumbnail
  // deleted on disk is rebuilt on the next request). None for an id that is not a valid item id,
  // an item that is not an image, or an image without usable bytes. Call with no store lock held.
  [[nodiscard]] StoreResult<std::optional<std::vector<std::uint8_t>>> ensure_thumbnail(std::string_view id);
  // The same, with the thumbnail of the stored image made by `make` (called only when none is on
  // disk or from the server; none: the image has no usable bytes), for a caller that has the image
  // decoded already.
  [[nodiscard]] StoreResult<std::optional<std::vector<std::uint8_t>>> ensure_thumbnail(
      std::string_view id, const std::function<StoreResult<std::optional<std::vector<std::uint8_t>>>()>& make);
  // Removes the listed managed media paths that no item refers to any more. Takes the writer.
  void cleanup_media_paths(const std::vector<std::string>& paths);
  // Removes every managed file of "blobs", "thumbs" and "files" that no item refers to, and
  // leftover ".tmp" files; staging folders ("<id>.partial") are left alone.
  [[nodiscard]] StoreResult<void> sweep_orphan_media();
  // Image items whose size is not known yet (only those with a stored blob).
  [[nodiscard]] StoreResult<std::vector<std::string>> images_missing_size();
  // Fills an image item's size, hash and thumbnail from its blob; an unreadable image is marked
  // 0 x 0. True when a real size was stored.
  [[nodiscard]] StoreResult<bool> backfill_image_size(std::string_view id);
  // Moves a received PNG file into "blobs/" and attaches it to the image item when it has no blob
  // yet; false (and the file removed) when no row changed.
  [[nodiscard]] StoreResult<bool> attach_received_image(std::string_view id, const std::filesystem::path& source);
  // The item's stored files as paths on disk, in list order.
  [[nodiscard]] StoreResult<std::vector<std::filesystem::path>> item_files_on_disk(std::string_view id);

  // History tools and status counts.
  [[nodiscard]] StoreResult<std::vector<SourceAppCount>> source_apps();
  [[nodiscard]] StoreResult<std::vector<DeviceCount>> device_counts();
  // The export walk: rows of `items` in rowid order after `after_rowid`. A text's body whose row
  // cannot be read is taken from the preview when that holds the whole text.
  [[nodiscard]] StoreResult<std::vector<ExportRow>> export_page(std::int64_t after_rowid, std::uint32_t page_size);
  // The texts of `item_bodies` in rowid order after `after_rowid`, for the items whose row of
  // `items` cannot be read.
  [[nodiscard]] StoreResult<std::vector<ExportBody>> export_bodies(std::int64_t after_rowid, std::uint32_t page_size);
  // What the indexes of `items` hold of each row by rowid (what they read up to a damaged page).
  [[nodiscard]] StoreResult<std::map<std::int64_t, ExportKey>> export_keys();
  [[nodiscard]] StoreResult<std::uint64_t> sync_status_counts();
  [[nodiscard]] StoreResult<std::uint64_t> quota_failed_uploads();
  [[nodiscard]] StoreResult<std::optional<SyncState>> get_sync_state();
  // Derives and installs the account's hash key (re-hashing text items when "hash_dirty" is set);
  // refused with "not logged in to sync" for a stale generation or another account.
  [[nodiscard]] StoreResult<void> install_hash_key(std::span<const std::uint8_t, 32> data_key,
                                                   std::string_view account_id,
                                                   const std::shared_ptr<const ResetGeneration>& generation);
  void set_sync_server_note(std::string_view account_id, std::string_view server_url, bool flag);
  // The note's flag when it is about this account and server, 2 otherwise.
  [[nodiscard]] std::uint8_t sync_session_state(std::string_view account_id, std::string_view server_url) const;
  // Whether file sets are synced for this row: it is enabled and the note does not say that its
  // server has no media support.
  [[nodiscard]] bool file_sync_active(const SyncState& row) const;

  // The norm backfill's unit of work (see backfill.hpp).
  [[nodiscard]] StoreResult<NormBackfillProgress> norm_backfill_step(std::uint32_t hash_batch,
                                                                            std::uint32_t group_batch);

 private:
  mutable base::Mutex sync_server_note_mutex_;
  std::optional<SyncServerNote> sync_server_note_ GUARDED_BY(sync_server_note_mutex_);

 public:

 private:
  friend StoreResult<std::shared_ptr<Store>> open_store(const std::filesystem::path&, LocalDevice, DirProbe);
  friend StoreResult<std::shared_ptr<Store>> start_store(const std::filesystem::path&, LocalDevice, DirProbe);
  friend class WriterGuard;
  friend void detail::publish_notice(Store&, StoreNotice);
  Store() = default;

  // The one door of the store's notices: fans `notice` out to the signals, the change watch and the
  // listener list, in StoreNotice's order, on the calling thread. Takes a pooled read connection
  // for `latest_item`: never call it holding a store lock.
  void publish(StoreNotice notice) EXCLUDES(writer_mutex_, settings_mutex_, maintenance_lock_, event_listeners_mutex_);

  std::filesystem::path db_path_;
  std::filesystem::path data_dir_;
  DirProbe dir_probe_;

  std::atomic<std::uint8_t> platform_index_{0xFF};  // kPlatformUnset
  mutable base::SharedMutex local_device_mutex_;
  LocalDevice local_device_ GUARDED_BY(local_device_mutex_);

  // The writer connection is set once by `open_store`, before the store is shared; what goes
  // through it is serialised by the mutex, which the WriterGuard holds. Lock order: after the
  // maintenance lock and the settings mutex, before one hash-key lock; nothing run under it asks
  // for the settings (`settings`, `settings_unread`, `max_items`): they are read before it is taken.
  base::Mutex writer_mutex_;
  std::unique_ptr<sql::Connection> writer_;
  std::shared_ptr<const ResetGeneration> reset_generation_ GUARDED_BY(writer_mutex_) =
      std::make_shared<const ResetGeneration>();
  std::unique_ptr<ConnPool> read_pool_;

  HashKey local_hash_key_{};
  mutable base::SharedMutex hash_key_mutex_;
  std::optional<HashKey> hash_key_ GUARDED_BY(hash_key_mutex_);
  mutable base::SharedMutex peer_hash_key_mutex_;
  std::optional<HashKey> peer_hash_key_ GUARDED_BY(peer_hash_key_mutex_);
  std::atomic<std::uint64_t> hash_key_generation_{0};
  std::atomic<std::uint64_t> cached_item_count_{0};

  // Lock order: taken before the writer (`update_settings` saves under it), never while it is held.
  mutable base::Mutex settings_mutex_;
  Settings settings_ GUARDED_BY(settings_mutex_);
  // Set at start when the settings row is on a damaged page: `settings_` then holds the defaults,
  // which are never saved over the row.
  std::optional<StoreError> settings_unread_ GUARDED_BY(settings_mutex_);

  std::atomic<ListenerId> next_listener_id_{1};
  base::Mutex event_listeners_mutex_;
  std::vector<std::pair<std::shared_ptr<std::function<void(StoreEvent)>>, ListenerId>> event_listeners_
      GUARDED_BY(event_listeners_mutex_);
  std::shared_ptr<base::Signal> sync_signal_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> media_signal_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Watch<std::monostate>> change_watch_ = std::make_shared<base::Watch<std::monostate>>();

  base::Mutex maintenance_lock_;
  std::shared_ptr<CleanupSignal> cleanup_signal_ = std::make_shared<CleanupSignal>();
  // The background threads started by `start_store`; joined on release.
  std::function<void()> on_closed_;
  base::Mutex background_threads_mutex_;
  std::vector<std::thread> background_threads_ GUARDED_BY(background_threads_mutex_);

  // Called by the connections' damage hooks: the first read and the first write that meet the
  // damage are logged, kept and sent (the clean-up thread is woken to send them); later ones of the
  // same kind are already said and only fail their caller.
  void note_damage(const StoreError& e, sql::DamagedAccess access, std::string_view statement);
  void report_damage(DatabaseDamaged damage);
  mutable base::Mutex damage_mutex_;
  std::optional<DatabaseDamaged> damage_ GUARDED_BY(damage_mutex_);
  bool damage_unsent_ GUARDED_BY(damage_mutex_) = false;
  bool read_damage_seen_ GUARDED_BY(damage_mutex_) = false;
  bool write_damage_seen_ GUARDED_BY(damage_mutex_) = false;
};

// Opens (creating when needed) the database in `data_dir`, runs the schema migrations, registers
// this device and opens the read pool. The returned store has the default settings cached and no
// background threads; `start_store` is what the program calls.
[[nodiscard]] StoreResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& data_dir, LocalDevice device,
                                                             DirProbe dir_probe);
// `open_store`, then the stored settings (a settings row that does not parse fails the start; one
// on a damaged page leaves the defaults in memory), the first clean-up and the background threads.
[[nodiscard]] StoreResult<std::shared_ptr<Store>> start_store(const std::filesystem::path& data_dir, LocalDevice device,
                                                              DirProbe dir_probe);

}  // namespace zorvane::store

#include "core/store/media/hash_keys.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/internal/connections.hpp"
#include "base/expected_macros.hpp"
#include "core/store/media/blob_hashing.hpp"
#include "core/store/classify.hpp"

#include <system_error>
#include <thread>

#include "core/store/media/internal/media_files.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/media/internal/hash_keys.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/random.hpp"
#include "crypto/keys.hpp"
#include "proto/secret.hpp"

namespace zorvane::store {

namespace {

constexpr auto kTextKind = static_cast<std::uint8_t>(ItemKindCode::Text);
constexpr std::uint8_t kImageKind = 2;
constexpr std::uint8_t kFilesKind = 3;
constexpr std::int64_t kImageBatch = 64;


base::Digest keyed_hash(std::span<const std::uint8_t, 32> key, std::uint8_t kind, std::span<const std::uint8_t> content) {
  return base::hmac_sha256(key, {std::span<const std::uint8_t>(&kind, 1), content});
}

StoreResult<void> rehash_file_items(sql::Connection& conn, std::span<const std::uint8_t, 32> key) {
  ZV_ASSIGN_OR_RETURN(auto ids, conn.query_rows("SELECT id FROM items WHERE kind = ?1 AND local_only = 0",
                          [](const sql::Statement& st) { return st.get_text(0); }, std::int64_t{kFilesKind}));
  for (const auto& id : ids) {
    ZV_ASSIGN_OR_RETURN(auto paths, conn.query_rows("SELECT path FROM item_files WHERE item_id = ?1 ORDER BY ord",
                              [](const sql::Statement& st) { return st.get_text(0); }, id));
    if (paths.empty()) continue;
    const auto hash = keyed_hash(key, kFilesKind, encode_length_prefixed(paths));
    ZV_TRY(conn.execute("UPDATE OR IGNORE items SET hash = ?1, norm_hash = ?1 WHERE id = ?2", sql::Blob(hash), id));
  }
  return {};
}


struct ImageRow {
  std::int64_t rowid = 0;
  std::string blob_path;
};

// Where one run of the worker stands: the hash key generation its results are for, and the last
// rowid done under that key.
struct RehashRun {
  std::uint64_t generation = 0;
  std::int64_t cursor = 0;
};

ImageRehashHook hook_of(Store& store) {
  ImageRehashTestHooks& hooks = store.image_rehash_test_hooks();
  base::MutexLock lock(hooks.mutex);
  return hooks.hook;
}

void at_point(Store& store, ImageRehashPoint point) {
  if (const ImageRehashHook hook = hook_of(store)) hook(point);
}

bool start_fails_for_testing(Store& store) {
  ImageRehashTestHooks& hooks = store.image_rehash_test_hooks();
  base::MutexLock lock(hooks.mutex);
  if (hooks.failing_starts <= 0) return false;
  --hooks.failing_starts;
  return true;
}

// One pass of the worker: false when it is done (no flag, no more images, or an error). A key
// that changed since the run's generation discards the batch and starts the run over from the
// first image under the new key: the rows done before were hashed under the old one.
bool rehash_image_batch(Store& store, RehashRun& run) {
  auto pending = needs_image_rehash(store);
  if (!pending) {
    base::log_warn("peer: image rehash stopped: " + pending.error().message());
    return false;
  }
  if (!*pending) return false;
  StoreResult<std::vector<ImageRow>> rows = [&] {
    auto conn = StoreAccess::read(store);
    return conn->query_rows(
        "SELECT rowid, blob_path FROM items WHERE kind = ?1 AND local_only = 0 AND blob_path IS NOT NULL AND rowid > "
        "?2 ORDER BY rowid LIMIT ?3",
        [](const sql::Statement& st) { return st.row_as<ImageRow, std::int64_t, std::string>(); },
        std::int64_t{kImageKind}, run.cursor, kImageBatch);
  }();
  if (!rows) {
    base::log_warn("peer: image rehash stopped: " + rows.error().message());
    return false;
  }
  std::vector<BlobHashJob> jobs;
  jobs.reserve(rows->size());
  for (const auto& row : *rows) jobs.push_back({row.rowid, row.blob_path});
  const auto cpus = std::thread::hardware_concurrency();
  const std::size_t workers = blob_hash_workers(cpus == 0 ? std::nullopt : std::optional<std::size_t>(cpus));
  auto hashed = hash_blobs_parallel(jobs, blob_hash_chunk_size(jobs.size(), workers), store.data_dir_path());
  if (!hashed) {
    base::log_warn("peer: image rehash stopped: " + hashed.error());
    return false;
  }
  std::vector<std::pair<const ImageRow*, base::Digest>> digests;
  std::size_t at = 0;
  for (const auto& d : *hashed) {
    while (at < rows->size() && (*rows)[at].rowid != d.rowid) ++at;
    if (at < rows->size()) digests.emplace_back(&(*rows)[at], d.digest);
  }
  // The generation is compared and taken under the writer, where the key change raises it.
  std::optional<std::uint64_t> newer;
  auto stored = StoreAccess::write(store, [&](sql::Transaction& tx) -> StoreResult<void> {
    if (const auto now = store.hash_key_generation().load(); now != run.generation) {
      newer = now;
      return {};
    }
    if (rows->empty()) return kv_delete(tx.conn(), "peer_rehash_images");
    for (const auto& [row, digest] : digests) {
      const auto hash = store.content_hash(kImageKind, digest);
      ZV_TRY(tx.conn().execute(
          "UPDATE OR IGNORE items SET hash = ?1, norm_hash = ?1 WHERE rowid = ?2 AND blob_path = ?3", sql::Blob(hash),
          row->rowid, row->blob_path));
    }
    return {};
  });
  if (!stored) {
    base::log_warn("peer: image rehash stopped: " + stored.error().message());
    return false;
  }
  if (newer) {
    run = RehashRun{*newer, 0};
    return true;
  }
  if (rows->empty()) return false;
  run.cursor = rows->back().rowid;
  at_point(store, ImageRehashPoint::BatchCommitted);
  return true;
}

void image_rehash_worker(std::weak_ptr<Store> weak, std::uint64_t generation) {
  RehashRun run{generation, 0};
  for (;;) {
    auto store = weak.lock();
    if (!store) return;
    if (rehash_image_batch(*store, run)) continue;
    at_point(*store, ImageRehashPoint::Stopping);
    store->image_rehash_running().store(false);
    // A key change after the decision to stop found the flag still set and started no worker of its
    // own; its generation tells. This worker carries on for it, unless a new one has taken the flag.
    const std::uint64_t now = store->hash_key_generation().load();
    if (now == run.generation || store->image_rehash_running().exchange(true)) {
      // The end is told after the store is let go: a holder that waited for it and then releases
      // the store is then its last holder, whose release joins this thread. Were this thread the
      // last, it could not join itself and would be let go, still running as the process ends.
      const ImageRehashHook hook = hook_of(*store);
      store.reset();
      if (hook) hook(ImageRehashPoint::Ended);
      return;
    }
    run = RehashRun{now, 0};
  }
}

}  // namespace

StoreResult<std::uint64_t> rehash_text_items(sql::Connection& conn, std::span<const std::uint8_t, 32> key) {
  ZV_ASSIGN_OR_RETURN(auto rowids, conn.query_rows("SELECT rowid FROM items WHERE kind = 1 AND local_only = 0",
                             [](const sql::Statement& st) { return st.get_i64(0); }));
  std::uint64_t count = 0;
  for (const std::int64_t rowid : rowids) {
    auto text = conn.query_row("SELECT text FROM item_bodies WHERE item_rowid = ?1",
                               [](const sql::Statement& st) { return st.get_opt_bytes(0); }, rowid);
    if (!text) return fail(std::move(text).error());
    if (!*text || !**text) continue;
    const auto hash = keyed_hash(key, kTextKind, ***text);
    // Two items whose texts collide under the new key cannot both hold it (the column is unique);
    // the second keeps its old hash rather than fail the whole key change.
    ZV_TRY(conn.execute("UPDATE OR IGNORE items SET hash = ?1 WHERE rowid = ?2", sql::Blob(hash), rowid));
    if (conn.changes() == 0) {
      base::log_warn("text rehash: item at rowid " + std::to_string(rowid) +
                     " keeps its hash; another item already holds the new one");
      continue;
    }
    ++count;
  }
  ZV_TRY(kv_delete(conn, "hash_dirty"));
  return count;
}

StoreResult<void> set_peer_hash_key(Store& store, const std::optional<PeerHashKey>& key) {
  if (store.peer_hash_key() == key) return {};
  const auto feature = [&](sql::Transaction& tx) -> StoreResult<void> {
    sql::Connection& conn = tx.conn();
    PeerHashKey text_key{};
    PeerHashKey file_key{};
    if (key) {
      ZV_TRY(kv_set(conn, "peer_hash_key", sql::Blob(*key)));
      text_key = *key;
      file_key = *key;
    } else {
      ZV_TRY(conn.execute("DELETE FROM kv WHERE k = ?1", "peer_hash_key"));
      text_key = store.hash_key().value_or(store.local_hash_key());
      file_key = store.local_hash_key();
    }
    auto rehashed = rehash_text_items(conn, text_key);
    wipe_bytes(text_key.data(), text_key.size());
    if (!rehashed) return fail(std::move(rehashed).error());
    auto files = rehash_file_items(conn, file_key);
    wipe_bytes(file_key.data(), file_key.size());
    if (!files) return fail(std::move(files).error());
    return kv_set_flag(conn, "peer_rehash_images");
  };
  // The slot changes after the commit, still under the writer.
  ZV_TRY(StoreAccess::write(store, feature, Store::kBeginMode, [&] {
    store.set_peer_hash_key_slot(key);
    store.hash_key_generation().fetch_add(1);
  }));
  start_image_rehash_worker(store);
  return {};
}

StoreResult<void> store_peer_hash_key(Store& store, const PeerHashKey& key) { return set_peer_hash_key(store, key); }

StoreResult<void> clear_peer_hash_key(Store& store) { return set_peer_hash_key(store, std::nullopt); }

StoreResult<PeerHashKey> ensure_peer_hash_key(Store& store) {
  if (auto held = store.peer_hash_key()) return *held;
  Key32 seed;
  base::random_bytes(seed.mut());
  const Key32 derived = crypto::derive_hash_key(seed);
  seed.wipe();
  PeerHashKey key{};
  std::copy(derived.data(), derived.data() + derived.size(), key.begin());
  auto set = set_peer_hash_key(store, key);
  if (!set) {
    wipe_bytes(key.data(), key.size());
    return fail(std::move(set).error());
  }
  return key;
}

StoreResult<bool> needs_image_rehash(Store& store) {
  auto conn = StoreAccess::read(store);
  return needs_image_rehash(*conn);
}

void start_image_rehash_worker(Store& store) {
  if (store.image_rehash_running().exchange(true)) return;
  std::weak_ptr<Store> weak = store.weak_from_this();
  if (weak.expired()) {
    store.image_rehash_running().store(false);
    return;
  }
  // The worker's first generation is read here, after the key change that starts it raised it.
  const std::uint64_t generation = store.hash_key_generation().load();
  std::thread thread;
  try {
    if (start_fails_for_testing(store)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    thread = std::thread(image_rehash_worker, std::move(weak), generation);
  } catch (const std::system_error& e) {
    // No worker runs: the flag is cleared, so that the next key change or group opening starts one.
    store.image_rehash_running().store(false);
    base::log_warn(std::string("peer: image rehash worker could not start: ") + e.what());
    return;
  }
  store.adopt_background_thread(std::move(thread));
}

void set_image_rehash_hook_for_testing(Store& store, ImageRehashHook hook) {
  ImageRehashTestHooks& hooks = store.image_rehash_test_hooks();
  base::MutexLock lock(hooks.mutex);
  hooks.hook = std::move(hook);
}

void fail_image_rehash_starts_for_testing(Store& store, int count) {
  ImageRehashTestHooks& hooks = store.image_rehash_test_hooks();
  base::MutexLock lock(hooks.mutex);
  hooks.failing_starts = count;
}

StoreResult<void> Store::install_hash_key(std::span<const std::uint8_t, 32> data_key, std::string_view account_id,
                                          const std::shared_ptr<const ResetGeneration>& generation) {
  const Key32 key = crypto::derive_hash_key(Key32(data_key));
  auto w = writer();
  const auto not_logged_in = [] { return fail(StoreError::invalid_argument("not logged in to sync")); };
  if (generation != w.reset_generation()) return not_logged_in();
  ZV_ASSIGN_OR_RETURN(auto state, load_sync_state(w.conn()));
  if (!state || state->account_id != account_id) return not_logged_in();

  HashKey slot{};
  std::copy(key.data(), key.data() + key.size(), slot.begin());
  set_hash_key(slot);
  wipe_bytes(slot.data(), slot.size());

  ZV_ASSIGN_OR_RETURN(auto dirty, is_hash_dirty(w.conn()));
  if (!dirty) return {};
  return sql::run_transaction(w.conn(), kBeginMode, [&](sql::Transaction& tx) -> StoreResult<void> {
    ZV_TRY(rehash_text_items(tx.conn(), key.span()));
    return {};
  });
}

}  // namespace zorvane::store

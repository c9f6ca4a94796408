/*
 * Keeps the content hashes of stored items in step with the key they are made with. A change of
 * the peer key is written in one transaction with the new hashes of text and file items; images
 * need their blobs read, so that transaction only sets a flag for them and a background worker
 * handles them in batches. The key in memory and a generation counter change after the commit,
 * while the writer is still held, which lets the worker notice a key change between reading a
 * batch and storing it.
 */
#include "core/store/hash_keys.hpp"
#include "base/expected_macros.hpp"
#include "core/store/blob_hashing.hpp"
#include "core/store/classify.hpp"

#include <thread>

#include "core/store/media_files.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "crypto/keys.hpp"
#include "proto/secret.hpp"

namespace zorvane::store {

namespace {

constexpr auto kTextKind = static_cast<std::uint8_t>(ItemKindCode::Text);
constexpr std::uint8_t kImageKind = 2;
constexpr std::uint8_t kFilesKind = 3;
constexpr std::int64_t kImageBatch = 64;


// The kind byte goes before the content, as in Store::content_hash. Both must build the same
// input, or a new capture would no longer match a rehashed item.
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
    // Length prefixes keep apart path lists that join to the same bytes, such as {"ab", "c"} and
    // {"a", "bc"}. The order given by `ord` is part of the hash.
    const auto hash = keyed_hash(key, kFilesKind, encode_length_prefixed(paths));
    // OR IGNORE leaves the row with its old hashes when another item already holds the new one.
    ZV_TRY(conn.execute("UPDATE OR IGNORE items SET hash = ?1, norm_hash = ?1 WHERE id = ?2", sql::Blob(hash), id));
  }
  return {};
}


struct ImageRow {
  std::int64_t rowid = 0;
  std::string blob_path;
};

// One pass of the worker: false when it is done (no flag, no more images, or the store is gone).
bool rehash_image_batch(Store& store, std::int64_t& cursor) {
  auto pending = needs_image_rehash(store);
  if (!pending) {
    base::log_warn("peer: image rehash stopped: " + pending.error().message());
    return false;
  }
  if (!*pending) return false;
  // Taken before the rows are read, so that a key change at any later moment shows in the
  // comparison made under the writer.
  const std::uint64_t generation = store.hash_key_generation().load();
  StoreResult<std::vector<ImageRow>> rows = [&] {
    auto conn = store.read();
    return conn->query_rows(
        "SELECT rowid, blob_path FROM items WHERE kind = ?1 AND local_only = 0 AND blob_path IS NOT NULL AND rowid > "
        "?2 ORDER BY rowid LIMIT ?3",
        [](const sql::Statement& st) { return st.row_as<ImageRow, std::int64_t, std::string>(); },
        std::int64_t{kImageKind}, cursor, kImageBatch);
  }();
  if (!rows) {
    base::log_warn("peer: image rehash stopped: " + rows.error().message());
    return false;
  }
  std::vector<BlobHashJob> jobs;
  jobs.reserve(rows->size());
  for (const auto& row : *rows) jobs.push_back({row.rowid, row.blob_path});
  // hardware_concurrency() returns 0 when the number is not known; that is passed on as no value.
  const auto cpus = std::thread::hardware_concurrency();
  const std::size_t workers = blob_hash_workers(cpus == 0 ? std::nullopt : std::optional<std::size_t>(cpus));
  auto hashed = hash_blobs_parallel(jobs, blob_hash_chunk_size(jobs.size(), workers), store.data_dir_path());
  if (!hashed) {
    base::log_warn("peer: image rehash stopped: " + hashed.error());
    return false;
  }
  std::vector<std::pair<const ImageRow*, base::Digest>> digests;
  // One forward scan pairs the two lists, so the digests must come in the order of the rows,
  // though some may be absent: for rows 5, 8, 9 and digests 5, 9 it steps over 8.
  std::size_t at = 0;
  for (const auto& d : *hashed) {
    while (at < rows->size() && (*rows)[at].rowid != d.rowid) ++at;
    if (at < rows->size()) digests.emplace_back(&(*rows)[at], d.digest);
  }
  auto stored = store.write([&](sql::Transaction& tx) -> StoreResult<bool> {
    if (store.hash_key_generation().load() != generation) return false;  // a newer key: redo the batch
    // The flag is deleted in the same transaction that compared the generations, so a flag set
    // again by a newer key is not lost.
    if (rows->empty()) {
      ZV_TRY(kv_delete(tx.conn(), "peer_rehash_images"));
      return true;
    }
    // The digest depends on the blob alone; the key comes in through content_hash. The blob_path
    // condition skips an item whose blob path has changed since the batch was read.
    for (const auto& [row, digest] : digests) {
      const auto hash = store.content_hash(kImageKind, digest);
      ZV_TRY(tx.conn().execute(
          "UPDATE OR IGNORE items SET hash = ?1, norm_hash = ?1 WHERE rowid = ?2 AND blob_path = ?3", sql::Blob(hash),
          row->rowid, row->blob_path));
    }
    return true;
  });
  if (!stored) {
    base::log_warn("peer: image rehash stopped: " + stored.error().message());
    return false;
  }
  if (!*stored) return true;
  if (rows->empty()) return false;
  cursor = rows->back().rowid;
  return true;
}

// Owns the store for one pass at a time. Once the other owners have let go, the next lock() finds
// nothing and the thread ends.
void image_rehash_worker(std::weak_ptr<Store> weak) {
  std::int64_t cursor = 0;
  for (;;) {
    auto store = weak.lock();
    if (!store) return;
    if (!rehash_image_batch(*store, cursor)) {
      store->image_rehash_running().store(false);
      return;
    }
  }
}

}  // namespace

// Replaces only `hash`: the `norm_hash` of a text item is made with the local key, which a new
// peer key does not affect. The result counts the items that really changed.
StoreResult<std::uint64_t> rehash_text_items(sql::Connection& conn, std::span<const std::uint8_t, 32> key) {
  ZV_ASSIGN_OR_RETURN(auto rowids, conn.query_rows("SELECT rowid FROM items WHERE kind = 1 AND local_only = 0",
                             [](const sql::Statement& st) { return st.get_i64(0); }));
  std::uint64_t count = 0;
  for (const std::int64_t rowid : rowids) {
    auto text = conn.query_row("SELECT text FROM item_bodies WHERE item_rowid = ?1",
                               [](const sql::Statement& st) { return st.get_opt_bytes(0); }, rowid);
    if (!text) return fail(std::move(text).error());
    // The item has no body row, or its text is NULL; there is nothing to hash and the old value
    // stays.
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
  // An error above returns before this point, so it does not clear the flag.
  ZV_TRY(kv_delete(conn, "hash_dirty"));
  return count;
}

StoreResult<void> set_peer_hash_key(Store& store, const std::optional<PeerHashKey>& key) {
  // Setting the key already held costs nothing: no rehash, no new generation, no worker.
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
      // These are the keys Store::content_hash falls back to without a peer key: for text the
      // store's hash key if there is one, otherwise the local key; for files the local key.
      text_key = store.hash_key().value_or(store.local_hash_key());
      file_key = store.local_hash_key();
    }
    auto rehashed = rehash_text_items(conn, text_key);
    // Wiped before the result is examined, so that the error return does not skip it.
    wipe_bytes(text_key.data(), text_key.size());
    if (!rehashed) return fail(std::move(rehashed).error());
    auto files = rehash_file_items(conn, file_key);
    wipe_bytes(file_key.data(), file_key.size());
    if (!files) return fail(std::move(files).error());
    return kv_set_flag(conn, "peer_rehash_images");
  };
  // The slot changes after the commit, still under the writer.
  ZV_TRY(store.write(feature, Store::kBeginMode, [&] {
    store.set_peer_hash_key_slot(key);
    store.hash_key_generation().fetch_add(1);
  }));
  start_image_rehash_worker(store);
  return {};
}

StoreResult<void> store_peer_hash_key(Store& store, const PeerHashKey& key) { return set_peer_hash_key(store, key); }

StoreResult<void> clear_peer_hash_key(Store& store) { return set_peer_hash_key(store, std::nullopt); }

// Returns the key already held, or derives one from a random seed. A new key is handed out only
// after set_peer_hash_key has stored it.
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
  auto conn = store.read();
  return needs_image_rehash(*conn);
}

void start_image_rehash_worker(Store& store) {
  // exchange() lets one caller through; while a worker is running, further calls return here.
  if (store.image_rehash_running().exchange(true)) return;
  std::weak_ptr<Store> weak = store.weak_from_this();
  // A store that no shared_ptr owns has no weak reference to give. The flag is taken back, or no
  // later call could start a worker.
  if (weak.expired()) {
    store.image_rehash_running().store(false);
    return;
  }
  store.adopt_background_thread(std::thread(image_rehash_worker, std::move(weak)));
}

}  // namespace zorvane::store

#pragma once
// The sync state operations of the store itself over a connection, transaction or statement, for
// the store's own files; the records and the `Store&` functions are in core/store/sync_state.hpp.

#include "core/store/sync_state.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// ---- key-value table ----

[[nodiscard]] StoreResult<std::optional<sql::Bytes>> kv_get(sql::Connection& conn, std::string_view key);

// `kv_get` with the value's bytes as a string.
[[nodiscard]] StoreResult<std::optional<std::string>> kv_get_text(sql::Connection& conn, std::string_view key);

[[nodiscard]] StoreResult<void> kv_set(sql::Connection& conn, std::string_view key, sql::Blob value);

// Stores the text's bytes (as a blob).
[[nodiscard]] StoreResult<void> kv_set(sql::Connection& conn, std::string_view key, std::string_view text);

[[nodiscard]] StoreResult<void> kv_delete(sql::Connection& conn, std::string_view key);

// A flag is a row holding the single byte 0x01; only its presence matters.
[[nodiscard]] StoreResult<void> kv_set_flag(sql::Connection& conn, std::string_view key);

[[nodiscard]] StoreResult<bool> kv_has(sql::Connection& conn, std::string_view key);

[[nodiscard]] StoreResult<bool> is_hash_dirty(sql::Connection& conn);       // "hash_dirty"

[[nodiscard]] StoreResult<bool> needs_image_rehash(sql::Connection& conn);  // "peer_rehash_images"

// "last_host_fingerprint": with a value the upsert, without one the delete.
[[nodiscard]] StoreResult<void> kv_put_opt(sql::Connection& conn, const std::optional<Fingerprint>& fingerprint);

// A stored value that is not a 32-byte blob is a database error.
[[nodiscard]] StoreResult<std::optional<Fingerprint>> last_host_fingerprint(sql::Connection& conn);

// "peer_hash_key" when present and exactly 32 bytes long.
[[nodiscard]] StoreResult<std::optional<std::array<std::uint8_t, 32>>> load_peer_hash_key(sql::Connection& conn);

// None without a row; a NULL text column, a fingerprint that is not a 32-byte blob or a column of
// another type is a database error.
[[nodiscard]] StoreResult<std::optional<SyncState>> load_sync_state(sql::Connection& conn);

[[nodiscard]] StoreResult<void> set_last_seq(sql::Connection& conn, std::int64_t seq);

[[nodiscard]] StoreResult<void> set_sync_paused(sql::Connection& conn, bool paused);

[[nodiscard]] StoreResult<bool> is_sync_paused(sql::Connection& conn);

// The device id while sync is on and not paused: what "cloud sync is active" means.
[[nodiscard]] StoreResult<std::optional<std::string>> active_sync_device_id(sql::Connection& conn);

// The row's device id, else "last_device_id", else none.
[[nodiscard]] StoreResult<std::optional<std::string>> load_device_id(sql::Connection& conn);

[[nodiscard]] StoreResult<SyncAccount> load_sync_account(sql::Connection& conn);

// False when neither "sync_history" nor "sync_catching_up" exists; otherwise whether the row exists.
[[nodiscard]] StoreResult<bool> load_history_sync_mode(sql::Connection& conn);

// "sync_history": not set; a sequence number (unsigned 64-bit decimal, one optional leading '+');
// due for any other value.
[[nodiscard]] StoreResult<SyncHistory> load_sync_history(sql::Connection& conn);

// "sync_history" = "due", then last_seq = 0. The caller runs both in one write transaction.
[[nodiscard]] StoreResult<void> request_history_sync(sql::Connection& conn);

}  // namespace zorvane::store

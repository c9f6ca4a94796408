// The cloud sync state row and the small key-value operations every sync routine uses. Each runs on
// the connection it is given (the writer inside the caller's transaction, or a pooled read
// connection) and opens no transaction of its own. Key-value values are always bound as blobs, also
// short texts and decimal numbers; readers get the stored bytes back unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

using Fingerprint = std::array<std::uint8_t, 32>;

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

// ---- the sync state row (id = 1) ----

struct SyncState {
  std::string server_url;
  std::string account;
  std::string account_id;
  std::string device_id;
  std::int64_t last_seq = 0;  // a stored negative value reads as 0
  bool enabled = true;
  std::int64_t logged_in_at = 0;
  std::optional<Fingerprint> host_fingerprint;
  friend bool operator==(const SyncState&, const SyncState&) = default;
};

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

// Under which sequence number a local removal is recorded.
struct SyncAccount {
  bool known = false;           // an account is or was signed in
  std::int64_t removal_seq = 0;  // with a row: last_seq raised to at least 1; without: 0
  friend bool operator==(const SyncAccount&, const SyncAccount&) = default;
};
[[nodiscard]] StoreResult<SyncAccount> load_sync_account(sql::Connection& conn);
// False when neither "sync_history" nor "sync_catching_up" exists; otherwise whether the row exists.
[[nodiscard]] StoreResult<bool> load_history_sync_mode(sql::Connection& conn);

struct SyncHistory {
  enum class Kind : std::uint8_t { NotSet, Sequence, Due };
  Kind kind = Kind::NotSet;
  std::uint64_t seq = 0;  // Sequence only
  friend bool operator==(const SyncHistory&, const SyncHistory&) = default;
};
// "sync_history": not set; a sequence number (unsigned 64-bit decimal, one optional leading '+');
// due for any other value.
[[nodiscard]] StoreResult<SyncHistory> load_sync_history(sql::Connection& conn);
// "sync_history" = "due", then last_seq = 0. The caller runs both in one write transaction.
[[nodiscard]] StoreResult<void> request_history_sync(sql::Connection& conn);

// ---- data-key check ----

// SHA-256 of "clip/v0/dk-check", one zero byte and the data key, as 64 lowercase hex digits.
[[nodiscard]] std::string dk_check_hash(std::span<const std::uint8_t, 32> data_key);
// Constant-time equality: false for different lengths; otherwise the whole length is compared.
[[nodiscard]] bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Parses an unsigned 64-bit decimal number: digits only, one optional leading '+', no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace zorvane::store

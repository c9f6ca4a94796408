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

#include "core/store/store_error.hpp"

namespace zorvane::store {

using Fingerprint = std::array<std::uint8_t, 32>;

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

// Under which sequence number a local removal is recorded.
struct SyncAccount {
  bool known = false;           // an account is or was signed in
  std::int64_t removal_seq = 0;  // with a row: last_seq raised to at least 1; without: 0
  friend bool operator==(const SyncAccount&, const SyncAccount&) = default;
};

struct SyncHistory {
  enum class Kind : std::uint8_t { NotSet, Sequence, Due };
  Kind kind = Kind::NotSet;
  std::uint64_t seq = 0;  // Sequence only
  friend bool operator==(const SyncHistory&, const SyncHistory&) = default;
};

// ---- data-key check ----

// SHA-256 of "clip/v0/dk-check", one zero byte and the data key, as 64 lowercase hex digits.
[[nodiscard]] std::string dk_check_hash(std::span<const std::uint8_t, 32> data_key);
// Constant-time equality: false for different lengths; otherwise the whole length is compared.
[[nodiscard]] bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Parses an unsigned 64-bit decimal number: digits only, one optional leading '+', no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace zorvane::store

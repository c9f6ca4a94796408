#pragma once
// Row records of the sync and media bookkeeping queries, each read by position with checked column
// types, and the small list steps the same code applies to lists in memory. A collection is the
// complete list or the first error (`sql::Connection::query_rows`); a NULL in a column that may not
// hold one fails the whole collection.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

// ---- typed reads beyond the statement's own ----

// An INTEGER that fits 32 signed bits; out of range is a database error naming the column.
[[nodiscard]] StoreResult<std::int32_t> read_int32(const sql::Statement& row, int col);
// NULL as none; an INTEGER from 0 to 4294967295; out of range is a database error.
[[nodiscard]] StoreResult<std::optional<std::uint32_t>> read_opt_uint32(const sql::Statement& row, int col);

// Exactly 32 bytes as they are; any other length (empty included) as 32 zero bytes.
[[nodiscard]] std::array<std::uint8_t, 32> vec_to_digest32(std::vector<std::uint8_t> bytes);

// ---- item rows ----

// "SELECT id, local_only FROM items WHERE pinned_at IS NULL AND rowid <= ?1 ... LIMIT ?2"
struct ClearCandidate {
  std::string id;
  bool local_only = false;
  [[nodiscard]] static StoreResult<ClearCandidate> read(const sql::Statement& row);
  friend bool operator==(const ClearCandidate&, const ClearCandidate&) = default;
};

// "SELECT id, blob_path, size FROM items WHERE media_cached_at IS NOT NULL AND blob_path IS NOT NULL ..."
struct CachedMediaRow {
  std::string id;
  std::string blob_path;
  std::int64_t size = 0;
  [[nodiscard]] static StoreResult<CachedMediaRow> read(const sql::Statement& row);
  friend bool operator==(const CachedMediaRow&, const CachedMediaRow&) = default;
};

// "SELECT id, created_at, pinned_at FROM items WHERE local_only = 0 AND NOT EXISTS (... peer_op ...)"
struct BackfillCandidate {
  std::string id;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> pinned_at;
  [[nodiscard]] static StoreResult<BackfillCandidate> read(const sql::Statement& row);
  friend bool operator==(const BackfillCandidate&, const BackfillCandidate&) = default;
};

// "SELECT id, kind, size, width, height, COALESCE(norm_hash, hash) FROM items WHERE kind IN (2, 3) ..."
struct MediaAnnounceRow {
  std::string id;
  std::int32_t kind = 0;
  std::int64_t size = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::vector<std::uint8_t> hash;  // the normalised hash when there is one, else the content hash
  [[nodiscard]] static StoreResult<MediaAnnounceRow> read(const sql::Statement& row);
  friend bool operator==(const MediaAnnounceRow&, const MediaAnnounceRow&) = default;
};

// "SELECT size, mtime FROM item_files WHERE item_id = ?1 ORDER BY ord"
struct FileStampRow {
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime;
  [[nodiscard]] static StoreResult<FileStampRow> read(const sql::Statement& row);
  friend bool operator==(const FileStampRow&, const FileStampRow&) = default;
};

// ---- outbox rows ----

// "SELECT rowid, body FROM outbox"
struct OutboxBodyRow {
  std::int64_t rowid = 0;
  std::vector<std::uint8_t> body;
  [[nodiscard]] static StoreResult<OutboxBodyRow> read(const sql::Statement& row);
  friend bool operator==(const OutboxBodyRow&, const OutboxBodyRow&) = default;
};

// "SELECT op_id, body, payload, held_until IS NOT NULL FROM outbox ..."
struct PendingOutboxRow {
  std::string op_id;
  std::vector<std::uint8_t> body;
  std::optional<std::vector<std::uint8_t>> payload;
  bool held = false;
  [[nodiscard]] static StoreResult<PendingOutboxRow> read(const sql::Statement& row);
  friend bool operator==(const PendingOutboxRow&, const PendingOutboxRow&) = default;
};

// ---- LAN operation log rows ----

// "SELECT origin, epoch, recv, digest, forked, want_list FROM peer_progress ORDER BY origin, epoch"
struct ProgressRow {
  std::string origin;
  std::int64_t epoch = 0;
  std::int64_t recv = 0;
  std::array<std::uint8_t, 32> digest{};  // 32 zero bytes for a stored digest of another length
  bool forked = false;
  bool want_list = false;
  [[nodiscard]] static StoreResult<ProgressRow> read(const sql::Statement& row);
  friend bool operator==(const ProgressRow&, const ProgressRow&) = default;
};

// "SELECT origin, epoch, seq, op_id, ts FROM peer_op WHERE item_id = ?1 AND kind IN (?2, ?3)"
struct ItemOpRef {
  std::string origin;
  std::int64_t epoch = 0;
  std::int64_t seq = 0;
  std::string op_id;
  std::int64_t ts = 0;
  [[nodiscard]] static StoreResult<ItemOpRef> read(const sql::Statement& row);
  friend bool operator==(const ItemOpRef&, const ItemOpRef&) = default;
};

// ---- list steps ----

struct UploadChunk {
  std::string id;             // a fresh random ULID
  std::uint64_t sealed_len = 0;  // the chunk's plaintext length plus the 41 bytes sealing adds
  friend bool operator==(const UploadChunk&, const UploadChunk&) = default;
};
// The chunks `first` to `last` - 1 of an upload plan of `total` bytes in chunks of `chunk_size`
// and `chunk_count` chunks. None when an index is not below the chunk count: the caller reports
// its own error ("invalid image for media sync" for an image).
[[nodiscard]] std::optional<std::vector<UploadChunk>> plan_upload_chunks(std::uint64_t total, std::uint32_t chunk_size,
                                                                         std::uint32_t chunk_count, std::uint32_t first,
                                                                         std::uint32_t last);

// The rows whose id is not among the ids already handled, in their order.
[[nodiscard]] std::vector<MediaAnnounceRow> drop_handled_ids(std::vector<MediaAnnounceRow> rows,
                                                             const std::vector<std::string>& handled);

}  // namespace zorvane::store

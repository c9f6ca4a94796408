#include "core/store/cloud/internal/sync_rows.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/expected_macros.hpp"
#include "base/ids.hpp"

namespace zorvane::store {

namespace {

// Sealing adds a version byte, a 24-byte nonce and a 16-byte tag.
constexpr std::uint64_t kSealOverhead = 41;

StoreError out_of_range(const sql::Statement& row, int col) {
  return StoreError::database("integral value out of range at column " + std::to_string(col) + " (" +
                              row.column_name(col) + ")");
}

}  // namespace

StoreResult<std::int32_t> read_int32(const sql::Statement& row, int col) {
  ZV_ASSIGN_OR_RETURN(const std::int64_t v, row.get_i64(col));
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return fail(out_of_range(row, col));
  }
  return static_cast<std::int32_t>(v);
}

StoreResult<std::optional<std::uint32_t>> read_opt_uint32(const sql::Statement& row, int col) {
  ZV_ASSIGN_OR_RETURN(const auto v, row.get_opt_i64(col));
  if (!v) return std::optional<std::uint32_t>{};
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return fail(out_of_range(row, col));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

std::array<std::uint8_t, 32> vec_to_digest32(std::vector<std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  if (bytes.size() == out.size()) std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

namespace {

// The typed reads above as column types of row_as<>().
struct Int32Column {
  using read_as = std::int32_t;
  static StoreResult<read_as> read(const sql::Statement& row, int col) { return read_int32(row, col); }
};
struct OptUint32Column {
  using read_as = std::optional<std::uint32_t>;
  static StoreResult<read_as> read(const sql::Statement& row, int col) { return read_opt_uint32(row, col); }
};
// A BLOB as vec_to_digest32 makes it.
struct Digest32Column {
  using read_as = std::array<std::uint8_t, 32>;
  static StoreResult<read_as> read(const sql::Statement& row, int col) {
    auto bytes = row.get_blob(col);
    if (!bytes) return fail(std::move(bytes).error());
    return vec_to_digest32(std::move(*bytes));
  }
};

}  // namespace

StoreResult<ClearCandidate> ClearCandidate::read(const sql::Statement& row) {
  return row.row_as<ClearCandidate, std::string, bool>();
}

StoreResult<CachedMediaRow> CachedMediaRow::read(const sql::Statement& row) {
  return row.row_as<CachedMediaRow, std::string, std::string, std::int64_t>();
}

StoreResult<BackfillCandidate> BackfillCandidate::read(const sql::Statement& row) {
  return row.row_as<BackfillCandidate, std::string, std::int64_t, std::optional<std::int64_t>>();
}

StoreResult<MediaAnnounceRow> MediaAnnounceRow::read(const sql::Statement& row) {
  return row.row_as<MediaAnnounceRow, std::string, Int32Column, std::int64_t, OptUint32Column, OptUint32Column,
                    sql::Bytes>();
}

StoreResult<FileStampRow> FileStampRow::read(const sql::Statement& row) {
  return row.row_as<FileStampRow, std::optional<std::int64_t>, std::optional<std::int64_t>>();
}

StoreResult<OutboxBodyRow> OutboxBodyRow::read(const sql::Statement& row) {
  return row.row_as<OutboxBodyRow, std::int64_t, sql::Bytes>();
}

StoreResult<PendingOutboxRow> PendingOutboxRow::read(const sql::Statement& row) {
  return row.row_as<PendingOutboxRow, std::string, sql::Bytes, std::optional<sql::Bytes>, bool>();
}

StoreResult<ProgressRow> ProgressRow::read(const sql::Statement& row) {
  return row.row_as<ProgressRow, std::string, std::int64_t, std::int64_t, Digest32Column, bool, bool>();
}

StoreResult<ItemOpRef> ItemOpRef::read(const sql::Statement& row) {
  return row.row_as<ItemOpRef, std::string, std::int64_t, std::int64_t, std::string, std::int64_t>();
}

std::optional<std::vector<UploadChunk>> plan_upload_chunks(std::uint64_t total, std::uint32_t chunk_size,
                                                           std::uint32_t chunk_count, std::uint32_t first,
                                                           std::uint32_t last) {
  std::vector<UploadChunk> out;
  for (std::uint32_t i = first; i < last; ++i) {
    if (i >= chunk_count) return std::nullopt;
    const std::uint64_t offset = std::uint64_t{i} * chunk_size;
    const std::uint64_t left = total > offset ? total - offset : 0;
    out.push_back(UploadChunk{base::new_random_ulid(), std::min<std::uint64_t>(left, chunk_size) + kSealOverhead});
  }
  return out;
}

std::vector<MediaAnnounceRow> drop_handled_ids(std::vector<MediaAnnounceRow> rows,
                                               const std::vector<std::string>& handled) {
  const std::unordered_set<std::string> seen(handled.begin(), handled.end());
  std::erase_if(rows, [&](const MediaAnnounceRow& r) { return seen.contains(r.id); });
  return rows;
}

}  // namespace zorvane::store

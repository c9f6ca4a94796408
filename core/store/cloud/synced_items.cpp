#include "core/store/cloud/synced_items.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>

#include "base/expected_macros.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/history/items.hpp"
#include "core/store/journal/outbox.hpp"
#include "core/store/safe_names.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "core/store/cloud/internal/remote_pins.hpp"
#include "core/store/cloud/internal/synced_items.hpp"
#include "core/store/internal/settings.hpp"
#include "core/store/journal/internal/outbox.hpp"
#include "core/store/journal/internal/sync_marks.hpp"
#include "core/store/media/internal/media_remote.hpp"
#include "core/store/history/delete.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "proto/ids.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::store {

namespace {

// The status after "server answered ": its leading ASCII digits as a 16-bit number, 0 when there are
// none or the value does not fit.
std::uint16_t answered_status(std::string_view rest) {
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    ++digits;
    if (value > 65535) return 0;
  }
  return digits == 0 ? 0 : static_cast<std::uint16_t>(value);
}

SyncProblem from_status(std::uint16_t status) {
  if (status == 403) return SyncProblem::Forbidden;
  if (status == 429) return SyncProblem::RateLimited;
  if (status >= 500 && status <= 599) return SyncProblem::ServerError;
  if (status >= 400 && status <= 499) return SyncProblem::Rejected;
  return SyncProblem::Other;
}

constexpr std::uint8_t kFileKind = 3;
constexpr std::int64_t kFileCategory = 5;
constexpr std::int64_t kPin = op_type_code(OpType::Pin);
constexpr std::int64_t kUnpin = op_type_code(OpType::Unpin);

std::optional<std::int64_t> fts_chars_of(std::string_view text) {
  const auto n = base::char_count_within(text, kFtsIndexedBytes);
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// Writes the server's description of the item, for the download that comes later.
StoreResult<void> insert_media_remote(sql::Connection& conn, const proto::SyncItem& item, std::string_view local_id) {
  std::string wire;
  if (!json::write_json(wire, item)) return fail(StoreError::serialization("media sync item"));
  return conn.execute("INSERT INTO media_remote (remote_id, item_id, wire) VALUES (?1, ?2, ?3)", item.id, local_id,
                      sql::Blob(std::string_view(wire)));
}

}  // namespace

std::optional<std::string_view> sync_problem_json(SyncProblem problem) {
  switch (problem) {
    case SyncProblem::Forbidden: return "forbidden";
    case SyncProblem::RateLimited: return "rate_limited";
    case SyncProblem::ServerError: return "server_error";
    case SyncProblem::Rejected: return "rejected";
    case SyncProblem::BadResponse: return "bad_response";
    case SyncProblem::CredentialMissing: return "credential_missing";
    case SyncProblem::Other: return "other";
    case SyncProblem::None: break;
  }
  return std::nullopt;
}

SyncProblem classify_sync_error(const std::optional<std::string>& text) {
  if (!text) return SyncProblem::None;
  const std::string t = base::to_ascii_lower(*text);
  const auto has = [&](std::string_view needle) { return t.find(needle) != std::string::npos; };
  if (has("credential is missing")) return SyncProblem::CredentialMissing;
  if (has("(403)")) return SyncProblem::Forbidden;
  constexpr std::string_view kAnswered = "server answered ";
  if (t.starts_with(kAnswered)) return from_status(answered_status(std::string_view(t).substr(kAnswered.size())));
  if (has("malformed") || has("acknowledg") || has("did not advance")) return SyncProblem::BadResponse;
  if (has("did not parse")) return SyncProblem::BadResponse;
  return SyncProblem::Other;
}

StoreResult<std::optional<std::string>> find_synced_file_duplicate(sql::Connection& conn,
                                                                   std::span<const std::uint8_t, 32> norm_hash) {
  return conn.query_row(
      "SELECT id FROM items WHERE kind = 3 AND norm_hash = ?1 "
      "AND EXISTS (SELECT 1 FROM media_remote WHERE item_id = items.id) LIMIT 1",
      [](const sql::Statement& st) { return st.get_text(0); }, sql::Blob(std::span<const std::uint8_t>(norm_hash)));
}

bool sync_login_matches(const Store& store, SyncLoginSnapshot snapshot) {
  const SyncLoginSnapshot taken = std::move(snapshot);
  if (!taken.logged_in) return false;
  return store.sync_session_state(taken.account_id, taken.server_url) != 0;
}

StoreResult<void> insert_synced_item(sql::Connection& conn, Store& store, const proto::SyncItem& item,
                                     const std::optional<OpenedRemoteFileSet>& opened, RemoteApplyCounts& counts,
                                     bool restore) {
  ZV_ASSIGN_OR_RETURN(auto known, resolve_item_alias(conn, item.id));
  if (known) {
    ++counts.present;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(bool deleted, is_item_deleted_remotely(conn, item.id));
  if (deleted) {
    ++counts.present;
    return {};
  }
  if (!opened || item.hash.size() != 32 || !proto::is_valid_id(item.id)) {
    ++counts.skipped;
    return {};
  }
  const auto& entries = opened->files;
  if (!entries || entries->empty()) {
    ++counts.skipped;
    return {};
  }
  const HashKey norm_hash = store.content_hash(kFileKind, opened->digest);
  ZV_ASSIGN_OR_RETURN(auto duplicate, find_synced_file_duplicate(conn, norm_hash));
  if (duplicate) {
    ZV_TRY(attach_duplicate_item(conn, *duplicate, item.id, item.created_at, restore));
    ++counts.merged;
    counts.changed = true;
    return insert_media_remote(conn, item, *duplicate);
  }
  const auto names = unique_file_names(*entries);
  if (!names) {
    ++counts.skipped;
    return {};
  }
  std::string text;
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i > 0) text += '\n';
    text += (*names)[i];
  }
  const std::string preview = base::utf8_lossy(names->front());
  const HashKey hash = store.content_hash(kFileKind, base::text_bytes(item.id));
  const proto::ItemPayload& payload = opened->payload;
  ZV_TRY(conn.execute(
      "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, sensitive, origin, hash, "
      "norm_hash, device_id, source_app, source_title, preview, file_count) VALUES (?1, ?2, ?2, 3, ?3, ?4, 0, 0, 1, "
      "?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(id) DO NOTHING",
      item.id, item.created_at, kFileCategory, opened->size, sql::Blob(hash), sql::Blob(norm_hash),
      item.device_id, payload.source_app, payload.source_title, preview, static_cast<std::int64_t>(entries->size())));
  if (conn.changes() == 0) {
    ++counts.present;
    return {};
  }
  const std::int64_t rowid = conn.last_insert_rowid();
  ZV_TRY(conn.execute("INSERT INTO item_bodies (item_rowid, text, fts_chars) VALUES (?1, ?2, ?3)", rowid, text,
                      fts_chars_of(text)));
  const auto folder = store.data_dir_path() / "files" / item.id;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const std::string path = base::utf8_lossy((folder / (*names)[i]).native());
    ZV_TRY(conn.execute("INSERT INTO item_files (item_id, ord, path, name, is_dir) VALUES (?1, ?2, ?3, ?4, ?5)",
                        item.id, static_cast<std::int64_t>(i), path, base::utf8_lossy((*names)[i]),
                        (*entries)[i].dir));
  }
  ++counts.inserted;
  counts.changed = true;
  return insert_media_remote(conn, item, item.id);
}

StoreResult<void> attach_duplicate_item(sql::Connection& conn, std::string_view existing, std::string_view incoming,
                                        std::int64_t created_at, bool skip_requeue) {
  ZV_TRY(conn.execute("UPDATE items SET last_used_at = MAX(last_used_at, ?1) WHERE id = ?2", created_at, existing));
  ZV_TRY(conn.execute("INSERT OR REPLACE INTO item_alias (alias_id, item_id) VALUES (?1, ?2)", incoming, existing));
  if (skip_requeue) return {};
  struct PendingPin {
    std::int64_t type;
    std::int64_t ts;
  };
  ZV_ASSIGN_OR_RETURN(
      auto pending,
      conn.query_row("SELECT type, ts FROM outbox WHERE type IN (?2, ?3) AND (item_id = ?1 OR item_id IN "
                     "(SELECT alias_id FROM item_alias WHERE item_id = ?1)) ORDER BY op_id DESC LIMIT 1",
                     [](const sql::Statement& st) { return st.row_as<PendingPin, std::int64_t, std::int64_t>(); },
                     existing, kPin, kUnpin));
  if (pending) {
    const OpType type = pending->type == kPin ? OpType::Pin : OpType::Unpin;
    ZV_TRY(enqueue_outbox_op(conn, type, incoming, pending->ts).map([](bool) {}));
    return {};
  }
  ZV_ASSIGN_OR_RETURN(auto pinned, conn.query_row("SELECT pinned_at FROM items WHERE id = ?1",
                                                  [](const sql::Statement& st) { return st.get_opt_i64(0); },
                                                  existing));
  if (pinned && *pinned) return record_item_op(conn, existing, true, **pinned);
  return {};
}

StoreResult<std::int64_t> delete_pending_pin_ops(sql::Connection& conn, std::string_view item_id) {
  ZV_TRY(conn.execute("DELETE FROM outbox WHERE item_id = ?1 AND type IN (?2, ?3)", item_id, kPin, kUnpin));
  return conn.changes();
}

StoreResult<std::optional<RemovedMedia>> delete_item_for_remote(sql::Connection& conn, std::string_view local_id) {
  ZV_ASSIGN_OR_RETURN(auto row, conn.query_row("SELECT blob_path FROM items WHERE id = ?1",
                                               [](const sql::Statement& st) { return st.get_opt_text(0); },
                                               local_id));
  if (!row) return std::optional<RemovedMedia>{};
  ZV_ASSIGN_OR_RETURN(const auto aliases, item_aliases(conn, local_id));
  ZV_TRY(conn.execute("DELETE FROM items WHERE id = ?1", local_id));
  ZV_TRY(delete_pending_pin_ops(conn, local_id).map([](std::int64_t) {}));
  for (const auto& alias : aliases) ZV_TRY(delete_pending_pin_ops(conn, alias).map([](std::int64_t) {}));
  return std::optional<RemovedMedia>(RemovedMedia{std::string(local_id), std::move(*row)});
}

std::optional<AutoDownloadCandidate> missing_blob_size(sql::Connection& conn, std::string_view id,
                                                       std::int64_t limit) {
  auto size = conn.query_row("SELECT size FROM items WHERE id = ?1 AND kind IN (2, 3) AND blob_path IS NULL",
                             [](const sql::Statement& st) { return st.get_i64(0); }, id);
  if (!size || !*size) return std::nullopt;
  if (**size < 0 || **size > limit) return std::nullopt;
  return AutoDownloadCandidate{std::string(id), **size};
}

std::optional<std::int64_t> load_download_limits(sql::Connection& conn) {
  auto settings = load_settings(conn);
  if (!settings || !settings->auto_download_mb) return std::nullopt;
  return static_cast<std::int64_t>(*settings->auto_download_mb) << 20;
}

}  // namespace zorvane::store

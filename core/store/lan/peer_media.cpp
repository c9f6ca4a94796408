/*
 * Carries descriptions of images and file sets between `peer_media`, `items` and the files on
 * disk. A peer's description is stored with remote = 1 beside an item without a `blob_path`;
 * announcing writes remote = 0 rows for shareable items that have no row yet. Serving checks
 * digest, location and file sizes against the stored description before it hands out a path, and
 * the automatic download picks from remote rows whose `blob_path` is still NULL. A refusal is an
 * empty optional inside a successful result, so callers must check both layers.
 */
#include "core/store/lan/peer_media.hpp"
#include "core/store/internal/connections.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/expected_macros.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"
#include "core/media/image.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/file_filter.hpp"
#include "core/store/media/file_status.hpp"
#include "core/store/history/history_media.hpp"
#include "core/store/media/internal/media_files.hpp"
#include "core/store/path_claims.hpp"
#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/media/received_media.hpp"
#include "core/store/store.hpp"
#include "core/store/history/internal/history_media.hpp"
#include "core/store/lan/internal/peer_media.hpp"
#include "core/store/lan/internal/peer_reconcile.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "crypto/media.hpp"
#include "proto/ids.hpp"

namespace zorvane::store {

namespace fs = std::filesystem;

std::optional<fs::path> item_path_under(const fs::path& folder, std::string_view item_id, std::string_view suffix) {
  if (!proto::is_valid_id(item_id)) return std::nullopt;
  std::string name(item_id);
  name += suffix;
  // The suffix is already part of the name here, so the check covers the whole path component and
  // not just the id.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  fs::path joined = folder / name;
  // A name that is one plain component keeps the result a direct child; checked rather than trusted.
  if (joined.parent_path() != folder || joined.filename() != name) return std::nullopt;
  return joined;
}

std::vector<proto::MediaFileEntry> to_file_entries(const std::vector<MediaFileEntry>& entries) {
  std::vector<proto::MediaFileEntry> out;
  out.reserve(entries.size());
  // Order is kept: callers use one index for a description's entries and for the local names made
  // from this list.
  for (const auto& e : entries) out.push_back({e.path, e.size, e.dir, e.exec});
  return out;
}

namespace {

// Whether a peer's description can be stored: the bounds, and for a file set entries that add up
// and lay out safely. The local names of a file set's entries come back with it.
std::optional<std::vector<std::string>> accepted_layout(std::string_view item_id, const MediaDesc& d) {
  if (d.digest && d.digest->size() != 32) return std::nullopt;
  if (d.thumb && d.thumb->size() > kPeerThumbMaxBytes) return std::nullopt;
  // Both bounds are inclusive: exactly 1,000 entries or exactly 4,294,967,296 bytes still pass.
  if (d.entries.size() > kPeerMediaMaxEntries || d.size > kPeerMediaMaxSize) return std::nullopt;
  if (!proto::is_valid_id(item_id)) return std::nullopt;
  if (d.kind == MediaKind::Image) {
    if (!d.entries.empty()) return std::nullopt;
    // An accepted image gives an empty list, which is not the same as none: only none means
    // refused.
    return std::vector<std::string>{};
  }
  if (d.entries.empty()) return std::nullopt;
  std::uint64_t sum = 0;
  for (const auto& e : d.entries) {
    if (e.dir && e.size != 0) return std::nullopt;
    // Tests the room left before adding, so the sum cannot wrap round to a small number that
    // happens to match. With sum = 5, an entry of 2^64 - 5 bytes would bring the sum back to 0; it
    // exceeds the room of 2^64 - 6 and is refused.
    if (e.size > std::numeric_limits<std::uint64_t>::max() - sum) return std::nullopt;
    sum += e.size;
  }
  if (sum != d.size) return std::nullopt;
  // The names have the last word: when no local layout can be made from the entries, the none
  // returned here refuses the whole description.
  return safe_entry_names(to_file_entries(d.entries));
}

// The regular file at `path` (not a link, not a folder) with exactly `size` bytes.
bool is_plain_file_of_size(const fs::path& path, std::uint64_t size) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link to a regular file of the right size fails
  // the S_ISREG test below.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

}  // namespace

// Runs on the caller's connection and inside its transaction. The result is the id the media is
// now known by: `item_id` itself for a new item, the id of an existing item when the same content
// is already here, or none when the description is refused.
StoreResult<std::optional<std::string>> insert_peer_item(sql::Connection& conn, Store& store, std::string_view origin,
                                                         std::string_view item_id, std::int64_t at,
                                                         const AddContent& content, const MediaDesc& desc) {
  using Result = std::optional<std::string>;
  const auto names = accepted_layout(item_id, desc);
  if (!names) return Result{};
  const bool image = desc.kind == MediaKind::Image;
  // 2 is an image and 3 a file set in `items.kind`; the queries in this file use the same numbers.
  const std::int64_t kind = image ? 2 : 3;

  // Looks for the same content under any id. Local-only items are left out, so a peer's add is
  // never tied to one of them; of several matches the most recently used wins.
  ZV_ASSIGN_OR_RETURN(auto existing, conn.query_row(
      "SELECT id FROM items WHERE norm_hash = ?1 AND kind = ?2 AND local_only = 0\n"
      "ORDER BY last_used_at DESC LIMIT 1",
      [](const sql::Statement& st) { return st.get_text(0); }, sql::Blob(desc.hash), kind));
  if (existing) {
    // MAX keeps the time from moving backwards when an older add arrives late: a stored 5,000
    // stays 5,000 for `at` = 1,000.
    ZV_TRY(conn.execute("UPDATE items SET last_used_at = MAX(last_used_at, ?1) WHERE id = ?2", at, *existing));
    // No second item is created; the peer's id lives on as an alias of the one already here.
    ZV_TRY(conn.execute("INSERT OR REPLACE INTO item_alias (alias_id, item_id) VALUES (?1, ?2)", item_id,
                        *existing));
    return Result{*existing};
  }

  auto json = json::to_json(desc);
  if (!json) return fail(StoreError::serialization(json.error().message));
  const std::string id(item_id);
  // `hash` is computed from the kind and the id, because the original bytes have not been fetched.
  // The peer's content hash goes into `norm_hash`, the column the duplicate lookup above compares.
  const HashKey hash = store.content_hash(static_cast<std::uint8_t>(kind), base::text_bytes(id));
  const auto size = static_cast<std::int64_t>(desc.size);
  if (image) {
    // `blob_path` is not among the columns: a NULL there is what marks the original as still to be
    // fetched. ?2 fills both `last_used_at` and `created_at`.
    ZV_TRY(conn.execute(
        "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, sensitive, origin, hash, "
        "norm_hash, device_id, source_app, source_title, preview, width, height, source_app_name) "
        "VALUES (?1, ?2, ?2, 2, ?3, ?4, 0, 0, 1, ?5, ?6, ?7, ?8, ?9, '', ?10, ?11, ?12)",
        id, at, std::int64_t{4}, size, sql::Blob(hash), sql::Blob(desc.hash), origin, content.source_app,
        content.source_title,
        desc.width ? std::optional<std::int64_t>(*desc.width) : std::nullopt,
        desc.height ? std::optional<std::int64_t>(*desc.height) : std::nullopt, content.source_app_name));
    // A thumbnail is kept only when it is a PNG within the image limits: the pages show it as is.
    if (desc.thumb && media::is_png_within_limits(*desc.thumb)) {
      const auto target = item_path_under(store.data_dir_path() / "thumbs", id, ".png");
      if (!target) return Result{};
      CreatedFiles created;
      ZV_TRY(replace_file_atomically(created, *target, *desc.thumb));
      // Left in place whatever the transaction does: a thumbnail without its item is swept later.
      created.keep();
    }
  } else {
    // One name per line with no newline at the end: two entries give "a.txt\nb.txt".
    std::string body;
    for (std::size_t i = 0; i < names->size(); ++i) {
      if (i) body += '\n';
      body += (*names)[i];
    }
    // Resolved before the insert, so a refusal at this point leaves no row behind.
    const auto files = item_path_under(store.data_dir_path() / "files", id);
    if (!files) return Result{};
    ZV_TRY(conn.execute(
        "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, sensitive, origin, hash, "
        "norm_hash, device_id, source_app, source_title, preview, file_count, source_app_name) "
        "VALUES (?1, ?2, ?2, 3, ?3, ?4, 0, 0, 1, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        id, at, std::int64_t{5}, size, sql::Blob(hash), sql::Blob(desc.hash), origin, content.source_app,
        content.source_title, names->front(), static_cast<std::int64_t>(names->size()), content.source_app_name));
    // Must be read before the next insert, which would replace it with the rowid of the
    // `item_bodies` row.
    const std::int64_t rowid = conn.last_insert_rowid();
    ZV_TRY(conn.execute("INSERT INTO item_bodies (item_rowid, text, fts_chars) VALUES (?1, ?2, ?3)", rowid, body,
                        text_metrics(body).fts_chars));
    for (std::size_t i = 0; i < names->size(); ++i) {
      // These paths say where the files will belong; nothing is created on disk here. `ord` is the
      // entry's index, so the peer's order can be read back.
      ZV_TRY(conn.execute("INSERT INTO item_files (item_id, ord, path, name, is_dir) VALUES (?1, ?2, ?3, ?4, ?5)",
                          id, static_cast<std::int64_t>(i), (*files / (*names)[i]).string(), (*names)[i],
                          desc.entries[i].dir));
    }
  }
  ZV_TRY(conn.execute("INSERT OR REPLACE INTO peer_media (item_id, remote, desc) VALUES (?1, 1, ?2)", id, *json));
  return Result{id};
}

namespace {

// `row_as` fills this by position, so the fields must stay in the order of the columns selected in
// `announce_peer_media`. `hash` holds `norm_hash`, or `hash` where that is NULL.
struct AnnounceRow {
  std::string id;
  std::int64_t kind = 0;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::vector<std::uint8_t>> hash;
};

// SHA-256 of the files' contents in order, read in 256 KiB pieces; none when one cannot be read
// whole at its walked size.
std::optional<base::Digest> hash_contents(const std::vector<std::pair<fs::path, std::uint64_t>>& files) {
  // One running hash spans all the files, so their order matters and the boundaries between them
  // leave no mark in the result.
  base::Sha256 sha;
  std::vector<std::uint8_t> buffer(262'144);
  for (const auto& [path, size] : files) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::uint64_t left = size;
    while (left > 0) {
      // A file of 300,000 bytes is read as 262,144 and then 37,856. An empty file is opened but
      // adds nothing to the hash.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      const std::size_t got = std::fread(buffer.data(), 1, want, f);
      // A short read means an error or a file that shrank since the walk; either way no digest is
      // given for the set.
      if (got != want) {
        std::fclose(f);
        return std::nullopt;
      }
      sha.update(std::span(buffer.data(), got));
      left -= got;
    }
    std::fclose(f);
  }
  return sha.finish();
}

// The description of one of this device's items, or none when it cannot be built.
StoreResult<std::optional<MediaDesc>> describe_own_media(Store& store, const AnnounceRow& row,
                                                         std::uint64_t& budget) {
  using Result = std::optional<MediaDesc>;
  MediaDesc d;
  // Relies on the caller having checked that the hash is present and 32 bytes long.
  std::copy(row.hash->begin(), row.hash->end(), d.hash.begin());
  if (row.kind == 2) {
    d.kind = MediaKind::Image;
    auto blob = store.read_item_blob(row.id);
    // A failed read gives none, and the caller skips the item. A read that succeeds without a blob
    // is different: the image is still described below, but without a digest, so
    // `peer_media_for_item` will not match it.
    if (!blob) return Result{};
    if (*blob) {
      // Taking the smaller of the two stops the unsigned budget at 0: with 100 bytes left and a
      // blob of 1,000, 100 is subtracted.
      budget -= std::min<std::uint64_t>(budget, (*blob)->size());
      const auto digest = base::sha256({base::Bytes(**blob)});
      d.digest = std::vector<std::uint8_t>(digest.begin(), digest.end());
      d.size = (*blob)->size();
    } else {
      d.size = row.size && *row.size > 0 ? static_cast<std::uint64_t>(*row.size) : 0;
    }
    auto thumb = store.ensure_thumbnail(row.id);
    // A thumbnail that is missing or too large is left out rather than failing the description. A
    // receiver applies the same bound in `accepted_layout` and would refuse the whole item.
    if (thumb && *thumb && (*thumb)->size() <= kPeerThumbMaxBytes) d.thumb = std::move(**thumb);
    if (row.width && *row.width > 0) d.width = static_cast<std::uint32_t>(*row.width);
    if (row.height && *row.height > 0) d.height = static_cast<std::uint32_t>(*row.height);
    return Result{std::move(d)};
  }
  d.kind = MediaKind::File;
  ResolvedFiles resolved;
  {
    // The connection is held for this lookup only, not during the tree walk and the hashing below.
    auto conn = StoreAccess::read(store);
    auto r = resolve_item_files(*conn, store.data_dir_path(), row.id);
    if (!r) return Result{};
    resolved = std::move(*r);
  }
  std::vector<FileEntry> entries;
  std::vector<std::pair<fs::path, std::uint64_t>> files;
  for (const auto& top : resolved.files) {
    // Adds to both lists: `entries` is what the description will show, `files` holds the paths and
    // sizes to hash. One top-level path that cannot be walked drops the whole set.
    if (!walk_file_tree(store.file_checks(), top.path, top.name, 0, entries, files)) return Result{};
  }
  if (entries.empty()) return Result{};
  std::uint64_t total = 0;
  for (const auto& [path, size] : files) total += size;
  // The user's file filter and size limit apply only to files outside the data directory. Sets
  // kept inside it skip both, but still have to meet the fixed bound below.
  if (!resolved.under_data_dir) {
    ZV_ASSIGN_OR_RETURN(const Settings settings, store.read_settings());
    // With an empty include list no file could qualify, so the set is refused without asking about
    // each entry.
    if (settings.sync_file_filter == FileSyncFilter::Include && settings.sync_file_include.empty()) return Result{};
    for (const auto& e : entries) {
      // One filtered entry keeps the whole set back; a set is never announced in part.
      if (file_extension_filter(settings, e.path, e.dir)) return Result{};
    }
    if (total > sync_files_max_bytes(settings)) return Result{};
  }
  // Checked before hashing, so a set that is too large costs no reading.
  if (total > kPeerMediaMaxSize) return Result{};
  const auto contents = hash_contents(files);
  if (!contents) return Result{};
  // Takes the entry list along with the content digest, so the result stands for the layout as
  // well as the bytes.
  auto digest = crypto::hash_file_entries(entries, base::Bytes(*contents));
  if (!digest) return Result{};
  budget -= std::min(budget, total);
  d.size = total;
  d.digest = std::vector<std::uint8_t>(digest->begin(), digest->end());
  for (const auto& e : entries) d.entries.push_back({e.path, e.size, e.dir, e.exec});
  return Result{std::move(d)};
}

}  // namespace

StoreResult<std::uint64_t> announce_peer_media(Store& store) {
  // One announcement per data directory: a second call waits for the first to end.
  const PathClaim claim(store.path_claims(), store.data_dir_path());
  std::uint64_t budget = kAnnounceBudgetBytes;
  std::uint64_t written = 0;
  std::set<std::string> skipped;
  // Each round fetches a batch and deals with every row in it. A described item drops out of the
  // next query through NOT EXISTS, a skipped one is filtered out in memory, and so the loop ends
  // when nothing new comes back or the budget reaches 0.
  for (;;) {
    if (budget == 0) return written;
    std::vector<AnnounceRow> rows;
    {
      auto conn = StoreAccess::read(store);
      ZV_ASSIGN_OR_RETURN(rows, conn->query_rows(
          "SELECT id, kind, size, width, height, COALESCE(norm_hash, hash) FROM items\n"
          "WHERE kind IN (2, 3) AND local_only = 0 AND NOT EXISTS (SELECT 1 FROM peer_media WHERE item_id = items.id)\n"
          "ORDER BY created_at DESC, id DESC LIMIT ?1",
          [](const sql::Statement& st) {
            return st.row_as<AnnounceRow, std::string, std::int64_t, std::optional<std::int64_t>,
                             std::optional<std::int64_t>, std::optional<std::int64_t>, std::optional<sql::TextOrBlob>>();
          },
          static_cast<std::int64_t>(skipped.size() + 16)));
    }
    // The limit grows with the skipped set, because those items still match the query. With 5
    // skipped it asks for 21 rows, which leaves room for 16 others even when all 5 come back.
    std::erase_if(rows, [&](const AnnounceRow& r) { return skipped.contains(r.id); });
    if (rows.empty()) return written;
    for (const auto& row : rows) {
      // Once the budget runs out in the middle of a batch, the rest of its rows are only marked,
      // and the check at the top of the loop ends the call.
      if (budget == 0 || !row.hash || row.hash->size() != 32) {
        skipped.insert(row.id);
        continue;
      }
      ZV_ASSIGN_OR_RETURN(auto desc, describe_own_media(store, row, budget));
      if (!desc) {
        skipped.insert(row.id);
        continue;
      }
      auto json = json::to_json(*desc);
      if (!json) return fail(StoreError::serialization(json.error().message));
      // Each description gets its own short transaction, after the slow hashing is done. The item
      // may have been deleted or made local-only in the meantime, so the statement checks it
      // again; OR IGNORE leaves an existing row as it is.
      ZV_TRY(StoreAccess::write(store, [&](sql::Transaction& tx) {
        return tx.conn().execute(
            "INSERT OR IGNORE INTO peer_media (item_id, remote, desc)\n"
            "SELECT ?1, 0, ?2 WHERE EXISTS (SELECT 1 FROM items WHERE id = ?1 AND local_only = 0)",
            row.id, *json);
      }));
      ++written;
    }
  }
}

StoreResult<std::optional<PeerMediaFiles>> peer_media_for_item(Store& store, std::string_view item_id,
                                                               std::span<const std::uint8_t, 32> digest) {
  using Result = std::optional<PeerMediaFiles>;
  auto conn = StoreAccess::read(store);
  // The tombstone is looked up by the id the peer sent, before that id is resolved to a local one.
  ZV_ASSIGN_OR_RETURN(const bool tombed, conn->exists("SELECT 1 FROM peer_tomb WHERE item_id = ?1", item_id));
  if (tombed) return Result{};
  ZV_ASSIGN_OR_RETURN(auto local, resolve_local_id(*conn, item_id));
  if (!local) return Result{};
  ZV_ASSIGN_OR_RETURN(auto row, conn->query_row(
      "SELECT blob_path FROM items WHERE id = ?1 AND local_only = 0",
      [](const sql::Statement& st) { return st.get_opt_text(0); }, *local));
  // Two layers: no `row` means no shareable item, while a `row` holding none means an item whose
  // `blob_path` is NULL, a case handled separately for file sets below.
  if (!row) return Result{};
  ZV_ASSIGN_OR_RETURN(auto media, read_peer_media_desc(*conn, *local));
  if (!media) return Result{};
  const MediaDesc& desc = media->first;
  // The length test must come before std::equal, which reads 32 bytes from the stored digest.
  if (!desc.digest || desc.digest->size() != 32 || !std::equal(digest.begin(), digest.end(), desc.digest->begin())) {
    return Result{};
  }
  const fs::path& data = store.data_dir_path();
  PeerMediaFiles out;
  out.size = desc.size;
  if (desc.kind == MediaKind::Image) {
    // Only a managed blob is ever served: a row pointing elsewhere names no file of ours.
    if (!*row || !is_managed_blob_path(**row)) return Result{};
    const fs::path path = data / **row;
    if (!is_plain_file_of_size(path, desc.size)) return Result{};
    out.files.emplace_back(path, desc.size);
    return Result{std::move(out)};
  }
  // Without a `blob_path` the set is served from the places its `item_files` rows resolve to. The
  // tree is walked again and must equal the description entry by entry, so an added, renamed or
  // resized file withdraws the whole set.
  if (!*row) {
    ZV_ASSIGN_OR_RETURN(auto resolved, resolve_item_files(*conn, data, *local));
    std::vector<FileEntry> walked;
    std::vector<std::pair<fs::path, std::uint64_t>> files;
    for (const auto& top : resolved.files) {
      if (!walk_file_tree(store.file_checks(), top.path, top.name, 0, walked, files)) return Result{};
    }
    if (walked != to_file_entries(desc.entries)) return Result{};
    out.files = std::move(files);
  } else {
    // Local names are derived from the description just as they were on insert, so they lead to
    // the same files. The column must be exactly "files/" plus the id; any other value is refused.
    const auto names = safe_entry_names(to_file_entries(desc.entries));
    const auto folder = item_path_under(data / "files", *local);
    if (!names || !folder || **row != "files/" + *local) return Result{};
    for (std::size_t i = 0; i < names->size(); ++i) {
      // Folders carry no bytes and are not sent as files.
      if (!desc.entries[i].dir) out.files.emplace_back(*folder / (*names)[i], desc.entries[i].size);
    }
  }
  std::uint64_t total = 0;
  for (const auto& [path, size] : out.files) {
    // Last check before the paths leave, shared by both file-set branches: a link or a file whose
    // size changed refuses the whole set.
    if (!is_plain_file_of_size(path, size)) return Result{};
    total += size;
  }
  if (total != desc.size) return Result{};
  return Result{std::move(out)};
}

StoreResult<std::optional<std::string>> next_peer_media_download(Store& store, const std::set<std::string>& exclude,
                                                                 std::int64_t now_ms) {
  using Result = std::optional<std::string>;
  ZV_ASSIGN_OR_RETURN(const Settings settings, store.read_settings());
  if (!settings.auto_download_mb) return Result{};
  // Widened to 64 bits before multiplying: a setting of 4,096 gives 4,294,967,296, which does not
  // fit in 32 bits.
  const std::uint64_t limit = std::uint64_t{*settings.auto_download_mb} * 1'048'576;
  const bool files_barred = base::iequals_ascii(store.local_device().platform, "ios");
  // For `now_ms` = 100,000,000,000 the window opens at 99,913,600,000. A clock within the first
  // day gives 0 instead of a negative time.
  const std::int64_t since = now_ms > kAutoDownloadWindowMs ? now_ms - kAutoDownloadWindowMs : 0;
  struct Row {
    std::string id;
    std::int64_t kind;
    std::int64_t size;
    std::string desc;
  };
  auto conn = StoreAccess::read(store);
  // Takes the newest 256 candidates before any check below runs, so rows passed over in the loop
  // still count towards that number.
  ZV_ASSIGN_OR_RETURN(auto rows, conn->query_rows(
      "SELECT i.id, i.kind, i.size, m.desc FROM peer_media m JOIN items i ON i.id = m.item_id\n"
      "WHERE m.remote = 1 AND i.blob_path IS NULL AND i.created_at >= ?1\n"
      "ORDER BY i.created_at DESC LIMIT 256",
      [](const sql::Statement& st) { return st.row_as<Row, std::string, std::int64_t, std::int64_t, std::string>(); },
      since));
  for (const auto& r : rows) {
    if (exclude.contains(r.id)) continue;
    if (files_barred && r.kind == 3) continue;
    if (r.size < 0 || static_cast<std::uint64_t>(r.size) > limit) continue;
    const auto desc = json::from_json<MediaDesc>(r.desc);
    // A description that cannot be parsed or has no usable digest is passed over, so one bad row
    // does not stop newer or older ones from being offered.
    if (!desc || !desc->digest || desc->digest->size() != 32) continue;
    // The fetch takes the description's size: one that differs from the row's, or exceeds the
    // limit itself, is not fetched without being asked.
    if (desc->size != static_cast<std::uint64_t>(r.size) || desc->size > limit) continue;
    return Result{r.id};
  }
  return Result{};
}

StoreResult<BlobState> load_item_blob_state(Store& store, std::string_view item_id) {
  using K = BlobState::Kind;
  auto conn = StoreAccess::read(store);
  struct Row {
    std::int64_t kind;
    bool has_blob;
  };
  ZV_ASSIGN_OR_RETURN(auto row, conn->query_row(
      "SELECT kind, blob_path IS NOT NULL FROM items WHERE id = ?1 AND kind IN (2, 3)",
      [](const sql::Statement& st) { return st.row_as<Row, std::int64_t, bool>(); }, item_id));
  ZV_ASSIGN_OR_RETURN(auto media, read_peer_media_desc(*conn, item_id));
  if (!row) return BlobState{K::Unavailable, std::nullopt};
  if (row->has_blob) {
    // An image counts as local by its column alone; only a file set is also looked up on disk.
    if (row->kind != 3) return BlobState{K::Local, std::nullopt};
    // A stored file set whose folder is gone would report success for ever and never be fetched.
    const auto folder = item_path_under(store.data_dir_path() / "files", item_id);
    struct stat st {};
    // lstat again: a link standing where the folder should be does not count as the folder.
    const bool here = folder && ::lstat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return BlobState{here ? K::Local : K::Unavailable, std::nullopt};
  }
  if (!media) return BlobState{K::Unavailable, std::nullopt};
  // `second` is the remote flag. False means this device wrote the description itself, so the
  // original is here even though `blob_path` is NULL.
  if (!media->second) return BlobState{K::Local, std::nullopt};
  return BlobState{K::Remote, std::move(media->first)};
}

}  // namespace zorvane::store

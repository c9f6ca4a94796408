/*
 * Turns a captured image or file list into a history item, inside one immediate write transaction.
 * `Store::ingest_clip` sends text elsewhere and media to `capture_media_item`, which checks the
 * settings, prepares the input and hands a `CaptureInput` to `store_media_capture`. Under the
 * transaction `write_media_capture` checks the stored settings again, decides whether the capture
 * syncs, looks for an existing item by hash, and then either touches that item or inserts a new
 * one. `CreatedFiles` and `Stored` carry the file side: new files are kept and old ones removed
 * only once the write has succeeded.
 */
#include "core/store/media/media_capture.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/history/capture.hpp"

#include <algorithm>

#include "base/expected_macros.hpp"
#include "core/media/image.hpp"
#include "core/store/classify.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/file_filter.hpp"
#include "core/store/history/items.hpp"
#include "core/store/media/internal/media_files.hpp"
#include "core/store/journal/outbox.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/history/internal/capture.hpp"
#include "core/store/history/internal/delete.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/internal/settings.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/journal/internal/outbox.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "core/store/media/internal/media_capture.hpp"
#include "core/store/history/capture.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"

namespace zorvane::store {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kImage = 2;
// The item lookups in `supersede_shared_copy` and `adopt_local_copy` spell this value as a literal
// 3 in their SQL, so the two must change together.
constexpr std::uint8_t kFiles = 3;

// Runs twice per capture: in `capture_media_item` on the caller's settings, before any decoding,
// and in `write_media_capture` on the stored ones, which may have changed since. The first rule
// that applies names the reason, so a paused store with images disabled reports "paused".
std::optional<std::string_view> settings_refusal(const Store& store, const Settings& s, std::uint8_t kind,
                                                 const std::optional<std::string>& app) {
  if (s.paused) return "paused";
  if (is_default_blacklisted(store.platform_index(), app)) return "excluded_app";
  if (app_in_list(s.blacklist, app)) return "blacklisted";
  if (kind == kImage && !s.record_images) return "images_disabled";
  if (kind == kFiles && !s.record_files) return "files_disabled";
  return std::nullopt;
}

// Sets only the reason; the status and the ids keep the defaults of `IngestOutcome`. A refusal is
// a successful result, not a `StoreError`.
IngestOutcome refused(std::string_view reason) {
  IngestOutcome out;
  out.reason = std::string(reason);
  return out;
}

using Media = std::variant<media::PreparedImage, std::vector<FileCapture>>;

// An existing item the capture may be folded into. `touch_match` writes an image's file again when
// `blob_path` is empty or `cached` is set, the latter meaning that media_cached_at is not NULL.
struct Match {
  std::string id;
  std::optional<std::string> blob_path;
  bool cached = false;
};

// An item deleted in favour of this capture. Its pin is held here because the row is gone by the
// time the pin moves to the replacement.
struct Superseded {
  std::string id;
  std::optional<std::int64_t> pinned_at;
};

// What the transaction did; files go after the commit, once the writer is released.
struct Stored {
  IngestOutcome outcome;
  std::vector<RemovedMedia> removed_media;      // superseded and trimmed items
  std::vector<std::string> replaced_cache_paths;  // a touched image's old cached copy
  // Set only on the paths that change how many items exist; when it is empty the store's cached
  // count stays as it is.
  std::optional<std::uint64_t> item_count;
};

// Looks the hash up in norm_hash, within one kind. When several rows share the hash, the most
// recently used one is taken.
StoreResult<std::optional<Match>> find_match(sql::Connection& conn, const HashKey& hash, std::uint8_t kind) {
  return conn.query_row(
      "SELECT id, blob_path, media_cached_at IS NOT NULL FROM items\n"
      "WHERE norm_hash = ?1 AND kind = ?2 ORDER BY last_used_at DESC LIMIT 1",
      [](const sql::Statement& r) -> StoreResult<Match> {
        ZV_ASSIGN_OR_RETURN(auto cols, (r.columns<std::string, std::optional<std::string>, bool>()));
        return Match{std::move(std::get<0>(cols)), std::move(std::get<1>(cols)), std::get<2>(cols)};
      },
      sql::Blob(hash), std::int64_t{kind});
}

StoreResult<Superseded> remove_superseded_item(sql::Connection& conn, std::string_view id,
                                               std::vector<RemovedMedia>& media) {
  // The pin and the blob path have to be read before the delete, which takes the row with them. An
  // id without a row yields an unpinned candidate with no path.
  ZV_ASSIGN_OR_RETURN(auto row, conn.query_row(
      "SELECT pinned_at, blob_path FROM items WHERE id = ?1",
      [](const sql::Statement& r) { return r.columns<std::optional<std::int64_t>, std::optional<std::string>>(); }, id));
  Superseded s{std::string(id), row ? std::get<0>(*row) : std::nullopt};
  const CandidateRow candidate{s.pinned_at, s.id, row ? std::get<1>(*row) : std::nullopt};
  // The removed media are appended to `media`, so their files can go after the commit; the call's
  // own result is dropped and only its error is passed on.
  ZV_TRY(delete_replaced_items(conn, {candidate}, media).map([](auto&&) {}));
  return s;
}

bool is_missing(const std::optional<FileSyncRejection>& r) {
  return r && std::holds_alternative<FileSyncRejection::Missing>(r->reason);
}

struct CaptureInput {
  std::uint8_t kind = kImage;
  Media media;
  // Filled for file sets only. `plan_sync` reads it either as the entries to filter or as a
  // rejection already made.
  FileCheck check;
  std::int64_t captured_at = 0;
  // Borrowed from the caller of `capture_media_item`, not owned; it has to outlive the whole
  // write, which runs within that call.
  const ClipCapture* clip = nullptr;
  // The settings at capture time, present only for a shareable capture. Without them `plan_sync`
  // makes the item local-only whatever the stored settings say.
  std::optional<Settings> snapshot;
  // The settings the store holds while the stored ones cannot be read: the transaction acts on
  // them instead of reading the row, which would fail.
  std::optional<Settings> held;
};

// The keys a capture is looked up by: the one its synced copy shares with other devices, and the
// one of a copy kept on this device only.
struct CaptureHashes {
  HashKey shared;
  HashKey local;
};

// An image is keyed by its pixel digest, not its PNG bytes. A file set is keyed by its paths in
// order, not by contents, so an edited file keeps the same key; that is why `match_file_set` has
// to compare sizes and times as well.
CaptureHashes capture_hashes(Store& store, const CaptureInput& in) {
  const std::vector<std::uint8_t> hash_input = std::visit(
      base::Overloaded{
          [](const media::PreparedImage& image) {
            return std::vector<std::uint8_t>(image.pixel_digest.begin(), image.pixel_digest.end());
          },
          [](const std::vector<FileCapture>& files) {
            std::vector<std::string> paths;
            for (const auto& f : files) paths.push_back(f.path);
            // The length before each path keeps different lists apart: plain joining would turn
            // both ["/a", "/b"] and ["/a/b"] into the bytes "/a/b" and give them one hash.
            return encode_length_prefixed(paths);
          },
      },
      in.media);
  const HashKey shared_hash = store.content_hash(in.kind, hash_input);
  // The kind goes in ahead of the input, so an image and a file set with equal input bytes still
  // get different local keys.
  const std::uint8_t local_prefix[] = {0x00, in.kind};
  const HashKey local_hash = base::hmac_sha256(store.local_hash_key(), {local_prefix, hash_input});
  return CaptureHashes{shared_hash, local_hash};
}

// Whether the capture syncs, by the settings it was taken under and those stored now.
struct SyncPlan {
  bool files = false;
  bool file_sync = false;
  std::optional<FileSyncRejection> rejection;
  bool local_only = false;
};

// Syncing takes agreement between the settings at capture time and the stored ones: if either has
// it off, the item stays on this device. For file sets a rejection also makes the item local-only.
SyncPlan plan_sync(const CaptureInput& in, const Settings& db) {
  SyncPlan plan;
  plan.files = in.kind == kFiles;
  // Stays true even when the files are rejected below. A set over the size limit thus ends with
  // `file_sync` and `local_only` both true, which lets its upload row be written as failed with
  // the reason instead of being left out.
  plan.file_sync = in.snapshot && plan.files && in.snapshot->sync_files && db.sync_files;
  if (plan.file_sync) {
    if (const auto* entries = std::get_if<std::vector<FileEntry>>(&in.check)) {
      plan.rejection = filter_file_entries(*entries, *in.snapshot, db);
    } else if (const auto* r = std::get_if<FileSyncRejection>(&in.check)) {
      plan.rejection = *r;
    }
  }
  // `write_media_capture` picks the hash by this flag, so it also decides which existing items the
  // capture can meet.
  plan.local_only = plan.files ? (!plan.file_sync || plan.rejection.has_value())
                               : !(in.snapshot && in.snapshot->sync_images && db.sync_images);
  return plan;
}

// The item the capture becomes or replaces.
struct Existing {
  std::optional<Match> match;
  std::optional<Superseded> superseded;
  // Whether file uploads run for this store at the moment. Only `match_file_set` sets it, so it
  // stays false for images, whose upload row is written in `store_new_image`.
  bool upload_active = false;
};

// A shared copy of the same files captured here: replaced by this local-only one, unless its files
// are merely gone (then it is touched).
StoreResult<void> supersede_shared_copy(sql::Connection& conn, const SyncPlan& plan, const CaptureHashes& hashes,
                                        Existing& ex, Stored& st) {
  // Needed because `find_match` searched under the local hash, while a shared item of the same
  // paths is stored under the shared one. Only items with origin 0 and no stored blob qualify.
  ZV_ASSIGN_OR_RETURN(auto shared, conn.query_row(
      "SELECT id FROM items WHERE kind = 3 AND hash = ?1 AND local_only = 0 AND origin = 0 AND blob_path IS NULL\n"
      "ORDER BY last_used_at DESC LIMIT 1",
      [](const sql::Statement& r) { return r.get_text(0); }, sql::Blob(hashes.shared)));
  if (!shared) return {};
  if (is_missing(plan.rejection)) {
    // Overrides a local-only match found earlier: with the files gone there is nothing newer to
    // record, so the shared item is the one touched.
    ex.match = Match{*shared, std::nullopt, false};
  } else {
    // `ex.match` may be set as well, when a local-only item of the same paths exists beside the
    // shared one. `touch_match` then moves the pin over to it.
    ZV_ASSIGN_OR_RETURN(auto s, remove_superseded_item(conn, *shared, st.removed_media));
    ex.superseded = std::move(s);
  }
  return {};
}

// A local-only copy that failed to sync becomes the shared item when its files are unchanged.
StoreResult<void> adopt_local_copy(sql::Connection& conn, const CaptureInput& in, const CaptureHashes& hashes,
                                   const std::vector<FileCapture>& captured_files, Existing& ex) {
  // Looks under the local hash, since this capture is about to be shared. The item must be
  // unpinned and either have a failed upload or hold an entry without a recorded size.
  ZV_ASSIGN_OR_RETURN(auto local, conn.query_row(
      "SELECT id FROM items WHERE kind = 3 AND hash = ?1 AND local_only = 1 AND pinned_at IS NULL AND (\n"
      "EXISTS (SELECT 1 FROM media_upload WHERE item_id = items.id AND state = 'failed')\n"
      "OR EXISTS (SELECT 1 FROM item_files WHERE item_id = items.id AND size IS NULL)) LIMIT 1",
      [](const sql::Statement& r) { return r.get_text(0); }, sql::Blob(hashes.local)));
  if (!local) return {};
  ZV_ASSIGN_OR_RETURN(const bool changed, read_item_file_stamps(conn, *local, captured_files));
  // With changed files the local copy is left alone and `ex.match` stays empty, so
  // `insert_capture` makes a separate shared item.
  if (changed) return {};
  // Both hash columns move to the shared key. Otherwise the next capture of these files, looked up
  // by norm_hash under that key, would miss this item and insert a duplicate.
  ZV_TRY(conn.execute("UPDATE items SET local_only = 0, source_app = ?2, source_title = ?3,\n"
                      "hash = ?4, norm_hash = ?4, source_app_name = ?5 WHERE id = ?1",
                      *local, in.clip->source_app, in.clip->source_title, sql::Blob(hashes.shared),
                      in.clip->source_app_name));
  // The item was local-only until now, so its add is logged here. The op gets a fresh ULID, unlike
  // a new item's add, which reuses the item id.
  ZV_TRY(append_local_op(conn, OpFields{base::new_ulid(base::now_ms()), *local, {}, in.captured_at,
                                        PeerOpKind::Add}));
  ex.match = Match{*local, std::nullopt, false};
  return {};
}

// A file set's item among those already in the history: the copy it replaces, the one whose files
// changed since, the local-only one it turns into a shared one.
StoreResult<void> match_file_set(sql::Connection& conn, Store& store, const CaptureInput& in, const SyncPlan& plan,
                                 const CaptureHashes& hashes, Existing& ex, Stored& st) {
  // The order of steps matters: the shared copy is dealt with first and may replace `ex.match`,
  // then the stamps of the match are compared, and a local copy is adopted only if no match is
  // left.
  const std::vector<FileCapture>& captured_files = std::get<std::vector<FileCapture>>(in.media);
  if (plan.file_sync) {
    ZV_ASSIGN_OR_RETURN(const auto device, active_sync_device_id(conn));
    ZV_ASSIGN_OR_RETURN(const auto state, load_sync_state(conn));
    ex.upload_active = device && state && store.file_sync_active(*state);
  }
  if (plan.local_only) ZV_TRY(supersede_shared_copy(conn, plan, hashes, ex, st));
  // Skipped once something has been superseded: `ex.superseded` holds a single item, and a second
  // removal would overwrite the first one's id and pin.
  if (ex.match && plan.file_sync && !ex.superseded) {
    ZV_ASSIGN_OR_RETURN(const bool changed, read_item_file_stamps(conn, ex.match->id, captured_files));
    if (changed) {
      ZV_ASSIGN_OR_RETURN(auto s, remove_superseded_item(conn, ex.match->id, st.removed_media));
      ex.superseded = std::move(s);
      // Clearing the match sends the capture on to `insert_capture`, or to a local copy adopted
      // below; either way the pin of the removed item is carried over.
      ex.match.reset();
    }
  }
  if (!ex.match && !plan.local_only) ZV_TRY(adopt_local_copy(conn, in, hashes, captured_files, ex));
  return {};
}

// The capture met an item already there: that item is touched (an image's file written again when
// only a cached copy was there) and keeps the pin of the one it replaced.
StoreResult<void> touch_match(sql::Connection& conn, Store& store, const CaptureInput& in, const SyncPlan& plan,
                              const Existing& ex, CreatedFiles& created, Stored& st) {
  const Match& match = *ex.match;
  if (ex.upload_active) {
    // An item whose add the server has or will get needs no upload: copying it again only
    // touches it.
    ZV_ASSIGN_OR_RETURN(const bool covered, item_add_is_covered(conn, match.id));
    // For an existing upload row this changes something only when the row has failed for a reason
    // other than quota, so copying the same files repeatedly does not restart an upload under way.
    if (!covered) ZV_TRY(queue_media_upload(conn, match.id, plan.rejection));
  }
  // A picture captured here takes the place of a missing file or a cached one. Clearing
  // media_cached_at makes it the item's own file, no longer counted as cached media.
  if (const auto* image = std::get_if<media::PreparedImage>(&in.media); image && (!match.blob_path || match.cached)) {
    // The blob gets a fresh name instead of the item id, so the old file stays intact while the
    // transaction can still roll back.
    ZV_ASSIGN_OR_RETURN(const std::string rel, write_blob_png(store.data_dir_path(), created, image->png));
    ZV_TRY(conn.execute("UPDATE items SET blob_path = ?2, size = ?3, media_cached_at = NULL WHERE id = ?1",
                        match.id, rel, static_cast<std::int64_t>(image->png.size())));
    ZV_TRY(replace_file_atomically(created, thumbnail_path(store.data_dir_path(), match.id),
                                   image->thumbnail_png));
    // Only noted here: if the file were removed now and the transaction failed, the row would
    // still point at it.
    if (match.blob_path) st.replaced_cache_paths.push_back(*match.blob_path);
  }
  // Time never moves backwards: an item last used at 2000 and captured again with time 1500 stays
  // at 2000.
  ZV_TRY(conn.execute("UPDATE items SET last_used_at = MAX(last_used_at, ?1) WHERE id = ?2", in.captured_at,
                      match.id));
  if (ex.superseded && ex.superseded->pinned_at) {
    // An existing pin on the touched item wins; the replaced item's pin only fills a gap.
    ZV_TRY(conn.execute("UPDATE items SET pinned_at = COALESCE(pinned_at, ?2) WHERE id = ?1", match.id,
                        *ex.superseded->pinned_at));
  }
  ZV_ASSIGN_OR_RETURN(st.outcome.top_id, latest_item_id(conn));
  // Touching alone leaves the number of items as it was, so a recount is needed only when another
  // item was removed.
  if (ex.superseded) {
    ZV_ASSIGN_OR_RETURN(const std::int64_t n, count_items(conn));
    st.item_count = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
    st.outcome.removed.push_back(ex.superseded->id);
  }
  st.outcome.status = IngestStatus::Deduplicated;
  st.outcome.item_id = match.id;
  return {};
}

// Where a new image item's file goes, under the data folder.
std::string new_blob_path(const std::string& id) { return "blobs/" + id + ".png"; }

// The new item's row and its add op; the row's rowid.
StoreResult<std::int64_t> insert_item_row(sql::Connection& conn, Store& store, const CaptureInput& in,
                                          const SyncPlan& plan, const HashKey& hash, const std::string& id) {
  // Writes the same hash to hash and norm_hash, and both are needed: `find_match` searches
  // norm_hash, while the file set lookups search hash. A file set has size 0 and no dimensions; an
  // image has no file count and an empty preview.
  const auto* image = std::get_if<media::PreparedImage>(&in.media);
  const std::string device = store.local_device().id;
  std::optional<std::string> blob_path;
  std::int64_t size = 0;
  std::optional<std::int64_t> width, height, file_count;
  std::string preview;
  if (image) {
    blob_path = new_blob_path(id);
    size = static_cast<std::int64_t>(image->png.size());
    width = image->width;
    height = image->height;
  } else {
    const auto& captured_files = std::get<std::vector<FileCapture>>(in.media);
    file_count = static_cast<std::int64_t>(captured_files.size());
    // Relies on a non-empty list, which `parse_captured_file_list` guarantees by refusing an empty
    // one.
    preview = captured_files.front().name;
  }
  const auto category = static_cast<std::int64_t>(image ? CategoryCode::Image : CategoryCode::Files);
  ZV_TRY(conn.execute(
      "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count,\n"
      "sensitive, origin, hash, norm_hash, device_id, source_app, source_title,\n"
      "blob_path, preview, width, height, file_count, local_only, source_app_name)\n"
      "VALUES (?1, ?2, ?2, ?3, ?4, ?5, 0, 0, 0, ?6, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      id, in.captured_at, std::int64_t{in.kind}, category, size, sql::Blob(hash), device, in.clip->source_app,
      in.clip->source_title, blob_path, preview, width, height, file_count, std::int64_t{plan.local_only ? 1 : 0},
      in.clip->source_app_name));
  // Has to be read right after the insert, before any later insert on this connection replaces it.
  // `store_new_file_set` ties the searchable body to the item by this value.
  const std::int64_t rowid = conn.last_insert_rowid();
  // The add op shares the item's id, and exists only for items that sync.
  if (!plan.local_only) ZV_TRY(append_local_op(conn, OpFields{id, id, {}, in.captured_at, PeerOpKind::Add}));
  return rowid;
}

// A new image's file and thumbnail, and its upload when it syncs.
StoreResult<void> store_new_image(sql::Connection& conn, Store& store, const media::PreparedImage& image,
                                  const SyncPlan& plan, const std::string& id, CreatedFiles& created) {
  // Creation is exclusive, so a file already at this path fails the capture. The error then undoes
  // the row through the transaction and the files through `created`.
  ZV_TRY(create_new_file(created, store.data_dir_path() / new_blob_path(id), image.png));
  ZV_TRY(create_new_file(created, thumbnail_path(store.data_dir_path(), id), image.thumbnail_png));
  if (!plan.local_only) {
    ZV_ASSIGN_OR_RETURN(const auto sync_device, active_sync_device_id(conn));
    // Without an active sync device no upload row is written, though the add op has already been
    // logged by `insert_item_row`.
    if (sync_device) {
      ZV_TRY(conn.execute("INSERT INTO media_upload (item_id, op_id) VALUES (?1, ?2)", id,
                          base::new_ulid(std::max<std::int64_t>(0, base::now_ms()))));
    }
  }
  return {};
}

// A new file set's entries, its upload when one runs, and its names as the searchable body.
StoreResult<void> store_new_file_set(sql::Connection& conn, const std::vector<FileCapture>& captured_files,
                                     const SyncPlan& plan, const Existing& ex, const std::string& id,
                                     std::int64_t rowid) {
  // The names are joined by line breaks, so a.txt and b.txt become two lines of one body and can
  // be searched like text.
  std::string names;
  for (std::size_t i = 0; i < captured_files.size(); ++i) {
    const FileCapture& f = captured_files[i];
    std::optional<std::int64_t> fsize, mtime;
    // A file without metadata is stored with NULL size and time. `read_item_file_stamps` treats
    // these as unknown, and `adopt_local_copy` uses a NULL size as a sign that the copy may be
    // taken over.
    if (f.stamp.meta) {
      fsize = static_cast<std::int64_t>(f.stamp.meta->size);
      mtime = f.stamp.meta->mtime;
    }
    // The position is stored because stamps are later compared index by index with a new capture
    // of the same paths.
    ZV_TRY(conn.execute("INSERT INTO item_files (item_id, ord, path, name, is_dir, size, mtime)\n"
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        id, static_cast<std::int64_t>(i), f.path, f.name, std::int64_t{f.stamp.is_dir ? 1 : 0},
                        fsize, mtime));
    if (i > 0) names += '\n';
    names += f.name;
  }
  if (ex.upload_active) ZV_TRY(queue_media_upload(conn, id, plan.rejection));
  // fts_chars is left NULL when `char_count_within` gives no count for the `kFtsIndexedBytes`
  // limit.
  const auto fts_chars = base::char_count_within(names, kFtsIndexedBytes);
  ZV_TRY(conn.execute("INSERT INTO item_bodies (item_rowid, text, fts_chars) VALUES (?1, ?2, ?3)", rowid, names,
                      fts_chars ? std::optional<std::int64_t>(static_cast<std::int64_t>(*fts_chars))
                                : std::nullopt));
  return {};
}

// The capture as a new item, with the pin of the one it replaced; the history is trimmed after.
StoreResult<void> insert_capture(sql::Connection& conn, Store& store, const CaptureInput& in, const SyncPlan& plan,
                                 const HashKey& hash, const Settings& db, const Existing& ex, CreatedFiles& created,
                                 Stored& st) {
  // A ULID begins with its timestamp, so building it from the capture time makes item ids sort by
  // when they were captured.
  const std::string id = base::new_ulid(in.captured_at);
  ZV_ASSIGN_OR_RETURN(const std::int64_t rowid, insert_item_row(conn, store, in, plan, hash, id));
  if (const auto* image = std::get_if<media::PreparedImage>(&in.media)) {
    ZV_TRY(store_new_image(conn, store, *image, plan, id, created));
  } else {
    ZV_TRY(store_new_file_set(conn, std::get<std::vector<FileCapture>>(in.media), plan, ex, id, rowid));
  }
  if (ex.superseded && ex.superseded->pinned_at) {
    ZV_TRY(conn.execute("UPDATE items SET pinned_at = ?2 WHERE id = ?1", id, *ex.superseded->pinned_at));
    // The pin is logged as an op of its own, after the add that `insert_item_row` logged; a
    // local-only item gets neither.
    if (!plan.local_only) ZV_TRY(log_peer_op_for_item(conn, id, true, *ex.superseded->pinned_at).map([](auto) {}));
  }
  // Trimming comes after the pin has moved, so it sees the new item in its final state. The media
  // it removes join those of the superseded item for cleanup after the commit.
  ZV_ASSIGN_OR_RETURN(auto trimmed, trim_history(conn, db.max_items, id));
  st.removed_media.insert(st.removed_media.end(), trimmed.removed_media.begin(), trimmed.removed_media.end());
  ZV_ASSIGN_OR_RETURN(const std::int64_t n, count_items(conn));
  st.item_count = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  ZV_ASSIGN_OR_RETURN(st.outcome.top_id, latest_item_id(conn));
  if (ex.superseded) st.outcome.removed.push_back(ex.superseded->id);
  st.outcome.status = IngestStatus::Inserted;
  st.outcome.item_id = id;
  return {};
}

// The capture in the open transaction: refused by the stored settings, an item touched, or a new
// one. Files it writes are listed in `created`; those it removes go after the commit.
StoreResult<Stored> write_media_capture(sql::Transaction& tx, Store& store, const CaptureInput& in,
                                        const CaptureHashes& hashes, CreatedFiles& created) {
  sql::Connection& conn = tx.conn();
  Stored st;
  // `held` is filled when the settings row could not be read; loading it here would fail every
  // capture until it can be.
  const auto stored = in.held ? StoreResult<Settings>(*in.held) : load_settings(conn);
  ZV_ASSIGN_OR_RETURN(const Settings db, stored);
  if (auto r = settings_refusal(store, db, in.kind, in.clip->source_app)) {
    // Nothing has been written at this point. The empty `Stored` goes back as a success, so the
    // later cleanup finds nothing to do and the caller gets the reason.
    tx.rollback();
    st.outcome = refused(*r);
    return st;
  }
  const SyncPlan plan = plan_sync(in, db);
  const HashKey& hash = plan.local_only ? hashes.local : hashes.shared;

  Existing ex;
  ZV_ASSIGN_OR_RETURN(ex.match, find_match(conn, hash, in.kind));
  // Works on the result of `find_match` and may replace it, clear it or add a superseded item, so
  // the choice between touching and inserting can only be made afterwards.
  if (plan.files) ZV_TRY(match_file_set(conn, store, in, plan, hashes, ex, st));
  if (ex.match) {
    ZV_TRY(touch_match(conn, store, in, plan, ex, created, st));
  } else {
    ZV_TRY(insert_capture(conn, store, in, plan, hash, db, ex, created, st));
  }
  return st;
}

StoreResult<IngestOutcome> store_media_capture(Store& store, CaptureInput in) {
  // Lives outside the transaction on purpose: on an early return its destructor deletes the files
  // the failed write left behind.
  CreatedFiles created;
  // Computed before the writer is taken, so hashing does not lengthen the transaction.
  const CaptureHashes hashes = capture_hashes(store, in);
  const auto feature = [&](sql::Transaction& tx) { return write_media_capture(tx, store, in, hashes, created); };
  ZV_ASSIGN_OR_RETURN(auto stored, StoreAccess::write(store, feature, sql::BeginMode::Immediate, [&](const Stored& s) {
    if (s.item_count) store.set_cached_item_count(*s.item_count);
  }));
  // Reached only when the write succeeded. From here the rows refer to the new files, so they must
  // survive, and the files of removed or replaced items can go.
  created.keep();
  store.cleanup_removed_item_files(stored.removed_media);
  store.cleanup_media_paths(stored.replaced_cache_paths);
  return std::move(stored.outcome);
}

}  // namespace

// The size limit is checked before the JSON is parsed, so an oversized list costs no parsing. One
// bad path refuses the whole list: ["/a", "b"] gives "invalid_paths".
tl::expected<std::vector<std::string>, std::string> parse_captured_file_list(std::span<const std::uint8_t> content) {
  if (content.empty()) return tl::unexpected(std::string("empty"));
  if (content.size() > kMaxFileListBytes) return tl::unexpected(std::string("too_large"));
  auto paths = json::from_json<std::vector<std::string>>(content);
  if (!paths) return tl::unexpected(std::string("invalid_paths"));
  // An empty list would make an item without a first entry for its preview.
  if (paths->empty()) return tl::unexpected(std::string("empty"));
  for (const auto& p : *paths) {
    // Paths must be absolute. A NUL inside one would end it early in system calls, which take C
    // strings, and so name a different file.
    if (!p.starts_with('/') || p.find('\0') != std::string::npos) return tl::unexpected(std::string("invalid_paths"));
  }
  return std::move(*paths);
}

// Both sets of settings must accept the files, and a rejection by the capture-time ones is
// reported first. The second pass is skipped when the settings are equal, as it would give the
// same answer.
std::optional<FileSyncRejection> filter_file_entries(const std::vector<FileEntry>& entries, const Settings& then,
                                                     const Settings& now) {
  const auto check = [&](const Settings& s) -> std::optional<FileSyncRejection> {
    std::uint64_t total = 0;
    const std::uint64_t limit = sync_files_max_bytes(s);
    for (const auto& e : entries) {
      if (auto r = file_extension_filter(s, e.path, e.dir)) {
        return FileSyncRejection{FileSyncRejection::Filtered{r->suffix, r->mode}};
      }
      // The sum stops at UINT64_MAX instead of wrapping round to a small number that would pass
      // the limit.
      total = (total > UINT64_MAX - e.size) ? UINT64_MAX : total + e.size;
      // A total equal to the limit passes. With a limit of 100 and sizes 60 and 50, the second
      // entry gives TooLarge with 110 and 100; entries after it are not added, so the reported
      // total can be below the full size.
      if (total > limit) return FileSyncRejection{FileSyncRejection::TooLarge{total, limit}};
    }
    // An include filter with no suffixes rejects the set even if no single entry was filtered out,
    // as with an empty entry list.
    if (s.sync_file_filter == FileSyncFilter::Include && s.sync_file_include.empty()) {
      return FileSyncRejection{FileSyncRejection::Filtered{"", FileSyncFilter::Include}};
    }
    return std::nullopt;
  };
  if (auto r = check(then)) return r;
  if (!(now == then)) return check(now);
  return std::nullopt;
}

StoreResult<bool> read_item_file_stamps(sql::Connection& conn, std::string_view item_id,
                                        const std::vector<FileCapture>& files) {
  ZV_ASSIGN_OR_RETURN(auto rows, conn.query_rows(
      "SELECT size, mtime FROM item_files WHERE item_id = ?1 ORDER BY ord",
      [](const sql::Statement& r) { return r.columns<std::optional<std::int64_t>, std::optional<std::int64_t>>(); },
      item_id));
  if (rows.size() != files.size()) return false;
  bool differs = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [size, mtime] = rows[i];
    const auto& meta = files[i].stamp.meta;
    // Ends the comparison even if an earlier file already differed: when the first file grew from
    // 10 to 12 bytes but the second has no time, the answer is still false. Unknown stamps
    // therefore never cause an item to be replaced.
    if (!size || !mtime || !meta || !meta->mtime) return false;
    if (static_cast<std::uint64_t>(*size) != meta->size || *mtime != *meta->mtime) differs = true;
  }
  return differs;
}

StoreResult<void> queue_media_upload(sql::Connection& conn, std::string_view item_id,
                                     const std::optional<FileSyncRejection>& rejection) {
  // Stays NULL for a normal upload. A rejection's JSON is stored with state 'failed', so a later
  // capture can queue the row again once the files are accepted.
  std::optional<std::string> failure;
  if (rejection) {
    auto text = rejection->serialize();
    if (!text) return fail(StoreError::serialization(text.error().message));
    failure = std::move(*text);
  }
  // A row under way or parked for quota is left alone; COALESCE: a failed row without a failure
  // text is re-queued too (NULL != 'quota' alone would be NULL, i.e. false).
  return conn.execute(
      "INSERT INTO media_upload (item_id, op_id, kind, state, failure) VALUES (?1, ?2, 3, ?3, ?4)\n"
      "ON CONFLICT(item_id) DO UPDATE SET op_id = excluded.op_id, state = excluded.state,\n"
      "blocks_done = 0, failure = excluded.failure, quota_retry_at = NULL, changes = 0, retry_at = NULL\n"
      "WHERE media_upload.state = 'failed' AND COALESCE(media_upload.failure, '') != 'quota'",
      item_id, base::new_ulid(std::max<std::int64_t>(0, base::now_ms())),
      std::string(rejection ? "failed" : "queued"), failure);
}

// Does the slow work, decoding the image or checking the files, before the transaction opens. Bad
// input comes back as a refusal with a reason; only a kind that is neither image nor files is an
// error.
StoreResult<IngestOutcome> capture_media_item(Store& store, const ClipCapture& capture, std::uint32_t image_kind,
                                              const Settings& settings, bool shareable) {
  const std::uint8_t kind = capture.kind;
  if (kind != kImage && kind != kFiles) return fail(StoreError::invalid_argument("not a media capture"));
  if (auto r = settings_refusal(store, settings, kind, capture.source_app)) return refused(*r);
  if (capture.text.empty()) return refused("empty");

  CaptureInput in;
  in.kind = kind;
  in.clip = &capture;
  if (shareable) in.snapshot = settings;
  // Read before the writer is taken: the settings lock comes first in the store's lock order.
  if (store.settings_unread()) in.held = settings_in_effect(store);
  if (kind == kImage) {
    auto prepared = media::prepare_captured_image(image_kind != 0, capture.text);
    if (!prepared) return refused(prepared.error().code());
    in.media = std::move(*prepared);
  } else {
    auto paths = parse_captured_file_list(capture.text);
    if (!paths) return refused(paths.error());
    // The check for syncing is asked for only when the capture may be shared and file sync is on.
    auto [stamps, check] = capture_file_status(store.file_checks(), *paths, shareable && settings.sync_files);
    std::vector<FileCapture> files;
    files.reserve(paths->size());
    for (std::size_t i = 0; i < paths->size(); ++i) {
      std::string name(final_component((*paths)[i]));
      // A path such as "/" has no final component and is named by the whole path. Names are thus
      // never empty, and the first one becomes the item's preview.
      if (name.empty()) name = (*paths)[i];
      // If there are fewer stamps than paths, the rest get a default `FileStamp` rather than an
      // out-of-range read.
      files.push_back(FileCapture{(*paths)[i], std::move(name), i < stamps.size() ? stamps[i] : FileStamp{}});
    }
    in.media = std::move(files);
    in.check = std::move(check);
  }
  // A clock before 1970 is clamped to 0 when the capture brings no time of its own.
  in.captured_at = capture.captured_at.value_or(std::max<std::int64_t>(0, base::now_ms()));
  return store_media_capture(store, std::move(in));
}

StoreResult<IngestOutcome> Store::ingest_clip(const ClipCapture& capture, std::uint32_t image_kind,
                                              bool shareable, const std::optional<Settings>& settings_override) {
  const Settings snapshot = settings_in_effect(*this);
  const bool text = capture.kind == static_cast<std::uint8_t>(ItemKindCode::Text);
  // `settings_override` applies to media only; a text capture goes by the settings in effect.
  auto outcome = text ? insert_item(*this, capture, snapshot, shareable)
                      : capture_media_item(*this, capture, image_kind, settings_override.value_or(snapshot), shareable);
  // Errors and ignored captures change nothing in the history, so no event is published and no
  // worker is woken for them.
  if (!outcome || outcome->status == IngestStatus::Ignored) return outcome;
  ItemsChanged event;
  if (outcome->status == IngestStatus::Inserted) {
    event.inserted_id = outcome->item_id;
  } else {
    event.touched_id = outcome->item_id;
  }
  event.top_id = outcome->top_id;
  publish({.wake_media = !text, .wake_sync = text, .advance_watch = true, .events = {std::move(event)}});
  return outcome;
}

}  // namespace zorvane::store

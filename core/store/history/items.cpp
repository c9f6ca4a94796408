/*
 * Turns rows of `items` into checked records, answers the one-row questions of the sync and
 * capture steps, and writes pins, use times and the device name. Kind, category, width, height and
 * file count pass a range check, so a number that does not fit fails the read instead of being
 * cut; a number that fits but names no known kind or category reads as Text. The free functions
 * run on the caller's connection and report a missing row as an error the caller can recognise,
 * while the Store methods take a connection themselves. Reading an item's content falls back in
 * steps when a page is damaged: the joined row, then the row and its body apart, then the indexes.
 * The notifying methods write first and publish only once the write has succeeded.
 */
#include "core/store/history/items.hpp"
#include "core/store/internal/connections.hpp"

#include <limits>

#include "base/expected_macros.hpp"
#include "core/store/history/history_media.hpp"
#include "core/store/history/internal/item_keys.hpp"
#include "core/store/journal/outbox.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/store.hpp"
#include "core/store/classify.hpp"
#include "core/store/history/internal/history_media.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/journal/internal/outbox.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "proto/ids.hpp"

namespace zorvane::store {
namespace {

// SQLite's own code for a statement that has no more rows. It is not a failure code in SQLite,
// which is what lets `is_no_row` tell an empty answer from a failed statement.
constexpr int kSqliteDone = 101;

// Both ends of the 32-bit range are accepted; 2147483648 is the first positive value that fails.
// `what` names the column in the error text.
StoreResult<std::int32_t> to_i32(std::int64_t v, std::string_view what) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return fail(StoreError::database("integer out of range for " + std::string(what)));
  }
  return static_cast<std::int32_t>(v);
}

// NULL reads as 0, so a caller cannot tell an absent value from a stored 0. A negative value is
// still an error, through `to_u32`.
StoreResult<std::uint32_t> opt_u32(std::optional<std::int64_t> v, std::string_view what) {
  if (!v) return 0u;
  return to_u32(*v, what);
}

}  // namespace

// The kind and category columns as the readers see them, each first checked to fit 32 bits.
namespace {
// The range check comes before the mapping because `kind_from_db` accepts any number: 4294967298
// fails here, where the mapping alone would answer Text. A small unknown kind such as 7 passes the
// check and reads as Text.
StoreResult<ItemKindCode> read_kind(std::int64_t v) {
  ZV_ASSIGN_OR_RETURN(const std::int32_t kind, to_i32(v, "kind"));
  return kind_from_db(kind);
}
StoreResult<CategoryCode> read_category(std::int64_t v) {
  ZV_ASSIGN_OR_RETURN(const std::int32_t category, to_i32(v, "category"));
  return category_from_db(category);
}
}  // namespace

// The error that stands for "the statement ran and found nothing". It shares its kind with real
// database errors, so callers have to test it with `is_no_row` and not by the kind alone.
StoreError no_row_error() { return StoreError::database("query returned no rows", kSqliteDone); }

bool is_no_row(const StoreError& e) {
  return e.kind == StoreErrorKind::Database && e.sqlite_code == kSqliteDone;
}

// A negative value fails rather than wrapping: -1 would otherwise become 4294967295.
StoreResult<std::uint32_t> to_u32(std::int64_t v, std::string_view what) {
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return fail(StoreError::database("integer out of range for " + std::string(what)));
  }
  return static_cast<std::uint32_t>(v);
}

// Total by design of its last line: every number other than 2 and 3 is Text, so this never reports
// an unknown kind.
ItemKindCode kind_from_db(std::int64_t v) {
  if (v == 3) return ItemKindCode::Files;
  if (v == 2) return ItemKindCode::Image;
  return ItemKindCode::Text;
}

// The cast relies on the numbers 1 to 5 being the stored codes; 0, 6 or a negative number becomes
// Text instead of an enum value outside that range.
CategoryCode category_from_db(std::int64_t v) {
  if (v >= 1 && v <= 5) return static_cast<CategoryCode>(v);
  return CategoryCode::Text;
}

StoreResult<HistoryItem> read_history_item(const sql::Statement& row) {
  HistoryItem h;
  // The types are matched to the selected columns by position, and the names bound below follow
  // the same order. A column added to or moved in `kListRowColumns` has to be changed in both
  // lists here; two neighbours of the same type would otherwise swap without an error.
  ZV_ASSIGN_OR_RETURN(
      auto cols, (row.columns<std::string, std::int64_t, std::int64_t, std::string, std::int64_t, std::optional<std::string>,
                              std::optional<std::int64_t>, std::int64_t, std::int64_t, std::optional<std::int64_t>,
                              std::optional<std::int64_t>, std::int64_t, std::optional<std::int64_t>,
                              std::optional<std::int64_t>, std::int64_t, std::optional<std::int64_t>,
                              std::optional<std::int64_t>, std::string, bool, std::optional<std::string>, bool>()));
  auto& [id, kind64, category64, preview, chars, app, pinned_at, last_used, created, width, height, size, file_count,
         first_is_dir, origin, known_sum, unknown, device, has_media, app_name, has_rich] = cols;
  h.id = std::move(id);
  ZV_ASSIGN_OR_RETURN(h.kind, read_kind(kind64));
  ZV_ASSIGN_OR_RETURN(h.category, read_category(category64));
  h.preview = std::move(preview);
  h.char_count = non_negative(chars);
  h.source_app = std::move(app);
  // The list row keeps only whether there is a pin time, not the time itself.
  h.pinned = pinned_at.has_value();
  h.last_used_at = last_used;
  h.created_at = created;
  ZV_ASSIGN_OR_RETURN(h.width, opt_u32(width, "width"));
  ZV_ASSIGN_OR_RETURN(h.height, opt_u32(height, "height"));
  ZV_ASSIGN_OR_RETURN(h.file_count, opt_u32(file_count, "file_count"));
  // NULL, as for an item without file entries, reads as "not a directory".
  h.first_is_dir = first_is_dir.value_or(0) != 0;
  h.is_local = origin == 0;
  h.device_id = std::move(device);
  h.has_local_media = has_media;
  h.source_app_name = std::move(app_name);
  h.has_rich = has_rich;

  // A file set captured here may have no stored total: its list shows what the entries know.
  const std::uint64_t stored = non_negative(size);
  h.byte_size = stored;
  // Only a file set with no positive stored size is worked out from its entries, and never one of
  // origin 1, which keeps its stored size. The sum of the known entry sizes decides first, the
  // flag for unknown sizes second. A sum of 300 with an unknown entry shows 300 marked partial; a
  // sum of 0 with an unknown entry shows no size.
  if (h.kind == ItemKindCode::Files && size <= 0 && origin != 1) {
    const bool partial = unknown.value_or(0) != 0;
    if (!known_sum) {
      // No sum at all means nothing is known of the entries, so the size is absent rather than 0.
      h.byte_size.reset();
    } else if (*known_sum > 0) {
      h.byte_size = static_cast<std::uint64_t>(*known_sum);
      h.byte_size_partial = partial;
    } else if (partial) {
      // A known sum of 0 beside entries of unknown size would look like an empty set, so no size
      // is given.
      h.byte_size.reset();
    } else {
      // Every entry size is known and they add up to 0: a real 0, for example a set of empty
      // files.
      h.byte_size = 0;
    }
  }
  return h;
}

namespace {

// Runs a one-row question; no row is the no-row error.
template <class F, class... A>
auto one_row(sql::Connection& conn, std::string_view sql, F&& read, const A&... args)
    -> StoreResult<typename std::invoke_result_t<F&, const sql::Statement&>::value_type> {
  // The result type is the value type of the reader's own StoreResult, so an optional column stays
  // optional inside it. For `item_pinned_at` this keeps two answers apart: an unpinned item
  // succeeds with an empty value, a missing item fails with the no-row error.
  ZV_ASSIGN_OR_RETURN(auto r, conn.query_row(sql, std::forward<F>(read), args...));
  if (!r) return fail(no_row_error());
  return std::move(*r);
}

}  // namespace

StoreResult<std::optional<std::int64_t>> item_pinned_at(sql::Connection& conn, std::string_view id) {
  return one_row(conn, "SELECT pinned_at FROM items WHERE id = ?1",
                 [](const sql::Statement& r) { return r.get_opt_i64(0); }, id);
}

// The unary plus on `kind` keeps SQLite from using an index for that term. `blob_path IS NULL` is
// 0 for an image that has a path and sorts first, so such an image wins over one without a path
// even when the latter was used more recently; the use time decides only between equals.
StoreResult<std::string> image_by_norm_hash(sql::Connection& conn, std::span<const std::uint8_t> norm_hash) {
  return one_row(conn,
                 // As in items_with_norm_hash: the hash, not the kind, chooses the index.
                 "SELECT id FROM items WHERE +kind = 2 AND norm_hash = ?1\n"
                 "ORDER BY blob_path IS NULL, last_used_at DESC LIMIT 1",
                 [](const sql::Statement& r) { return r.get_text(0); }, sql::Blob(norm_hash));
}

// The kind is returned as the stored number, checked to fit 32 bits but not mapped, so an unknown
// kind stays visible to the caller instead of turning into Text.
StoreResult<ItemIdKind> item_by_hash(sql::Connection& conn, std::span<const std::uint8_t> hash) {
  return one_row(
      conn, "SELECT id, kind FROM items WHERE hash = ?1",
      [](const sql::Statement& r) -> StoreResult<ItemIdKind> {
        ZV_ASSIGN_OR_RETURN(auto cols, (r.columns<std::string, std::int64_t>()));
        ZV_ASSIGN_OR_RETURN(const std::int32_t kind, to_i32(std::get<1>(cols), "kind"));
        return ItemIdKind{std::move(std::get<0>(cols)), kind};
      },
      sql::Blob(hash));
}

StoreResult<std::string> item_by_hash_kind(sql::Connection& conn, std::span<const std::uint8_t> hash,
                                           std::int64_t kind) {
  return one_row(conn, "SELECT id FROM items WHERE hash = ?1 AND kind = ?2",
                 [](const sql::Statement& r) { return r.get_text(0); }, sql::Blob(hash), kind);
}

// `row_as` is given the column types in the order of the SELECT, which is also the order of the
// members of `PinAndBlob`.
StoreResult<PinAndBlob> item_pin_and_blob(sql::Connection& conn, std::string_view id) {
  return one_row(
      conn, "SELECT pinned_at, blob_path FROM items WHERE id = ?1",
      [](const sql::Statement& r) { return r.row_as<PinAndBlob, std::optional<std::int64_t>, std::optional<std::string>>(); },
      id);
}

StoreResult<std::string> file_item_by_hash(sql::Connection& conn, std::span<const std::uint8_t> hash) {
  return one_row(conn,
                 "SELECT id FROM items WHERE hash = ?1 AND kind = 3 AND origin = 0\n"
                 "                 AND blob_path IS NULL AND local_only = 0",
                 [](const sql::Statement& r) { return r.get_text(0); }, sql::Blob(hash));
}

// An item whose upload has not failed and whose files all have sizes does not match and gives the
// no-row error, as does a pinned one.
StoreResult<std::string> local_only_item_by_hash(sql::Connection& conn, std::span<const std::uint8_t> hash) {
  return one_row(conn,
                 "SELECT id FROM items WHERE hash = ?1 AND local_only = 1 AND pinned_at IS NULL\n"
                 "                 AND (EXISTS (SELECT 1 FROM media_upload WHERE item_id = items.id AND state = "
                 "'failed')\n"
                 "                      OR EXISTS (SELECT 1 FROM item_files WHERE item_id = items.id AND size IS NULL))",
                 [](const sql::Statement& r) { return r.get_text(0); }, sql::Blob(hash));
}

// Drops a path that does not have the managed form, the same test `read_item_blob` makes before it
// opens a file.
std::optional<std::string> keep_blob_locator(const std::optional<std::string>& blob_path) {
  if (!blob_path || !is_managed_blob_path(*blob_path)) return std::nullopt;
  return blob_path;
}

// A given id is used as it is, even an empty one; only an absent id makes a new ULID, whose
// leading part is the time `at_ms`, so ids made at later milliseconds sort later.
std::string item_id_or_new_ulid(const std::optional<std::string>& id, std::int64_t at_ms) {
  return id ? *id : base::new_ulid(at_ms);
}

// SELECT EXISTS gives one row even for an empty outbox, so "nothing held" is false and not the
// no-row error. The same holds for `outbox_has_pin_ops`.
StoreResult<bool> outbox_has_held(sql::Connection& conn) {
  return one_row(conn, "SELECT EXISTS(SELECT 1 FROM outbox WHERE held_until IS NOT NULL)",
                 [](const sql::Statement& r) { return r.get_bool(0); });
}

StoreResult<bool> outbox_has_pin_ops(sql::Connection& conn, std::string_view item_id) {
  return one_row(conn, "SELECT EXISTS(SELECT 1 FROM outbox WHERE item_id = ?1 AND type IN (2, 3))",
                 [](const sql::Statement& r) { return r.get_bool(0); }, item_id);
}

// The normalised hash is preferred and the plain hash stands in when it is NULL, so an item
// without a normalised hash still has something to be compared by.
StoreResult<std::vector<std::uint8_t>> item_dedup_hash(sql::Connection& conn, std::string_view id) {
  return one_row(conn, "SELECT COALESCE(norm_hash, hash) FROM items WHERE id = ?1",
                 [](const sql::Statement& r) { return r.get_blob(0); }, id);
}

// ---- Store: reads ----

StoreResult<std::optional<StoredItem>> Store::get_item(std::string_view id) {
  // A missing item is an empty optional here, not an error. The LEFT JOIN keeps an item that has
  // no body row, with its text absent. There is no fallback for a damaged page: the read fails,
  // unlike in `item_content`.
  auto conn = read();
  return conn->query_row(
      "SELECT i.id, i.kind, i.category, i.hash, b.text, i.preview, i.size,\n"
      "i.char_count, i.blob_path, i.device_id, i.source_app, i.source_title,\n"
      "i.created_at, i.last_used_at, i.pinned_at, i.origin, i.source_app_name\n"
      "FROM items i\n"
      "LEFT JOIN item_bodies b ON b.item_rowid = i.rowid\n"
      "WHERE i.id = ?1",
      [](const sql::Statement& r) -> StoreResult<StoredItem> {
        StoredItem it;
        ZV_ASSIGN_OR_RETURN(
            auto cols,
            (r.columns<std::string, std::int64_t, std::int64_t, sql::Bytes, std::optional<std::string>, std::string,
                       std::int64_t, std::int64_t, std::optional<std::string>, std::string, std::optional<std::string>,
                       std::optional<std::string>, std::int64_t, std::int64_t, std::optional<std::int64_t>, std::int64_t,
                       std::optional<std::string>>()));
        auto& [id, kind, category, hash, text, preview, size, chars, blob, device, app, title, created, used, pinned,
               origin, app_name] = cols;
        it.id = std::move(id);
        ZV_ASSIGN_OR_RETURN(it.kind, read_kind(kind));
        ZV_ASSIGN_OR_RETURN(it.category, read_category(category));
        it.hash = std::move(hash);
        it.text = std::move(text);
        it.preview = std::move(preview);
        it.size = non_negative(size);
        it.char_count = non_negative(chars);
        it.blob_path = std::move(blob);
        it.device_id = std::move(device);
        it.source_app = std::move(app);
        it.source_title = std::move(title);
        it.created_at = created;
        it.last_used_at = used;
        it.pinned_at = pinned;
        ZV_ASSIGN_OR_RETURN(it.origin, to_i32(origin, "origin"));
        it.source_app_name = std::move(app_name);
        return it;
      },
      id);
}

namespace {

// The columns of an item's content that its row of `items` holds.
StoreResult<void> fill_content_head(ItemContent& c, std::string id, std::optional<std::string> blob, std::int64_t kind,
                                    std::optional<std::int64_t> width, std::optional<std::int64_t> height,
                                    std::int64_t size) {
  c.id = std::move(id);
  c.blob_path = std::move(blob);
  ZV_ASSIGN_OR_RETURN(c.kind, read_kind(kind));
  ZV_ASSIGN_OR_RETURN(c.width, opt_u32(width, "width"));
  ZV_ASSIGN_OR_RETURN(c.height, opt_u32(height, "height"));
  c.size = non_negative(size);
  return {};
}

// The content of an item whose row of `items` reads, its text read apart from the row: a text
// item's as `read_readable_text` gives it (`text_lost` when it cannot), another kind's left out when
// a damaged page hides it. None when the row itself cannot be read (or there is none).
struct BodyApart {
  ItemContent content;
  bool text_lost = false;
};
// Leaves `item_bodies` out of the first statement, so damage there cannot hide the row of `items`.
// It uses the caller's connection and so stays inside the caller's transaction.
StoreResult<std::optional<BodyApart>> content_with_body_apart(sql::Connection& conn, std::string_view id) {
  auto row = conn.query_row(
      "SELECT i.rowid, i.id, i.blob_path, i.kind, i.width, i.height, i.size, i.preview, i.char_count\n"
      "FROM items i WHERE i.id = ?1",
      [](const sql::Statement& r) {
        return r.columns<std::int64_t, std::string, std::optional<std::string>, std::int64_t, std::optional<std::int64_t>,
                         std::optional<std::int64_t>, std::int64_t, std::optional<std::string>, std::optional<std::int64_t>>();
      },
      id);
  // Only damage becomes "none", which sends the caller on to the indexes. Any other error goes out
  // as it is, since reading elsewhere would not cure it.
  if (!row && sql::is_damage_error(row.error())) return std::optional<BodyApart>{};
  ZV_ASSIGN_OR_RETURN(auto found, std::move(row));
  if (!found) return std::optional<BodyApart>{};
  auto& [rowid, cid, blob, kind, width, height, size, preview, char_count] = *found;
  BodyApart out;
  ItemContent& c = out.content;
  ZV_TRY(fill_content_head(c, std::move(cid), std::move(blob), kind, width, height, size));
  if (c.kind == ItemKindCode::Text) {
    // The preview and its character count go along because the preview may replace an unreadable
    // body, but only when it holds the whole text. A NULL preview counts as empty.
    ZV_ASSIGN_OR_RETURN(auto text, read_readable_text(conn, rowid, preview.value_or(""), char_count.value_or(0)));
    c.text = std::move(text.text);
    out.text_lost = text.unreadable;
  } else {
    auto text = read_body_text(conn, rowid);
    // An image or file set is still usable through its path or its file entries, so a damaged body
    // costs it only the text. Errors other than damage still fail the read.
    if (!text && !sql::is_damage_error(text.error())) return fail(std::move(text).error());
    if (text) c.text = std::move(*text);
  }
  return std::optional<BodyApart>{std::move(out)};
}

}  // namespace

// A missing item is a not-found error. Only an error that means damage starts the fallbacks; if
// they find nothing either, the caller gets the first damage error.
StoreResult<ItemContent> Store::item_content(std::string_view id) {
  auto conn = read();
  // Both reads see one snapshot; the transaction only reads and is rolled back on every path.
  return sql::run_transaction(*conn, sql::BeginMode::Deferred, [&](sql::Transaction& tx) -> StoreResult<ItemContent> {
    auto row =
        conn->query_row(
            "SELECT i.id, b.text, i.blob_path, i.kind, i.width, i.height, i.size\n"
            "FROM items i LEFT JOIN item_bodies b ON b.item_rowid = i.rowid WHERE i.id = ?1",
            [](const sql::Statement& r) -> StoreResult<ItemContent> {
              ItemContent c;
              ZV_ASSIGN_OR_RETURN(
                  auto cols, (r.columns<std::string, std::optional<std::string>, std::optional<std::string>, std::int64_t,
                                        std::optional<std::int64_t>, std::optional<std::int64_t>, std::int64_t>()));
              auto& [cid, text, blob, kind, width, height, size] = cols;
              c.text = std::move(text);
              ZV_TRY(fill_content_head(c, std::move(cid), std::move(blob), kind, width, height, size));
              return c;
            },
            id);
    if (!row && sql::is_damage_error(row.error())) {
      // The row of `items` without its body: a text item whose body cannot be read is what the
      // export takes of it, its preview when that holds the whole text.
      ZV_ASSIGN_OR_RETURN(auto apart, content_with_body_apart(*conn, id));
      // The row was read but its text is gone. The indexes would lead to the same unreadable body,
      // so the search for it ends here.
      if (apart && apart->text_lost) return fail(std::move(row).error());
      if (apart) {
        // The recovered content takes the place of the joined row, so a file set goes through the
        // same steps below as one read without damage.
        row = std::optional<ItemContent>(std::move(apart->content));
      } else {
        // The item's row of `items` cannot be read: a text item is still the user's text in its body.
        ZV_ASSIGN_OR_RETURN(auto from_keys, text_content_from_keys(*conn, id));
        // The indexes do not know the id as a text item, or its body is unreadable too. Reporting
        // the damage rather than "not found" matters, because the item may well exist.
        if (!from_keys) return fail(std::move(row).error());
        tx.rollback();
        return std::move(*from_keys);
      }
    }
    ZV_ASSIGN_OR_RETURN(auto content, std::move(row));
    // Reached when the statement ran without damage and matched no row, so the id is really
    // absent.
    if (!content) return fail(StoreError::not_found(std::string(id)));
    ItemContent c = std::move(*content);
    if (c.kind == ItemKindCode::Files) {
      // Runs on the same connection, so the file entries come from the same snapshot as the item.
      // One entry that cannot be resolved fails the whole content instead of giving a shorter
      // list.
      ZV_ASSIGN_OR_RETURN(auto files, resolve_item_files(*conn, data_dir_path(), id));
      std::string joined;
      for (std::size_t k = 0; k < files.files.size(); ++k) {
        auto& f = files.files[k];
        std::string path = base::utf8_lossy(f.path.native());
        // The separator goes between paths only: two files give first path, CR LF, second path,
        // with nothing after the last, and a set without files gives an empty text.
        if (k > 0) joined += "\r\n";
        joined += path;
        c.files.push_back(ContentFile{std::move(path), std::move(f.name), f.is_dir});
      }
      // For a file set the joined paths replace any text the body held.
      c.text = std::move(joined);
    }
    tx.rollback();
    return c;
  });
}

// A missing item is an error, while an item that is not an image, or an image without a managed
// path, is a success with no bytes.
StoreResult<std::optional<std::vector<std::uint8_t>>> Store::read_item_blob(std::string_view id) {
  using Result = std::optional<std::vector<std::uint8_t>>;
  std::optional<std::string> blob_path;
  {
    // The connection is held only within this block, so reading a large file afterwards does not
    // keep it in use.
    auto conn = read();
    ZV_ASSIGN_OR_RETURN(auto row, conn->query_row("SELECT kind, blob_path FROM items WHERE id = ?1",
                                                  [](const sql::Statement& r) {
                                                    return r.columns<std::int64_t, std::optional<std::string>>();
                                                  },
                                                  id));
    if (!row) return fail(StoreError::not_found(std::string(id)));
    if (!is_kind(std::get<0>(*row), ItemKindCode::Image)) return Result{};
    blob_path = std::move(std::get<1>(*row));
  }
  // A stored path of any other form is never opened.
  if (!blob_path || !is_managed_blob_path(*blob_path)) return Result{};
  // The stored path is relative to the data directory.
  return read_blob_file(data_dir_path() / *blob_path);
}

// ---- Store: pins, touches and the device name ----

StoreResult<std::optional<std::string>> Store::set_pinned(std::string_view id, bool pinned, std::int64_t at) {
  // The members stand in the order of the SELECT, which `row_as` depends on.
  struct PinRow {
    std::optional<std::int64_t> pinned_at;
    std::int64_t kind;
    std::int64_t size;
    bool local_only;
  };
  return write([&](sql::Transaction& tx) -> StoreResult<std::optional<std::string>> {
    sql::Connection& conn = tx.conn();
    ZV_ASSIGN_OR_RETURN(
        const auto row,
        conn.query_row("SELECT pinned_at, kind, size, local_only FROM items WHERE id = ?1",
                       [](const sql::Statement& r) {
                         return r.row_as<PinRow, std::optional<std::int64_t>, std::int64_t, std::int64_t, bool>();
                       },
                       id));
    if (!row) return fail(StoreError::not_found(std::string(id)));
    const PinRow& item = *row;
    // Unpinning an item that was never pinned tells nobody anything.
    const bool sync_relevant = !item.local_only && (pinned || item.pinned_at.has_value());
    if (sync_relevant) ZV_TRY(log_peer_op_for_item(conn, id, pinned, at));
    if (pinned) {
      ZV_TRY(conn.execute("UPDATE items SET pinned_at = ?1 WHERE id = ?2", at, id));
    } else {
      ZV_TRY(conn.execute("UPDATE items SET pinned_at = ?1 WHERE id = ?2", sql::Null{}, id));
    }
    // The limit applies to text alone and includes its end: a text of 1,048,576 bytes gets an
    // outbox operation, one of 1,048,577 is pinned and logged for peers without one.
    const bool travels = is_kind(item.kind, ItemKindCode::Image) || is_kind(item.kind, ItemKindCode::Files) ||
                         (is_kind(item.kind, ItemKindCode::Text) && item.size >= 0 && item.size <= 1'048'576);
    if (sync_relevant && travels) ZV_TRY(record_item_op(conn, id, pinned, at));
    return latest_item_id(conn);
  });
}

StoreResult<void> Store::pin_item_and_notify(std::string_view id, bool pinned) {
  // A failed change returns here, so nothing is announced that was not stored.
  ZV_ASSIGN_OR_RETURN(auto top, set_pinned(id, pinned, base::now_ms()));
  publish({.wake_sync = true,
           .advance_watch = true,
           .events = {ItemsChanged{std::nullopt, std::nullopt, std::move(top)}}});
  return {};
}

// Sets the time without comparing, so an earlier `at` moves the item back.
StoreResult<std::optional<std::string>> Store::touch_item(std::string_view id, std::int64_t at) {
  auto w = writer();
  ZV_TRY(w->execute("UPDATE items SET last_used_at = ?1 WHERE id = ?2", at, id));
  // SQLite counts matched rows even when the value stays the same, so 0 means that no item has
  // this id. The count has to be read before any other write on this connection.
  if (w->changes() == 0) return fail(StoreError::not_found(std::string(id)));
  return latest_item_id(w.conn());
}

StoreResult<void> Store::touch_item_and_notify(std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto top, touch_item(id, base::now_ms()));
  // Sync is not woken, unlike after a pin: a touch changes only the use time and queues no
  // operation.
  publish({.events = {ItemsChanged{std::nullopt, std::nullopt, std::move(top)}}});
  return {};
}

StoreResult<void> Store::rename_device(std::string_view name) {
  auto w = writer();
  // Taken after the writer and held until the name in memory is set. Code that needs both should
  // take them in this order, since the opposite order could deadlock.
  base::WriterLock lock(local_device_mutex_);
  ZV_TRY(w->execute("UPDATE devices SET name = ?1 WHERE id = ?2", name, local_device_.id));
  // Changed only after the UPDATE succeeded, so a failed write leaves the old name in memory as
  // well.
  local_device_.name = std::string(name);
  return {};
}

}  // namespace zorvane::store

/*
 * Turns rows of the history database into typed records and runs the reads, pins, touches and
 * device rename of the Store. The free functions work on whatever connection the caller passes, so
 * inside an open transaction they see its uncommitted changes; the Store methods borrow a pooled
 * connection to read and take the writer guard to change. Column reads return a StoreResult, and
 * the first one that fails ends the row with that error. The `_and_notify` methods finish the
 * database work first and tell the rest of the program afterwards, so a failed change announces
 * nothing.
 */
#include "core/store/items.hpp"

#include <limits>

#include "core/store/history_media.hpp"
#include "core/store/outbox.hpp"
#include "core/store/peer_log.hpp"
#include "core/store/store.hpp"
#include "core/util/ids.hpp"
#include "core/util/utf8.hpp"
#include "proto/ids.hpp"

namespace zorvane::store {
namespace {

// SQLite's SQLITE_DONE, the result of a step that has no further row. It does not denote a failure
// in SQLite, which lets it mark "no row" apart from real database errors.
constexpr int kSqliteDone = 101;

// Checks the range before the cast, so 2147483648 is an error naming the column instead of
// wrapping to a negative number.
StoreResult<std::int32_t> to_i32(std::int64_t v, std::string_view what) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return fail(StoreError::database("integer out of range for " + std::string(what)));
  }
  return static_cast<std::int32_t>(v);
}

// NULL becomes 0, so a caller cannot tell a missing value from a stored 0. A negative or too large
// value is still an error.
StoreResult<std::uint32_t> opt_u32(const sql::Statement& row, int col, std::string_view what) {
  auto v = row.get_opt_i64(col);
  if (!v) return fail(std::move(v).error());
  if (!*v) return 0u;
  return to_u32(**v, what);
}

}  // namespace

// Pairs with `is_no_row`: the code set here is what that test looks for, so the two must change
// together.
StoreError no_row_error() { return StoreError::database("query returned no rows", kSqliteDone); }

// Goes by the kind and the code, not by the message, so the wording of the error can change
// freely.
bool is_no_row(const StoreError& e) {
  return e.kind == StoreErrorKind::Database && e.sqlite_code == kSqliteDone;
}

// 4294967295 passes; 4294967296, which a bare cast would turn into 0, and -1 are errors.
StoreResult<std::uint32_t> to_u32(std::int64_t v, std::string_view what) {
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return fail(StoreError::database("integer out of range for " + std::string(what)));
  }
  return static_cast<std::uint32_t>(v);
}

// An unknown number is shown as text instead of failing the row. Code that must tell 1 from an
// unknown kind has to keep the raw number, as `item_by_hash` and `set_pinned` do.
ItemKindCode kind_from_db(std::int64_t v) {
  if (v == 3) return ItemKindCode::Files;
  if (v == 2) return ItemKindCode::Image;
  return ItemKindCode::Text;
}

// The cast relies on the enumerators having the stored numbers 1 to 5; 0, 6 or a negative value
// falls back to Text.
CategoryCode category_from_db(std::int64_t v) {
  if (v >= 1 && v <= 5) return static_cast<CategoryCode>(v);
  return CategoryCode::Text;
}

// Columns are read by position, 0 to 20, so a SELECT that feeds this function must list them in
// exactly this order; a column added in the middle shifts all that follow.
StoreResult<HistoryItem> read_history_item(const sql::Statement& row) {
  HistoryItem h;
  auto id = row.get_text(0);
  if (!id) return fail(std::move(id).error());
  h.id = std::move(*id);

  // Two levels of tolerance: a kind outside 32 bits fails the row, while an unknown one within
  // them, such as 7, passes and becomes Text.
  auto kind = row.get_i64(1).and_then([](std::int64_t v) { return to_i32(v, "kind"); });
  if (!kind) return fail(std::move(kind).error());
  h.kind = kind_from_db(*kind);
  auto category = row.get_i64(2).and_then([](std::int64_t v) { return to_i32(v, "category"); });
  if (!category) return fail(std::move(category).error());
  h.category = category_from_db(*category);

  auto preview = row.get_text(3);
  if (!preview) return fail(std::move(preview).error());
  h.preview = std::move(*preview);
  auto chars = row.get_i64(4);
  if (!chars) return fail(std::move(chars).error());
  h.char_count = non_negative(*chars);
  auto app = row.get_opt_text(5);
  if (!app) return fail(std::move(app).error());
  h.source_app = std::move(*app);
  auto pinned_at = row.get_opt_i64(6);
  if (!pinned_at) return fail(std::move(pinned_at).error());
  // Only the presence of a pin time counts here; the time itself is not kept in this record.
  h.pinned = pinned_at->has_value();
  auto last_used = row.get_i64(7);
  if (!last_used) return fail(std::move(last_used).error());
  h.last_used_at = *last_used;
  auto created = row.get_i64(8);
  if (!created) return fail(std::move(created).error());
  h.created_at = *created;

  auto width = opt_u32(row, 9, "width");
  if (!width) return fail(std::move(width).error());
  h.width = *width;
  auto height = opt_u32(row, 10, "height");
  if (!height) return fail(std::move(height).error());
  h.height = *height;
  auto size = row.get_i64(11);
  if (!size) return fail(std::move(size).error());
  auto file_count = opt_u32(row, 12, "file_count");
  if (!file_count) return fail(std::move(file_count).error());
  h.file_count = *file_count;
  auto first_is_dir = row.get_opt_i64(13);
  if (!first_is_dir) return fail(std::move(first_is_dir).error());
  // NULL counts as "not a directory".
  h.first_is_dir = first_is_dir->value_or(0) != 0;
  auto origin = row.get_i64(14);
  if (!origin) return fail(std::move(origin).error());
  h.is_local = *origin == 0;
  // This sum and the count after it are read for every row but matter only to the file set branch
  // at the end; both may be NULL.
  auto known_sum = row.get_opt_i64(15);
  if (!known_sum) return fail(std::move(known_sum).error());
  auto unknown = row.get_opt_i64(16);
  if (!unknown) return fail(std::move(unknown).error());

  auto device = row.get_text(17);
  if (!device) return fail(std::move(device).error());
  h.device_id = std::move(*device);
  auto has_media = row.get_bool(18);
  if (!has_media) return fail(std::move(has_media).error());
  h.has_local_media = *has_media;
  auto app_name = row.get_opt_text(19);
  if (!app_name) return fail(std::move(app_name).error());
  h.source_app_name = std::move(*app_name);
  auto has_rich = row.get_bool(20);
  if (!has_rich) return fail(std::move(has_rich).error());
  h.has_rich = *has_rich;

  // A file set captured here may have no stored total: its list shows what the entries know.
  const std::uint64_t stored = non_negative(*size);
  h.byte_size = stored;
  // Only a file set without a positive stored total, and with an origin other than 1, gets its
  // size from the entries. A stored total of 5000 is shown as it is, whatever the entries say.
  if (*kind == 3 && *size <= 0 && *origin != 1) {
    const bool partial = unknown->value_or(0) != 0;
    // No sum at all: the size is left empty, meaning unknown, rather than shown as 0.
    if (!*known_sum) {
      h.byte_size.reset();
    } else if (**known_sum > 0) {
      // With a sum of 5000 and one entry of unknown size the list gets 5000 marked as partial;
      // with no unknown entry, 5000 as the full size.
      h.byte_size = static_cast<std::uint64_t>(**known_sum);
      h.byte_size_partial = partial;
    } else if (partial) {
      // A sum of 0 while some entries are unknown says nothing about the real size, so it is left
      // empty as well.
      h.byte_size.reset();
    } else {
      // Nothing is unknown here, so 0 is the true total.
      h.byte_size = 0;
    }
  }
  return h;
}

// The rowid decides between equal times: of rowids 4 and 9 both used at 100, 9 wins. An empty
// table gives an empty optional, not an error.
StoreResult<std::optional<std::string>> latest_item_id(sql::Connection& conn) {
  return conn.query_row("SELECT id FROM items\nORDER BY last_used_at DESC, rowid DESC\nLIMIT 1",
                        [](const sql::Statement& r) { return r.get_text(0); });
}

namespace {

// Runs a one-row question; no row is the no-row error.
template <class F, class... A>
auto one_row(sql::Connection& conn, std::string_view sql, F&& read, const A&... args)
    -> StoreResult<typename std::invoke_result_t<F&, const sql::Statement&>::value_type> {
  // The result has two layers: the outer one holds a database error, the inner one is empty when
  // no row matched. Both become errors here, so callers get a plain value and use `is_no_row` to
  // tell the cases apart.
  auto r = conn.query_row(sql, std::forward<F>(read), args...);
  if (!r) return fail(std::move(r).error());
  if (!*r) return fail(no_row_error());
  return std::move(**r);
}

}  // namespace

// An unpinned item gives an empty optional, an unknown id the no-row error; a caller must not
// treat the two alike.
StoreResult<std::optional<std::int64_t>> item_pinned_at(sql::Connection& conn, std::string_view id) {
  return one_row(conn, "SELECT pinned_at FROM items WHERE id = ?1",
                 [](const sql::Statement& r) { return r.get_opt_i64(0); }, id);
}

// `blob_path IS NULL` is 0 for an image with a stored path and sorts first, so an image with a
// path last used at 100 is chosen over one without a path used at 200. Last use decides only
// within each group.
StoreResult<std::string> image_by_norm_hash(sql::Connection& conn, std::span<const std::uint8_t> norm_hash) {
  return one_row(conn,
                 // As in items_with_norm_hash: the hash, not the kind, chooses the index.
                 "SELECT id FROM items WHERE +kind = 2 AND norm_hash = ?1\n"
                 "ORDER BY blob_path IS NULL, last_used_at DESC LIMIT 1",
                 [](const sql::Statement& r) { return r.get_text(0); }, sql::Blob(norm_hash));
}

// Returns the kind as stored, without mapping unknown numbers to Text.
StoreResult<ItemIdKind> item_by_hash(sql::Connection& conn, std::span<const std::uint8_t> hash) {
  return one_row(
      conn, "SELECT id, kind FROM items WHERE hash = ?1",
      [](const sql::Statement& r) -> StoreResult<ItemIdKind> {
        auto id = r.get_text(0);
        if (!id) return fail(std::move(id).error());
        auto kind = r.get_i64(1).and_then([](std::int64_t v) { return to_i32(v, "kind"); });
        if (!kind) return fail(std::move(kind).error());
        return ItemIdKind{std::move(*id), *kind};
      },
      sql::Blob(hash));
}

// EXISTS yields a row even on an empty table, so the no-row error does not arise. The time in
// `held_until` is not compared with the clock: a row whose time has passed still counts as held.
StoreResult<bool> outbox_has_held(sql::Connection& conn) {
  return one_row(conn, "SELECT EXISTS(SELECT 1 FROM outbox WHERE held_until IS NOT NULL)",
                 [](const sql::Statement& r) { return r.get_bool(0); });
}

// False also for an id that has no item, since only the outbox is asked.
StoreResult<bool> outbox_has_pin_ops(sql::Connection& conn, std::string_view item_id) {
  return one_row(conn, "SELECT EXISTS(SELECT 1 FROM outbox WHERE item_id = ?1 AND type IN (2, 3))",
                 [](const sql::Statement& r) { return r.get_bool(0); }, item_id);
}

// Prefers the normalised hash and falls back to the plain one while `norm_hash` is NULL.
StoreResult<std::vector<std::uint8_t>> item_dedup_hash(sql::Connection& conn, std::string_view id) {
  return one_row(conn, "SELECT COALESCE(norm_hash, hash) FROM items WHERE id = ?1",
                 [](const sql::Statement& r) { return r.get_blob(0); }, id);
}

// ---- Store: reads ----

StoreResult<std::optional<StoredItem>> Store::get_item(std::string_view id) {
  auto conn = read();
  // The LEFT JOIN keeps an item that has no body row; its text is then empty. An unknown id gives
  // an empty optional here, whereas `item_content` reports it as not found.
  return conn->query_row(
      "SELECT i.id, i.kind, i.category, i.hash, b.text, i.preview, i.size,\n"
      "i.char_count, i.blob_path, i.device_id, i.source_app, i.source_title,\n"
      "i.created_at, i.last_used_at, i.pinned_at, i.origin, i.source_app_name\n"
      "FROM items i\n"
      "LEFT JOIN item_bodies b ON b.item_rowid = i.rowid\n"
      "WHERE i.id = ?1",
      [](const sql::Statement& r) -> StoreResult<StoredItem> {
        StoredItem it;
        auto id = r.get_text(0);
        if (!id) return fail(std::move(id).error());
        it.id = std::move(*id);
        auto kind = r.get_i64(1).and_then([](std::int64_t v) { return to_i32(v, "kind"); });
        if (!kind) return fail(std::move(kind).error());
        it.kind = kind_from_db(*kind);
        auto category = r.get_i64(2).and_then([](std::int64_t v) { return to_i32(v, "category"); });
        if (!category) return fail(std::move(category).error());
        it.category = category_from_db(*category);
        auto hash = r.get_blob(3);
        if (!hash) return fail(std::move(hash).error());
        it.hash = std::move(*hash);
        auto text = r.get_opt_text(4);
        if (!text) return fail(std::move(text).error());
        it.text = std::move(*text);
        auto preview = r.get_text(5);
        if (!preview) return fail(std::move(preview).error());
        it.preview = std::move(*preview);
        auto size = r.get_i64(6);
        if (!size) return fail(std::move(size).error());
        it.size = non_negative(*size);
        auto chars = r.get_i64(7);
        if (!chars) return fail(std::move(chars).error());
        it.char_count = non_negative(*chars);
        auto blob = r.get_opt_text(8);
        if (!blob) return fail(std::move(blob).error());
        it.blob_path = std::move(*blob);
        auto device = r.get_text(9);
        if (!device) return fail(std::move(device).error());
        it.device_id = std::move(*device);
        auto app = r.get_opt_text(10);
        if (!app) return fail(std::move(app).error());
        it.source_app = std::move(*app);
        auto title = r.get_opt_text(11);
        if (!title) return fail(std::move(title).error());
        it.source_title = std::move(*title);
        auto created = r.get_i64(12);
        if (!created) return fail(std::move(created).error());
        it.created_at = *created;
        auto used = r.get_i64(13);
        if (!used) return fail(std::move(used).error());
        it.last_used_at = *used;
        auto pinned = r.get_opt_i64(14);
        if (!pinned) return fail(std::move(pinned).error());
        // Keeps the pin time itself, unlike `read_history_item`, which reduces it to a flag.
        it.pinned_at = *pinned;
        auto origin = r.get_i64(15).and_then([](std::int64_t v) { return to_i32(v, "origin"); });
        if (!origin) return fail(std::move(origin).error());
        // Kept as the raw number; only its range is checked.
        it.origin = *origin;
        auto app_name = r.get_opt_text(16);
        if (!app_name) return fail(std::move(app_name).error());
        it.source_app_name = std::move(*app_name);
        return it;
      },
      id);
}

StoreResult<ItemContent> Store::item_content(std::string_view id) {
  auto conn = read();
  // Both reads see one snapshot; the transaction only reads and is rolled back on every path.
  auto tx = sql::Transaction::begin(*conn, sql::BeginMode::Deferred);
  if (!tx) return fail(std::move(tx).error());
  auto content = conn->query_row(
      "SELECT i.id, b.text, i.blob_path, i.kind, i.width, i.height, i.size\n"
      "FROM items i LEFT JOIN item_bodies b ON b.item_rowid = i.rowid WHERE i.id = ?1",
      [](const sql::Statement& r) -> StoreResult<ItemContent> {
        ItemContent c;
        auto cid = r.get_text(0);
        if (!cid) return fail(std::move(cid).error());
        c.id = std::move(*cid);
        auto text = r.get_opt_text(1);
        if (!text) return fail(std::move(text).error());
        c.text = std::move(*text);
        auto blob = r.get_opt_text(2);
        if (!blob) return fail(std::move(blob).error());
        c.blob_path = std::move(*blob);
        auto kind = r.get_i64(3).and_then([](std::int64_t v) { return to_i32(v, "kind"); });
        if (!kind) return fail(std::move(kind).error());
        c.kind = kind_from_db(*kind);
        auto width = opt_u32(r, 4, "width");
        if (!width) return fail(std::move(width).error());
        c.width = *width;
        auto height = opt_u32(r, 5, "height");
        if (!height) return fail(std::move(height).error());
        c.height = *height;
        auto size = r.get_i64(6);
        if (!size) return fail(std::move(size).error());
        c.size = non_negative(*size);
        return c;
      },
      id);
  if (!content) return fail(std::move(content).error());
  if (!*content) return fail(StoreError::not_found(std::string(id)));
  ItemContent c = std::move(**content);
  if (c.kind == ItemKindCode::Files) {
    // Runs on the same connection while the transaction is open, which is what ties the file list
    // to the item row read above.
    auto files = resolve_item_files(*conn, data_dir_path(), id);
    if (!files) return fail(std::move(files).error());
    std::string joined;
    for (std::size_t k = 0; k < files->files.size(); ++k) {
      auto& f = files->files[k];
      std::string path = util::utf8_lossy(f.path.native());
      // The separator goes between paths only: two files give "a\r\nb", a single one has no line
      // break.
      if (k > 0) joined += "\r\n";
      // Must come before the push below, which moves `path` away.
      joined += path;
      c.files.push_back(ContentFile{std::move(path), std::move(f.name), f.is_dir});
    }
    // Replaces whatever text the body held. A set that resolves to no files ends with an empty
    // string, not with a missing text.
    c.text = std::move(joined);
  }
  return c;
}

StoreResult<std::optional<std::vector<std::uint8_t>>> Store::read_item_blob(std::string_view id) {
  using Result = std::optional<std::vector<std::uint8_t>>;
  // Declared outside the block so that the path outlives the connection. The block returns the
  // connection to the small pool before the file is read, so slow disk work does not keep other
  // readers waiting.
  std::optional<std::string> blob_path;
  {
    auto conn = read();
    auto row = conn->query_row(
        "SELECT kind, blob_path FROM items WHERE id = ?1",
        [](const sql::Statement& r) -> StoreResult<std::pair<std::int64_t, std::optional<std::string>>> {
          auto kind = r.get_i64(0);
          if (!kind) return fail(std::move(kind).error());
          auto path = r.get_opt_text(1);
          if (!path) return fail(std::move(path).error());
          return std::pair{*kind, std::move(*path)};
        },
        id);
    if (!row) return fail(std::move(row).error());
    if (!*row) return fail(StoreError::not_found(std::string(id)));
    // An item that is not an image has no blob to give: an empty result, not an error.
    if ((*row)->first != 2) return Result{};
    blob_path = std::move((*row)->second);
  }
  // A stored path of any other form is never opened.
  if (!blob_path || !is_managed_blob_path(*blob_path)) return Result{};
  return read_blob_file(data_dir_path() / *blob_path);
}

// ---- Store: pins, touches and the device name ----

StoreResult<std::optional<std::string>> Store::set_pinned(std::string_view id, bool pinned, std::int64_t at) {
  // The item as it was before the change. `was_pinned` has to be read before the UPDATE overwrites
  // the pin time.
  struct PinRow {
    bool was_pinned;
    std::int64_t kind;
    std::int64_t size;
    bool local_only;
  };
  // Declared before the transaction and so destroyed after it: on an early return the rollback
  // still happens under the writer mutex.
  auto w = writer();
  auto tx = sql::Transaction::begin(w.conn(), kBeginMode);
  if (!tx) return fail(std::move(tx).error());
  sql::Connection& conn = w.conn();
  auto row = conn.query_row(
      "SELECT pinned_at, kind, size, local_only FROM items WHERE id = ?1",
      [](const sql::Statement& r) -> StoreResult<PinRow> {
        auto pin = r.get_opt_i64(0);
        if (!pin) return fail(std::move(pin).error());
        auto kind = r.get_i64(1);
        if (!kind) return fail(std::move(kind).error());
        auto size = r.get_i64(2);
        if (!size) return fail(std::move(size).error());
        auto local = r.get_bool(3);
        if (!local) return fail(std::move(local).error());
        return PinRow{pin->has_value(), *kind, *size, *local};
      },
      id);
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(StoreError::not_found(std::string(id)));
  const PinRow& item = **row;
  // Unpinning an item that was never pinned tells nobody anything.
  const bool sync_relevant = !item.local_only && (pinned || item.was_pinned);
  // The log entry, the pin and the outbox entry share one transaction, so a failure in one of them
  // leaves none behind. Pinning an already pinned item is logged again, with its new time.
  if (sync_relevant) {
    auto logged = log_peer_op_for_item(conn, id, pinned, at);
    if (!logged) return fail(std::move(logged).error());
  }
  if (pinned) {
    // Overwrites an earlier pin time, so pinning again moves the item's pin to `at`.
    STORE_TRY(conn.execute("UPDATE items SET pinned_at = ?1 WHERE id = ?2", at, id));
  } else {
    STORE_TRY(conn.execute("UPDATE items SET pinned_at = ?1 WHERE id = ?2", sql::Null{}, id));
  }
  // Decides on the outbox entry alone; the peer log above is written regardless of size. Kind 1
  // goes up to and including 1048576 bytes, so 1048577 stays out, while kinds 2 and 3 have no
  // limit here. The raw kind is tested, so an unknown one does not go out although it is displayed
  // as text.
  const bool travels = item.kind == 2 || item.kind == 3 || (item.kind == 1 && item.size >= 0 && item.size <= 1'048'576);
  if (sync_relevant && travels) STORE_TRY(record_item_op(conn, id, pinned, at));
  // Read before the commit, while the writer is still held, so the answer belongs to this very
  // state and a failed read undoes the pin too.
  auto top = latest_item_id(conn);
  if (!top) return fail(std::move(top).error());
  STORE_TRY(tx->commit());
  return top;
}

StoreResult<void> Store::pin_item_and_notify(std::string_view id, bool pinned) {
  // The writer guard is gone once this returns, so the calls below run after the commit and
  // without the writer mutex.
  auto top = set_pinned(id, pinned, util::now_ms());
  if (!top) return fail(std::move(top).error());
  wake_sync_signal();
  notify_store_changed();
  emit_event(ItemsChanged{std::nullopt, std::nullopt, std::move(*top)});
  return {};
}

StoreResult<std::optional<std::string>> Store::touch_item(std::string_view id, std::int64_t at) {
  auto w = writer();
  // A single statement that SQLite commits by itself when no transaction is open, so none is begun
  // here.
  STORE_TRY(w->execute("UPDATE items SET last_used_at = ?1 WHERE id = ?2", at, id));
  // Has to follow the UPDATE directly on the same connection, since another change would replace
  // the count. SQLite counts matched rows even if the value stays the same, so touching an item
  // twice with the same time is not reported as not found.
  if (w->changes() == 0) return fail(StoreError::not_found(std::string(id)));
  // Not necessarily the touched item: with `at` 100 and another item used at 200, the other one is
  // returned.
  return latest_item_id(w.conn());
}

StoreResult<void> Store::touch_item_and_notify(std::string_view id) {
  auto top = touch_item(id, util::now_ms());
  if (!top) return fail(std::move(top).error());
  // Emits the event only; unlike a pin, a touch does not wake the sync signal.
  emit_event(ItemsChanged{std::nullopt, std::nullopt, std::move(*top)});
  return {};
}

StoreResult<void> Store::rename_device(std::string_view name) {
  auto w = writer();
  // Taken after the writer; code that needs both locks must keep this order, or two threads could
  // each wait for the other.
  std::unique_lock lock(local_device_mutex_);
  STORE_TRY(w->execute("UPDATE devices SET name = ?1 WHERE id = ?2", name, local_device_.id));
  // Reached only when the UPDATE succeeded, so a failed rename leaves the old name in memory.
  local_device_.name = std::string(name);
  return {};
}

}  // namespace zorvane::store

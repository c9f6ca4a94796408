#include "core/store/journal/outbox.hpp"
#include "core/store/internal/connections.hpp"
#include "base/expected_macros.hpp"
#include "core/store/classify.hpp"

#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/journal/internal/outbox.hpp"
#include "core/store/journal/internal/sync_marks.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"

namespace zorvane::store {

namespace {

// The part of a text's cloud payload whose size the server limits.
struct TextPayloadSize {
  std::string text;
  std::optional<std::string> source_app;
  std::optional<std::string> source_title;
  std::uint64_t char_count = 0;
};

template <json::SelfOf<TextPayloadSize> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("text", v.text), json::field("source_app", v.source_app),
                      json::field("source_title", v.source_title), json::field("char_count", v.char_count));
}

StoreResult<bool> has_sync_state_row(sql::Connection& conn) {
  return conn.exists("SELECT 1 FROM sync_state WHERE id = 1");
}

// The device id that pins, unpins and deletions carry while signed out.
StoreResult<std::optional<std::string>> last_device_id(sql::Connection& conn) {
  return kv_get_text(conn, "last_device_id");
}

// The device id an operation of `type` is queued under, or none when the gate refuses it.
StoreResult<std::optional<std::string>> outbox_device(sql::Connection& conn, OpType type) {
  ZV_ASSIGN_OR_RETURN(auto active, active_sync_device_id(conn));
  if (active || type == OpType::Add) return active;
  ZV_ASSIGN_OR_RETURN(auto row, has_sync_state_row(conn));
  if (row) return std::optional<std::string>{};  // signed in, but disabled or paused
  return last_device_id(conn);
}

}  // namespace

tl::expected<std::string, std::string> encode_item_summary(const TextItemForSync& item) {
  // Payloads are small: start with room for 128 bytes.
  std::string out;
  out.reserve(128);
  ZV_TRY(zorvane::json::write_json(out, item), std::move(error.message));
  return out;
}

tl::expected<TextItemForSync, std::string> parse_item_summary(std::string_view json) {
  ZV_ASSIGN_OR_RETURN(auto item, zorvane::json::from_json<TextItemForSync>(json), std::move(error.message));
  return item;
}

StoreResult<bool> enqueue_outbox_op(sql::Connection& conn, OpType type, std::string_view item_id, std::int64_t ts,
                                    const std::optional<std::string>& payload) {
  ZV_ASSIGN_OR_RETURN(auto device, outbox_device(conn, type));
  if (!device) return false;
  OpWire op{base::new_ulid(ts), std::move(*device), ts, type, std::string(item_id), std::nullopt};
  auto body = write_op_wire(op);
  if (!body) return fail(StoreError::serialization(std::move(body).error()));
  std::optional<sql::Blob> payload_blob;
  if (payload) payload_blob.emplace(std::string_view(*payload));
  ZV_ASSIGN_OR_RETURN(auto st, conn.prepare(
      "INSERT INTO outbox (op_id, type, item_id, ts, body, tries, payload) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)"));
  st.bind(1, op.op_id).bind(2, op_type_code(type)).bind(3, item_id).bind(4, ts).bind(5, sql::Blob(std::string_view(*body)));
  if (payload_blob) {
    st.bind(6, *payload_blob);
  } else {
    st.bind(6, sql::Null{});
  }
  ZV_TRY(st.run());
  return true;
}

StoreResult<std::optional<TextItemForSync>> load_text_item_for_sync(sql::Connection& conn, std::string_view item_id) {
  return conn.query_row(
      "SELECT b.text, i.source_app, i.source_title, i.created_at, i.preview FROM items i JOIN item_bodies b ON "
      "b.item_rowid = i.rowid WHERE i.id = ?1 AND i.kind = 1 AND i.local_only = 0 AND b.text IS NOT NULL",
      [](const sql::Statement& st) {
        return st.row_as<TextItemForSync, std::string, std::optional<std::string>, std::optional<std::string>,
                         std::int64_t, std::string>();
      },
      item_id);
}

bool fits_sync_limits(const TextItemForSync& item) {
  return text_payload_fits(item.text, item.source_app, item.source_title, item.preview);
}

StoreResult<bool> enqueue_text_add(sql::Connection& conn, std::string_view item_id, std::int64_t ts,
                                   const TextItemForSync& item) {
  auto payload = encode_item_summary(item);
  if (!payload) return fail(StoreError::serialization(std::move(payload).error()));
  auto queued = enqueue_outbox_op(conn, OpType::Add, item_id, ts, *payload);
  if (!queued) return fail(std::move(queued).error());
  if (*queued) ZV_TRY(conn.execute("UPDATE items SET queued_add = 1 WHERE id = ?1", item_id));
  return *queued;
}

StoreResult<bool> queue_captured_text_add(const Store& store, sql::Connection& conn, std::string_view item_id,
                                          std::int64_t ts, const TextItemForSync& item, bool settings_unread) {
  auto queued = enqueue_text_add(conn, item_id, ts, item);
  if (!queued) return fail(std::move(queued).error());
  // While the settings cannot be read, their page of `kv` is damaged and nothing is written over
  // it (a write there fails, and so does the capture's commit after it): the flag stays absent,
  // as it then reads, and the copy is stored and queued. Its hash keeps the key it was made with.
  if (*queued && !store.hash_key() && !settings_unread) ZV_TRY(kv_set_flag(conn, "hash_dirty"));
  return *queued;
}

StoreResult<bool> item_add_is_covered(sql::Connection& conn, std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(auto queued, conn.exists("SELECT 1 FROM outbox WHERE item_id = ?1 AND type = ?2 LIMIT 1", item_id,
                         op_type_code(OpType::Add)));
  if (queued) return true;
  struct Row {
    std::int64_t origin, created_at, queued_add, kind;
  };
  auto row = conn.query_row(
      "SELECT origin, created_at, queued_add, kind FROM items WHERE id = ?1 AND local_only = 0",
      [](const sql::Statement& st) {
        return st.row_as<Row, std::int64_t, std::int64_t, std::int64_t, std::int64_t>();
      },
      item_id);
  if (!row) return fail(std::move(row).error());
  if (!*row) return false;
  if ((*row)->queued_add != 0 || (*row)->origin != 0) return true;
  if (is_kind((*row)->kind, ItemKindCode::Image) || is_kind((*row)->kind, ItemKindCode::Files)) return false;
  ZV_ASSIGN_OR_RETURN(auto switched, kv_has(conn, "account_switched"));
  if (switched) return false;
  ZV_ASSIGN_OR_RETURN(auto state, load_sync_state(conn));
  if (!state || (*row)->created_at < state->logged_in_at) return false;
  ZV_ASSIGN_OR_RETURN(auto item, load_text_item_for_sync(conn, item_id));
  if (!item) return true;
  return fits_sync_limits(*item);
}

StoreResult<bool> ensure_text_add_queued(sql::Connection& conn, std::string_view item_id, std::int64_t ts) {
  ZV_ASSIGN_OR_RETURN(auto device, active_sync_device_id(conn));
  if (!device) return false;
  ZV_ASSIGN_OR_RETURN(auto covered, item_add_is_covered(conn, item_id));
  if (covered) return true;
  ZV_ASSIGN_OR_RETURN(auto item, load_text_item_for_sync(conn, item_id));
  if (!item || !fits_sync_limits(*item)) return false;
  return enqueue_text_add(conn, item_id, ts, *item);
}

StoreResult<void> record_item_op(sql::Connection& conn, std::string_view item_id, bool pinned, std::int64_t ts) {
  ZV_ASSIGN_OR_RETURN(auto active, active_sync_device_id(conn));
  if (!active) {
    ZV_ASSIGN_OR_RETURN(auto row, has_sync_state_row(conn));
    if (row) return {};
    ZV_ASSIGN_OR_RETURN(auto last, last_device_id(conn));
    if (!last) return {};
  }
  ZV_ASSIGN_OR_RETURN(auto aliases, item_aliases(conn, item_id));
  std::vector<std::string> targets = std::move(aliases);
  const OpType type = pinned ? OpType::Pin : OpType::Unpin;
  ZV_ASSIGN_OR_RETURN(auto gone, is_item_deleted_remotely(conn, item_id));
  if (!gone) {
    ZV_ASSIGN_OR_RETURN(auto covered, item_add_is_covered(conn, item_id));
    if (covered) {
      targets.emplace_back(item_id);
    } else if (pinned && targets.empty()) {
      ZV_ASSIGN_OR_RETURN(auto queued, ensure_text_add_queued(conn, item_id, ts));
      if (queued) targets.emplace_back(item_id);
    }
  }
  for (const auto& target : targets) {
    ZV_TRY(enqueue_outbox_op(conn, type, target, ts));
  }
  return {};
}

StoreResult<bool> record_item_removal(sql::Connection& conn, std::string_view id, std::int64_t ts, bool media) {
  ZV_ASSIGN_OR_RETURN(auto gone, is_item_deleted_remotely(conn, id));
  if (gone) return false;
  ZV_ASSIGN_OR_RETURN(auto held, conn.query_row(
      "SELECT EXISTS(SELECT 1 FROM outbox WHERE item_id = ?1 AND type = ?2\nAND held_until IS NOT NULL)",
      [](const sql::Statement& st) { return st.get_bool(0); }, id, op_type_code(OpType::Add)));
  if (held.value_or(false)) {
    ZV_TRY(conn.execute("DELETE FROM outbox WHERE item_id = ?1", id));
    return false;
  }
  ZV_ASSIGN_OR_RETURN(auto queued, enqueue_outbox_op(conn, OpType::Delete, id, ts));
  if (!queued) return false;
  if (media) {
    ZV_TRY(conn.execute("UPDATE outbox SET media_delete = 1 WHERE item_id = ?1 AND type = ?2", id,
                        op_type_code(OpType::Delete)));
  }
  ZV_TRY(conn.execute(
      "INSERT INTO item_sync (item_id, pin_seq, del_seq, user_removed) VALUES (?1, NULL, 0, 1)\n"
      "ON CONFLICT(item_id) DO UPDATE SET del_seq = COALESCE(del_seq, 0), user_removed = 1",
      id));
  ZV_TRY(conn.execute("DELETE FROM outbox WHERE item_id = ?1 AND type IN (?2, ?3)", id, op_type_code(OpType::Pin),
                      op_type_code(OpType::Unpin)));
  return true;
}

StoreResult<std::uint64_t> rewrite_outbox_device(sql::Connection& conn, std::string_view device_id) {
  struct Row {
    std::int64_t rowid = 0;
    std::optional<sql::Bytes> body;  // none: a value that is no text at all, left as it is
  };
  // The stored bytes of a TEXT or BLOB body; none for a body of any other class.
  struct BodyIfBytes {
    using read_as = std::optional<sql::Bytes>;
    static StoreResult<read_as> read(const sql::Statement& st, int col) {
      const sql::ColumnType t = st.column_type(col);
      if (t != sql::ColumnType::Blob && t != sql::ColumnType::Text) return read_as{};
      return st.get_opt_bytes(col);
    }
  };
  auto rows = conn.query_rows("SELECT rowid, body FROM outbox",
                              [](const sql::Statement& st) { return st.row_as<Row, std::int64_t, BodyIfBytes>(); });
  if (!rows) return fail(std::move(rows).error());
  std::uint64_t rewritten = 0;
  for (const auto& row : *rows) {
    if (!row.body) continue;
    auto op = parse_op_wire(std::string_view(reinterpret_cast<const char*>(row.body->data()), row.body->size()));
    if (!op || op->device_id == device_id) continue;
    op->device_id = std::string(device_id);
    auto body = write_op_wire(*op);
    if (!body) return fail(StoreError::serialization(std::move(body).error()));
    ZV_TRY(conn.execute("UPDATE outbox SET body = ?1 WHERE rowid = ?2", sql::Blob(std::string_view(*body)), row.rowid));
    ++rewritten;
  }
  return rewritten;
}

bool text_payload_fits(std::string_view text, const std::optional<std::string>& source_app,
                       const std::optional<std::string>& source_title, std::string_view preview) {
  if (text.size() > kMaxCloudTextBytes) return false;
  const TextPayloadSize payload{std::string(text), source_app, source_title, base::utf8_scalar_count(text).value_or(0)};
  const std::uint64_t n = json::json_size(payload);
  const std::uint64_t m = preview.size();
  return n + m + 114 <= 1'572'864 && m + 41 <= 2'048;
}

}  // namespace zorvane::store

#include "core/store/history/rich.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>
#include <limits>

#include "base/expected_macros.hpp"
#include "core/store/store.hpp"
#include "core/store/history/internal/rich.hpp"
#include "base/encoding.hpp"

namespace zorvane::store {

std::optional<CapturedRich> sanitize_rich_forms(const CapturedRich& in) {
  CapturedRich out;
  if (in.html && !in.html->empty() && in.html->size() <= kMaxRichHtmlBytes &&
      in.html->find('\0') == std::string::npos) {
    out.html = in.html;
  }
  if (in.rtf) {
    std::size_t n = in.rtf->size();
    while (n > 0 && (*in.rtf)[n - 1] == 0) --n;
    static constexpr std::uint8_t kHead[] = {'{', '\\', 'r', 't', 'f'};
    if (n >= sizeof kHead && n <= kMaxRichRtfBytes && std::equal(std::begin(kHead), std::end(kHead), in.rtf->begin())) {
      out.rtf.emplace(in.rtf->begin(), in.rtf->begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  if (!out.html && !out.rtf) return std::nullopt;
  return out;
}

std::int64_t next_rich_ts(std::int64_t at, const std::optional<RichStamp>& previous) {
  if (!previous) return at;
  const std::int64_t above =
      previous->ts == std::numeric_limits<std::int64_t>::max() ? previous->ts : previous->ts + 1;
  return std::max(at, above);
}

StoreResult<void> upsert_item_rich(sql::Connection& conn, std::string_view item_id,
                                   const std::optional<CapturedRich>& forms, std::int64_t ts, std::string_view op) {
  ZV_ASSIGN_OR_RETURN(auto st, conn.prepare(
      "INSERT INTO item_rich (item_id, html, rtf, ts, op) VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "ON CONFLICT(item_id) DO UPDATE SET html = excluded.html, rtf = excluded.rtf,\n"
      "ts = excluded.ts, op = excluded.op"));
  st.bind(1, item_id);
  if (forms && forms->html) {
    st.bind(2, *forms->html);
  } else {
    st.bind(2, sql::Null{});
  }
  if (forms && forms->rtf) {
    st.bind(3, sql::Blob(*forms->rtf));
  } else {
    st.bind(3, sql::Null{});
  }
  st.bind(4, ts).bind(5, op);
  return st.run();
}

StoreResult<std::optional<ItemRich>> read_item_rich(sql::Connection& conn, std::string_view item_id) {
  return conn.query_row(
      "SELECT html, rtf, ts, op FROM item_rich WHERE item_id = ?1",
      [](const sql::Statement& row) -> StoreResult<ItemRich> {
        ZV_ASSIGN_OR_RETURN(auto cols, (row.columns<std::optional<std::string>, std::optional<sql::TextOrBlob>,
                                                   std::int64_t, std::string>()));
        auto& [html, rtf, ts, op] = cols;
        ItemRich r;
        if (html || rtf) r.forms = CapturedRich{std::move(html), std::move(rtf)};
        r.ts = ts;
        r.op = std::move(op);
        return r;
      },
      item_id);
}

StoreResult<std::optional<RichStamp>> rich_stamp(sql::Connection& conn, std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(auto row, read_item_rich(conn, item_id));
  if (row) return RichStamp{row->ts, std::move(row->op)};
  ZV_ASSIGN_OR_RETURN(auto created, conn.query_row(
      "SELECT created_at FROM items WHERE id = ?1 AND kind = 1",
      [](const sql::Statement& r) { return r.get_i64(0); }, item_id));
  if (!created) return std::optional<RichStamp>{};
  return RichStamp{*created, std::string(item_id)};
}

StoreResult<std::optional<WireRich>> rich_for_sync(sql::Connection& conn, std::string_view item_id) {
  using Result = std::optional<WireRich>;
  ZV_ASSIGN_OR_RETURN(auto shareable, conn.exists("SELECT 1 FROM items WHERE id = ?1 AND kind = 1 AND local_only = 0", item_id));
  if (!shareable) return Result{};
  ZV_ASSIGN_OR_RETURN(auto row, read_item_rich(conn, item_id));
  if (row) {
    if (row->op.empty()) return Result{};
    return Result{rich_to_wire(row->forms, row->ts, std::move(row->op))};
  }
  ZV_ASSIGN_OR_RETURN(auto stamp, rich_stamp(conn, item_id));
  if (!stamp) return Result{};
  return Result{rich_to_wire(std::nullopt, stamp->ts, std::move(stamp->op))};
}

WireRich rich_to_wire(const std::optional<CapturedRich>& forms, std::int64_t ts, std::string op) {
  WireRich w;
  w.ts = ts;
  w.op = std::move(op);
  if (forms) {
    w.html = forms->html;
    if (forms->rtf) {
      std::string text = base::base64url_encode(*forms->rtf);
      text.append((4 - text.size() % 4) % 4, '=');
      w.rtf = std::move(text);
    }
  }
  return w;
}

std::optional<CapturedRich> rich_from_wire(const WireRich& wire) {
  CapturedRich forms{wire.html, std::nullopt};
  if (wire.rtf && wire.rtf->size() <= kMaxWireRtfChars && wire.rtf->size() % 4 == 0) {
    std::string_view text = *wire.rtf;
    for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
    if (auto bytes = base::base64url_decode(text)) forms.rtf = std::move(*bytes);
  }
  return sanitize_rich_forms(forms);
}

StoreResult<bool> apply_rich_if_newer(sql::Connection& conn, std::string_view item_id, const WireRich& incoming) {
  ZV_ASSIGN_OR_RETURN(auto stamp, rich_stamp(conn, item_id));
  if (!stamp || incoming.op.empty()) return false;
  if (RichStamp{incoming.ts, incoming.op} <= *stamp) return false;
  ZV_TRY(upsert_item_rich(conn, item_id, rich_from_wire(incoming), incoming.ts, incoming.op));
  return true;
}

StoreResult<void> set_peer_item_rich(sql::Connection& conn, std::string_view item_id, std::int64_t created_at,
                                     const std::optional<WireRich>& incoming) {
  std::optional<CapturedRich> forms;
  RichStamp stamp{std::numeric_limits<std::int64_t>::min(), ""};
  if (incoming && !incoming->op.empty()) {
    forms = rich_from_wire(*incoming);
    stamp = RichStamp{incoming->ts, incoming->op};
  }
  if (!forms && stamp == RichStamp{created_at, std::string(item_id)}) return {};
  return upsert_item_rich(conn, item_id, forms, stamp.ts, stamp.op);
}

StoreResult<std::optional<CapturedRich>> Store::item_rich(std::string_view id) {
  auto conn = read();
  ZV_ASSIGN_OR_RETURN(auto row, read_item_rich(*conn, id));
  if (!row) return std::optional<CapturedRich>{};
  return std::move(row->forms);
}

}  // namespace zorvane::store

#include "core/store/sync_state.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/internal/sync_state.hpp"

#include "base/expected_macros.hpp"
#include "base/hash.hpp"

namespace zorvane::store {

namespace {

constexpr std::string_view kUpsert = "INSERT INTO kv (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v";

std::string bytes_to_string(const sql::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

StoreResult<std::optional<sql::Bytes>> kv_get(sql::Connection& conn, std::string_view key) {
  return conn.query_row("SELECT v FROM kv WHERE k = ?1", [](const sql::Statement& st) { return st.get_bytes(0); }, key);
}

StoreResult<std::optional<std::string>> kv_get_text(sql::Connection& conn, std::string_view key) {
  ZV_ASSIGN_OR_RETURN(auto v, kv_get(conn, key));
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>{bytes_to_string(*v)};
}

StoreResult<void> kv_set(sql::Connection& conn, std::string_view key, sql::Blob value) {
  return conn.execute(kUpsert, key, value);
}

StoreResult<void> kv_set(sql::Connection& conn, std::string_view key, std::string_view text) {
  return conn.execute(kUpsert, key, sql::Blob(text));
}

StoreResult<void> kv_delete(sql::Connection& conn, std::string_view key) {
  return conn.execute("DELETE FROM kv WHERE k = ?1", key);
}

StoreResult<void> kv_set_flag(sql::Connection& conn, std::string_view key) {
  return conn.execute("INSERT INTO kv (k, v) VALUES (?1, x'01') ON CONFLICT(k) DO UPDATE SET v = x'01'", key);
}

StoreResult<bool> kv_has(sql::Connection& conn, std::string_view key) {
  return conn.exists("SELECT 1 FROM kv WHERE k = ?1", key);
}

StoreResult<bool> is_hash_dirty(sql::Connection& conn) { return kv_has(conn, "hash_dirty"); }
StoreResult<bool> needs_image_rehash(sql::Connection& conn) { return kv_has(conn, "peer_rehash_images"); }

StoreResult<void> kv_put_opt(sql::Connection& conn, const std::optional<Fingerprint>& fingerprint) {
  if (fingerprint) return kv_set(conn, "last_host_fingerprint", sql::Blob(*fingerprint));
  return kv_delete(conn, "last_host_fingerprint");
}

StoreResult<std::optional<Fingerprint>> last_host_fingerprint(sql::Connection& conn) {
  return conn.query_row(
      "SELECT v FROM kv WHERE k = ?1",
      [](const sql::Statement& st) -> StoreResult<Fingerprint> {
        ZV_ASSIGN_OR_RETURN(auto b, st.get_blob(0));
        if (b.size() != 32) return fail(StoreError::database("last_host_fingerprint is not 32 bytes"));
        Fingerprint f{};
        std::copy(b.begin(), b.end(), f.begin());
        return f;
      },
      "last_host_fingerprint");
}

StoreResult<std::optional<std::array<std::uint8_t, 32>>> load_peer_hash_key(sql::Connection& conn) {
  ZV_ASSIGN_OR_RETURN(auto v, kv_get(conn, "peer_hash_key"));
  if (!v || v->size() != 32) return std::optional<std::array<std::uint8_t, 32>>{};
  std::array<std::uint8_t, 32> key{};
  std::copy(v->begin(), v->end(), key.begin());
  return key;
}

StoreResult<std::optional<SyncState>> load_sync_state(sql::Connection& conn) {
  return conn.query_row(
      "SELECT server_url, account, account_id, device_id, last_seq, enabled, logged_in_at, host_fingerprint "
      "FROM sync_state WHERE id = 1",
      [](const sql::Statement& st) -> StoreResult<SyncState> {
        ZV_ASSIGN_OR_RETURN(auto row, (st.columns<std::string, std::string, std::string, std::string, std::int64_t, bool,
                                                 std::int64_t, std::optional<sql::Bytes>>()));
        auto& [server_url, account, account_id, device_id, seq, enabled, at, fp] = row;
        SyncState s;
        s.server_url = std::move(server_url);
        s.account = std::move(account);
        s.account_id = std::move(account_id);
        s.device_id = std::move(device_id);
        s.last_seq = seq < 0 ? 0 : seq;
        s.enabled = enabled;
        s.logged_in_at = at;
        if (fp) {
          if (fp->size() != 32) return fail(StoreError::database("host_fingerprint is not 32 bytes"));
          Fingerprint f{};
          std::copy(fp->begin(), fp->end(), f.begin());
          s.host_fingerprint = f;
        }
        return s;
      });
}

StoreResult<void> set_last_seq(sql::Connection& conn, std::int64_t seq) {
  return conn.execute("UPDATE sync_state SET last_seq = ?1 WHERE id = 1", seq);
}

StoreResult<void> set_sync_paused(sql::Connection& conn, bool paused) {
  return conn.execute("UPDATE sync_state SET paused = ?1 WHERE id = 1", paused ? 1 : 0);
}

StoreResult<bool> is_sync_paused(sql::Connection& conn) {
  ZV_ASSIGN_OR_RETURN(auto r, conn.query_row("SELECT paused FROM sync_state WHERE id = 1",
                       [](const sql::Statement& st) { return st.get_bool(0); }));
  return r.value_or(false);
}

StoreResult<std::optional<std::string>> active_sync_device_id(sql::Connection& conn) {
  return conn.query_row("SELECT device_id FROM sync_state WHERE id = 1 AND enabled = 1 AND paused = 0",
                        [](const sql::Statement& st) { return st.get_text(0); });
}

StoreResult<std::optional<std::string>> load_device_id(sql::Connection& conn) {
  ZV_ASSIGN_OR_RETURN(auto row, conn.query_row("SELECT device_id FROM sync_state WHERE id = 1",
                         [](const sql::Statement& st) { return st.get_text(0); }));
  if (row) return row;
  return kv_get_text(conn, "last_device_id");
}

StoreResult<SyncAccount> load_sync_account(sql::Connection& conn) {
  ZV_ASSIGN_OR_RETURN(auto seq, conn.query_row("SELECT last_seq FROM sync_state WHERE id = 1",
                         [](const sql::Statement& st) { return st.get_i64(0); }));
  if (seq) return SyncAccount{true, *seq >= 2 ? *seq : 1};
  ZV_ASSIGN_OR_RETURN(auto last, kv_has(conn, "last_account_id"));
  return SyncAccount{last, 0};
}

StoreResult<bool> load_history_sync_mode(sql::Connection& conn) {
  ZV_ASSIGN_OR_RETURN(auto history, kv_has(conn, "sync_history"));
  if (!history) {
    ZV_ASSIGN_OR_RETURN(auto catching_up, kv_has(conn, "sync_catching_up"));
    if (!catching_up) return false;
  }
  return conn.exists("SELECT 1 FROM sync_state WHERE id = 1");
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

StoreResult<SyncHistory> load_sync_history(sql::Connection& conn) {
  ZV_ASSIGN_OR_RETURN(auto v, kv_get(conn, "sync_history"));
  if (!v) return SyncHistory{};
  const std::string text = bytes_to_string(*v);
  if (auto seq = parse_u64_decimal(text)) return SyncHistory{SyncHistory::Kind::Sequence, *seq};
  return SyncHistory{SyncHistory::Kind::Due, 0};
}

StoreResult<void> request_history_sync(sql::Connection& conn) {
  ZV_TRY(kv_set(conn, "sync_history", std::string_view("due")));
  return conn.execute("UPDATE sync_state SET last_seq = 0 WHERE id = 1");
}

std::string dk_check_hash(std::span<const std::uint8_t, 32> data_key) {
  static constexpr std::string_view kLabel = "clip/v0/dk-check";
  static constexpr std::uint8_t kZero[1] = {0};
  return base::digest_hex(base::sha256({base::text_bytes(kLabel), kZero, data_key}));
}

bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace zorvane::store

/*
 * Keeps the test server's accounts, devices, tokens, operation log, blobs and pair sessions in one
 * SQLite database, with the blobs' bytes as files in a folder next to it. A bearer token is turned
 * into a Caller first, and the calls made for a device then limit their queries to that caller's
 * account. Failures travel as a Refusal, which carries the HTTP status and error code; the TRY
 * macros turn store errors into one and leave the function early. Changes that span several
 * statements run in a transaction, so an early return leaves none of them behind. A blob's bytes
 * are written to a temporary file first and get their final name in the same step that records the
 * row.
 */
#include "testing/sync_server/state.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/encoding.hpp"
#include "base/expected_macros.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/unique_fd.hpp"
#include "crypto/pairing.hpp"
#include "proto/ids.hpp"
#include "proto/sync_op.hpp"

namespace zorvane::testing {

// One list serves both directions: set_info writes the settings row with it and load_settings
// reads it back. Renaming a key therefore changes what is expected of a database written earlier.
template <json::SelfOf<InfoSettings> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("mode", v.mode), json::field("server_version", v.server_version),
                      json::field("protocol", v.protocol), json::field("allow_register", v.allow_register),
                      json::field("features", v.features), json::field("max_chunk_bytes", v.max_chunk_bytes),
                      json::field("max_item_media_bytes", v.max_item_media_bytes));
}

namespace {

using store::StoreError;
using store::StoreResult;
using store::sql::Blob;
using store::sql::Bytes;
using store::sql::Statement;

// These two overloads let TRY take either kind of result: a store error becomes a 500, while a
// refusal passes through unchanged.
Refusal to_refusal(const StoreError& e) { return refuse(500, ApiErrorCode::Internal, e.message()); }
Refusal to_refusal(const Refusal& r) { return r; }

// Two steps are needed so that __LINE__ is expanded before it is pasted; with one, each temporary
// would be named after the word __LINE__ itself.
#define ZT_CAT2(a, b) a##b
#define ZT_CAT(a, b) ZT_CAT2(a, b)
// Evaluates a StoreResult or Answer; on failure returns its refusal from the enclosing function.
#define TRY(expr)                                                                   \
  do {                                                                              \
    auto&& try_r_ = (expr);                                                         \
    if (!try_r_) return tl::unexpected(to_refusal(try_r_.error()));                 \
  } while (0)
// This expands to several statements so that `lhs` can declare a variable in the enclosing scope.
// It therefore cannot be the body of an if without braces, and two uses on one line would clash
// over the temporary's name.
#define TRY_ASSIGN(lhs, expr)                                                             \
  auto ZT_CAT(try_v_, __LINE__) = (expr);                                                 \
  if (!ZT_CAT(try_v_, __LINE__)) return tl::unexpected(to_refusal(ZT_CAT(try_v_, __LINE__).error())); \
  lhs = std::move(*ZT_CAT(try_v_, __LINE__))

// Run at each open; IF NOT EXISTS leaves existing tables alone, so a column added here does not
// reach a database that already has the table. UNIQUE (account_id, op_id) backs the detection of
// repeated operations, and the null message columns of pair_sessions show how far a pairing has
// come.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS accounts (id TEXT PRIMARY KEY, head_seq INTEGER NOT NULL DEFAULT 0,
  floor_seq INTEGER NOT NULL DEFAULT 0, max_devices INTEGER, quota_bytes INTEGER,
  cloud_full INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, name TEXT NOT NULL,
  platform TEXT NOT NULL, credential_digest BLOB NOT NULL, paused INTEGER NOT NULL DEFAULT 0, last_seen INTEGER);
CREATE TABLE IF NOT EXISTS tokens (digest BLOB PRIMARY KEY, device_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ops (account_id TEXT NOT NULL, seq INTEGER NOT NULL, op_id TEXT NOT NULL,
  device_id TEXT NOT NULL, ts INTEGER NOT NULL, type INTEGER NOT NULL, item_id TEXT NOT NULL, item TEXT,
  PRIMARY KEY (account_id, seq), UNIQUE (account_id, op_id));
-- The bytes are files in the blob folder; "data" is no longer written.
CREATE TABLE IF NOT EXISTS blobs (account_id TEXT NOT NULL, id TEXT NOT NULL, data BLOB, size INTEGER NOT NULL,
  expired INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (account_id, id));
CREATE INDEX IF NOT EXISTS blobs_sizes ON blobs (account_id, id, size, expired);
CREATE TABLE IF NOT EXISTS recovery (account_id TEXT PRIMARY KEY, locator BLOB NOT NULL UNIQUE,
  auth_digest BLOB NOT NULL, wrapped BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS pair_sessions (id TEXT PRIMARY KEY, direction INTEGER NOT NULL, account_id TEXT,
  claim BLOB, answer BLOB, reveal BLOB, delivery BLOB, approved_name TEXT, approved_platform TEXT,
  approved_digest BLOB, enrolled INTEGER NOT NULL DEFAULT 0, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)";

// Whole seconds since the epoch, the unit of both last_seen and expires_at.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Digest digest_of(std::string_view text) { return base::sha256({base::text_bytes(text)}); }

// Different lengths are unequal at once; equal lengths are compared in a time that does not depend
// on where the bytes differ. Two empty spans are equal without their pointers being handed on.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

Refusal bad_request(std::string message) { return refuse(400, ApiErrorCode::BadRequest, std::move(message)); }
Refusal session_gone() { return refuse(404, ApiErrorCode::PairSessionNotFound, "no such pair session"); }

// A session id in a path: the unpadded base64url of 16 bytes.
bool valid_session_id(std::string_view id) {
  // Text that does not decode and text that decodes to another length are both turned down: 22
  // characters carry 16 bytes. Callers answer a failure just like an unknown session.
  auto b = base::base64url_decode(id);
  return b && b->size() == crypto::kPairSessionIdBytes;
}

}  // namespace

Refusal refuse(std::uint16_t status, ApiErrorCode code, std::string message) {
  return Refusal{status, code, std::move(message), std::nullopt};
}

// One random byte picks each character. 256 is a multiple of both 8 and 32, so the remainders
// favour no character: a byte of 200 picks index 0 in the first place (200 % 8) and index 8 in a
// later one (200 % 32). The first character comes from the first eight of the alphabet.
std::string new_id() {
  std::array<std::uint8_t, proto::kIdLength> r{};
  base::random_bytes(r);
  std::string out(proto::kIdLength, '0');
  out[0] = proto::kIdAlphabet[r[0] % 8];
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = proto::kIdAlphabet[r[i] % 32];
  return out;
}

namespace {

// temp_blob_file appends this and prepare_blob_dir removes by it, so the two must agree. Stored
// blobs have plain hex names and cannot match it.
constexpr std::string_view kTempSuffix = ".tmp";

// Removes the temporary files a run that ended mid-write left behind.
tl::expected<void, std::string> prepare_blob_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A folder that already exists is no error here, so reopening an existing state passes.
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(dir.string() + ": " + ec.message());
  // The overloads with an error code keep exceptions out. A folder that cannot be listed ends the
  // loop and is reported below it.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "ab12.tmp" is removed, while a file named just ".tmp" is left because nothing stands before
    // the suffix.
    if (name.size() > kTempSuffix.size() && name.ends_with(kTempSuffix)) std::filesystem::remove(it->path(), ec);
  }
  if (ec) return tl::unexpected(dir.string() + ": " + ec.message());
  return {};
}

// Names the file without its folder. Callers pass errno as an argument, so it is read before the
// string building here can change it.
Refusal file_refusal(const std::filesystem::path& path, int err) {
  return refuse(500, ApiErrorCode::Internal, path.filename().string() + ": " + std::strerror(err));
}

}  // namespace

tl::expected<std::unique_ptr<State>, std::string> State::open(const std::filesystem::path& file,
                                                              const std::filesystem::path& blob_dir) {
  // The steps depend on each other: the folder must exist before blobs can be placed in it, and
  // the settings table before load_settings reads it. A failure at any step gives no State.
  ZV_TRY(prepare_blob_dir(blob_dir));
  ZV_ASSIGN_OR_RETURN(auto db, store::sql::Connection::open(file, store::sql::OpenMode::ReadWriteCreate),
      error.message());
  // With synchronous off, SQLite does not wait for the disk at a commit. That is fast, but a power
  // cut can cost data, which a crash of this process alone does not.
  ZV_TRY(db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"), error.message());
  ZV_TRY(db->exec(kSchema), error.message());
  std::unique_ptr<State> s(new State(std::move(db), blob_dir));
  ZV_TRY(s->load_settings(), error.message);
  return s;
}

Answer<void> State::load_settings() {
  TRY_ASSIGN(auto text, db_->query_row(
                            "SELECT value FROM settings WHERE key = 'info'",
                            [](const Statement& st) { return st.get_text(0); }));
  // A new database has no such row, and `info_` then keeps the values it was built with.
  if (!text) return {};
  // Stored settings that do not parse make the opening fail; they are not silently replaced by
  // defaults.
  ZV_ASSIGN_OR_RETURN(auto s, json::from_json<InfoSettings>(*text),
      refuse(500, ApiErrorCode::Internal, "stored settings: " + error.message));
  info_ = std::move(s);
  return {};
}

Answer<void> State::set_info(const InfoSettings& s) {
  ZV_ASSIGN_OR_RETURN(auto text, json::to_json(s), bad_request(error.message));
  // The database is written before `info_`, so a failed write leaves the settings in memory as
  // they were.
  TRY(db_->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('info', ?1)", text));
  info_ = s;
  return {};
}

// ---- bearer and devices --------------------------------------------------------------------

Answer<Caller> State::authenticate(std::string_view token) {
  const auto unauthorized = refuse(401, ApiErrorCode::Unauthorized, "missing or unknown bearer token");
  if (token.empty()) return tl::unexpected(unauthorized);
  // The tokens table holds digests, not tokens, so the bearer's text is hashed before the lookup.
  const auto d = digest_of(token);
  // The join makes a token count only while its device exists; an unknown token and one without a
  // device both give no row and the same 401.
  TRY_ASSIGN(auto row, db_->query_row(
                           "SELECT d.id, d.account_id, d.paused FROM tokens t JOIN devices d ON d.id = t.device_id "
                           "WHERE t.digest = ?1",
                           [](const Statement& st) { return st.row_as<Caller, std::string, std::string, bool>(); },
                           Blob(d)));
  if (!row) return tl::unexpected(unauthorized);
  // Even a request that just reads writes here, to keep last_seen current. The paused flag goes
  // out with the caller and is not judged here.
  TRY(db_->execute("UPDATE devices SET last_seen = ?1 WHERE id = ?2", now_s(), row->device_id));
  return *row;
}

// 32 random bytes become 43 characters of text. The digest is taken over that text, because that
// is what authenticate receives; the token itself is not stored and cannot be read back later.
// Tokens issued earlier to the same device stay valid.
Answer<std::string> State::issue_token(std::string_view device_id) {
  std::array<std::uint8_t, 32> raw{};
  base::random_bytes(raw);
  std::string token = base::base64url_encode(raw);
  TRY(db_->execute("INSERT INTO tokens (digest, device_id) VALUES (?1, ?2)", Blob(digest_of(token)), device_id));
  return token;
}

Answer<sync::DeviceTokenResponse> State::device_token(const crypto::DeviceTokenRequest& r) {
  const auto unauthorized = refuse(401, ApiErrorCode::Unauthorized, "unknown device or credential");
  struct Row {
    std::string account_id;
    Bytes digest;
  };
  TRY_ASSIGN(auto row, db_->query_row(
                           "SELECT account_id, credential_digest FROM devices WHERE id = ?1",
                           [](const Statement& st) { return st.row_as<Row, std::string, Bytes>(); }, r.device_id));
  // An unknown device and a wrong credential get the same answer, so the reply does not tell which
  // ids exist. `row` is tested first because it is read right after.
  if (!row || !same_bytes(row->digest, crypto::credential_digest(r.device_credential))) {
    return tl::unexpected(unauthorized);
  }
  TRY_ASSIGN(auto token, issue_token(r.device_id));
  return sync::DeviceTokenResponse{row->account_id, std::move(token)};
}

// Registers nothing and reserves nothing. For the count to hold, it has to run in the same
// transaction as the insert, as it does when joining by recovery and when enrolling.
Answer<void> State::check_device_seat(std::string_view account_id) {
  struct Row {
    std::optional<std::int64_t> max;
    std::int64_t count;
  };
  TRY_ASSIGN(auto row,
             db_->query_row("SELECT max_devices, (SELECT COUNT(*) FROM devices WHERE account_id = ?1) FROM accounts "
                            "WHERE id = ?1",
                            [](const Statement& st) { return st.row_as<Row, std::optional<std::int64_t>, std::int64_t>(); },
                            account_id));
  if (!row) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such account"));
  // A null maximum means no limit. With a maximum of 3, two devices leave room for one more, while
  // three give 3 >= 3 and a refusal.
  if (row->max && row->count >= *row->max) {
    return tl::unexpected(refuse(409, ApiErrorCode::DeviceLimitReached, "the account has no free device seat"));
  }
  return {};
}

Answer<void> State::register_device(std::string_view account_id, const crypto::DeviceRecord& d,
                                    std::span<const std::uint8_t> credential_digest) {
  // Device ids are unique across all accounts. Asking first turns a clash into a 409; the insert
  // alone would fail on the primary key and come out as a 500.
  TRY_ASSIGN(const bool taken, db_->exists("SELECT 1 FROM devices WHERE id = ?1", d.id));
  if (taken) return tl::unexpected(refuse(409, ApiErrorCode::Conflict, "device id already registered"));
  TRY(db_->execute(
      "INSERT INTO devices (id, account_id, name, platform, credential_digest, last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      d.id, account_id, d.name, d.platform, Blob(credential_digest), now_s()));
  return {};
}

Answer<sync::DeviceSessionResponse> State::create_account(const crypto::CreateAccountRequest& r) {
  if (!info_.allow_register) return tl::unexpected(refuse(403, ApiErrorCode::Forbidden, "registration is closed"));
  ZV_TRY(crypto::check_create_account_request(r), bad_request(error.message()));
  // Account, first device and token belong together: if the device id is taken, the early return
  // rolls back and no account without a device remains. Immediate mode takes the write lock at the
  // start.
  auto tx = store::sql::Transaction::begin(*db_, store::sql::BeginMode::Immediate);
  TRY(tx);
  const std::string account = new_id();
  TRY(db_->execute("INSERT INTO accounts (id) VALUES (?1)", account));
  TRY(register_device(account, r.device, crypto::credential_digest(r.device_credential)));
  TRY_ASSIGN(auto token, issue_token(r.device.id));
  TRY(tx->commit());
  // The last value is the head of the log, 0 because a new account has no operations.
  return sync::DeviceSessionResponse{account, std::move(token), 0};
}

Answer<void> State::set_recovery(const Caller& c, const crypto::RecoverySetRequest& r) {
  if (r.wrapped_dk_recovery.empty()) return tl::unexpected(bad_request("empty wrapped_dk_recovery"));
  // This has to come before the write: the locator is UNIQUE, so INSERT OR REPLACE would otherwise
  // delete the other account's row to make room. The caller's own row is left out of the question,
  // so it can be set again with the same locator.
  TRY_ASSIGN(const bool other, db_->exists("SELECT 1 FROM recovery WHERE locator = ?1 AND account_id != ?2",
                                            Blob(r.locator.array()), c.account_id));
  if (other) return tl::unexpected(refuse(409, ApiErrorCode::Conflict, "locator in use"));
  TRY(db_->execute("INSERT OR REPLACE INTO recovery (account_id, locator, auth_digest, wrapped) VALUES (?1, ?2, ?3, ?4)",
                   c.account_id, Blob(r.locator.array()),
                   Blob(base::sha256({std::span<const std::uint8_t>(r.recovery_auth.array())})),
                   Blob(r.wrapped_dk_recovery)));
  return {};
}

Answer<sync::RecoveryJoinResponse> State::recovery_join(const crypto::RecoveryJoinRequest& r) {
  ZV_TRY(crypto::check_recovery_join_request(r), bad_request(error.message()));
  struct Row {
    std::string account_id;
    Bytes auth;
    Bytes wrapped;
  };
  TRY_ASSIGN(auto row, db_->query_row(
                           "SELECT account_id, auth_digest, wrapped FROM recovery WHERE locator = ?1",
                           [](const Statement& st) { return st.row_as<Row, std::string, Bytes, Bytes>(); },
                           Blob(r.locator.array())));
  // The table holds the hash of the recovery secret, so the one sent is hashed for the comparison.
  // An unknown locator and a wrong secret both end in the same 404.
  const auto auth = base::sha256({std::span<const std::uint8_t>(r.recovery_auth.array())});
  if (!row || !same_bytes(row->auth, auth)) {
    return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such recovery record"));
  }
  // The seat check, the insert and the token share one transaction, so no other writer can take
  // the last seat between them.
  auto tx = store::sql::Transaction::begin(*db_, store::sql::BeginMode::Immediate);
  TRY(tx);
  TRY(check_device_seat(row->account_id));
  TRY(register_device(row->account_id, r.device, crypto::credential_digest(r.device_credential)));
  TRY_ASSIGN(auto token, issue_token(r.device.id));
  // Read inside the transaction, so the head told to the new device matches the log at the moment
  // it joined.
  TRY_ASSIGN(const auto head, head_seq(row->account_id));
  TRY(tx->commit());
  return sync::RecoveryJoinResponse{row->account_id, std::move(token), head, std::move(row->wrapped)};
}

Answer<sync::DeviceListResponse> State::list_devices(const Caller& c) {
  TRY_ASSIGN(auto rows, db_->query_rows(
                            "SELECT id, name, platform, last_seen FROM devices WHERE account_id = ?1 ORDER BY rowid",
                            [](const Statement& st) {
                              // The types follow the order of the selected columns; changing one
                              // list means changing the other.
                              return st.row_as<sync::DeviceEntry, std::string, std::string, std::string,
                                               std::optional<std::int64_t>>();
                            },
                            c.account_id));
  // Marks the device that is asking, which the table cannot know.
  for (auto& d : rows) d.current = d.id == c.device_id;
  return sync::DeviceListResponse{std::move(rows)};
}

Answer<void> State::rename_device(const Caller& c, std::string_view id, std::string_view name) {
  ZV_TRY(crypto::check_device_name(name), bad_request(error.message()));
  TRY(db_->execute("UPDATE devices SET name = ?1 WHERE id = ?2 AND account_id = ?3", name, id, c.account_id));
  // The account is part of the condition, so another account's device changes no row and gets the
  // same 404 as one that does not exist.
  if (db_->changes() == 0) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such device"));
  return {};
}

Answer<void> State::delete_device(const Caller& c, std::string_view id) {
  // Ownership is settled here because the two deletes below go by the device id alone.
  TRY_ASSIGN(const bool mine, db_->exists("SELECT 1 FROM devices WHERE id = ?1 AND account_id = ?2", id, c.account_id));
  if (!mine) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such device"));
  auto tx = store::sql::Transaction::begin(*db_, store::sql::BeginMode::Immediate);
  TRY(tx);
  // Tokens refer to a device just by its id. Left behind, they would work again as soon as a
  // device registered under the same id.
  TRY(db_->execute("DELETE FROM tokens WHERE device_id = ?1", id));
  TRY(db_->execute("DELETE FROM devices WHERE id = ?1", id));
  TRY(tx->commit());
  return {};
}

Answer<sync::AccountUsageResponse> State::usage(const Caller& c) {
  struct Row {
    std::optional<std::int64_t> max_devices;
    std::optional<std::int64_t> quota;
    std::int64_t used;
  };
  // The sum over no rows is null, which COALESCE makes 0. Expired blobs do not count, in line with
  // check_put.
  TRY_ASSIGN(auto row, db_->query_row(
                           "SELECT max_devices, quota_bytes, (SELECT COALESCE(SUM(size), 0) FROM blobs WHERE "
                           "account_id = ?1 AND expired = 0) FROM accounts WHERE id = ?1",
                           [](const Statement& st) {
                             return st.row_as<Row, std::optional<std::int64_t>, std::optional<std::int64_t>,
                                              std::int64_t>();
                           },
                           c.account_id));
  if (!row) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such account"));
  TRY_ASSIGN(auto devices, db_->query_rows("SELECT id, paused FROM devices WHERE account_id = ?1 ORDER BY rowid",
                                           [](const Statement& st) {
                                             return st.row_as<sync::DeviceUsage, std::string, bool>();
                                           },
                                           c.account_id));
  sync::AccountUsageResponse u;
  u.device_count = devices.size();
  // A null limit in the table leaves the field of the answer unset, so "no limit" is not mistaken
  // for 0.
  if (row->max_devices) u.max_devices = static_cast<std::uint64_t>(*row->max_devices);
  u.used_bytes = static_cast<std::uint64_t>(row->used);
  if (row->quota) u.quota_bytes = static_cast<std::uint64_t>(*row->quota);
  u.devices = std::move(devices);
  return u;
}

// ---- operations ----------------------------------------------------------------------------

Answer<std::uint64_t> State::head_seq(std::string_view account_id) {
  // An unknown account gives 0, the same as an empty log; a caller that must tell them apart has
  // to look further, as compact does.
  TRY_ASSIGN(auto head, db_->query_row("SELECT head_seq FROM accounts WHERE id = ?1",
                                       [](const Statement& st) { return st.get_i64(0); }, account_id));
  return static_cast<std::uint64_t>(head.value_or(0));
}

Answer<sync::PostOpsResponse> State::push_ops(const Caller& c, const sync::PostOpsRequest& r) {
  if (c.paused) return tl::unexpected(refuse(403, ApiErrorCode::DevicePaused, "this device is paused"));
  // Every operation is checked, and every blob an add names must be stored, before any is taken.
  std::vector<std::optional<std::string>> items;
  for (const auto& op : r.ops) {
    std::optional<proto::SyncItem> item;
    if (op.item) {
      // The item passes through JSON text to become a proto::SyncItem, so one that does not fit
      // that type is a 400 before anything is written.
      ZV_ASSIGN_OR_RETURN(auto text, json::to_json(*op.item), bad_request(error.message));
      ZV_ASSIGN_OR_RETURN(auto parsed, json::from_json<proto::SyncItem>(text), bad_request("item: " + error.message));
      item = std::move(parsed);
    }
    ZV_TRY(proto::validate_op(op.op_id, op.device_id, op.ts, op.type, op.item_id, item ? &*item : nullptr),
        bad_request(error.message()));
    if (item) {
      std::vector<std::string> blobs = item->blob_ids;
      if (item->blob_id) blobs.push_back(*item->blob_id);
      for (const auto& b : blobs) {
        // An expired blob counts as missing, and so does one stored by another account.
        TRY_ASSIGN(const bool stored, db_->exists("SELECT 1 FROM blobs WHERE account_id = ?1 AND id = ?2 AND "
                                                   "expired = 0",
                                                   c.account_id, b));
        if (!stored) return tl::unexpected(refuse(409, ApiErrorCode::BlobMissing, "blob " + b + " is not stored"));
      }
      ZV_ASSIGN_OR_RETURN(auto text, json::to_json(*item), bad_request(error.message));
      items.emplace_back(std::move(text));
    } else {
      // Operations without an item still add an entry, stored as null. This keeps items[i] in step
      // with r.ops[i] for the insert loop below.
      items.emplace_back();
    }
  }
  auto tx = store::sql::Transaction::begin(*db_, store::sql::BeginMode::Immediate);
  TRY(tx);
  // Read under the write lock, so no other writer can give out the same sequence numbers.
  TRY_ASSIGN(std::uint64_t head, head_seq(c.account_id));
  sync::PostOpsResponse out;
  for (std::size_t i = 0; i < r.ops.size(); ++i) {
    const auto& op = r.ops[i];
    TRY_ASSIGN(auto seen, db_->query_row("SELECT seq FROM ops WHERE account_id = ?1 AND op_id = ?2",
                                         [](const Statement& st) { return st.get_i64(0); }, c.account_id, op.op_id));
    // A repeated operation reports the number it already has and uses up none. With the head at 7,
    // pushing a new one, one stored as 5 and another new one gives 8, 5 and 9, and the head
    // becomes 9. A repeat within one request is found too, since the earlier insert is already
    // visible here.
    if (seen) {
      out.results.push_back(sync::OpResult{op.op_id, static_cast<std::uint64_t>(*seen), true});
      continue;
    }
    ++head;
    TRY(db_->execute(
        "INSERT INTO ops (account_id, seq, op_id, device_id, ts, type, item_id, item) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8)",
        c.account_id, head, op.op_id, op.device_id, op.ts, static_cast<std::int64_t>(op.type), op.item_id, items[i]));
    out.results.push_back(sync::OpResult{op.op_id, head, false});
  }
  // The head changes in the same transaction as the rows it counts, so a failure leaves both as
  // they were.
  TRY(db_->execute("UPDATE accounts SET head_seq = ?1 WHERE id = ?2", head, c.account_id));
  TRY(tx->commit());
  out.head_seq = head;
  return out;
}

Answer<sync::GetOpsResponseWire> State::pull_ops(const Caller& c, const PullQuery& q) {
  if (c.paused) return tl::unexpected(refuse(403, ApiErrorCode::DevicePaused, "this device is paused"));
  struct Row {
    std::int64_t head;
    std::int64_t floor;
  };
  TRY_ASSIGN(auto acc, db_->query_row("SELECT head_seq, floor_seq FROM accounts WHERE id = ?1",
                                      [](const Statement& st) { return st.row_as<Row, std::int64_t, std::int64_t>(); },
                                      c.account_id));
  if (!acc) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such account"));
  const auto head = static_cast<std::uint64_t>(acc->head);
  // A cursor at the floor is still good: with a floor of 10, after = 10 reads on from 11, while
  // after = 9 is refused. A history request skips the test and can read below the floor, because
  // compact raises the floor without deleting rows.
  if (!q.history && q.after < static_cast<std::uint64_t>(acc->floor)) {
    Refusal r = refuse(409, ApiErrorCode::Conflict, "the log below the cursor was compacted");
    // Gives this conflict its own code text, by which a client can tell it from other 409 answers.
    r.code_text = "cursor_expired";
    return tl::unexpected(std::move(r));
  }
  // 500 rows if the request names no limit, and 1000 at most.
  const std::uint64_t limit = std::min<std::uint64_t>(q.limit.value_or(500), 1000);
  // A `through` beyond the head is cut to the head, so the page does not run past the head it
  // reports.
  const std::uint64_t upper = std::min(q.through.value_or(head), head);
  struct OpRow {
    std::int64_t seq;
    std::string op_id, device_id;
    std::int64_t ts, type;
    std::string item_id;
    std::optional<std::string> item;
  };
  // The column is signed. A larger cursor is cut to the highest signed value, because a plain cast
  // would turn it negative and match the log from its start.
  const auto after = static_cast<std::int64_t>(std::min<std::uint64_t>(q.after, INT64_MAX));
  TRY_ASSIGN(auto rows, db_->query_rows(
                            "SELECT seq, op_id, device_id, ts, type, item_id, item FROM ops WHERE account_id = ?1 AND "
                            "seq > ?2 AND seq <= ?3 ORDER BY seq LIMIT ?4",
                            [](const Statement& st) {
                              return st.row_as<OpRow, std::int64_t, std::string, std::string, std::int64_t,
                                               std::int64_t, std::string, std::optional<std::string>>();
                            },
                            c.account_id, after, upper, limit + 1));
  sync::GetOpsResponseWire page;
  page.head_seq = head;
  // One row more than the limit was asked for: with a limit of 500, a 501st row shows that more
  // follow and is then dropped. This is about rows up to `through`, if one was given, not up to
  // the head.
  page.has_more = rows.size() > limit;
  if (page.has_more) rows.resize(limit);
  for (auto& r : rows) {
    proto::ServerOpWire op;
    op.seq = static_cast<std::uint64_t>(r.seq);
    op.op_id = std::move(r.op_id);
    op.device_id = std::move(r.device_id);
    op.ts = r.ts;
    op.type = static_cast<proto::OpType>(r.type);
    op.item_id = std::move(r.item_id);
    if (r.item) {
      auto item = json::from_json<proto::SyncItem>(*r.item);
      // One stored item that does not parse fails the page as a whole; leaving it out would hide a
      // gap from the client.
      if (!item) return tl::unexpected(refuse(500, ApiErrorCode::Internal, "stored item: " + item.error().message));
      op.item = std::move(*item);
    }
    page.ops.push_back(std::move(op));
  }
  return page;
}

// ---- blobs ---------------------------------------------------------------------------------

std::filesystem::path State::blob_path(std::string_view account_id, std::string_view id) const {
  // The account is part of the hash, so the same blob id in two accounts gives two files. The
  // slash keeps account "ab" with id "c" apart from "a" with "bc". The name is 64 hex digits
  // whatever the id contains; a change to this rule would lose sight of files already stored.
  const auto d = base::sha256({base::text_bytes(account_id), base::text_bytes("/"), base::text_bytes(id)});
  return blob_dir_ / base::hex_encode(d);
}

std::filesystem::path temp_blob_file(const std::filesystem::path& blob_dir) {
  // The random name lets several uploads of one blob run side by side. The file lies in the blob
  // folder itself, so the later rename stays within one file system and is a single step.
  std::array<std::uint8_t, 16> r{};
  base::random_bytes(r);
  return blob_dir / (base::hex_encode(r) + std::string(kTempSuffix));
}

Answer<void> State::check_put(const Caller& c, std::string_view id, std::uint64_t size) {
  if (c.paused) return tl::unexpected(refuse(403, ApiErrorCode::DevicePaused, "this device is paused"));
  // Tested before the database is asked, with a status of its own; the account's limits below both
  // answer 507.
  if (size > chunk_limit()) return tl::unexpected(refuse(413, ApiErrorCode::TooLarge, "blob over the chunk limit"));
  struct Row {
    std::optional<std::int64_t> quota;
    bool cloud_full;
    std::int64_t used_elsewhere;
  };
  // The blob's own old size is left out because a new upload replaces it. With a quota of 100 and
  // 60 bytes in other blobs, 40 bytes fit (60 + 40 is not over 100) and 41 do not, even if this id
  // already holds 30.
  TRY_ASSIGN(auto acc, db_->query_row(
                           "SELECT quota_bytes, cloud_full, (SELECT COALESCE(SUM(size), 0) FROM blobs WHERE "
                           "account_id = ?1 AND expired = 0 AND id != ?2) FROM accounts WHERE id = ?1",
                           [](const Statement& st) {
                             return st.row_as<Row, std::optional<std::int64_t>, bool, std::int64_t>();
                           },
                           c.account_id, id));
  if (!acc) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such account"));
  if (acc->cloud_full) return tl::unexpected(refuse(507, ApiErrorCode::CloudSpaceFull, "the cloud space is full"));
  if (acc->quota && acc->used_elsewhere + static_cast<std::int64_t>(size) > *acc->quota) {
    return tl::unexpected(refuse(507, ApiErrorCode::QuotaExceeded, "the account's quota is used up"));
  }
  return {};
}

Answer<void> State::put_blob(const Caller& c, std::string_view id, std::uint64_t size,
                             const std::filesystem::path& temp) {
  // From here on this call owns the temporary file: it is removed on the refusals below as well.
  // The member is a reference, so the path must live until the call returns, which the parameter
  // does.
  struct RemoveTemp {
    const std::filesystem::path& p;
    ~RemoveTemp() { ::unlink(p.c_str()); }  // no-op once renamed
  } remove_temp{temp};
  // Repeats the check made before the upload was accepted, since another blob may have used up the
  // quota in the meantime.
  TRY(check_put(c, id, size));
  const auto file = blob_path(c.account_id, id);
  // The row first: should the rename fail, the row is put back as it was by the rollback.
  auto tx = store::sql::Transaction::begin(*db_, store::sql::BeginMode::Immediate);
  TRY(tx);
  TRY(db_->execute("INSERT OR REPLACE INTO blobs (account_id, id, data, size, expired) VALUES (?1, ?2, NULL, ?3, 0)",
                   c.account_id, id, size));
  // The rename puts the new file in place of an older one for the same id in one step, so a reader
  // that opens the name gets either the old bytes or the new, not a mixture.
  if (::rename(temp.c_str(), file.c_str()) != 0) return tl::unexpected(file_refusal(file, errno));
  TRY(tx->commit());
  return {};
}

Answer<BlobState> State::blob_state(const Caller& c, std::string_view id) {
  struct Row {
    std::int64_t size;
    bool expired;
  };
  TRY_ASSIGN(auto r, db_->query_row("SELECT size, expired FROM blobs WHERE account_id = ?1 AND id = ?2",
                                    [](const Statement& st) { return st.row_as<Row, std::int64_t, bool>(); },
                                    c.account_id, id));
  // A blob that is not there is a normal answer, not a refusal; callers look at `present` first.
  if (!r) return BlobState{};
  return BlobState{true, r->expired, static_cast<std::uint64_t>(r->size)};
}

Answer<std::filesystem::path> State::blob_file(const Caller& c, std::string_view id) {
  // Returns a path, not an open file. The blob can still be deleted before it is opened, and
  // read_blob_file answers that case with a 404 as well.
  TRY_ASSIGN(auto st, blob_state(c, id));
  if (!st.present) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such blob"));
  if (st.expired) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "blob expired"));
  return blob_path(c.account_id, id);
}

Answer<void> State::delete_blob(const Caller& c, std::string_view id) {
  // The number of rows is not looked at, so deleting a blob that does not exist succeeds and a
  // repeated request does no harm. The row goes first: if that fails, the file is still there.
  TRY(db_->execute("DELETE FROM blobs WHERE account_id = ?1 AND id = ?2", c.account_id, id));
  ::unlink(blob_path(c.account_id, id).c_str());
  return {};
}

Answer<base::UniqueFd> create_blob_file(const std::filesystem::path& path) {
  // O_EXCL makes an existing name an error, so a file that is already there is not written over.
  // The mode gives access to the owner alone.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return tl::unexpected(file_refusal(path, errno));
  return fd;
}

Answer<void> write_blob_part(int fd, const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may take less than it was given, so the loop goes on from what is done: at offset
    // 1000 with 300 bytes written, the next call starts at 1300. The explicit offset makes the
    // file's own position irrelevant from one segment to the next.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    // A call broken off by a signal before it wrote anything is simply made again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno and would keep the loop going without progress, so it is
    // reported as an I/O error.
    if (n <= 0) return tl::unexpected(file_refusal(path, n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Answer<void> write_blob_file(const std::filesystem::path& path, std::string_view bytes) {
  TRY_ASSIGN(auto fd, create_blob_file(path));
  auto wrote = write_blob_part(fd.get(), path, 0, bytes);
  // Closing can report a write that failed late, so its result counts. The close runs in either
  // case, but its error does not replace an earlier one from writing.
  if (const int err = fd.close(); wrote && err != 0) wrote = tl::unexpected(file_refusal(path, err));
  // No partly written file stays under this name.
  if (!wrote) ::unlink(path.c_str());
  return wrote;
}

Answer<std::string> read_blob_file(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A file that is gone is a 404 like a missing row; other failures to open are the server's own
  // and give a 500.
  if (!fd && errno == ENOENT) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such blob"));
  if (!fd) return tl::unexpected(file_refusal(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(file_refusal(path, errno));
  // The size is fixed here, so bytes added to the file afterwards are not read.
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(file_refusal(path, errno));
    if (n == 0) return tl::unexpected(file_refusal(path, EIO));  // shorter than it was a moment ago
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// ---- pair sessions -------------------------------------------------------------------------

namespace {

// A session as stored. The message fields are empty until their step has been taken, and
// pair_action reads the progress from that. The order of the members follows the select in
// load_session.
struct PairRow {
  std::int64_t direction;
  std::optional<std::string> account_id;
  std::optional<Bytes> claim, answer, reveal, delivery;
  std::optional<std::string> approved_name, approved_platform;
  std::optional<Bytes> approved_digest;
  bool enrolled;
};

StoreResult<std::optional<PairRow>> load_session(store::sql::Connection& db, std::string_view id) {
  // Expired sessions are cleared away on each load, so no timer is needed and an expired one looks
  // as if it had never existed. With expires_at 1000 a session is still found in second 1000 and
  // gone in 1001.
  if (auto r = db.execute("DELETE FROM pair_sessions WHERE expires_at < ?1", now_s()); !r) return store::fail(r.error());
  return db.query_row(
      "SELECT direction, account_id, claim, answer, reveal, delivery, approved_name, approved_platform, "
      "approved_digest, enrolled FROM pair_sessions WHERE id = ?1",
      [](const Statement& st) {
        return st.row_as<PairRow, std::int64_t, std::optional<std::string>, std::optional<Bytes>, std::optional<Bytes>,
                         std::optional<Bytes>, std::optional<Bytes>, std::optional<std::string>,
                         std::optional<std::string>, std::optional<Bytes>, bool>();
      },
      id);
}

// The caller may act for the session's account: it has one and it is the caller's.
Answer<void> owner_only(const Caller* c, const PairRow& s) {
  // Without a bearer this is a 401; with one from outside the session's account, a 403. Once this
  // has passed, `c` is not null, which "approve" relies on.
  if (c == nullptr) return tl::unexpected(refuse(401, ApiErrorCode::Unauthorized, "missing bearer token"));
  if (!s.account_id || *s.account_id != c->account_id)
    return tl::unexpected(refuse(403, ApiErrorCode::Forbidden, "the session belongs to no account of this device"));
  return {};
}

}  // namespace

Answer<void> State::create_pair_session(const Caller* c, const crypto::CreatePairSessionRequest& r) {
  const std::string id = base::base64url_encode(r.session_id);
  // When the existing device shows the code, the session has to belong to its account from the
  // start. In the other direction it may begin without an account and get one by "takeover".
  if (r.direction == crypto::ShowMode::ExistingShows && c == nullptr)
    return tl::unexpected(refuse(401, ApiErrorCode::Unauthorized, "missing bearer token"));
  // Loading clears expired sessions first, so an old id can be used again once its time is up.
  TRY_ASSIGN(auto existing, load_session(*db_, id));
  if (existing) return tl::unexpected(refuse(409, ApiErrorCode::Conflict, "pair session exists"));
  std::optional<std::string> account;
  // A bearer ties the session to its account at once, whichever side shows the code.
  if (c != nullptr) account = c->account_id;
  TRY(db_->execute("INSERT INTO pair_sessions (id, direction, account_id, expires_at) VALUES (?1, ?2, ?3, ?4)", id,
                   static_cast<std::int64_t>(r.direction), account, now_s() + kPairSessionSeconds));
  return {};
}

Answer<sync::PairSessionResponse> State::poll_pair_session(const Caller* c, std::string_view id) {
  if (!valid_session_id(id)) return tl::unexpected(session_gone());
  TRY_ASSIGN(auto s, load_session(*db_, id));
  if (!s) return tl::unexpected(session_gone());
  // A caller without a bearer passes on the session id alone, as a new device has nothing else to
  // show. One from another account is refused, but a session without an account can be polled by
  // anyone who has the id.
  if (c != nullptr && s->account_id && *s->account_id != c->account_id)
    return tl::unexpected(refuse(403, ApiErrorCode::PairSessionClaimed, "the session belongs to another account"));
  return sync::PairSessionResponse{s->claim, s->answer, s->reveal, s->delivery};
}

Answer<void> State::delete_pair_session(const Caller* c, std::string_view id) {
  if (!valid_session_id(id)) return tl::unexpected(session_gone());
  TRY_ASSIGN(auto s, load_session(*db_, id));
  if (!s) return tl::unexpected(session_gone());
  if (c != nullptr && s->account_id && *s->account_id != c->account_id)
    return tl::unexpected(refuse(403, ApiErrorCode::Forbidden, "the session belongs to another account"));
  TRY(db_->execute("DELETE FROM pair_sessions WHERE id = ?1", id));
  return {};
}

namespace {

// Puts a message into its slot: the same bytes again succeed, other bytes are a conflict.
Answer<void> fill_slot(store::sql::Connection& db, std::string_view id, std::string_view column,
                       const std::optional<Bytes>& held, const std::vector<std::uint8_t>& bytes, ApiErrorCode taken) {
  // The message is checked before the slot, so a malformed one is a 400 even when the slot is
  // already filled.
  ZV_TRY(crypto::check_pairing_message(bytes, std::nullopt, std::nullopt, std::nullopt), bad_request(error.message()));
  if (held) {
    // A client that missed the answer can send the same message again without harm.
    if (same_bytes(*held, bytes)) return {};
    return tl::unexpected(refuse(409, taken, "the slot holds another message"));
  }
  // The column name is one of four fixed words chosen by the caller, never request text.
  const std::string sql = "UPDATE pair_sessions SET " + std::string(column) + " = ?1 WHERE id = ?2";
  // A column name cannot be bound as a parameter, so it is part of the SQL text; the values are
  // still bound.
  auto st = db.prepare_uncached(sql);
  TRY(st);
  st->bind_all(Blob(bytes), id);
  TRY(st->run());
  return {};
}

// Turns a body that does not parse as T into a 400 that carries the parser's message.
template <class T>
Answer<T> read_body(std::string_view body) {
  ZV_ASSIGN_OR_RETURN(auto r, json::from_json<T>(body), bad_request(error.message));
  return r;
}

}  // namespace

Answer<std::optional<sync::DeviceSessionResponse>> State::pair_action(const Caller* c, std::string_view id,
                                                                     std::string_view action, std::string_view body) {
  using None = std::optional<sync::DeviceSessionResponse>;
  if (!valid_session_id(id)) return tl::unexpected(session_gone());
  // `s` is read once, and the steps below judge by it: an answer needs a claim, a reveal an
  // answer, an approval a reveal, a delivery an approval, and enrolling a delivery. A step out of
  // turn is a conflict, except enrolling, which has a refusal of its own.
  TRY_ASSIGN(auto s, load_session(*db_, id));
  if (!s) return tl::unexpected(session_gone());
  const auto out_of_order = [](const char* what) { return refuse(409, ApiErrorCode::Conflict, what); };

  if (action == "takeover") {
    if (c == nullptr) return tl::unexpected(refuse(401, ApiErrorCode::Unauthorized, "missing bearer token"));
    // A repeated takeover by the same account is a 409. A session held by another account, or one
    // in which the existing device shows the code, is a 403.
    if (s->account_id && *s->account_id == c->account_id)
      return tl::unexpected(refuse(409, ApiErrorCode::Conflict, "the session is already this account's"));
    if (s->account_id || s->direction != static_cast<std::int64_t>(crypto::ShowMode::NewShows))
      return tl::unexpected(refuse(403, ApiErrorCode::PairSessionClaimed, "the session is taken"));
    TRY(db_->execute("UPDATE pair_sessions SET account_id = ?1 WHERE id = ?2", c->account_id, id));
    return None{};
  }
  if (action == "claim") {
    TRY_ASSIGN(auto b, read_body<crypto::PairClaimRequest>(body));
    // No bearer is asked for, as the claim may come from a device without an account. A second,
    // different claim is told that the session is claimed, not just that there is a conflict.
    TRY(fill_slot(*db_, id, "claim", s->claim, b.claim, ApiErrorCode::PairSessionClaimed));
    return None{};
  }
  if (action == "answer") {
    TRY(owner_only(c, *s));
    TRY_ASSIGN(auto b, read_body<sync::PairAnswerBody>(body));
    // The answer goes into the session the claim opened, so it is refused while that slot is
    // empty.
    if (!s->claim) return tl::unexpected(out_of_order("no claim to answer"));
    TRY(fill_slot(*db_, id, "answer", s->answer, b.answer, ApiErrorCode::Conflict));
    return None{};
  }
  if (action == "reveal") {
    TRY_ASSIGN(auto b, read_body<sync::PairRevealBody>(body));
    // Open without a bearer like the claim; what holds it back is that an answer must be there
    // first.
    if (!s->answer) return tl::unexpected(out_of_order("no answer yet"));
    TRY(fill_slot(*db_, id, "reveal", s->reveal, b.reveal, ApiErrorCode::Conflict));
    return None{};
  }
  if (action == "approve") {
    TRY(owner_only(c, *s));
    TRY_ASSIGN(auto b, read_body<sync::DeviceInfo>(body));
    ZV_TRY(crypto::check_device_name(b.name), bad_request(error.message()));
    ZV_TRY(crypto::check_device_platform(b.platform), bad_request(error.message()));
    if (b.credential_digest.size() != 32) return tl::unexpected(bad_request("credential_digest must be 32 bytes"));
    if (!s->reveal) return tl::unexpected(out_of_order("no reveal yet"));
    // The same approval sent again succeeds without a new seat check, while a changed name,
    // platform or digest is a conflict. Once given, an approval cannot be altered.
    if (s->approved_digest) {
      if (same_bytes(*s->approved_digest, b.credential_digest) && s->approved_name == b.name &&
          s->approved_platform == b.platform)
        return None{};
      return tl::unexpected(refuse(409, ApiErrorCode::Conflict, "approved with other details"));
    }
    // An early test that reserves nothing; enrolling checks again, since the seat may be gone by
    // then.
    TRY(check_device_seat(c->account_id));
    TRY(db_->execute("UPDATE pair_sessions SET approved_name = ?1, approved_platform = ?2, approved_digest = ?3 WHERE "
                     "id = ?4",
                     b.name, b.platform, Blob(b.credential_digest), id));
    return None{};
  }
  if (action == "deliver") {
    TRY(owner_only(c, *s));
    TRY_ASSIGN(auto b, read_body<sync::PairDeliveryBody>(body));
    // The digest doubles as the mark of approval, since it is written together with the name and
    // platform.
    if (!s->approved_digest) return tl::unexpected(out_of_order("not approved yet"));
    TRY(fill_slot(*db_, id, "delivery", s->delivery, b.delivery, ApiErrorCode::Conflict));
    return None{};
  }
  if (action == "enroll") {
    TRY_ASSIGN(auto b, read_body<crypto::DeviceTokenRequest>(body));
    const auto permit = refuse(403, ApiErrorCode::EnrollPermitInvalid, "no valid enrolment permit");
    // One refusal covers an unfinished session, one already used and, below, a wrong credential,
    // so the caller does not learn which it was.
    if (!s->delivery || !s->approved_digest || !s->account_id || s->enrolled) return tl::unexpected(permit);
    // Ties the enrolment to the approved device: the credential sent now must hash to the digest
    // that was approved.
    if (!same_bytes(*s->approved_digest, crypto::credential_digest(b.device_credential)))
      return tl::unexpected(permit);
    if (!proto::is_valid_id(b.device_id)) return tl::unexpected(bad_request("invalid device id"));
    auto tx = store::sql::Transaction::begin(*db_, store::sql::BeginMode::Immediate);
    TRY(tx);
    TRY(check_device_seat(*s->account_id));
    // Name and platform come from the approval, not from this request, so the device is listed as
    // the approving side saw it. The id is the device's own choice and is checked above.
    crypto::DeviceRecord d{b.device_id, s->approved_name.value_or(""), s->approved_platform.value_or("")};
    TRY(register_device(*s->account_id, d, *s->approved_digest));
    // Marked in the same transaction as the new device: a session enrols one device, and if a
    // later step fails the mark is rolled back too, so the device can try again.
    TRY(db_->execute("UPDATE pair_sessions SET enrolled = 1 WHERE id = ?1", id));
    TRY_ASSIGN(auto token, issue_token(b.device_id));
    TRY_ASSIGN(const auto head, head_seq(*s->account_id));
    TRY(tx->commit());
    // The one action that returns a record: the account, the token and the head of the log at that
    // moment.
    return None{sync::DeviceSessionResponse{*s->account_id, std::move(token), head}};
  }
  return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such action"));
}

// ---- test controls -------------------------------------------------------------------------

Answer<std::string> State::device_account(std::string_view device_id) {
  TRY_ASSIGN(auto a, db_->query_row("SELECT account_id FROM devices WHERE id = ?1",
                                    [](const Statement& st) { return st.get_text(0); }, device_id));
  if (!a) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such device"));
  return std::move(*a);
}

Answer<void> State::set_device_paused(std::string_view device_id, bool paused) {
  // Takes effect with the device's next request, because authenticate reads the flag each time.
  TRY(db_->execute("UPDATE devices SET paused = ?1 WHERE id = ?2", paused, device_id));
  if (db_->changes() == 0) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such device"));
  return {};
}

Answer<void> State::set_max_devices(std::string_view account_id, std::optional<std::uint64_t> max_devices) {
  // An empty value is stored as null and lifts the limit. A limit below the present number of
  // devices removes none of them but keeps new ones out.
  TRY(db_->execute("UPDATE accounts SET max_devices = ?1 WHERE id = ?2", max_devices, account_id));
  if (db_->changes() == 0) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such account"));
  return {};
}

Answer<void> State::set_quota(std::string_view account_id, std::optional<std::uint64_t> quota_bytes, bool cloud_full) {
  // Both settings are written together, so leaving out the quota lifts an earlier one.
  TRY(db_->execute("UPDATE accounts SET quota_bytes = ?1, cloud_full = ?2 WHERE id = ?3", quota_bytes, cloud_full,
                   account_id));
  if (db_->changes() == 0) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such account"));
  return {};
}

Answer<std::uint64_t> State::compact(std::string_view account_id, std::optional<std::uint64_t> through) {
  TRY_ASSIGN(const auto head, head_seq(account_id));
  // The floor cannot pass the head: with a head of 20, a request for 50 gives 20, and so does one
  // that names no number.
  const std::uint64_t floor = std::min(through.value_or(head), head);
  // MAX keeps a stored floor from moving back: at 10, a request for 6 leaves it at 10. The
  // operations themselves stay in the table.
  TRY(db_->execute("UPDATE accounts SET floor_seq = MAX(floor_seq, ?1) WHERE id = ?2", floor, account_id));
  // This is where an unknown account shows, as head_seq has just answered 0 for it.
  if (db_->changes() == 0) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such account"));
  return floor;
}

Answer<void> State::damage_blob(std::string_view account_id, std::string_view id, bool expire) {
  if (expire) {
    // An expired blob keeps its row, so a read can say that it expired and its size no longer
    // counts towards the quota. The other branch leaves no trace of the blob.
    TRY(db_->execute("UPDATE blobs SET data = NULL, expired = 1 WHERE account_id = ?1 AND id = ?2", account_id, id));
  } else {
    TRY(db_->execute("DELETE FROM blobs WHERE account_id = ?1 AND id = ?2", account_id, id));
  }
  // Tested before the file is removed, so an unknown blob ends here without touching the folder.
  if (db_->changes() == 0) return tl::unexpected(refuse(404, ApiErrorCode::NotFound, "no such blob"));
  ::unlink(blob_path(account_id, id).c_str());
  return {};
}

}  // namespace zorvane::testing

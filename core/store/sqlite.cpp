/*
 * Turns SQLite's C calls into StoreResult values and ties statements and transactions to C++
 * scopes. Connection::prepare lends a Statement; its binds remember their first failure, step()
 * returns that before SQLite runs, and the getters read the current row. The borrowed flag of a
 * cache entry is shared with the Statement through a pointer, and the Statement's destructor
 * clears it. Transaction sends BEGIN, COMMIT and ROLLBACK through the same connection. SQLite
 * errors from preparing, stepping or running a script pass through noted(), so the damage hook
 * hears of them before the caller does.
 */
#include "core/store/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>

#include "base/expected_macros.hpp"
#include "base/log.hpp"

namespace zorvane::store::sql {

namespace {

const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  // Reached only by a number outside the enum, since column_type() casts SQLite's int unchecked.
  return "Unknown";
}

// Copies the value out, because SQLite's pointer is valid only until the next step, reset or
// conversion of that column. The pointer is fetched before the size, so the size belongs to the
// form just fetched. A zero-length blob comes back as a null pointer and gives empty Bytes.
Bytes column_bytes(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, col));
  const int n = sqlite3_column_bytes(st, col);
  if (p == nullptr || n <= 0) return {};
  return Bytes(p, p + n);
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_in_use_(other.slot_in_use_),
      bind_error_(std::move(other.bind_error_)) {}

// A moved-from Statement has a null stmt_ and does nothing, so the slot is released only once. A
// cached statement is reset and its bindings cleared before the flag drops; otherwise the next
// borrower could run with this one's values.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (slot_in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *slot_in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

// Only the first failure is kept, and a later good bind or reset() does not clear it: every
// further step() of this Statement returns it.
void Statement::note_bind_error(int index, int rc) {
  if (rc == SQLITE_OK || bind_error_) return;
  bind_error_ = StoreError::database(
      "cannot bind parameter " + std::to_string(index) + ": " + sqlite3_errstr(rc), rc);
}

// For values refused before SQLite sees them, such as the unsigned 9223372036854775808, one more
// than INT64_MAX.
void Statement::note_bind_error(int index, const char* what) {
  if (bind_error_) return;
  bind_error_ = StoreError::database("cannot bind parameter " + std::to_string(index) + ": " + what);
}

Statement& Statement::bind(int index, std::int64_t v) {
  note_bind_error(index, sqlite3_bind_int64(stmt_, index, v));
  return *this;
}

Statement& Statement::bind(int index, double v) {
  note_bind_error(index, sqlite3_bind_double(stmt_, index, v));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  static const char kEmpty = '\0';
  const char* p = text.data() != nullptr ? text.data() : &kEmpty;
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's view may die
  // before step(). The length is passed, so no terminator is needed.
  note_bind_error(index, sqlite3_bind_text64(stmt_, index, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const Blob& blob) {
  static const std::uint8_t kEmpty = 0;
  // As with text, a null pointer would bind NULL; a valid pointer with size 0 binds an empty blob.
  const void* p = blob.bytes.data() != nullptr ? blob.bytes.data() : &kEmpty;
  note_bind_error(index, sqlite3_bind_blob64(stmt_, index, p, blob.bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, Null) {
  note_bind_error(index, sqlite3_bind_null(stmt_, index));
  return *this;
}

StoreResult<bool> Statement::step() {
  // Checked before take_fault(), so a statement with a bad binding does not use up a count of the
  // fault countdown.
  if (bind_error_) return fail(*bind_error_);
  if (conn_->take_fault()) return fail(StoreError::database("disk I/O error (injected)", SQLITE_IOERR));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is read before the reset below, while the connection's error state still describes
  // this step.
  StoreError e = conn_->noted(conn_->last_error(rc),
                              sqlite3_stmt_readonly(stmt_) != 0 ? DamagedAccess::Read : DamagedAccess::Write,
                              sqlite3_sql(stmt_) != nullptr ? sqlite3_sql(stmt_) : "");
  // Ends the failed run, so the statement does not stay active and can be stepped again.
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

// Bindings survive a reset: a parameter not bound again keeps its previous value. The returned
// code is dropped because it only repeats a failure that step() has already reported.
void Statement::reset() { sqlite3_reset(stmt_); }

StoreResult<void> Statement::run() {
  for (;;) {
    ZV_ASSIGN_OR_RETURN(auto r, step());
    if (!r) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// The class of the value in the current row, not the column's declared type. The cast relies on
// ColumnType having SQLite's own numbers.
ColumnType Statement::column_type(int col) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, col));
}

std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n != nullptr ? std::string(n) : std::string();
}

// Describes the current row's value, for example "invalid column type Text at index 2, name size
// (expected Integer)".
StoreError Statement::type_error(int col, ColumnType want) const {
  return StoreError::database("invalid column type " + std::string(type_name(column_type(col))) +
                              " at index " + std::to_string(col) + ", name " + column_name(col) +
                              " (expected " + type_name(want) + ")");
}

StoreResult<std::int64_t> Statement::get_i64(int col) const {
  if (column_type(col) != ColumnType::Integer) return fail(type_error(col, ColumnType::Integer));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

StoreResult<std::optional<std::int64_t>> Statement::get_opt_i64(int col) const {
  // NULL is tested first, because get_i64 would report it as a type error; the other optional
  // getters do the same.
  if (column_type(col) == ColumnType::Null) return std::optional<std::int64_t>{};
  ZV_ASSIGN_OR_RETURN(auto v, get_i64(col));
  return std::optional<std::int64_t>{v};
}

StoreResult<double> Statement::get_f64(int col) const {
  const ColumnType t = column_type(col);
  // An INTEGER is accepted and converted, so a stored 3 reads as 3.0; beyond 2^53 the result may
  // be rounded.
  if (t != ColumnType::Float && t != ColumnType::Integer) return fail(type_error(col, ColumnType::Float));
  return sqlite3_column_double(stmt_, col);
}

StoreResult<std::string> Statement::get_text(int col) const {
  if (column_type(col) != ColumnType::Text) return fail(type_error(col, ColumnType::Text));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked after sqlite3_column_text, so it counts the UTF-8 bytes just returned; zero bytes inside
  // the text are kept.
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return std::string();
  return std::string(p, static_cast<std::size_t>(n));
}

StoreResult<std::optional<std::string>> Statement::get_opt_text(int col) const {
  if (column_type(col) == ColumnType::Null) return std::optional<std::string>{};
  ZV_ASSIGN_OR_RETURN(auto v, get_text(col));
  return std::optional<std::string>{std::move(v)};
}

StoreResult<Bytes> Statement::get_blob(int col) const {
  if (column_type(col) != ColumnType::Blob) return fail(type_error(col, ColumnType::Blob));
  return column_bytes(stmt_, col);
}

StoreResult<std::optional<Bytes>> Statement::get_opt_blob(int col) const {
  if (column_type(col) == ColumnType::Null) return std::optional<Bytes>{};
  ZV_ASSIGN_OR_RETURN(auto v, get_blob(col));
  return std::optional<Bytes>{std::move(v)};
}

StoreResult<Bytes> Statement::get_bytes(int col) const {
  const ColumnType t = column_type(col);
  if (t != ColumnType::Blob && t != ColumnType::Text) return fail(type_error(col, ColumnType::Blob));
  return column_bytes(stmt_, col);
}

StoreResult<std::optional<Bytes>> Statement::get_opt_bytes(int col) const {
  if (column_type(col) == ColumnType::Null) return std::optional<Bytes>{};
  ZV_ASSIGN_OR_RETURN(auto v, get_bytes(col));
  return std::optional<Bytes>{std::move(v)};
}

// Any non-zero integer is true, also 2 or -1; NULL is a type error here, not false.
StoreResult<bool> Statement::get_bool(int col) const {
  auto v = get_i64(col);
  if (!v) return fail(std::move(v).error());
  return *v != 0;
}

// ---- Connection ----

StoreResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  const int flags = SQLITE_OPEN_NOMUTEX |
                    (mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the message lives in it. The
    // error is therefore built before the close; a null handle leaves only rc to describe the
    // failure.
    StoreError e = StoreError::database(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc),
                                        db != nullptr ? sqlite3_extended_errcode(db) : rc);
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  // Later errors carry the detailed code, whose low byte is still the primary one; is_damage_error
  // and is_disk_full_error mask for that reason.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  for (auto& [sql, c] : cache_) {
    // A statement still borrowed here outlives its connection, which is a programming error: it is
    // left to its Statement, and sqlite3_close_v2 keeps the database open until it is finalised.
    if (!c.in_use) sqlite3_finalize(c.stmt);
  }
  sqlite3_close_v2(db_);
}

// With the countdown at 3, two calls return false (3 to 2, 2 to 1) and the third returns true (1
// to 0). It then stays at 0, so one setting gives one failure.
bool Connection::take_fault() {
  if (fault_countdown_ == 0) return false;
  return --fault_countdown_ == 0;
}


StoreError Connection::noted(StoreError e, DamagedAccess access, std::string_view sql) const {
  if (damage_hook_ && is_damage_error(e)) damage_hook_(e, access, sql);
  return e;
}

// A script may hold several statements and gives no handle to ask about, so the connection
// decides: even a SELECT run by exec on a writable connection counts as a write.
DamagedAccess Connection::access_of_script() const {
  return sqlite3_db_readonly(db_, "main") == 1 ? DamagedAccess::Read : DamagedAccess::Write;
}

// Must be called before another SQLite call on this connection replaces its error state; rc serves
// only when that state holds no code.
StoreError Connection::last_error(int rc) const {
  return StoreError::database(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_) != 0 ? sqlite3_extended_errcode(db_) : rc);
}

// Runs without counting towards the fault countdown, which is why rollback() uses it. SQLite stops
// at the first failing statement, and outside a transaction the earlier ones stay in effect.
StoreResult<void> Connection::exec_raw(std::string_view script) {
  std::string text(script);  // sqlite3_exec needs a terminated string
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  StoreError e = StoreError::database(msg != nullptr ? msg : sqlite3_errstr(rc), sqlite3_extended_errcode(db_));
  sqlite3_free(msg);
  return fail(noted(std::move(e), access_of_script(), script));
}

StoreResult<void> Connection::exec(std::string_view script) {
  if (take_fault()) return fail(StoreError::database("disk I/O error (injected)", SQLITE_IOERR));
  return exec_raw(script);
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(this, it->second.stmt, &it->second.in_use);
  }
  // False here means the text is cached but borrowed, for example by a query whose row reader runs
  // the same SQL. The extra statement gets no slot and is finalised after use.
  const bool cache_it = it == cache_.end();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    cache_it ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  // A statement that cannot be prepared met the damage reading the schema.
  if (rc != SQLITE_OK) return fail(noted(last_error(rc), DamagedAccess::Read, sql));
  // Text that is empty or only a comment prepares without error but yields no statement.
  if (stmt == nullptr) return fail(StoreError::database("empty statement", SQLITE_MISUSE));
  if (!cache_it) return Statement(this, stmt, nullptr);
  // The Statement keeps a pointer to in_use inside the map; unordered_map elements do not move on
  // a rehash, so it stays valid as the cache grows.
  const auto pos = cache_.emplace(std::string(sql), Cached{stmt, true}).first;  // the text was not cached
  return Statement(this, stmt, &pos->second.in_use);
}

// The null slot makes the Statement's destructor finalise it.
StoreResult<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(noted(last_error(rc), DamagedAccess::Read, sql));
  if (stmt == nullptr) return fail(StoreError::database("empty statement", SQLITE_MISUSE));
  return Statement(this, stmt, nullptr);
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
// Counts rows of the latest INSERT, UPDATE or DELETE; other statements leave it unchanged, so read
// it straight after the write it is meant for.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---- Transaction ----

StoreResult<Transaction> Transaction::begin(Connection& conn, BeginMode mode) {
  // When BEGIN fails no Transaction exists, so nothing is rolled back. Immediate asks for the
  // write lock here; Deferred waits until a statement needs one.
  ZV_TRY(conn.exec(mode == BeginMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(&conn);
}

StoreResult<void> Transaction::commit() {
  if (conn_ == nullptr) return fail(StoreError::database("transaction already ended", SQLITE_MISUSE));
  auto r = conn_->exec("COMMIT");
  if (!r) {
    // A failed COMMIT, for example on a busy database, can leave the transaction open, and the
    // next BEGIN would then fail. The caller gets the COMMIT error, not that of the rollback.
    rollback();
    return r;
  }
  // Keeps the destructor from rolling back what was committed.
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // SQLite may already have ended the transaction after an error such as a full disk, and ROLLBACK
  // would then fail for want of one.
  if (conn_->in_transaction()) {
    // Nothing is left to undo when ROLLBACK fails (SQLite has ended the transaction itself, or the
    // connection is unusable and its next statement fails); it is said in the log.
    if (auto r = conn_->exec_raw("ROLLBACK"); !r) base::log_warn("rollback failed: " + r.error().message());
  }
  conn_ = nullptr;
}

}  // namespace zorvane::store::sql

namespace zorvane::store {

bool is_damage_error(const StoreError& e) {
  // SQLITE_CORRUPT is 11 and its extended form SQLITE_CORRUPT_VTAB is 267; 267 & 0xff gives 11, so
  // both match.
  const int primary = e.sqlite_code & 0xff;
  return e.kind == StoreErrorKind::Database && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB);
}

// A full disk shows up either as an errno from file work, an exhausted quota included, or as
// SQLITE_FULL from the database; kind decides which field is looked at.
bool is_disk_full_error(const StoreError& e) {
  if (e.kind == StoreErrorKind::Io) return e.os_error == ENOSPC || e.os_error == EDQUOT;
  return e.kind == StoreErrorKind::Database && (e.sqlite_code & 0xff) == SQLITE_FULL;
}

}  // namespace zorvane::store

// A thin RAII layer over the SQLite C API.
//
// - `Connection`: one database connection, opened in multi-thread mode (no SQLite mutex: the owner
//   serialises all use of one connection). It keeps a cache of prepared statements keyed by their
//   SQL text (sqlite3_prepare_v3 with SQLITE_PREPARE_PERSISTENT).
// - `Statement`: a borrowed prepared statement. Parameters are bound by number (?1 = index 1);
//   a binding failure is remembered and returned by the next step. When the Statement goes away it
//   is reset, its bindings cleared and it returns to the cache.
// - Typed column reads check the storage class (sqlite3_column_type) first, because SQLite's getters
//   convert silently; a column of another class is a database error.
// - `Transaction`: rolls back unless `commit()` succeeded, on every path out of its scope. It is
//   begun only by `run_transaction`, the one helper every write (and snapshot read) goes through.
// - A connection's damage hook hears of every SQLITE_CORRUPT and SQLITE_NOTADB it meets.
//
// All SQL text is the system's own; every value is a bound parameter.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zorvane::store::sql {

enum class OpenMode : std::uint8_t { ReadWriteCreate, ReadOnly };
// SQLite's storage classes, numbered as SQLite numbers them.
enum class ColumnType : int { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// A value bound as a BLOB. Values of the key-value table are always bound this way, also short
// texts and decimal numbers.
struct Blob {
  std::span<const std::uint8_t> bytes;
  Blob(std::span<const std::uint8_t> b) : bytes(b) {}  // NOLINT(google-explicit-constructor)
  Blob(const Bytes& b) : bytes(b) {}                   // NOLINT(google-explicit-constructor)
  template <std::size_t N>
  Blob(const std::array<std::uint8_t, N>& a) : bytes(a) {}  // NOLINT(google-explicit-constructor)
  explicit Blob(std::string_view s)
      : bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
};

class Connection;
class Statement;

// Column types of their own for get<>(), columns<>() and row_as<>(): each names the value it reads
// (`read_as`) and reads it with `static StoreResult<read_as> read(const Statement&, int col)`. Its
// std::optional form reads NULL as none and any other column as the type itself does.
template <class T>
concept ColumnReader = requires { typename T::read_as; };

// The stored bytes of a TEXT or BLOB column, unchanged, with the check of get_bytes.
struct TextOrBlob {
  using read_as = Bytes;
  [[nodiscard]] static StoreResult<Bytes> read(const Statement& st, int col);
};
// The same bytes as a std::string.
struct TextOrBlobString {
  using read_as = std::string;
  [[nodiscard]] static StoreResult<std::string> read(const Statement& st, int col);
};

// What a column type reads as: itself, or a ColumnReader's `read_as` (in a std::optional for its
// optional form).
template <class T>
struct ColumnValue {
  using type = T;
};
template <ColumnReader T>
struct ColumnValue<T> {
  using type = typename T::read_as;
};
template <ColumnReader T>
struct ColumnValue<std::optional<T>> {
  using type = std::optional<typename T::read_as>;
};
template <class T>
using column_value_t = typename ColumnValue<T>::type;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding. Index 1 is ?1. Integers wider than SQLite's signed 64 bits fail at the next step.
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const Blob& blob);
  Statement& bind(int index, Null);
  Statement& bind(int index, std::nullopt_t) { return bind(index, Null{}); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, bool v) { return bind(index, std::int64_t{v ? 1 : 0}); }
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, std::int64_t>)
  Statement& bind(int index, I v) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (v > static_cast<I>(INT64_MAX)) {
        note_bind_error(index, "integer out of range");
        return *this;
      }
    }
    return bind(index, static_cast<std::int64_t>(v));
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, Null{});
    return bind(index, *v);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement has finished.
  [[nodiscard]] StoreResult<bool> step();
  // Steps until the statement has finished (rows are skipped).
  [[nodiscard]] StoreResult<void> run();
  // Makes the statement ready to run again, for new bindings, before it has finished.
  void reset();

  [[nodiscard]] int column_count() const;
  [[nodiscard]] ColumnType column_type(int col) const;
  [[nodiscard]] std::string column_name(int col) const;

  // Typed reads of the current row. Each fails with a database error when the column has another
  // storage class; the optional forms accept NULL.
  [[nodiscard]] StoreResult<std::int64_t> get_i64(int col) const;
  [[nodiscard]] StoreResult<std::optional<std::int64_t>> get_opt_i64(int col) const;
  [[nodiscard]] StoreResult<double> get_f64(int col) const;  // INTEGER or FLOAT
  [[nodiscard]] StoreResult<std::string> get_text(int col) const;
  [[nodiscard]] StoreResult<std::optional<std::string>> get_opt_text(int col) const;
  [[nodiscard]] StoreResult<Bytes> get_blob(int col) const;
  [[nodiscard]] StoreResult<std::optional<Bytes>> get_opt_blob(int col) const;
  // The stored bytes of a TEXT or BLOB column (what was written, unchanged).
  [[nodiscard]] StoreResult<Bytes> get_bytes(int col) const;
  [[nodiscard]] StoreResult<std::optional<Bytes>> get_opt_bytes(int col) const;
  [[nodiscard]] StoreResult<bool> get_bool(int col) const;  // INTEGER, true when not 0

  // The typed read of one column chosen by the C++ type: std::int64_t, double, bool, std::string,
  // Bytes (a BLOB) and their std::optional forms, with the checks of the get_ functions above, or
  // a ColumnReader (such as TextOrBlob) and its std::optional form.
  template <class T>
  [[nodiscard]] StoreResult<column_value_t<T>> get(int col) const;
  // Columns first, first + 1, ... read as T..., or the first column's error.
  template <class... T>
  [[nodiscard]] StoreResult<std::tuple<column_value_t<T>...>> columns(int first = 0) const {
    std::tuple<StoreResult<column_value_t<T>>...> read = read_columns<T...>(first, std::index_sequence_for<T...>{});
    std::optional<StoreError> error;
    std::apply([&](const auto&... r) { ((error || r ? void() : void(error = r.error())), ...); }, read);
    if (error) return fail(std::move(*error));
    return std::apply([](auto&&... r) { return std::tuple<column_value_t<T>...>{std::move(*r)...}; },
                      std::move(read));
  }
  // The row brace-initialised from columns first, first + 1, ... read as T...:
  //   r.row_as<CandidateRow, std::optional<std::int64_t>, std::string>()
  template <class R, class... T>
  [[nodiscard]] StoreResult<R> row_as(int first = 0) const {
    auto cols = columns<T...>(first);
    if (!cols) return fail(std::move(cols).error());
    return std::apply([](auto&&... v) { return R{std::move(v)...}; }, std::move(*cols));
  }

  [[nodiscard]] sqlite3_stmt* raw() const { return stmt_; }

 private:
  template <class... T, std::size_t... I>
  std::tuple<StoreResult<column_value_t<T>>...> read_columns(int first, std::index_sequence<I...>) const {
    // Braced initialisation reads the columns in order.
    return std::tuple<StoreResult<column_value_t<T>>...>{get<T>(first + static_cast<int>(I))...};
  }
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool* slot_in_use)
      : conn_(conn), stmt_(stmt), slot_in_use_(slot_in_use) {}
  void note_bind_error(int index, int rc);
  void note_bind_error(int index, const char* what);
  [[nodiscard]] StoreError type_error(int col, ColumnType want) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool* slot_in_use_;  // the cache entry's borrowed flag; null for an uncached statement
  std::optional<StoreError> bind_error_;
};

class Connection {
 public:
  // Opens `path` in multi-thread mode (SQLITE_OPEN_NOMUTEX). ReadWriteCreate creates a missing
  // file; ReadOnly opens an existing one for reading.
  [[nodiscard]] static StoreResult<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                                     OpenMode mode);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of one or more statements without parameters.
  [[nodiscard]] StoreResult<void> exec(std::string_view script);
  // A statement from the cache, prepared on first use. When the cached statement for this text is
  // already borrowed (a statement run again while its own rows are being read), a fresh one is
  // prepared for this borrow.
  [[nodiscard]] StoreResult<Statement> prepare(std::string_view sql);
  // A statement prepared for this one use and finalized afterwards, for statement texts that vary
  // without bound (they would otherwise fill the cache).
  [[nodiscard]] StoreResult<Statement> prepare_uncached(std::string_view sql);

  // Prepares, binds ?1.. and runs a statement to its end.
  template <class... A>
  [[nodiscard]] StoreResult<void> execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(std::move(st).error());
    st->bind_all(args...);
    return st->run();
  }
  // Whether the query returns at least one row.
  template <class... A>
  [[nodiscard]] StoreResult<bool> exists(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(std::move(st).error());
    st->bind_all(args...);
    return st->step();
  }
  // The first row read by `read` (a callable `const Statement&` -> StoreResult<T>), or none.
  template <class F, class... A>
  [[nodiscard]] auto query_row(std::string_view sql, F&& read, const A&... args)
      -> StoreResult<std::optional<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
    auto st = prepare(sql);
    if (!st) return fail(std::move(st).error());
    st->bind_all(args...);
    auto row = st->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<T>{};
    auto v = read(std::as_const(*st));
    if (!v) return fail(std::move(v).error());
    return std::optional<T>{std::move(*v)};
  }
  // Every row read by `read`: the complete list, or the first error.
  template <class F, class... A>
  [[nodiscard]] auto query_rows(std::string_view sql, F&& read, const A&... args)
      -> StoreResult<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
    auto st = prepare(sql);
    if (!st) return fail(std::move(st).error());
    st->bind_all(args...);
    std::vector<T> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(std::move(row).error());
      if (!*row) return out;
      auto v = read(std::as_const(*st));
      if (!v) return fail(std::move(v).error());
      out.push_back(std::move(*v));
    }
  }

  // True while an explicit transaction is open on this connection.
  [[nodiscard]] bool in_transaction() const;
  [[nodiscard]] std::int64_t changes() const;
  [[nodiscard]] std::int64_t last_insert_rowid() const;
  [[nodiscard]] sqlite3* raw() const { return db_; }
  // The database error for SQLite's current error state of this connection (not passed to the
  // damage hook).
  [[nodiscard]] StoreError last_error(int rc) const;

  // Fault injection for tests: the n-th next call of `exec` or `Statement::step` on this connection
  // (n >= 1) fails with SQLite's I/O error instead of running. 0 switches it off. The ROLLBACK of a
  // `Transaction` is never failed this way.
  void fail_nth_operation(std::uint64_t n) { fault_countdown_ = n; }

  // Called each time SQLite reports this connection's database file damaged (SQLITE_CORRUPT or
  // SQLITE_NOTADB, any extended form), with the error, whether a read or a write met it, and the
  // statement's SQL text (never its bound values). It runs on the thread that ran the statement,
  // possibly while the caller holds store locks: it must take none of those.
  void set_damage_hook(DamageHook hook) { damage_hook_ = std::move(hook); }

 private:
  friend class Statement;
  friend class Transaction;
  explicit Connection(sqlite3* db) : db_(db) {}
  // Counts one operation; true when this one is to fail.
  bool take_fault();
  [[nodiscard]] StoreResult<void> exec_raw(std::string_view script);
  // Passes a damage error to the hook with what met it; returns the error.
  StoreError noted(StoreError e, DamagedAccess access, std::string_view sql) const;
  // A write unless this connection was opened read-only.
  [[nodiscard]] DamagedAccess access_of_script() const;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_;
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache_;
  std::uint64_t fault_countdown_ = 0;
  DamageHook damage_hook_;
};

// Whether an error is SQLite's report of a damaged database file (SQLITE_CORRUPT, SQLITE_NOTADB);
// declared with the store's errors.
using store::is_damage_error;

inline StoreResult<Bytes> TextOrBlob::read(const Statement& st, int col) { return st.get_bytes(col); }

inline StoreResult<std::string> TextOrBlobString::read(const Statement& st, int col) {
  auto bytes = st.get_bytes(col);
  if (!bytes) return fail(std::move(bytes).error());
  return std::string(bytes->begin(), bytes->end());
}

namespace detail {
template <class T>
struct OptionalReader : std::false_type {};
template <ColumnReader T>
struct OptionalReader<std::optional<T>> : std::true_type {
  using reader = T;
};
}  // namespace detail

template <class T>
StoreResult<column_value_t<T>> Statement::get(int col) const {
  if constexpr (ColumnReader<T>) return T::read(*this, col);
  else if constexpr (detail::OptionalReader<T>::value) {
    using V = column_value_t<T>;
    if (column_type(col) == ColumnType::Null) return V{};
    auto v = detail::OptionalReader<T>::reader::read(*this, col);
    if (!v) return fail(std::move(v).error());
    return V{std::move(*v)};
  }
  else if constexpr (std::is_same_v<T, std::int64_t>) return get_i64(col);
  else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return get_opt_i64(col);
  else if constexpr (std::is_same_v<T, double>) return get_f64(col);
  else if constexpr (std::is_same_v<T, bool>) return get_bool(col);
  else if constexpr (std::is_same_v<T, std::string>) return get_text(col);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return get_opt_text(col);
  else if constexpr (std::is_same_v<T, Bytes>) return get_blob(col);
  else if constexpr (std::is_same_v<T, std::optional<Bytes>>) return get_opt_blob(col);
  else static_assert(sizeof(T) == 0, "no typed column read for this type");
}

// A write transaction. Begun with "BEGIN DEFERRED" or "BEGIN IMMEDIATE"; ended by `commit()`
// ("COMMIT"). When it goes out of scope without a successful commit while the connection is still
// inside a transaction, "ROLLBACK" is run and its own failure ignored.
class Transaction {
 public:
  [[nodiscard]] static StoreResult<Transaction> begin(Connection& conn, BeginMode mode);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  [[nodiscard]] StoreResult<void> commit();
  // Ends the transaction with ROLLBACK now (nothing when already ended).
  void rollback();
  [[nodiscard]] Connection& conn() const { return *conn_; }
  // False once committed or rolled back.
  [[nodiscard]] bool is_open() const { return conn_ != nullptr; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once committed or rolled back
};

// The one way a transaction is opened. Begins a transaction on `conn` in `mode`, runs
// `feature(Transaction&)` (which returns some StoreResult<T>) and commits when it succeeded and left
// the transaction open; a feature that found nothing to change may end it with `rollback()` and
// still succeed. Then `after_commit(value)` (or `after_commit()` for StoreResult<void>) runs, only
// after a commit. Any failure rolls back and is returned.
template <class F, class A = NothingAfterCommit>
[[nodiscard]] auto run_transaction(Connection& conn, BeginMode mode, F&& feature, A&& after_commit = {})
    -> std::invoke_result_t<F&, Transaction&> {
  auto tx = Transaction::begin(conn, mode);
  if (!tx) return fail(std::move(tx).error());
  auto r = feature(*tx);
  if (!r || !tx->is_open()) return r;
  if (auto c = tx->commit(); !c) return fail(std::move(c).error());
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&, Transaction&>::value_type>) {
    after_commit();
  } else {
    after_commit(std::as_const(*r));
  }
  return r;
}

}  // namespace zorvane::store::sql

namespace zorvane::store {

// A count or size read from one of SQLite's signed integers; a negative one counts as 0.
[[nodiscard]] constexpr std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace zorvane::store

/*
 * Exercises the SQLite wrapper on a real database file, from typed column reads and parameter
 * binding to cached statements, transactions and the sorting of errors. GoogleTest builds a fresh
 * fixture for each test, so the table starts with the same three rows and the row counts expected
 * below are measured from there. Results come back as values that hold either a result or an
 * error; the tests assert that one is present before they dereference it. The read tests are
 * mostly tables of cases over literal SELECTs, while the transaction tests write and then count
 * rows to see what stayed.
 */
#include "core/store/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <optional>
#include <string>
#include <tuple>

#include "base/expected_macros.hpp"
#include "core/store/test_support.hpp"

namespace zorvane::store {
namespace {

using testing::TempDir;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sql::Connection::open(dir_.path() / "t.db", sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    conn_ = std::move(*c);
    // The columns have no declared type, so SQLite applies no affinity and keeps each value in the
    // class it was written with. Of the three rows, two have a non-NULL a (1 and 2.5), which the
    // cached statement test relies on.
    ASSERT_TRUE(conn_->exec("CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 'x'), (2.5, x'0102'), (NULL, '');")
                    .has_value());
  }
  // The result has two layers, the outer for an error and the inner for a value that may be
  // absent, hence the double dereference. Either one missing gives -1, which no COUNT(*) can
  // return, so a comparison in the caller fails too.
  std::int64_t count() {
    auto n = conn_->query_row("SELECT COUNT(*) FROM t", [](const sql::Statement& st) { return st.get_i64(0); });
    EXPECT_TRUE(n.has_value());
    return n && *n ? **n : -1;
  }
  TempDir dir_;
  // Declared after dir_ so that it is destroyed first: the connection closes before the directory
  // holding its file goes away.
  std::unique_ptr<sql::Connection> conn_;
};

// The getters of SQLite convert silently; ours refuse a column of another storage class.
TEST_F(SqliteTest, TypedReadsCheckTheStorageClass) {
  // The flags say whether the getter of that name is expected to return a value for the single
  // column of sql.
  struct Case {
    std::string_view sql;
    bool i64, text, blob, bytes, opt_i64;
  };
  // NULL is accepted by the optional getter alone, and 7.5 by none of the five: get_i64 does not
  // truncate it to 7. get_bytes takes both TEXT and BLOB, where get_text and get_blob take one
  // each.
  const Case cases[] = {
      {"SELECT 7", true, false, false, false, true},
      {"SELECT 'seven'", false, true, false, true, false},
      {"SELECT x'07'", false, false, true, true, false},
      {"SELECT 7.5", false, false, false, false, false},
      {"SELECT NULL", false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = conn_->prepare(c.sql);
    ASSERT_TRUE(st.has_value());
    // A row exists to read from only after step() has returned true; false would mean the query
    // has no more rows.
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->get_i64(0).has_value(), c.i64);
    EXPECT_EQ(st->get_text(0).has_value(), c.text);
    EXPECT_EQ(st->get_blob(0).has_value(), c.blob);
    EXPECT_EQ(st->get_bytes(0).has_value(), c.bytes);
    EXPECT_EQ(st->get_opt_i64(0).has_value(), c.opt_i64);
    if (!c.i64) {
      EXPECT_EQ(st->get_i64(0).error().kind, StoreErrorKind::Database);
    }
  }
}

// One call reads several columns, each with the check of its own typed read.
TEST_F(SqliteTest, ColumnsAreReadTogetherWithTheirStorageClassChecks) {
  auto st = conn_->prepare("SELECT 7, 'seven', NULL, x'07'");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->step().value());
  using Four = std::tuple<std::int64_t, std::string, std::optional<std::string>, sql::Bytes>;
  // The extra parentheses keep the commas of the template arguments from being taken by the
  // preprocessor as separators of macro arguments.
  EXPECT_EQ((st->columns<std::int64_t, std::string, std::optional<std::string>, sql::Bytes>()),
            StoreResult<Four>(Four{7, "seven", std::nullopt, sql::Bytes{7}}));
  // The argument is the column to start from: 1 skips the 7 and reads 'seven' and NULL.
  EXPECT_EQ((st->columns<std::string, std::optional<std::string>>(1)),
            (StoreResult<std::tuple<std::string, std::optional<std::string>>>({"seven", std::nullopt})));
  struct Pair {
    std::int64_t n;
    std::string s;
  };
  // The types after Pair are those of the columns, in the order of its fields. The row has four
  // columns and two are read, so a row may be wider than the struct.
  auto pair = st->row_as<Pair, std::int64_t, std::string>();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->n, 7);
  EXPECT_EQ(pair->s, "seven");
  // The first column of another class is the error, as get_text alone reports it.
  auto wrong = st->columns<std::int64_t, std::int64_t, std::string>();
  ASSERT_FALSE(wrong.has_value());
  // Columns 1 and 2 both mismatch here, TEXT read as an integer and NULL read as a plain string.
  // The error has to be that of column 1, the leftmost.
  EXPECT_EQ(wrong.error(), st->get_i64(1).error());
  // Column types of their own read among the others.
  using Mixed = std::tuple<std::int64_t, sql::Bytes, std::optional<sql::Bytes>, std::string>;
  EXPECT_EQ((st->columns<std::int64_t, sql::TextOrBlob, std::optional<sql::TextOrBlob>, sql::TextOrBlobString>()),
            StoreResult<Mixed>(Mixed{7, sql::Bytes{'s', 'e', 'v', 'e', 'n'}, std::nullopt, std::string("\x07")}));
  // Column 0 is the integer 7, so the whole read fails although column 1 is TEXT and could be
  // read.
  auto not_bytes = st->columns<sql::TextOrBlob, sql::TextOrBlob>();
  ASSERT_FALSE(not_bytes.has_value());
  EXPECT_EQ(not_bytes.error(), st->get_bytes(0).error());
}

// TextOrBlob reads what get_bytes reads: the stored bytes of TEXT and BLOB, and get_bytes' own
// error for any other class; its optional form adds NULL as none. TextOrBlobString is the same
// bytes as a string.
TEST_F(SqliteTest, TextOrBlobColumnsReadTheStoredBytesOfEitherClass) {
  struct Case {
    std::string_view sql;
    std::optional<sql::Bytes> bytes;      // none: an error
    std::optional<sql::Bytes> opt_bytes;  // none with opt_ok: NULL read as none
    bool opt_ok;
  };
  const sql::Bytes ab{'a', 'b'};
  const Case cases[] = {
      {"SELECT 'ab'", ab, ab, true},
      {"SELECT x'6162'", ab, ab, true},
      {"SELECT ''", sql::Bytes{}, sql::Bytes{}, true},
      {"SELECT x''", sql::Bytes{}, sql::Bytes{}, true},
      {"SELECT 7", std::nullopt, std::nullopt, false},
      {"SELECT 7.5", std::nullopt, std::nullopt, false},
      {"SELECT NULL", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = conn_->prepare(c.sql);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->step().value());
    const auto bytes = st->get<sql::TextOrBlob>(0);
    // Whole results are compared, so for the classes that are refused the two errors must be equal
    // as well.
    EXPECT_EQ(bytes, st->get_bytes(0));
    ASSERT_EQ(bytes.has_value(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(*bytes, *c.bytes);
    }
    const auto text = st->get<sql::TextOrBlobString>(0);
    ASSERT_EQ(text.has_value(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(*text, std::string(c.bytes->begin(), c.bytes->end()));
    } else {
      EXPECT_EQ(text.error(), bytes.error());
    }
    const auto opt = st->get<std::optional<sql::TextOrBlob>>(0);
    EXPECT_EQ(opt, st->get_opt_bytes(0));
    ASSERT_EQ(opt.has_value(), c.opt_ok);
    if (c.opt_ok) {
      // For NULL both sides are an empty optional, while '' and x'' must give a present but empty
      // byte string; the two are not to be confused.
      EXPECT_EQ(*opt, c.opt_bytes);
    }
  }
}

TEST_F(SqliteTest, BindsTextBlobNullAndRefusesOutOfRangeIntegers) {
  // The same three characters are bound twice: the Blob wrapper makes the first a BLOB, the bare
  // literal goes in as TEXT.
  ASSERT_TRUE(conn_->execute("INSERT INTO t VALUES (?1, ?2)", sql::Blob(std::string_view("due")), "due").has_value());
  auto types = conn_->query_row("SELECT typeof(a) || ',' || typeof(b) FROM t WHERE b = 'due'",
                                [](const sql::Statement& st) { return st.get_text(0); });
  ASSERT_TRUE(types.has_value());
  EXPECT_EQ(**types, "blob,text");
  ASSERT_TRUE(conn_->execute("INSERT INTO t VALUES (?1, ?2)", std::nullopt, std::optional<int>{}).has_value());
  // SQLite integers are signed 64-bit, so 9223372036854775807 is the largest that fits.
  EXPECT_TRUE(conn_->execute("INSERT INTO t VALUES (?1, 0)", std::uint64_t{INT64_MAX}).has_value());
  // The sum is done in unsigned arithmetic and gives 9223372036854775808 without overflow. Stored
  // as a signed value it would turn negative, so the bind must refuse it.
  auto too_big = conn_->execute("INSERT INTO t VALUES (?1, 0)", std::uint64_t{INT64_MAX} + 1);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, StoreErrorKind::Database);
}

TEST_F(SqliteTest, CachedStatementCanBeRunAgainWhileItsRowsAreRead) {
  constexpr std::string_view q = "SELECT a FROM t WHERE a IS NOT NULL ORDER BY a";
  auto outer = conn_->prepare(q);
  ASSERT_TRUE(outer.has_value());
  int rows = 0;
  while (outer->step().value()) {
    ++rows;
    // The inner query has the same text as the one being stepped. If both shared one statement,
    // running it here would disturb the outer cursor and the outer loop would not count its two
    // rows.
    auto inner = conn_->query_rows(q, [](const sql::Statement& st) { return st.get_f64(0); });
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->size(), 2u);
  }
  EXPECT_EQ(rows, 2);
  // The cached statement came back reset with its bindings cleared.
  auto again = conn_->query_rows("SELECT ?1", [](const sql::Statement& st) { return st.get_opt_i64(0); }, 5);
  ASSERT_TRUE(again.has_value());
  // An unbound parameter reads as NULL in SQLite, so a 5 left over from the previous run would
  // show up here.
  auto unbound = conn_->query_rows("SELECT ?1", [](const sql::Statement& st) { return st.get_opt_i64(0); });
  ASSERT_TRUE(unbound.has_value());
  EXPECT_EQ(unbound->at(0), std::nullopt);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // No commit follows in this block; the destructor of tx at the closing brace has to undo the
    // insert.
    auto tx = sql::Transaction::begin(*conn_, sql::BeginMode::Deferred);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn_->execute("INSERT INTO t VALUES (9, 9)").has_value());
    EXPECT_TRUE(conn_->in_transaction());
  }
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(count(), 3);
  {
    // Immediate takes the write lock at BEGIN, Deferred waits for the first statement that needs
    // it.
    auto tx = sql::Transaction::begin(*conn_, sql::BeginMode::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn_->execute("INSERT INTO t VALUES (9, 9)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(count(), 4);
}

// The write path commits only a feature that succeeded and left its transaction open, and runs
// what follows a commit only after one.
TEST_F(SqliteTest, RunTransactionCommitsWhatSucceededAndRunsTheAfterCommitStepOnlyThen) {
  enum class End { Succeed, Fail, RollBack };
  struct Case {
    const char* name;
    End end;
    bool ok;
    std::int64_t rows;
    int after_commits;
  };
  const Case cases[] = {
      {"success commits", End::Succeed, true, 4, 1},
      {"an error rolls back", End::Fail, false, 3, 0},
      {"a feature that rolls back succeeds with nothing written", End::RollBack, true, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int after = 0;
    auto r = sql::run_transaction(
        *conn_, sql::BeginMode::Deferred,
        [&](sql::Transaction& tx) -> StoreResult<int> {
          ZV_TRY(tx.conn().execute("INSERT INTO t VALUES (9, 9)"));
          if (c.end == End::Fail) return fail(StoreError::invalid_argument("no"));
          // The feature ends its own transaction and still returns 5: the caller sees success, yet
          // the row is gone and the after-commit step must not run.
          if (c.end == End::RollBack) tx.rollback();
          return 5;
        },
        [&](const int& v) {
          EXPECT_EQ(v, 5);
          ++after;
        });
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, 5);
    }
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_EQ(count(), c.rows);
    EXPECT_EQ(after, c.after_commits);
    // Removes the row the success case committed, so the next case starts from three rows again.
    ASSERT_TRUE(conn_->exec("DELETE FROM t WHERE a = 9").has_value());
  }
}

// Sweep: fail the N-th operation of a three-statement write for N = 1, 2, ... until it succeeds;
// every failure leaves the table as it was, including a failing COMMIT.
TEST_F(SqliteTest, FailingAnyStepOfATransactionLeavesNothingBehind) {
  const auto write = [&]() -> StoreResult<void> {
    auto tx = sql::Transaction::begin(*conn_, sql::BeginMode::Deferred);
    if (!tx) return fail(std::move(tx).error());
    // ZV_TRY returns from the lambda on an error, which destroys tx uncommitted and so rolls back
    // the inserts already made.
    for (int i = 0; i < 3; ++i) ZV_TRY(conn_->execute("INSERT INTO t VALUES (?1, 'sweep')", i));
    return tx->commit();
  };
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    conn_->fail_nth_operation(n);
    auto r = write();
    // Disarms the failure before the checks. In the last round the write uses five operations and
    // the sixth is still set to fail, so the query in count() would meet it.
    conn_->fail_nth_operation(0);
    EXPECT_FALSE(conn_->in_transaction());
    if (r) {
      EXPECT_EQ(n, 6u);  // BEGIN, three inserts, COMMIT, then nothing fails
      EXPECT_EQ(count(), 6);
      break;
    }
    EXPECT_EQ(count(), 3);
    // Ends the sweep should the write never succeed; the loop itself has no limit.
    ASSERT_LT(n, 10u);
  }
}

TEST_F(SqliteTest, ReadOnlyConnectionCannotWrite) {
  auto ro = sql::Connection::open(dir_.path() / "t.db", sql::OpenMode::ReadOnly);
  ASSERT_TRUE(ro.has_value());
  EXPECT_FALSE((*ro)->execute("INSERT INTO t VALUES (1, 1)").has_value());
  // Read-only mode does not create a file, so opening a path that does not exist is an error.
  auto missing = sql::Connection::open(dir_.path() / "absent.db", sql::OpenMode::ReadOnly);
  EXPECT_FALSE(missing.has_value());
}

// A write that finds no room left (the page limit stands in for a full disk: SQLite answers both
// with SQLITE_FULL) is a full disk, not damage; the same write goes through once there is room.
TEST_F(SqliteTest, AWriteWithNoRoomLeftIsAFullDiskNotDamage) {
  ASSERT_TRUE(conn_->exec("PRAGMA max_page_count = 1").has_value());  // no page beyond those used
  // At SQLite's default page size of 4096 bytes this blob needs about 25 pages, which a limit at
  // the current size cannot give and the later limit of 1000 can.
  auto full = conn_->exec("INSERT INTO t VALUES (3, zeroblob(100000))");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(is_disk_full_error(full.error())) << full.error().message();
  EXPECT_FALSE(is_damage_error(full.error()));
  EXPECT_EQ(count(), 3);
  ASSERT_TRUE(conn_->exec("PRAGMA max_page_count = 1000").has_value());
  EXPECT_TRUE(conn_->exec("INSERT INTO t VALUES (3, zeroblob(100000))").has_value());

  struct Case {
    const char* name;
    StoreError error;
    bool full;
  };
  // The number decides, not the text: "No space left on device" counts as a full disk with ENOSPC
  // and does not without it. An exceeded quota (EDQUOT) counts too, since there is no room for
  // this user either.
  const Case others[] = {
      {"damage", StoreError::database("database disk image is malformed", SQLITE_CORRUPT), false},
      {"a failed write", StoreError::database("disk I/O error", SQLITE_IOERR_WRITE), false},
      {"a file-system error that came without its number", StoreError::io("write: No space left on device"), false},
      {"a media file's write with no room left", StoreError::io("write blobs/a.png: No space left on device", ENOSPC), true},
      {"a media file's write over the user's quota", StoreError::io("write blobs/a.png: Disk quota exceeded", EDQUOT), true},
      {"a media file's failed write", StoreError::io("write blobs/a.png: Input/output error", EIO), false},
  };
  for (const auto& c : others) EXPECT_EQ(is_disk_full_error(c.error), c.full) << c.name;
}

}  // namespace
}  // namespace zorvane::store

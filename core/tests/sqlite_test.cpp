/*
 * Exercises the sqlite wrapper against real database files in a temporary folder. It covers
 * opening with and without creation, and errors that keep SQLite's message and extended code. It
 * also covers type-checked column accessors, ordered binding, and a per-connection statement cache
 * that lends each statement to one user at a time. The rest covers scoped transactions that roll
 * back unless committed, waiting on another connection's write lock, and moving a connection.
 */
#include "vellumark/sqlite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "test_util.hpp"

namespace vellumark::sqlite {
namespace {

using vellumark::testing::TempDir;

// SQLITE_CANTOPEN and SQLITE_MISUSE surround the unique code, which is the primary 19 plus 8
// shifted left by 8 bits, 19 + 2048.
constexpr int kCantOpen = 14;
constexpr int kConstraintUnique = 2067;  // SQLITE_CONSTRAINT_UNIQUE: extended, not plain 19
constexpr int kMisuse = 21;

// Uses EXPECT instead of ASSERT because gtest's fatal assertions only compile in functions
// returning void.
Connection open_db(const TempDir& dir) {
    auto conn = Connection::open(dir / "t.db", true);
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
}

// Expects table t to exist; the single count(*) row is read as an integer.
std::int64_t count_rows(Connection& conn) {
    auto stmt = conn.prepare("SELECT count(*) FROM t");
    EXPECT_EQ(stmt->step().value(), Step::Row);
    return stmt->column_int(0).value();
}

TEST(Sqlite, OpenCreatesOnlyWhenAsked) {
    TempDir dir;
    // With creation off, a missing file fails with SQLITE_CANTOPEN and must not be created as a
    // side effect.
    auto missing = Connection::open(dir / "none.db", false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, kCantOpen);
    EXPECT_EQ(missing.error().message, "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));

    ASSERT_TRUE(Connection::open(dir / "new.db", true).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "new.db"));
    // Once created, the same file opens without the create flag.
    EXPECT_TRUE(Connection::open(dir / "new.db", false).has_value());
}

TEST(Sqlite, ErrorsCarryMessageAndExtendedCode) {
    TempDir dir;
    Connection conn = open_db(dir);
    ASSERT_TRUE(conn.exec("CREATE TABLE t (x TEXT UNIQUE); INSERT INTO t VALUES ('a');"));

    auto bad = conn.exec("CREATE TABLE oops (");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "incomplete input");

    EXPECT_EQ(conn.prepare("SELECT * FROM nowhere").error().message, "no such table: nowhere");

    auto stmt = conn.prepare("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(stmt->bind_text(1, "a"));
    auto dup = stmt->run();
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code, kConstraintUnique);
    EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.x");
    // The statement has only ?1, so binding parameter 2 must fail.
    EXPECT_FALSE(stmt->bind_int(2, 1)) << "index out of range";
}

// Every storage class against every checked accessor: an accessor accepts its own class only
// (doubles also accept integers, `_opt` forms also accept NULL).
TEST(Sqlite, CheckedColumnsRejectOtherStorageClasses) {
    TempDir dir;
    Connection conn = open_db(dir);
    auto stmt = conn.prepare("SELECT 7, 2.5, 'txt', x'00ff', NULL");
    ASSERT_EQ(stmt->step().value(), Step::Row);

    struct Case {
        int column;
        ColumnType type;
        bool int_ok, double_ok, text_ok, int_opt_ok, text_opt_ok;
    };
    // Each row is one column of the SELECT, with flags in the order int, double, text, int_opt,
    // text_opt. Column 0 passes three accessors because an integer also widens to double, while
    // the blob passes none.
    const Case cases[] = {
        {0, ColumnType::Integer, true, true, false, true, false},
        {1, ColumnType::Float, false, true, false, false, false},
        {2, ColumnType::Text, false, false, true, false, true},
        {3, ColumnType::Blob, false, false, false, false, false},
        {4, ColumnType::Null, false, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(stmt->column_type(c.column), c.type);
        EXPECT_EQ(stmt->column_int(c.column).has_value(), c.int_ok);
        EXPECT_EQ(stmt->column_double(c.column).has_value(), c.double_ok);
        EXPECT_EQ(stmt->column_text(c.column).has_value(), c.text_ok);
        EXPECT_EQ(stmt->column_int_opt(c.column).has_value(), c.int_opt_ok);
        EXPECT_EQ(stmt->column_text_opt(c.column).has_value(), c.text_opt_ok);
    }
    EXPECT_EQ(stmt->column_int(0).value(), 7);
    EXPECT_EQ(stmt->column_double(0).value(), 7.0);
    EXPECT_EQ(stmt->column_text(2).value(), "txt");
    EXPECT_EQ(stmt->column_int_opt(4).value(), std::nullopt);
    EXPECT_EQ(stmt->column_text_opt(4).value(), std::nullopt);
    // The error names the column index and shows the stored value.
    EXPECT_EQ(stmt->column_text_opt(0).error().message,
              "column 0 (7) holds an integer where text was expected");
}

TEST(Sqlite, BindAllMapsTypesInOrderAndTextKeepsNulBytes) {
    TempDir dir;
    Connection conn = open_db(dir);
    auto stmt = conn.prepare("SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4), typeof(?5), "
                             "typeof(?6), typeof(?7), ?3, length(CAST(?8 AS BLOB))");
    const std::optional<std::int64_t> some_int = 3, no_int;
    const std::optional<std::string> no_text;
    // Arguments go to ?1 through ?8 in order; std::nullopt and empty optionals bind NULL, and a
    // filled optional binds its value.
    ASSERT_TRUE(stmt->bind_all(5, 1.5, std::string("s"), std::nullopt, some_int, no_int, no_text,
                               std::string_view("a\0b", 3)));
    ASSERT_EQ(stmt->step().value(), Step::Row);
    const char* want[] = {"integer", "real", "text", "null", "integer", "null", "null"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(stmt->column_text(i).value(), want[i]) << i;
    EXPECT_EQ(stmt->column_text(7).value(), "s");
    // The embedded NUL keeps all 3 bytes; a bind that stopped at the NUL would measure 1.
    EXPECT_EQ(stmt->column_int(8).value(), 3);
}

TEST(Sqlite, CachedStatementIsResetClearedAndLentOnce) {
    TempDir dir;
    Connection conn = open_db(dir);
    ASSERT_TRUE(conn.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2);"));
    const std::string sql = "SELECT x, ?1 FROM t ORDER BY x";
    {
        auto stmt = conn.cached(sql);
        ASSERT_TRUE(stmt);
        ASSERT_TRUE((*stmt)->bind_int(1, 9));
        ASSERT_EQ((*stmt)->step().value(), Step::Row);
        ASSERT_EQ((*stmt)->step().value(), Step::Row);  // left mid-way on the second row
        // While the first handle is alive the statement is on loan, so a second request for the
        // same SQL fails with SQLITE_MISUSE.
        auto again = conn.cached(sql);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, kMisuse);
    }
    // Dropping the handle returned the statement, so this step starts again at the first row and
    // ?1 reads NULL.
    auto stmt = conn.cached(sql);
    ASSERT_TRUE(stmt);
    ASSERT_EQ((*stmt)->step().value(), Step::Row);
    EXPECT_EQ((*stmt)->column_int(0).value(), 1) << "not reset";
    EXPECT_EQ((*stmt)->column_type(1), ColumnType::Null) << "bindings not cleared";
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    TempDir dir;
    Connection conn = open_db(dir);
    ASSERT_TRUE(conn.exec("CREATE TABLE t (x INTEGER)"));
    for (auto mode : {Transaction::Mode::Deferred, Transaction::Mode::Immediate}) {
        {
            // Leaving the scope without a commit must roll back in both modes, leaving the table
            // empty.
            auto txn = Transaction::begin(conn, mode);
            ASSERT_TRUE(txn);
            EXPECT_TRUE(conn.in_transaction());
            ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)"));
            EXPECT_EQ(conn.changes(), 1);
        }
        EXPECT_FALSE(conn.in_transaction());
        EXPECT_EQ(count_rows(conn), 0);
    }
    auto txn = Transaction::begin(conn, Transaction::Mode::Immediate);
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)"));
    // Every earlier insert was rolled back, so the first kept row gets rowid 1.
    EXPECT_EQ(conn.last_insert_rowid(), 1);
    ASSERT_TRUE(txn->commit());
    // Committing ends the transaction, so it no longer reports active and a later commit is
    // refused.
    EXPECT_FALSE(txn->active());
    EXPECT_FALSE(txn->commit()) << "second commit";
    txn->rollback();  // no-op after commit
    EXPECT_EQ(count_rows(conn), 1);
}

// Without the busy timeout the second writer would fail at once with SQLITE_BUSY.
TEST(Sqlite, WriterWaitsForAnotherConnectionsLock) {
    TempDir dir;
    Connection a = open_db(dir);
    ASSERT_TRUE(a.exec("CREATE TABLE t (x INTEGER)"));
    std::promise<void> locked;
    // The holder keeps connection a's write lock for about 300 ms after signalling, so b's insert
    // must wait for that commit.
    std::thread holder([&] {
        auto txn = Transaction::begin(a, Transaction::Mode::Immediate);
        ASSERT_TRUE(a.exec("INSERT INTO t VALUES (1)"));
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(txn->commit());
    });
    locked.get_future().wait();
    Connection b = open_db(dir);
    EXPECT_TRUE(b.exec("INSERT INTO t VALUES (2)"));
    holder.join();
    // Both rows being present shows the waiting insert went through after the holder committed.
    EXPECT_EQ(count_rows(b), 2);
}

TEST(Sqlite, MovedConnectionKeepsItsCache) {
    TempDir dir;
    Connection conn = open_db(dir);
    ASSERT_TRUE(conn.cached("SELECT 1"));
    Connection moved = std::move(conn);
    // The moved-from connection tests false, while the cache travels with the moved one.
    EXPECT_FALSE(conn);
    auto stmt = moved.cached("SELECT 1");
    ASSERT_TRUE(stmt);
    ASSERT_EQ((*stmt)->step().value(), Step::Row);
    EXPECT_EQ((*stmt)->column_int(0).value(), 1);
}

}  // namespace
}  // namespace vellumark::sqlite

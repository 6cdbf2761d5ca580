#include "vellumark/db.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "test_util.hpp"

namespace vellumark::db {
namespace {

using vellumark::testing::TempDir;
using vellumark::testing::write_file;

// One row of `sql` with every value rendered as text: NULL as "NULL", integers in decimal.
std::vector<std::string> row(sqlite::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return {};
    // A step error is mapped to Done, so it fails the Row expectation instead of reading columns.
    EXPECT_EQ(stmt->step().value_or(sqlite::Step::Done), sqlite::Step::Row) << sql;
    std::vector<std::string> out;
    for (int i = 0; i < stmt->column_count(); ++i) {
        switch (stmt->column_type(i)) {
            case sqlite::ColumnType::Null: out.push_back("NULL"); break;
            case sqlite::ColumnType::Integer:
                out.push_back(std::to_string(stmt->column_int(i).value()));
                break;
            // Text and any other type are read as text, with ? when that read fails.
            default: out.push_back(stmt->column_text(i).value_or("?")); break;
        }
    }
    return out;
}

// at(0) throws std::out_of_range if row returned nothing, for example after a prepare failure.
std::string value(sqlite::Connection& conn, const std::string& sql) { return row(conn, sql).at(0); }

using Row = std::vector<std::string>;

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp stops the test before its body runs, so no test sees a
        // half-opened database.
        auto c = get_connection(dir.path());
        ASSERT_TRUE(c) << c.error().text();
        conn = std::move(*c);
        ASSERT_TRUE(init_db(conn));
    }

    std::int64_t add_file(const std::string& path) {
        // Only file_path is set; every other field keeps its default.
        return upsert_file_metadata(conn, {.file_path = path}).value();
    }
    std::int64_t snapshot(std::int64_t file_id, const std::string& hash,
                          std::optional<std::string> prior = std::nullopt) {
        return record_artifact_snapshot(conn, {.file_id = file_id,
                                               .content_hash = hash,
                                               .prior_hash = std::move(prior)})
            .value()
            .id;
    }

    // dir is declared before conn, so conn is destroyed first and the database is closed before
    // the TempDir is destroyed.
    TempDir dir;
    sqlite::Connection conn;
};

TEST(DbOpen, CreatesDataDirWithParentsAndSetsPragmas) {
    TempDir dir;
    auto source = dir / "a/b/src";
    auto conn = get_connection(source);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(std::filesystem::is_regular_file(source / ".vellumark/provenance.db"));
    // A new database is put in WAL journal mode with foreign keys on, but getting a connection
    // creates no tables by itself.
    EXPECT_EQ(value(*conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(value(*conn, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(value(*conn, "SELECT count(*) FROM sqlite_master"), "0") << "opening creates tables";
}

// Scans started together race to create the database; the losers must wait, not fail. Separate
// processes, as the scans are; a round is cheap, so enough rounds catch the narrow window.
TEST(DbOpen, ProcessesOpeningANewDatabaseAtOnceAllSucceed) {
    constexpr int kRounds = 150;
    constexpr int kProcesses = 4;
    TempDir dir;
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Each round uses its own source directory, so every round races to create a new database.
        const auto source = dir / std::to_string(round);
        // The children start together when the parent closes the pipe.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Each child closes its copy of the write end; otherwise its read would never see
                // end of file.
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1);
                auto conn = get_connection(source);
                // _exit ends the child without running exit handlers or flushing stdio buffers
                // inherited from the test process. The status reports whether both open and
                // init_db worked.
                _exit(conn && init_db(*conn) ? 0 : 1);
            }
            children.push_back(pid);
        }
        // Closing both parent ends releases all children at once, since each blocked read then
        // returns end of file.
        close(gate[0]);
        close(gate[1]);
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // A death by signal or a non-zero status counts as one failure. All rounds run before
            // the single check.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(DbOpen, DataDirBeingAFileIsIo) {
    TempDir dir;
    write_file(dir / ".vellumark", "not a directory");
    // Both the provenance opener and the ledger opener must report an Io error when .vellumark is
    // a regular file.
    for (auto open : {get_connection, get_ledger_connection}) {
        auto conn = open(dir.path());
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().kind(), DbError::Kind::Io);
        EXPECT_EQ(conn.error().text(), "IO error: " + conn.error().message());
        EXPECT_FALSE(conn.error().message().empty());
    }
}

TEST(DbOpen, ErrorTexts) {
    // sqlite takes a result code and a message, and text prefixes the message according to the
    // error kind.
    EXPECT_EQ(DbError::sqlite({1, "no such table: x"}).text(), "SQLite error: no such table: x");
    EXPECT_EQ(DbError::io("Permission denied").text(), "IO error: Permission denied");
}

TEST_F(DbTest, SchemaObjectsInOrderAndInitTwiceKeepsData) {
    add_file("a.txt");
    ASSERT_TRUE(init_db(conn));
    // sqlite_master rowid order follows creation order. The second init_db call must neither
    // recreate objects nor drop the existing row.
    EXPECT_EQ(value(conn, "SELECT group_concat(name, ' ') FROM "
                          "(SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                          "ORDER BY rowid)"),
              "file_metadata idx_fm_path idx_fm_ext artifact_snapshots idx_as_file "
              "idx_as_harvest idx_as_time metadata_harvests");
    EXPECT_EQ(value(conn, "SELECT count(*) FROM file_metadata"), "1");
}

TEST_F(DbTest, UpsertUpdatesInPlaceAndKeepsFirstSeen) {
    FileMetadata m{.file_path = "src/main.rs",
                   .content_hash = "h1",
                   .size_bytes = 10,
                   .extension = "rs",
                   .role = "code",
                   .first_seen = "2025-01-01T00:00:00+00:00",
                   .last_modified = "m1",
                   .last_accessed = "a1",
                   .lines_of_code = 3,
                   .edit_frequencies = {1, 2, 3, 4, 5, 6}};
    // The six edit frequencies map in order to the 1d, 7d, 14d, 21d, 30d and 90d columns.
    const std::int64_t id = upsert_file_metadata(conn, m).value();
    const std::string cols =
        "SELECT file_path, content_hash, size_bytes, extension, role, first_seen, last_modified, "
        "last_accessed, lines_of_code, edit_frequency_1d, edit_frequency_7d, edit_frequency_14d, "
        "edit_frequency_21d, edit_frequency_30d, edit_frequency_90d FROM file_metadata";
    EXPECT_EQ(row(conn, cols), (Row{"src/main.rs", "h1", "10", "rs", "code",
                                    "2025-01-01T00:00:00+00:00", "m1", "a1", "3", "1", "2", "3",
                                    "4", "5", "6"}));
    // harvested_at is overwritten here so that the next upsert's refresh of it can be seen.
    ASSERT_TRUE(conn.exec("UPDATE file_metadata SET harvested_at = 'old'"));

    FileMetadata m2{.file_path = "src/main.rs",
                    .content_hash = "h2",
                    .first_seen = "2026-06-06T00:00:00+00:00",
                    .last_modified = "m2",
                    .edit_frequencies = {7, 8, 9, 10, 11, 12}};
    // The same path returns the same id. Fields left unset in m2 become NULL, but first_seen keeps
    // the first insert's value even though m2 gives a later one.
    EXPECT_EQ(upsert_file_metadata(conn, m2).value(), id);
    EXPECT_EQ(row(conn, cols), (Row{"src/main.rs", "h2", "NULL", "NULL", "NULL",
                                    "2025-01-01T00:00:00+00:00", "m2", "NULL", "NULL", "7", "8",
                                    "9", "10", "11", "12"}));
    // datetime('now') text compares in time order, so this accepts a refresh within the last five
    // seconds.
    EXPECT_EQ(value(conn, "SELECT harvested_at = datetime('now') OR harvested_at > datetime("
                          "'now', '-5 seconds') FROM file_metadata"),
              "1");
    EXPECT_NE(add_file("other"), id);
}

TEST_F(DbTest, SnapshotChangeTypeFollowsPriorHash) {
    const std::int64_t file = add_file("f");
    struct Case {
        std::optional<std::string> prior;
        const char* change;
    };
    // No prior hash gives created, an equal one gives unchanged, and any other gives modified. The
    // comparison is case-sensitive.
    const Case cases[] = {{std::nullopt, "created"}, {"h", "unchanged"}, {"H", "modified"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        auto rec = record_artifact_snapshot(conn, {.file_id = file,
                                                   .content_hash = "h",
                                                   .harvest_id = 4,
                                                   .size_bytes = 5,
                                                   .lines_of_code = 6,
                                                   .last_accessed = "a",
                                                   .change_actor = "harvest",
                                                   .prior_hash = c.prior});
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->change_type, c.change);
        EXPECT_EQ(row(conn, "SELECT file_id, harvest_id, content_hash, size_bytes, lines_of_code, "
                            "last_accessed, change_type, prior_hash, change_actor, change_reason "
                            "FROM artifact_snapshots WHERE id = " +
                                std::to_string(rec->id)),
                  (Row{std::to_string(file), "4", "h", "5", "6", "a", c.change,
                       c.prior.value_or("NULL"), "harvest", "NULL"}));
    }
}

TEST_F(DbTest, SnapshotForUnknownFileViolatesForeignKey) {
    auto rec = record_artifact_snapshot(conn, {.file_id = 99, .content_hash = "h"});
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().kind(), DbError::Kind::Sqlite);
    EXPECT_EQ(rec.error().text(), "SQLite error: FOREIGN KEY constraint failed");
}

TEST_F(DbTest, DeletionOfUnknownPathWritesNothing) {
    // An unknown path is a success with no id, not an error.
    auto del = record_artifact_deletion(conn, "never/seen", 1);
    ASSERT_TRUE(del);
    EXPECT_EQ(*del, std::nullopt);
    EXPECT_EQ(value(conn, "SELECT count(*) FROM artifact_snapshots"), "0");
}

// The prior hash is the latest-perceived snapshot's; within one second the greatest id wins.
// The latest hash of get_latest_snapshot_hashes goes by id alone.
TEST_F(DbTest, DeletionTakesNewestPriorAndLatestHashBecomesEmpty) {
    const std::int64_t a = add_file("a");
    const std::int64_t b = add_file("b");
    snapshot(a, "a1");
    snapshot(a, "a2", "a1");
    snapshot(b, "b1");
    const std::int64_t b2 = snapshot(b, "b2", "b1");
    // a1 and a2 perceived in the same second: the id decides. b2 perceived before b1.
    ASSERT_TRUE(conn.exec("UPDATE artifact_snapshots SET perceived_at = '2024-05-05 10:00:00' "
                          "WHERE file_id = " + std::to_string(a)));
    ASSERT_TRUE(conn.exec("UPDATE artifact_snapshots SET perceived_at = '2020-01-01 00:00:00' "
                          "WHERE id = " + std::to_string(b2)));

    // Before deletion the latest hash per file follows the highest id and ignores perceived_at, so
    // b gives b2 even though b1 was perceived later.
    EXPECT_EQ(get_latest_snapshot_hashes(conn).value(),
              (std::map<std::int64_t, std::string>{{a, "a2"}, {b, "b2"}}));

    auto del_a = record_artifact_deletion(conn, "a", 7);
    auto del_b = record_artifact_deletion(conn, "b", std::nullopt);
    ASSERT_TRUE(del_a && *del_a && del_b && *del_b);
    const std::string cols =
        "SELECT file_id, harvest_id, content_hash, size_bytes, lines_of_code, last_accessed, "
        "change_type, prior_hash, change_actor FROM artifact_snapshots WHERE id = ";
    // A deletion row has an empty content_hash and NULL size, lines, access time and actor. b's
    // prior is b1 because b1 is its latest-perceived snapshot.
    EXPECT_EQ(row(conn, cols + std::to_string(**del_a)),
              (Row{std::to_string(a), "7", "", "NULL", "NULL", "NULL", "deleted", "a2", "NULL"}));
    EXPECT_EQ(row(conn, cols + std::to_string(**del_b)),
              (Row{std::to_string(b), "NULL", "", "NULL", "NULL", "NULL", "deleted", "b1",
                   "NULL"}));
    // The deletion rows now have the highest ids, so both latest hashes are empty strings.
    EXPECT_EQ(get_latest_snapshot_hashes(conn).value(),
              (std::map<std::int64_t, std::string>{{a, ""}, {b, ""}}));
    EXPECT_EQ(value(conn, "SELECT count(*) FROM file_metadata"), "2") << "metadata rows stay";
}

TEST_F(DbTest, LatestHashesRejectNullHash) {
    snapshot(add_file("a"), "h");
    // A NULL hash is reported as an SQLite error, not as an empty string or a skipped row.
    ASSERT_TRUE(conn.exec("UPDATE artifact_snapshots SET content_hash = NULL"));
    auto hashes = get_latest_snapshot_hashes(conn);
    ASSERT_FALSE(hashes);
    EXPECT_EQ(hashes.error().kind(), DbError::Kind::Sqlite);
}

TEST_F(DbTest, AllFileIds) {
    EXPECT_TRUE(get_all_file_ids(conn).value().empty());
    const std::int64_t x = add_file("x/y.txt");
    const std::int64_t z = add_file("z");
    // The result is keyed by path, with one entry per metadata row.
    EXPECT_EQ(get_all_file_ids(conn).value(),
              (std::map<std::string, std::int64_t>{{"x/y.txt", x}, {"z", z}}));
}

TEST_F(DbTest, HarvestRowCounters) {
    const std::string cols =
        "SELECT repo_root, files_total, files_new, files_updated, files_deleted, files_skipped, "
        "duration_ms, host, harvested_at IS NOT NULL FROM metadata_harvests";
    auto id = log_metadata_harvest(conn, {.repo_root = "/src",
                                          .files_total = 12,
                                          .duration_ms = 3,
                                          .host = "box"});
    ASSERT_TRUE(id);
    // Counters not given to log_metadata_harvest are stored as 0, and harvested_at is set.
    EXPECT_EQ(row(conn, cols), (Row{"/src", "12", "0", "0", "0", "0", "3", "box", "1"}));
    const std::string stamp = value(conn, "SELECT harvested_at FROM metadata_harvests");

    // update_harvest_counts sets the four counters and the duration. It leaves repo_root,
    // files_total, host and harvested_at as logged.
    ASSERT_TRUE(update_harvest_counts(conn, *id,
                                      {.files_new = 1,
                                       .files_updated = 2,
                                       .files_deleted = 3,
                                       .files_skipped = 4,
                                       .duration_ms = 50}));
    EXPECT_EQ(row(conn, cols), (Row{"/src", "12", "1", "2", "3", "4", "50", "box", "1"}));
    EXPECT_EQ(value(conn, "SELECT harvested_at FROM metadata_harvests"), stamp);
    // An id with no row still returns success and changes nothing.
    EXPECT_TRUE(update_harvest_counts(conn, *id + 100, {.files_new = 9})) << "unknown id";
    EXPECT_EQ(value(conn, "SELECT files_new FROM metadata_harvests"), "1");
}

TEST(DbUninitialised, QueriesFailNamingTheTable) {
    TempDir dir;
    // Without init_db, both queries and writes fail, and the error names the missing table.
    auto conn = get_connection(dir.path());
    ASSERT_TRUE(conn);
    auto ids = get_all_file_ids(*conn);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().text(), "SQLite error: no such table: file_metadata");
    EXPECT_FALSE(upsert_file_metadata(*conn, {.file_path = "a"}));
    EXPECT_FALSE(log_metadata_harvest(*conn, {.repo_root = "r"}));
}

TEST(DbLedger, ConnectionCreatesTableAndIndexesOnce) {
    TempDir dir;
    for (int i = 0; i < 2; ++i) {
        // Unlike get_connection, the ledger opener creates its own schema, and reopening must not
        // add objects. The ledger also stays in delete journal mode rather than WAL.
        auto conn = get_ledger_connection(dir.path());
        ASSERT_TRUE(conn) << conn.error().text();
        EXPECT_EQ(value(*conn, "SELECT group_concat(name, ' ') FROM "
                               "(SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                               "ORDER BY rowid)"),
                  "ledger idx_ledger_source idx_ledger_event idx_ledger_time");
        EXPECT_EQ(value(*conn, "PRAGMA journal_mode"), "delete");
    }
}

}  // namespace
}  // namespace vellumark::db

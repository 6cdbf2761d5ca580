/*
 * Tests the hash-chained ledger through its public calls: `witness` appends one entry,
 * `LedgerWriter` appends entries in groups that are committed or rolled back, and `verify_chain`
 * reports the rows whose links fail. The helpers below read the table straight from the SQLite
 * file and recompute every digest themselves, so the tests check the stored bytes rather than the
 * ledger code's own view of them. Tampering cases copy one base ledger per case and change it by
 * raw SQL before verifying. The last test forks two processes that append at once and then checks
 * that the rows form one chain holding every entry.
 */
#include "vellumark/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "test_util.hpp"
#include "vellumark/hash.hpp"
#include "vellumark/text.hpp"

namespace vellumark::ledger {
namespace {

using hash::sha256_bytes;
using vellumark::testing::TempDir;
using vellumark::testing::write_file;

// Mirrors the ledger table in the order `read_rows` selects its columns; the optional fields are
// the columns read with `column_text_opt`, which may hold NULL.
struct Row {
    std::int64_t seq;
    std::string entry_id, timestamp, event_type;
    std::optional<std::string> source, content_hash;
    std::string result_hash, prev_hash, chain_hash;
    std::optional<std::string> summary, workstation;
};

// The ledger sits in a hidden folder under the source root; tests use this path to read the file,
// copy it, or block it.
std::filesystem::path ledger_path(const std::filesystem::path& source) {
    return source / ".vellumark" / "ledger.db";
}

// Opens the ledger file with the SQLite wrapper directly, not through the ledger module, so tests
// can read or rewrite rows that the module would never write.
sqlite::Connection open_ledger(const std::filesystem::path& source) {
    auto conn = sqlite::Connection::open(ledger_path(source), false);
    EXPECT_TRUE(conn);
    return std::move(*conn);
}

// Rows come back in `seq` order, so `expect_sound_chain` can walk the links in the order they were
// appended.
std::vector<Row> read_rows(const std::filesystem::path& source) {
    sqlite::Connection conn = open_ledger(source);
    auto stmt = conn.prepare(
        "SELECT seq, entry_id, timestamp, event_type, source, content_hash, result_hash, "
        "prev_hash, chain_hash, summary, workstation FROM ledger ORDER BY seq");
    std::vector<Row> rows;
    while (stmt->step().value() == sqlite::Step::Row) {
        rows.push_back({stmt->column_int(0).value(), stmt->column_text(1).value(),
                        stmt->column_text(2).value(), stmt->column_text(3).value(),
                        stmt->column_text_opt(4).value(), stmt->column_text_opt(5).value(),
                        stmt->column_text(6).value(), stmt->column_text(7).value(),
                        stmt->column_text(8).value(), stmt->column_text_opt(9).value(),
                        stmt->column_text_opt(10).value()});
    }
    return rows;
}

// Recomputes every stored digest from the stored columns, independently of the ledger code,
// and checks the links from the genesis hash on.
void expect_sound_chain(const std::vector<Row>& rows) {
    // The first row's `prev_hash` must equal the SHA-256 of this fixed seed string.
    std::string prev = sha256_bytes("ORVANTIS_GENESIS_V1");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.seq);
        // An `ASSERT` in a void helper returns from the whole helper, which stops the checks at
        // the first row lacking a summary or content hash; the digests below dereference both.
        ASSERT_TRUE(r.summary && r.content_hash);
        EXPECT_EQ(*r.content_hash, sha256_bytes(*r.summary));
        // For example, a `file_created` row hashes the text "file_created:" followed by its own
        // timestamp.
        EXPECT_EQ(r.result_hash, sha256_bytes(r.event_type + ":" + r.timestamp));
        EXPECT_EQ(r.prev_hash, prev);
        // The chain hash joins six fields with "|" in this order. The summary enters only through
        // `content_hash`, and `source` and `workstation` are left out, which is why rewriting
        // those two columns breaks nothing.
        EXPECT_EQ(r.chain_hash, sha256_bytes(r.entry_id + "|" + r.timestamp + "|" + r.event_type +
                                             "|" + *r.content_hash + "|" + r.result_hash + "|" +
                                             r.prev_hash));
        // The next row must link to this row's chain hash, not to its recomputed one, so a single
        // bad row breaks only itself and its successor.
        prev = r.chain_hash;
    }
}

// This is what `verify_chain` returns when it cannot check at all: `valid` is null rather than
// false, there are no counts or bookends, and only the message is set.
ChainVerification error_result(const std::string& message) {
    return {.valid = std::nullopt,
            .entries = 0,
            .breaks = {},
            .first = std::nullopt,
            .last = std::nullopt,
            .error = message};
}

TEST(Ledger, WitnessAppendsChainedEntriesWithExactDigests) {
    TempDir dir;
    const nlohmann::json details[] = {
        {{"path", "caf\u00e9/\u00fc.txt"}, {"size", 12}},
        {{"path", "b"}, {"hash", "abc"}},
        nlohmann::json::object(),
        {{"files_total", 3}, {"nested", {{"a", {1, 2}}}}},
    };
    const char* types[] = {"file_created", "file_modified", "file_deleted", "harvest_completed"};
    // Four appends with varied details: a non-ASCII path, a string value, an empty object, and
    // nested arrays.
    for (int i = 0; i < 4; ++i) witness(dir.path(), types[i], "provenance.harvest", details[i]);

    const std::vector<Row> rows = read_rows(dir.path());
    ASSERT_EQ(rows.size(), 4u);
    expect_sound_chain(rows);

    // Expects 32 lowercase hex digits without dashes, with UUID version nibble 4 at the 13th digit
    // and variant nibble 8–b at the 17th.
    const std::regex entry_id("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{7}");
    // UTC with exactly six fractional digits and a "Z" suffix.
    const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    for (int i = 0; i < 4; ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(i);
        // `seq` starts at 1 and grows by one per append.
        EXPECT_EQ(r.seq, i + 1);
        EXPECT_TRUE(std::regex_match(r.entry_id, entry_id)) << r.entry_id;
        EXPECT_TRUE(std::regex_match(r.timestamp, timestamp)) << r.timestamp;
        EXPECT_EQ(r.event_type, types[i]);
        EXPECT_EQ(r.source, "provenance.harvest");
        EXPECT_EQ(nlohmann::json::parse(*r.summary), details[i]);
        // Byte-equal to the compact dump, not merely the same JSON, because `content_hash` is
        // taken over these exact bytes.
        EXPECT_EQ(r.summary, details[i].dump()) << "compact";
        EXPECT_EQ(r.workstation, text::host_name());
    }
    EXPECT_EQ(*rows[0].summary, "{\"path\":\"caf\u00e9/\u00fc.txt\",\"size\":12}")
        << "non-ASCII kept as UTF-8, not escaped";
    EXPECT_EQ(rows[2].summary, "{}");
}

// Invalid UTF-8 in a detail must not abort the append.
TEST(Ledger, InvalidUtf8InDetailsIsReplaced) {
    TempDir dir;
    witness(dir.path(), "file_created", "s", {{"path", std::string("a\xff")}});
    const std::vector<Row> rows = read_rows(dir.path());
    ASSERT_EQ(rows.size(), 1u);
    // The stray 0xFF byte is stored as U+FFFD (EF BF BD). The chain still verifies because the
    // content hash is taken over the replaced text.
    EXPECT_EQ(rows[0].summary, "{\"path\":\"a\xEF\xBF\xBD\"}");
    expect_sound_chain(rows);
}

TEST(Ledger, VerifyUntouchedLedger) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) witness(dir.path(), "file_created", "s", {{"i", i}});
    const std::vector<Row> rows = read_rows(dir.path());
    const ChainVerification v = verify_chain(dir.path());
    // Bookends carry the `seq` and timestamp of the first and last rows.
    EXPECT_EQ(v, (ChainVerification{.valid = true,
                                    .entries = 3,
                                    .breaks = {},
                                    .first = LedgerBookend{1, rows[0].timestamp},
                                    .last = LedgerBookend{3, rows[2].timestamp},
                                    .error = std::nullopt}));
    // Keys are written in a fixed order, and `error` is written as null when there was none.
    EXPECT_EQ(to_json(v).dump(), R"({"valid":true,"entries":3,"breaks":[],"first":{"seq":1,)"
                                 R"("timestamp":")" + rows[0].timestamp +
                                     R"("},"last":{"seq":3,"timestamp":")" + rows[2].timestamp +
                                     R"("},"error":null})");
}

// Each kind of tampering on a ledger of five entries, with the rows it must break.
TEST(Ledger, VerifyFindsEachKindOfTampering) {
    // One base ledger of five entries is copied for each case, so every kind of tampering starts
    // from the same rows.
    TempDir base;
    for (int i = 0; i < 5; ++i) witness(base.path(), "file_modified", "s", {{"i", i}});
    const std::vector<Row> orig = read_rows(base.path());
    // The correct digest for the forged summary: with it stored, the content check passes and only
    // the chain hash can catch the change.
    const std::string c2 = sha256_bytes(R"({"i":99})");

    // `breaks` lists the seqs `verify_chain` must report; `entries` counts the rows it could read.
    struct Case {
        const char* name;
        std::string sql;
        std::vector<std::int64_t> breaks;
        std::uint64_t entries;
    };
    // Worked expectations. Deleting row 3 leaves row 4's `prev_hash` pointing at a missing hash,
    // so the break is at 4 with 4 entries. A bad `chain_hash` on row 3 fails both row 3 and row
    // 4's link, giving {3, 4}; on row 5 there is no successor, giving {5}. A blob timestamp makes
    // row 2 unreadable: it is dropped, and row 3 then fails to link to row 1. Changing only a
    // summary fails row 2 alone, because row 2's stored chain hash still matches row 3's
    // `prev_hash`.
    const Case cases[] = {
        {"deleted row", "DELETE FROM ledger WHERE seq = 3", {4}, 4},
        {"first prev_hash", "UPDATE ledger SET prev_hash = 'x' WHERE seq = 1", {1}, 5},
        {"middle prev_hash", "UPDATE ledger SET prev_hash = 'x' WHERE seq = 3", {3}, 5},
        {"summary", R"(UPDATE ledger SET summary = '{"i":99}' WHERE seq = 2)", {2}, 5},
        {"summary with its content hash",
         "UPDATE ledger SET summary = '{\"i\":99}', content_hash = '" + c2 + "' WHERE seq = 2",
         {2},
         5},
        {"summary and content hash nulled",
         "UPDATE ledger SET summary = NULL, content_hash = NULL WHERE seq = 2",
         {2},
         5},
        {"timestamp", "UPDATE ledger SET timestamp = '2000-01-01T00:00:00.000000Z' WHERE seq = 2",
         {2},
         5},
        {"event_type", "UPDATE ledger SET event_type = 'file_deleted' WHERE seq = 2", {2}, 5},
        {"result_hash", "UPDATE ledger SET result_hash = 'x' WHERE seq = 2", {2}, 5},
        {"chain_hash", "UPDATE ledger SET chain_hash = 'x' WHERE seq = 3", {3, 4}, 5},
        {"last chain_hash", "UPDATE ledger SET chain_hash = 'x' WHERE seq = 5", {5}, 5},
        {"entry_id", "UPDATE ledger SET entry_id = 'x' WHERE seq = 4", {4}, 5},
        // A blob keeps its storage class despite the column's text affinity.
        {"unreadable row left out", "UPDATE ledger SET timestamp = x'3230' WHERE seq = 2", {3}, 4},
        {"source and workstation are not covered",
         "UPDATE ledger SET source = 'x', workstation = 'y'",
         {},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // `copy_file` does not create parent folders, so the hidden folder must exist first.
        std::filesystem::create_directories(dir / ".vellumark");
        std::filesystem::copy_file(ledger_path(base.path()), ledger_path(dir.path()));
        ASSERT_TRUE(open_ledger(dir.path()).exec(c.sql));

        const ChainVerification v = verify_chain(dir.path());
        // `valid` is true exactly when no break was found.
        EXPECT_EQ(v.valid, c.breaks.empty());
        EXPECT_EQ(v.breaks, c.breaks);
        EXPECT_EQ(v.entries, c.entries);
        EXPECT_EQ(v.error, std::nullopt);
        // Bookends still show seq 1 and 5 even when row 3 is deleted or a row is unreadable.
        ASSERT_TRUE(v.first && v.last);
        EXPECT_EQ(v.first->seq, 1);
        EXPECT_EQ(v.last->seq, 5);
        EXPECT_EQ(v.last->timestamp, orig[4].timestamp);
    }
}

// A summary absent together with its content hash is consistent when the chain hash covered
// the empty text in the content position (no append writes such a row; the rule is fixed so a
// foreign writer's rows verify deterministically).
TEST(Ledger, NullSummaryWithNullContentHashVerifies) {
    TempDir dir;
    witness(dir.path(), "file_created", "s", {{"i", 1}});
    const Row first = read_rows(dir.path()).at(0);
    const std::string ts = "2025-03-01T14:05:09.123456Z";
    // This row is inserted with summary and content hash both NULL, so the content position in the
    // chain text is empty, giving the adjacent "||" below.
    const std::string result = sha256_bytes("chain_verified:" + ts);
    const std::string chain = sha256_bytes("e|" + ts + "|chain_verified||" + result + "|" +
                                           first.chain_hash);
    sqlite::Connection conn = open_ledger(dir.path());
    auto stmt = conn.prepare(
        "INSERT INTO ledger (entry_id, timestamp, event_type, result_hash, prev_hash, chain_hash) "
        "VALUES ('e', ?1, 'chain_verified', ?2, ?3, ?4)");
    // The row links to the first entry's chain hash, and the next `witness` must in turn link to
    // this hand-made row.
    ASSERT_TRUE(stmt->bind_all(ts, result, first.chain_hash, chain));
    ASSERT_TRUE(stmt->run());
    witness(dir.path(), "file_created", "s", {{"i", 2}});

    const ChainVerification v = verify_chain(dir.path());
    // On failure, prints the break list.
    EXPECT_EQ(v.valid, true) << ::testing::PrintToString(v.breaks);
    EXPECT_EQ(v.entries, 3u);
}

TEST(Ledger, VerifyErrorResults) {
    TempDir none;
    // Verifying where no ledger exists must report the absence and must not create the hidden
    // folder.
    EXPECT_EQ(verify_chain(none.path()), error_result("No ledger found"));
    EXPECT_FALSE(std::filesystem::exists(none / ".vellumark")) << "verification created files";
    EXPECT_EQ(to_json(verify_chain(none.path())).dump(),
              R"({"valid":null,"entries":0,"breaks":[],"first":null,"last":null,)"
              R"("error":"No ledger found"})");

    TempDir empty;
    // Creates the ledger with its table but no rows, which must give "Ledger empty" rather than a
    // query error.
    ASSERT_TRUE(db::get_ledger_connection(empty.path()));
    EXPECT_EQ(verify_chain(empty.path()), error_result("Ledger empty"));

    TempDir no_table;
    std::filesystem::create_directories(no_table / ".vellumark");
    // An SQLite file with no ledger table: SQLite's own message is passed through after "Query
    // error: ".
    ASSERT_TRUE(sqlite::Connection::open(ledger_path(no_table.path()), true));
    EXPECT_EQ(verify_chain(no_table.path()), error_result("Query error: no such table: ledger"));

    TempDir not_a_db;
    // 4096 bytes of text are not an SQLite header; the failure shows up at query time, not at
    // open.
    write_file(ledger_path(not_a_db.path()), std::string(4096, 'x'));
    EXPECT_EQ(verify_chain(not_a_db.path()),
              error_result("Query error: file is not a database"));

    TempDir directory;
    // A directory where the file should be makes the open itself fail.
    std::filesystem::create_directories(ledger_path(directory.path()));
    EXPECT_EQ(verify_chain(directory.path()),
              error_result("Cannot open ledger: unable to open database file"));
}

TEST(Ledger, RejectedAppendLeavesLedgerUnchangedAndWritesOneLine) {
    TempDir dir;
    witness(dir.path(), "file_created", "s", {{"i", 1}});
    const std::vector<Row> before = read_rows(dir.path());

    ::testing::internal::CaptureStderr();
    // `file_renamed` is refused by the `valid_event` CHECK constraint; `witness` reports this as
    // exactly one stderr line and does not stop the test.
    witness(dir.path(), "file_renamed", "s", {{"i", 2}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Witness failed: SQLite error: CHECK constraint failed: valid_event\n");
    const std::vector<Row> after = read_rows(dir.path());
    ASSERT_EQ(after.size(), 1u);
    // The rejected append left the one existing row untouched.
    EXPECT_EQ(after[0].chain_hash, before[0].chain_hash);

    // The next append still links to the last entry.
    witness(dir.path(), "file_created", "s", {{"i", 3}});
    EXPECT_EQ(verify_chain(dir.path()).valid, true);

    TempDir blocked;
    // A regular file named `.vellumark` blocks the ledger folder, so the append fails with an IO
    // error; the checks below require a single line ending in a newline.
    write_file(blocked / ".vellumark", "");
    ::testing::internal::CaptureStderr();
    witness(blocked.path(), "file_created", "s", {});
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("Witness failed: IO error: ")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_TRUE(line.ends_with("\n"));
}

// Groups, rollbacks and single witnesses mixed in one ledger give one chain, as if every entry
// had been a witness call.
TEST(LedgerWriter, GroupsChainLikeWitnessCalls) {
    TempDir dir;
    witness(dir.path(), "file_created", "s", {{"n", 0}});
    {
        auto w = LedgerWriter::open(dir.path());
        ASSERT_TRUE(w) << w.error().text();
        // The three appends stay pending until `commit`.
        for (int n = 1; n <= 3; ++n) ASSERT_TRUE(w->append("file_created", "s", {{"n", n}}));
        EXPECT_EQ(w->pending(), 3u);
        ASSERT_TRUE(w->commit());
        EXPECT_EQ(w->pending(), 0u);

        ASSERT_TRUE(w->append("file_created", "s", {{"n", -1}}));
        // `rollback` discards the n = -1 append, so it never reaches the table.
        w->rollback();
        EXPECT_EQ(w->pending(), 0u);

        ASSERT_TRUE(w->append("file_modified", "s", {{"n", 4}}));
        // A failed append inside a group does not drop the group's earlier append: both n = 4 and
        // n = 5 are committed.
        auto bad = w->append("no_such_event", "s", {{"n", -2}});
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text(), "SQLite error: CHECK constraint failed: valid_event");
        ASSERT_TRUE(w->append("file_modified", "s", {{"n", 5}}));
        ASSERT_TRUE(w->commit());
        // A commit with nothing pending still succeeds.
        EXPECT_TRUE(w->commit()) << "commit without a group";

        // The writer is destroyed with this append pending, so n = -3 is discarded.
        ASSERT_TRUE(w->append("file_deleted", "s", {{"n", -3}}));
    }  // dropped uncommitted: rolled back
    witness(dir.path(), "harvest_completed", "s", {{"n", 6}});

    const std::vector<Row> rows = read_rows(dir.path());
    // Seven rows: the first witness, the group of three, the group of two, and the final witness.
    ASSERT_EQ(rows.size(), 7u);
    expect_sound_chain(rows);
    // Each row's n equals its index, which shows the order was kept and that -1, -2 and -3 were
    // all left out.
    for (int n = 0; n < 7; ++n) EXPECT_EQ(nlohmann::json::parse(*rows[n].summary)["n"], n);
    EXPECT_EQ(verify_chain(dir.path()).valid, true);
}

// Two processes appending at once (one by single witness calls, one in groups) must leave one
// valid chain holding every entry. A lookup outside the write transaction would fork the chain.
TEST(LedgerWriter, ConcurrentProcessesNeverForkTheChain) {
    TempDir dir;
    // The ledger exists before the fork, so both children open the same existing file.
    ASSERT_TRUE(db::get_ledger_connection(dir.path()));
    constexpr int kPerProcess = 30;
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        // A child runs the append loop and exits; the parent goes on to fork the next child.
        pids[p] = fork();
        ASSERT_NE(pids[p], -1);
        if (pids[p] != 0) continue;
        int failures = 0;
        if (p == 0) {
            for (int i = 0; i < kPerProcess; ++i)
                witness(dir.path(), "file_created", "s", {{"p", p}, {"i", i}});
        } else {
            auto w = LedgerWriter::open(dir.path());
            for (int i = 0; w && i < kPerProcess; ++i) {
                failures += !w->append("file_modified", "s", {{"p", p}, {"i", i}});
                // Commits after every third append: 30 appends give 10 groups, and the final
                // commit at the end has nothing pending.
                if (i % 3 == 2) failures += !w->commit();
            }
            failures += !w || !w->commit();
        }
        // `_exit` skips the destructors of the child's copies of the test's locals, so the child
        // does not remove the shared temporary folder.
        _exit(failures == 0 ? 0 : 1);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Exit status 0 means the child saw no failed append or commit.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::vector<Row> rows = read_rows(dir.path());
    expect_sound_chain(rows);
    // 60 distinct (process, index) pairs across 60 rows means no entry was lost or duplicated.
    std::set<std::pair<int, int>> seen;
    for (const Row& r : rows) {
        auto j = nlohmann::json::parse(*r.summary);
        seen.emplace(j["p"].get<int>(), j["i"].get<int>());
    }
    EXPECT_EQ(seen.size(), 2u * kPerProcess);
    EXPECT_EQ(rows.size(), 2u * kPerProcess);
    const ChainVerification v = verify_chain(dir.path());
    EXPECT_EQ(v.valid, true) << ::testing::PrintToString(v.breaks);
    EXPECT_EQ(v.entries, 2u * kPerProcess);
}

}  // namespace
}  // namespace vellumark::ledger

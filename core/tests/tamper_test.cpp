// Tampering with ledgers written by real scans: each kind of edit must be reported BROKEN at the
// seq where it was made, by verify_chain and by the compliance report built on it. The edits a
// forger would make with care (a row inserted with self-consistent digests, rows reordered) are
// the point here; single-column edits are covered against hand-written ledgers in ledger_test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vellumark/db.hpp"
#include "vellumark/export.hpp"
#include "vellumark/harvest.hpp"
#include "vellumark/hash.hpp"
#include "vellumark/ledger.hpp"
#include "vellumark/sqlite.hpp"

namespace vellumark {
namespace {

using hash::sha256_bytes;
using testing::ScopedHome;
using testing::TempDir;
using testing::write_file;

std::filesystem::path ledger_path(const std::filesystem::path& source) {
    return source / ".vellumark" / "ledger.db";
}

void exec(const std::filesystem::path& db, const std::string& sql) {
    auto conn = sqlite::Connection::open(db, false);
    ASSERT_TRUE(conn) << conn.error().message;
    auto r = conn->exec(sql);
    ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

std::string text_at(const std::filesystem::path& db, const std::string& sql) {
    auto conn = sqlite::Connection::open(db, false);
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt && stmt->step().value() == sqlite::Step::Row) << sql;
    return stmt->column_text(0).value();
}

// A source with a ledger of two scans: 3 creations, then 1 modification and 1 deletion.
struct ScannedSource {
    TempDir home;
    ScopedHome scoped{home.path()};
    TempDir dir;
    std::int64_t entries = 0;

    ScannedSource() {
        write_file(dir / "a.py", "print(1)\n");
        write_file(dir / "b.md", "# b\n");
        write_file(dir / "src/c.cpp", "int c;\n");
        EXPECT_TRUE(harvest::scan_folder(dir.path()));
        write_file(dir / "a.py", "print(2)\n");
        std::filesystem::remove(dir / "b.md");
        EXPECT_TRUE(harvest::scan_folder(dir.path()));
        entries = std::stoll(text_at(ledger_path(dir.path()), "SELECT CAST(count(*) AS TEXT) FROM ledger"));
    }
};

// A row at `seq` that chains onto `prev` with digests computed exactly as an honest writer
// would: only the link that follows it can give it away.
std::string forged_insert(std::int64_t seq, const std::string& prev) {
    const std::string entry_id = "0123456789abcdef01234567";
    const std::string timestamp = "2026-01-01T00:00:00.000000Z";
    const std::string type = "file_deleted";
    const std::string summary = R"({"file_path":"a.py"})";
    const std::string c = sha256_bytes(summary);
    const std::string r = sha256_bytes(type + ":" + timestamp);
    const std::string h =
        sha256_bytes(entry_id + "|" + timestamp + "|" + type + "|" + c + "|" + r + "|" + prev);
    return "INSERT INTO ledger (seq, entry_id, timestamp, event_type, source, content_hash, "
           "result_hash, prev_hash, chain_hash, summary, workstation) VALUES (" +
           std::to_string(seq) + ", '" + entry_id + "', '" + timestamp + "', '" + type +
           "', 'x', '" + c + "', '" + r + "', '" + prev + "', '" + h + "', '" + summary +
           "', 'w')";
}

TEST(Tamper, ScannedLedgerIsSoundUntilEdited) {
    ScannedSource s;
    // 3 creations and a completed scan; a modification, a deletion and a completed scan.
    ASSERT_EQ(s.entries, 7);
    const auto v = ledger::verify_chain(s.dir.path());
    EXPECT_EQ(v.valid, true);
    EXPECT_EQ(v.entries, static_cast<std::uint64_t>(s.entries));
}

TEST(Tamper, EachEditIsBrokenAtItsSeqInVerificationAndReport) {
    ScannedSource base;
    const auto db = ledger_path(base.dir.path());
    const std::int64_t n = base.entries;
    const std::string chain4 = text_at(db, "SELECT chain_hash FROM ledger WHERE seq = 4");
    const std::string chain_n = text_at(
        db, "SELECT chain_hash FROM ledger WHERE seq = " + std::to_string(n));

    struct Case {
        const char* name;
        std::vector<std::string> sql;
        std::vector<std::int64_t> breaks;
    };
    // Moving rows up frees seq 5 for the forged row; the row after it no longer links.
    const std::string shift = "UPDATE ledger SET seq = seq + 1000 WHERE seq >= 5; "
                              "UPDATE ledger SET seq = seq - 999 WHERE seq >= 1000";
    const Case cases[] = {
        {"summary", {R"(UPDATE ledger SET summary = '{"file_path":"z"}' WHERE seq = 3)"}, {3}},
        {"timestamp", {"UPDATE ledger SET timestamp = '2020-01-01T00:00:00.000000Z' WHERE seq = 2"},
         {2}},
        {"event type", {"UPDATE ledger SET event_type = 'file_modified' WHERE seq = 2"}, {2}},
        {"prev_hash", {"UPDATE ledger SET prev_hash = '" + chain4 + "' WHERE seq = 6"}, {6}},
        {"chain_hash", {"UPDATE ledger SET chain_hash = lower(hex(randomblob(32))) WHERE seq = 4"},
         {4, 5}},
        {"deleted row", {"DELETE FROM ledger WHERE seq = 3"}, {4}},
        {"deleted first row", {"DELETE FROM ledger WHERE seq = 1"}, {2}},
        {"forged row inserted mid-chain", {shift, forged_insert(5, chain4)}, {6}},
        // An append at the tip is what an honest writer does; it verifying shows the forged
        // digests are right, so the break above comes from the link alone.
        {"forged row appended at the end", {forged_insert(n + 1, chain_n)}, {}},
        {"two rows swapped",
         {"UPDATE ledger SET seq = -1 WHERE seq = 2; UPDATE ledger SET seq = 2 WHERE seq = 3; "
          "UPDATE ledger SET seq = 3 WHERE seq = -1"},
         {2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir copy;
        std::filesystem::copy(base.dir.path(), copy.path(),
                              std::filesystem::copy_options::recursive);
        for (const auto& sql : c.sql) exec(ledger_path(copy.path()), sql);

        const auto v = ledger::verify_chain(copy.path());
        EXPECT_EQ(v.valid, c.breaks.empty());
        EXPECT_EQ(v.breaks, c.breaks);

        auto provenance = db::get_connection(copy.path());
        ASSERT_TRUE(provenance) << provenance.error().text();
        const auto collected = report::collect_report_data(*provenance, copy.path(), {});
        ASSERT_TRUE(collected) << collected.error();
        const auto text = report::report_text(*collected, "2026-01-01T00:00:00+00:00");
        ASSERT_TRUE(text) << text.error();
        const auto report = nlohmann::json::parse(*text);
        EXPECT_EQ(report["report_metadata"]["chain_status"],
                  c.breaks.empty() ? "VALID" : "BROKEN");
        EXPECT_EQ(report["chain_verification"]["breaks"], nlohmann::json(c.breaks));
        EXPECT_EQ(report["chain_verification"]["verified"], c.breaks.empty());
    }
}


// A summary is evidence text that may be anything. One nested a million levels deep used to
// crash the report (the parsed value was copied recursively); it now counts as unparsable.
TEST(Tamper, HostileSummaryStillGivesABrokenReport) {
    ScannedSource base;
    const std::string deep(1'000'000, '[');
    exec(ledger_path(base.dir.path()),
         "UPDATE ledger SET summary = '{\"file_path\":" + deep + std::string(deep.size(), ']') +
             "}' WHERE seq = 2");
    auto provenance = db::get_connection(base.dir.path());
    ASSERT_TRUE(provenance) << provenance.error().text();
    const auto collected = report::collect_report_data(*provenance, base.dir.path(), {});
    ASSERT_TRUE(collected) << collected.error();
    const auto text = report::report_text(*collected, "2026-01-01T00:00:00+00:00");
    ASSERT_TRUE(text) << text.error();
    const auto report = nlohmann::json::parse(*text);
    EXPECT_EQ(report["report_metadata"]["chain_status"], "BROKEN");
    EXPECT_EQ(report["chain_verification"]["breaks"], nlohmann::json({2}));
    EXPECT_TRUE(report["events"][1]["file_path"].is_null());
}

// A damaged page in the middle of the file ends the reading part-way. The rows before it verify,
// but the chain must not pass as a shorter valid one: it is broken right after the last row read.
TEST(Tamper, DamagedPageMidFileIsBrokenWhereReadingStops) {
    TempDir dir;
    constexpr int kEntries = 3000;
    {
        auto writer = ledger::LedgerWriter::open(dir.path());
        ASSERT_TRUE(writer) << writer.error().text();
        for (int i = 0; i < kEntries; ++i)
            ASSERT_TRUE(writer->append("file_modified", "t", {{"marker", "row-" + std::to_string(i)}}));
        ASSERT_TRUE(writer->commit());
    }
    // Summaries live only in the table's own pages (no index covers them): overwrite the page
    // that holds row 1500's.
    const auto db = ledger_path(dir.path());
    std::string bytes = testing::read_file(db);
    const auto at = bytes.find("\"row-1500\"");
    ASSERT_NE(at, std::string::npos);
    const std::size_t page_size =
        (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    ASSERT_GE(page_size, 512u);
    const std::size_t page = at / page_size;
    for (std::size_t i = 0; i < page_size; ++i) bytes[page * page_size + i] = static_cast<char>(0xA5 ^ i);
    std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;

    const auto v = ledger::verify_chain(dir.path());
    ASSERT_FALSE(v.error) << *v.error;
    EXPECT_EQ(v.valid, false);
    ASSERT_TRUE(v.last);
    EXPECT_LT(v.entries, static_cast<std::uint64_t>(kEntries));
    EXPECT_EQ(v.breaks, std::vector<std::int64_t>{v.last->seq + 1});
}

}  // namespace
}  // namespace vellumark

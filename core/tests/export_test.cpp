// The written report is made piece by piece; it must be byte for byte the text of report_text
// for the same facts, and a report that cannot be finished must leave the previous one in place.
#include "vellumark/export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_util.hpp"
#include "vellumark/db.hpp"
#include "vellumark/harvest.hpp"

namespace vellumark::report {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

void exec_on(const std::filesystem::path& db, const std::string& sql) {
    auto conn = sqlite::Connection::open(db, false);
    ASSERT_TRUE(conn) << conn.error().message;
    auto r = conn->exec(sql);
    ASSERT_TRUE(r) << r.error().message;
}

// Writes the report of `source` and compares it with report_text of freshly collected facts,
// using the generation time the written report carries.
void expect_written_equals_whole(const std::filesystem::path& source, const TimeLimits& limits) {
    auto provenance = db::get_connection(source);
    ASSERT_TRUE(provenance);
    ASSERT_TRUE(db::init_db(*provenance));
    const auto out = source / "report.json";
    const auto written = export_json(*provenance, source, out, limits);
    ASSERT_TRUE(written) << written.error();
    const std::string text = read_file(out);
    const auto generated_at =
        nlohmann::json::parse(text)["report_metadata"]["generated_at"].get<std::string>();
    const auto collected = collect_report_data(*provenance, source, limits);
    ASSERT_TRUE(collected) << collected.error();
    const auto whole = report_text(*collected, generated_at);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(text, *whole);
}

TEST(Export, WrittenReportIsTheWholeText) {
    TempDir dir;
    const auto source = dir / "src";
    // No ledger and no files yet: both lists empty.
    std::filesystem::create_directories(source);
    expect_written_equals_whole(source, {});

    write_file(source / "a.py", "print(1)\n");
    write_file(source / "\xC3\xBC/b.md", "# \xE2\x9C\x93 \"quoted\"\n");
    write_file(source / "c.txt", "c");
    ASSERT_TRUE(harvest::scan_folder(source));
    write_file(source / "a.py", "print(2)\n");
    std::filesystem::remove(source / "c.txt");
    ASSERT_TRUE(harvest::scan_folder(source));

    expect_written_equals_whole(source, {});
    // Limits that keep some events, and limits that keep none.
    expect_written_equals_whole(source, {.start = "2000-01-01T00:00:00.000000Z", .end = {}});
    expect_written_equals_whole(source, {.start = {}, .end = "2000-01-01T00:00:00.000000Z"});
    // A broken chain and a summary that is not an object.
    exec_on(source / ".vellumark/ledger.db", "UPDATE ledger SET summary = '[1, 2]' WHERE seq = 2");
    expect_written_equals_whole(source, {});
}

TEST(Export, UnfinishedReportLeavesThePreviousOne) {
    TempDir dir;
    const auto source = dir / "src";
    write_file(source / "a.py", "x\n");
    ASSERT_TRUE(harvest::scan_folder(source));
    auto provenance = db::get_connection(source);
    ASSERT_TRUE(provenance);
    const auto out = source / "report.json";
    write_file(out, "previous");

    // Text that is not UTF-8 in an event fails the report half-way through the events.
    exec_on(source / ".vellumark/ledger.db",
            "UPDATE ledger SET source = CAST(X'FF' AS TEXT) WHERE seq = 1");
    const auto written = export_json(*provenance, source, out, {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().rfind("encoding error: ", 0), 0u) << written.error();
    EXPECT_EQ(read_file(out), "previous");
    for (const auto& entry : std::filesystem::directory_iterator(source))
        EXPECT_EQ(entry.path().filename().string().find("report.json.tmp"), std::string::npos);
}

}  // namespace
}  // namespace vellumark::report

// The dashboard answer: its fields and their order, the size texts, the recent-event window and
// the compliance rows, on an empty and on a populated source.
#include "dashboard.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app_fixture.hpp"
#include "vellumark/ledger.hpp"
#include "vellumark/providers.hpp"

namespace vellumark::app::testing {
namespace {

// Below 1024 the size is shown in whole bytes, negatives included. Up to 1 MB it is shown in KB
// with one decimal, so 1048575 gives 1024.0 KB. Up to 1 GB it is MB with one decimal, and from 1
// GB on it is GB with two decimals, for example 5905580032 / 1073741824 = 5.5, giving 5.50 GB.
TEST(FormatSize, UnitsAndRounding) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},           {-5, "-5 B"},           {1023, "1023 B"},
        {1024, "1.0 KB"},     {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},  {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"},
        {5905580032, "5.50 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

// Reduces compliance rows to their status strings, in row order.
std::vector<std::string> statuses(const std::vector<ComplianceEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.status);
    return out;
}

TEST(ComplianceMapping, CoverageNeedsAValidChainWithFilesAndEntries) {
    // There are six rows, one per framework, in a fixed order.
    const std::vector<std::string> all(6, "covered"), none(6, "not_met");
    auto no_scan = all;
    // Row 3 is the only row that also needs a scan record.
    no_scan[3] = "not_met";  // ISO 27001 / SOC 2 also needs a scan row
    const struct {
        std::uint64_t files, entries;
        std::optional<bool> valid;
        bool scans;
        std::vector<std::string> expected;
    } cases[] = {
        {3, 5, true, true, all},          {3, 5, true, false, no_scan},
        {3, 5, false, true, none},        {3, 5, std::nullopt, true, none},
        {0, 5, true, true, none},         {3, 0, true, true, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.files << " " << c.entries << " " << c.scans);
        EXPECT_EQ(statuses(compliance_mapping(c.files, c.entries, c.valid, c.scans)), c.expected);
    }
    const auto rows = compliance_mapping(0, 0, std::nullopt, false);
    // With nothing present, every row reports not_met. This serialization fixes row 3's key order
    // and its sections.
    EXPECT_EQ(to_json(rows[3]).dump(),
              R"({"framework":"ISO 27001 / SOC 2","sections":["A.12.4 Logging and monitoring",)"
              R"("A.14.1 Secure development","CC6.1 Logical access","CC7.2 System monitoring"],)"
              R"("description":"Automated evidence collection for information security controls )"
              R"(with continuous monitoring.","status":"not_met"})");
    std::vector<std::string> frameworks;
    for (const auto& row : rows) frameworks.push_back(row.framework);
    EXPECT_EQ(frameworks, (std::vector<std::string>{"EU AI ACT", "CMMC L2", "FDA 21 CFR 11",
                                                    "ISO 27001 / SOC 2", "HIPAA", "SOX 404"}));
}

TEST(ChainDays, WholeDaysTowardZero) {
    using namespace std::chrono;
    // Now is 2025-03-03 12:00 UTC. From 2025-03-01 00:00 that is 2.5 days, giving 2. The +02:00
    // time is 10:00 UTC, giving 2. A time 0.5 s short of one day gives 0. The future 2025-03-05
    // gives -1.5, truncated toward zero to -1. A time without T and zone, non-time text and the
    // empty string all give 0.
    const auto now = sys_days(2025y / 3 / 3) + 12h;
    const struct {
        const char* timestamp;
        std::int64_t days;
    } cases[] = {
        {"2025-03-01T00:00:00.000000Z", 2},  {"2025-03-02T12:00:00.5Z", 0},
        {"2025-03-01T12:00:00+02:00", 2},    {"2025-03-03T23:59:59Z", 0},
        {"2025-03-05T00:00:00Z", -1},        {"2025-03-01 00:00:00", 0},
        {"not a time", 0},                   {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(chain_days(c.timestamp, now), c.days) << c.timestamp;
}

using DashboardTest = AppTest;

// The dashboard's keys, in the order the answer must list them.
const std::vector<std::string> kKeys = {
    "generated",     "version",      "target",         "deployment_name", "chain_valid",
    "total_links",   "genesis_hash", "terminal_hash",  "first_event",     "chain_days",
    "file_count",    "event_count",  "total_size",     "role_counts",     "event_types",
    "harvests",      "files",        "recent",         "compliance",      "interval_minutes",
    "snapshot_retain"};

// Collects an object's keys. Plain json sorts its keys, so only the count is used from this.
std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST_F(DashboardTest, EmptySource) {
    const auto folder = activate("empty");
    // Parsed in declaration order to check the order of the keys.
    const auto data = nlohmann::ordered_json::parse(call("get_dashboard_data").body);
    EXPECT_EQ(keys(json(data)).size(), kKeys.size());
    std::vector<std::string> order;
    for (const auto& [key, value] : data.items()) order.push_back(key);
    EXPECT_EQ(order, kKeys);

    EXPECT_TRUE(std::regex_match(data["generated"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    EXPECT_EQ(data["version"], "2.0.0");
    EXPECT_EQ(data["target"], folder);
    EXPECT_EQ(data["deployment_name"], "empty");
    // With no ledger, the chain is reported invalid, and the hashes are empty strings rather than
    // null.
    EXPECT_EQ(data["chain_valid"], false);
    EXPECT_EQ(data["total_links"], 0);
    EXPECT_EQ(data["event_count"], 0);
    EXPECT_EQ(data["genesis_hash"], "");
    EXPECT_EQ(data["terminal_hash"], "");
    EXPECT_TRUE(data["first_event"].is_null());
    EXPECT_EQ(data["chain_days"], 0);
    EXPECT_EQ(data["file_count"], 0);
    EXPECT_EQ(data["total_size"], "0 B");
    EXPECT_EQ(data["role_counts"].dump(), "{}");
    EXPECT_EQ(data["event_types"].dump(), "{}");
    EXPECT_EQ(data["harvests"].dump(), "[]");
    EXPECT_EQ(data["files"].dump(), "[]");
    EXPECT_EQ(data["recent"].dump(), "[]");
    ASSERT_EQ(data["compliance"].size(), 6u);
    for (const auto& row : data["compliance"]) EXPECT_EQ(row["status"], "not_met");
    EXPECT_EQ(data["interval_minutes"], 60);
    EXPECT_EQ(data["snapshot_retain"], 10);
}

TEST_F(DashboardTest, DeploymentNameIsTheLastNamedComponent) {
    std::filesystem::create_directories(work_ / "a" / "b");
    const struct {
        std::string path;
        const char* name;
    } cases[] = {
        {(work_ / "a" / "b").string() + "/", "b"},
        {(work_ / "a" / "b").string() + "/.", "b"},
        {(work_ / "a" / "b").string() + "/..", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        config::register_source(c.path, "local");
        ASSERT_TRUE(call("switch_source", {{"path", c.path}}).ok);
        const auto data = ok("get_dashboard_data");
        EXPECT_EQ(data["deployment_name"], c.name);
        EXPECT_EQ(data["target"], c.path);
    }
}

// Every file gets the same 64-character hash and modification time. The answer shows the first 12
// characters of the hash and the time cut to 19 characters without its fraction and offset.
void add_file(sqlite::Connection& db, const std::string& path, std::optional<std::int64_t> size,
              std::optional<std::string> role, std::optional<std::string> extension) {
    db::FileMetadata m;
    m.file_path = path;
    m.content_hash = std::string(64, 'a');
    m.size_bytes = size;
    m.role = std::move(role);
    m.extension = std::move(extension);
    m.last_modified = "2025-02-01T08:00:00.250+00:00";
    ASSERT_TRUE(db::upsert_file_metadata(db, m).has_value());
}

// 105 entries: the five oldest deletions, then 100 creations, all chained correctly.
void add_entries(const std::string& folder) {
    // The writer appends all 105 entries and commits once. Seq numbers 1 to 5 are the deletions.
    auto writer = ledger::LedgerWriter::open(folder);
    ASSERT_TRUE(writer.has_value());
    for (int i = 0; i < 105; ++i)
        ASSERT_TRUE(writer
                        ->append(i < 5 ? "file_deleted" : "file_created", "provenance.harvest",
                                 json{{"file_path", "f" + std::to_string(i)}})
                        .has_value());
    ASSERT_TRUE(writer->commit().has_value());
}

TEST_F(DashboardTest, PopulatedSource) {
    const auto folder = activate("full");
    auto db = provenance(folder);
    add_file(db, "a.txt", 1023, "doc", ".txt");
    add_file(db, "b.dat", 1024, "data", ".dat");
    add_file(db, "c/big.bin", 1073741824, "data", ".bin");
    add_file(db, "d/mid.py", 1048575, std::nullopt, ".py");
    add_file(db, "e", std::nullopt, std::nullopt, std::nullopt);
    add_entries(folder);

    auto data = ok("get_dashboard_data");
    // Files stored without a role are shown with the role classify_role derives from their path
    // and extension, so the expected roles are computed the same way.
    const auto role_d = providers::classify_role("d/mid.py", ".py");
    const auto role_e = providers::classify_role("e", "");
    const json files = data["files"];
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[0].dump(), R"({"hash":"aaaaaaaaaaaa","modified":"2025-02-01T08:00:00",)"
                               R"("path":"a.txt","role":"doc","size":"1023 B"})");
    EXPECT_EQ(files[1]["size"], "1.0 KB");
    EXPECT_EQ(files[2]["size"], "1.00 GB");
    EXPECT_EQ(files[3]["size"], "1024.0 KB");
    EXPECT_EQ(files[3]["role"], role_d);
    // A NULL size is shown as 0 B, and the total leaves it out: 1023 + 1024 + 1073741824 + 1048575
    // = 1074792446 bytes.
    EXPECT_EQ(files[4]["size"], "0 B");
    EXPECT_EQ(files[4]["role"], role_e);
    EXPECT_EQ(data["file_count"], 5);
    EXPECT_EQ(data["total_size"], format_size(1023 + 1024 + 1073741824 + 1048575));

    json roles = json::object();
    for (const auto& role : {"doc", "data", "data", role_d.c_str(), role_e.c_str()})
        roles[role] = roles.value(role, 0) + 1;
    EXPECT_EQ(data["role_counts"], roles);

    // event_types covers only the newest 100 entries; the counts cover all.
    EXPECT_EQ(data["event_types"], (json{{"file_created", 100}}));
    EXPECT_EQ(data["event_count"], 105);
    EXPECT_EQ(data["total_links"], 105);
    ASSERT_EQ(data["recent"].size(), 100u);
    // recent runs newest first, from seq 105 down to 6. Its "file" field holds the entry's source,
    // and its hash is cut to 12 characters.
    const json newest = data["recent"][0];
    EXPECT_EQ(newest["seq"], 105);
    EXPECT_EQ(newest["type"], "file_created");
    EXPECT_EQ(newest["file"], "provenance.harvest");
    EXPECT_EQ(newest["hash"].get<std::string>().size(), 12u);
    EXPECT_EQ(newest["actor"], "");
    EXPECT_EQ(newest["time"].get<std::string>().size(), 19u);
    EXPECT_EQ(data["recent"][99]["seq"], 6);
    EXPECT_EQ(data["first_event"].get<std::string>().size(), 19u);
    EXPECT_EQ(data["chain_days"], 0);
    EXPECT_TRUE(data["chain_valid"].get<bool>());
    EXPECT_EQ(data["genesis_hash"].get<std::string>().substr(0, 19), data["first_event"]);

    // Valid chain, files and entries, but no scan row: only ISO 27001 / SOC 2 is not met.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(data["compliance"][i]["status"], i == 3 ? "not_met" : "covered") << i;

    // Logging one harvest supplies the scan record that row 3 was missing.
    db::HarvestStart start;
    start.repo_root = folder;
    ASSERT_TRUE(db::log_metadata_harvest(db, start).has_value());
    data = ok("get_dashboard_data");
    EXPECT_EQ(data["harvests"].size(), 1u);
    for (const auto& row : data["compliance"]) EXPECT_EQ(row["status"], "covered");

    // A broken link: every row not met, the entries still counted.
    auto ledger = db::get_ledger_connection(folder);
    // Changing one stored prev_hash breaks the chain. Validity turns false and every row becomes
    // not_met, while the link count stays at 105.
    exec(*ledger, "UPDATE ledger SET prev_hash = 'x' WHERE seq = 50");
    data = ok("get_dashboard_data");
    EXPECT_FALSE(data["chain_valid"].get<bool>());
    EXPECT_EQ(data["total_links"], 105);
    for (const auto& row : data["compliance"]) EXPECT_EQ(row["status"], "not_met");
}

TEST_F(DashboardTest, AWronglyTypedColumnFailsWithTheDatabaseText) {
    const auto folder = activate("odd");
    auto db = provenance(folder);
    // A text in the size column makes reading the files fail. The test only checks that the error
    // starts with "SQLite error: ".
    exec(db, "INSERT INTO file_metadata (file_path, size_bytes) VALUES ('x', 'big')");
    const auto text = error("get_dashboard_data");
    EXPECT_EQ(text.rfind("SQLite error: ", 0), 0u) << text;
}

}  // namespace
}  // namespace vellumark::app::testing

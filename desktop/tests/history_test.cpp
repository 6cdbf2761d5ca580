// The change list, the scan history and the compliance report, on a small fixture whose ledger
// rows have fixed ids and timestamps so every answer and the report text are known exactly.
#include "history.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app_fixture.hpp"

namespace vellumark::app::testing {
namespace {

const FixtureEntry kEntries[] = {
    {"e1", "2025-03-01T10:00:00.000001Z", "file_created", "provenance.harvest",
     R"({"change_actor":"harvest","content_hash":"aaaaaaaaaaaa","file_path":"a.txt",)"
     R"("harvest_id":1,"prior_hash":null})",
     "host-1"},
    {"e2", "2025-03-01T10:00:01.000002Z", "file_deleted", "provenance.harvest",
     R"({"file_path":"b.txt","harvest_id":1})", std::nullopt},
    {"e3", "2025-03-01T10:00:02.000003Z", "harvest_completed", std::nullopt, std::nullopt,
     std::nullopt},
    {"e4", "2025-03-01T10:00:03.000004Z", "chain_verified", "tool", "not json", "host-2"},
};

class HistoryTest : public AppTest {
protected:
    // A source with two file rows and the four entries above; their chain hashes in `chain_`.
    std::string populate(const std::string& name) {
        const auto folder = activate(name);
        auto db = provenance(folder);
        db::FileMetadata a;
        a.file_path = "a.txt";
        a.content_hash = std::string(64, 'a');
        a.size_bytes = 12;
        a.role = "doc";
        a.last_modified = "2025-03-01T09:00:00+00:00";
        EXPECT_TRUE(db::upsert_file_metadata(db, a).has_value());
        db::FileMetadata b;
        b.file_path = "b/\xc3\xbc.py";  // non-ASCII is written as UTF-8
        EXPECT_TRUE(db::upsert_file_metadata(db, b).has_value());
        for (const auto& entry : kEntries) chain_.push_back(append_entry(folder, entry));
        return folder;
    }
    std::vector<std::string> chain_;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

TEST_F(HistoryTest, ChangesListEveryEntryNewestFirst) {
    const auto folder = populate("src");
    const auto short_hash = [](const std::string& summary) {
        return hash::sha256_bytes(summary).substr(0, 12);
    };
    EXPECT_EQ(call("get_changes").body,
              R"([{"seq":4,"time":"2025-03-01T10:00:03","type":"chain_verified","file":"tool",)"
              R"("hash":")" + short_hash("not json") + R"(","actor":"host-2"},)"
              R"({"seq":3,"time":"2025-03-01T10:00:02","type":"harvest_completed","file":"",)"
              R"("hash":"","actor":""},)"
              R"({"seq":2,"time":"2025-03-01T10:00:01","type":"file_deleted",)"
              R"("file":"provenance.harvest","hash":")" + short_hash(*kEntries[1].summary) +
                  R"(","actor":""},)"
              R"({"seq":1,"time":"2025-03-01T10:00:00","type":"file_created",)"
              R"("file":"provenance.harvest","hash":")" + short_hash(*kEntries[0].summary) +
                  R"(","actor":"host-1"}])");

    // A source without a ledger gets an empty one.
    const auto fresh = activate("fresh");
    EXPECT_EQ(call("get_changes").body, "[]");
    EXPECT_TRUE(std::filesystem::exists(config::data_dir(fresh) / "ledger.db"));
}

TEST_F(HistoryTest, HistoryIsLatestFirstWithTiesBrokenByIdAndCappedAtFifty) {
    const auto folder = activate("src");
    // Without the schema the command fails; it does not create it.
    EXPECT_EQ(error("get_harvest_history"), "SQLite error: no such table: metadata_harvests");

    auto db = provenance(folder);
    exec(db,
         "INSERT INTO metadata_harvests (repo_root, files_total, files_new, files_updated, "
         "files_deleted, files_skipped, duration_ms, harvested_at) VALUES "
         "('r', 1, 1, 0, 0, 0, 5, '2025-03-01 10:00:00'),"
         "('r', 7, 2, 5, 1, 4, 9, '2025-03-01 10:00:05'),"
         "('r', 7, 0, 7, 0, 7, 3, '2025-03-01 10:00:05'),"
         "('r', 0, 0, 0, 0, 0, 0, '2025-03-01 09:00:00')");
    const auto history = ok("get_harvest_history");
    std::vector<int> ids;
    for (const auto& row : history) ids.push_back(row["id"].get<int>());
    EXPECT_EQ(ids, (std::vector<int>{3, 2, 1, 4}));
    EXPECT_EQ(nlohmann::ordered_json::parse(call("get_harvest_history").body)[0].dump(),
              R"({"id":3,"started_at":"2025-03-01 10:00:05","files_total":7,"files_new":0,)"
              R"("files_updated":7,"files_deleted":0,"files_skipped":7,"duration_ms":3})");
    EXPECT_EQ(ok("get_dashboard_data")["harvests"], history);

    for (int i = 0; i < 50; ++i)
        exec(db, "INSERT INTO metadata_harvests (repo_root, harvested_at) VALUES ('r', "
                 "'2024-01-01 00:00:00')");
    EXPECT_EQ(ok("get_harvest_history").size(), 50u);

    exec(db, "UPDATE metadata_harvests SET duration_ms = 'slow' WHERE id = 3");
    EXPECT_EQ(error("get_harvest_history").rfind("SQLite error: ", 0), 0u);
}

constexpr const char* kReport = R"report({
  "chain_verification": {
    "breaks": [],
    "genesis_hash": "@1",
    "terminal_hash": "@4",
    "total_links": 4,
    "verified": true
  },
  "compliance_mapping": {
    "cmmc_nist171": {
      "description": "Audit and accountability controls",
      "sections": [
        "AU-2",
        "AU-3",
        "AU-6",
        "AU-9",
        "AU-12"
      ]
    },
    "eu_ai_act": {
      "description": "AI system logging, training data provenance, and documentation integrity",
      "sections": [
        "Art. 12 Record-keeping",
        "Annex IV Sec. 2 Data provenance",
        "Art. 11 Technical documentation",
        "Art. 17(1)(f) QMS data management",
        "Art. 9 Risk management"
      ]
    },
    "fda_21cfr11": {
      "description": "Audit trails for electronic records",
      "sections": [
        "11.10(e)",
        "11.10(b)"
      ]
    },
    "hipaa": {
      "description": "Audit controls and integrity controls",
      "sections": [
        "164.312(b)",
        "164.312(c)"
      ]
    },
    "iso27001_soc2": {
      "description": "Logging and monitoring controls",
      "sections": [
        "A.8.15",
        "A.5.33"
      ]
    },
    "sox_404": {
      "description": "Internal controls over financial reporting",
      "sections": [
        "Record integrity",
        "7-year retention"
      ]
    }
  },
  "events": [
    {
      "actor": "harvest",
      "chain_hash": "@1",
      "content_hash_after": "aaaaaaaaaaaa",
      "content_hash_before": null,
      "event_type": "file_created",
      "file_path": "a.txt",
      "sequence": 1,
      "source": "provenance.harvest",
      "timestamp": "2025-03-01T10:00:00.000001Z"
    },
    {
      "actor": "provenance.harvest",
      "chain_hash": "@2",
      "content_hash_after": null,
      "content_hash_before": null,
      "event_type": "file_deleted",
      "file_path": "b.txt",
      "sequence": 2,
      "source": "provenance.harvest",
      "timestamp": "2025-03-01T10:00:01.000002Z"
    },
    {
      "actor": null,
      "chain_hash": "@3",
      "content_hash_after": null,
      "content_hash_before": null,
      "event_type": "harvest_completed",
      "file_path": null,
      "sequence": 3,
      "source": null,
      "timestamp": "2025-03-01T10:00:02.000003Z"
    },
    {
      "actor": "tool",
      "chain_hash": "@4",
      "content_hash_after": null,
      "content_hash_before": null,
      "event_type": "chain_verified",
      "file_path": null,
      "sequence": 4,
      "source": "tool",
      "timestamp": "2025-03-01T10:00:03.000004Z"
    }
  ],
  "file_inventory": [
    {
      "content_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "file_path": "a.txt",
      "last_modified": "2025-03-01T09:00:00+00:00",
      "role": "doc",
      "size_bytes": 12
    },
    {
      "content_hash": null,
      "file_path": "b/ü.py",
      "last_modified": null,
      "role": null,
      "size_bytes": null
    }
  ],
  "report_metadata": {
    "chain_status": "VALID",
    "generated_at": "@generated",
    "hash_algorithm": "SHA-256",
    "monitored_directory": "@dir",
    "reporting_period": {
      "end": "2025-03-01T10:00:03.000004Z",
      "start": "2025-03-01T10:00:00.000001Z"
    },
    "tool": "vellumark",
    "total_events": 4,
    "version": "0.1.0"
  }
})report";

TEST_F(HistoryTest, ReportTextByteForByte) {
    const auto folder = populate("src");
    const auto report_path = (config::data_dir(folder) / "compliance-report.json").string();
    std::string expected = replace_all(kReport, "@dir", folder);
    for (int i = 0; i < 4; ++i) expected = replace_all(expected, "@" + std::to_string(i + 1), chain_[i]);

    // Twice: the second report replaces the first and answers the same path.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(call("export_report").body, json(report_path).dump());
        std::string text = vellumark::testing::read_file(report_path);
        std::smatch generated;
        ASSERT_TRUE(std::regex_search(text, generated, std::regex(R"re("generated_at": "([^"]*)")re")));
        EXPECT_TRUE(std::regex_match(
            generated[1].str(),
            std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
            << generated[1];
        text.replace(generated.position(1), generated.length(1), "@generated");
        EXPECT_EQ(text, expected);
    }
    // Nothing but the report is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(config::data_dir(folder)))
        EXPECT_EQ(entry.path().filename().string().find("compliance-report.json."),
                  std::string::npos);
}

TEST_F(HistoryTest, ReportOfASourceWithoutLedger) {
    const auto folder = activate("bare");
    provenance(folder);  // the schema of a set-up source, and no ledger
    const auto path = ok("export_report").get<std::string>();
    const auto report = json::parse(vellumark::testing::read_file(path));
    EXPECT_EQ(report["events"], json::array());
    EXPECT_EQ(report["file_inventory"], json::array());
    EXPECT_EQ(report["chain_verification"],
              (json{{"breaks", json::array()}, {"genesis_hash", nullptr}, {"terminal_hash", nullptr},
                    {"total_links", 0}, {"verified", false}}));
    EXPECT_EQ(report["report_metadata"]["chain_status"], "BROKEN");
    EXPECT_EQ(report["report_metadata"]["total_events"], 0);
    EXPECT_EQ(report["report_metadata"]["reporting_period"], (json{{"end", ""}, {"start", ""}}));
    EXPECT_FALSE(std::filesystem::exists(config::data_dir(folder) / "ledger.db"));
}

TEST_F(HistoryTest, TimeLimitsSelectEventsButNotTheWholeLedgerFacts) {
    const auto folder = populate("src");
    const auto out = work_ / "limited.json";
    const struct {
        std::optional<std::string> start, end;
        std::vector<int> sequences;
        const char* period_start;
        const char* period_end;
    } cases[] = {
        {"2099-01-01T00:00:00.000000Z", std::nullopt, {}, "2099-01-01T00:00:00.000000Z",
         "2025-03-01T10:00:03.000004Z"},
        {std::nullopt, "2025-03-01", {}, "2025-03-01T10:00:00.000001Z", "2025-03-01"},
        {"2025-03-01T10:00:01.000002Z", "2025-03-01T10:00:02.000003Z", {2, 3},
         "2025-03-01T10:00:01.000002Z", "2025-03-01T10:00:02.000003Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period_start);
        ASSERT_EQ(write_report(folder, out, c.start, c.end), out.string());
        const auto report = json::parse(vellumark::testing::read_file(out));
        std::vector<int> sequences;
        for (const auto& event : report["events"]) sequences.push_back(event["sequence"].get<int>());
        EXPECT_EQ(sequences, c.sequences);
        EXPECT_EQ(report["report_metadata"]["total_events"], c.sequences.size());
        EXPECT_EQ(report["report_metadata"]["reporting_period"],
                  (json{{"end", c.period_end}, {"start", c.period_start}}));
        EXPECT_EQ(report["chain_verification"]["total_links"], 4);
        EXPECT_EQ(report["chain_verification"]["genesis_hash"], chain_[0]);
        EXPECT_EQ(report["chain_verification"]["terminal_hash"], chain_[3]);
    }
}

TEST_F(HistoryTest, ReportFailuresWriteNothing) {
    const auto folder = populate("src");
    auto ledger = db::get_ledger_connection(folder);
    exec(*ledger, "UPDATE ledger SET timestamp = X'00' WHERE seq = 2");  // a blob, not text
    const auto text = error("export_report");
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(std::filesystem::exists(config::data_dir(folder) / "compliance-report.json"));
}

}  // namespace
}  // namespace vellumark::app::testing

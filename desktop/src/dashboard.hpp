// The dashboard command: everything the dashboard shows for the active source in one answer,
// and the two pure helpers behind it, `format_size` and `compliance_mapping`.
//
// The records are built afresh for each call and owned by the answer; their JSON keys are the
// field names in declaration order. `get_dashboard_data` holds the AppState lock for its whole
// run and writes nothing (opening the databases may create them, as storage always does).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "vellumark/sqlite.hpp"

namespace vellumark::app {

// One scan row; also the element of get_harvest_history.
struct HarvestEntry {
    std::int64_t id = 0;
    std::string started_at;
    std::int64_t files_total = 0;
    std::int64_t files_new = 0;
    std::int64_t files_updated = 0;
    std::int64_t files_deleted = 0;
    std::int64_t files_skipped = 0;
    std::int64_t duration_ms = 0;
};

struct FileTreeEntry {
    std::string path;
    std::string hash;
    std::string size;
    std::string modified;
    std::string role;
};

// One ledger entry; also the element of get_changes (where `actor` is the workstation; the
// dashboard leaves it empty).
struct ChangeEntry {
    std::int64_t seq = 0;
    std::string time;
    std::string type;
    std::string file;
    std::string hash;
    std::string actor;
};
using RecentEntry = ChangeEntry;

struct ComplianceEntry {
    std::string framework;
    std::vector<std::string> sections;
    std::string description;
    std::string status;  // "covered" or "not_met"
};

struct DashboardData {
    std::string generated;
    std::string version = "2.0.0";
    std::string target;
    std::string deployment_name;
    bool chain_valid = false;
    std::uint64_t total_links = 0;
    std::string genesis_hash;   // a timestamp: the first verified entry's
    std::string terminal_hash;  // a timestamp: the last verified entry's
    std::optional<std::string> first_event;
    std::int64_t chain_days = 0;
    std::uint64_t file_count = 0;
    std::uint64_t event_count = 0;
    std::string total_size;
    std::map<std::string, std::uint64_t> role_counts;
    std::map<std::string, std::uint64_t> event_types;
    std::vector<HarvestEntry> harvests;
    std::vector<FileTreeEntry> files;
    std::vector<RecentEntry> recent;
    std::vector<ComplianceEntry> compliance;
    std::int64_t interval_minutes = 60;
    std::int64_t snapshot_retain = 10;
};

nlohmann::ordered_json to_json(const HarvestEntry& entry);
nlohmann::ordered_json to_json(const FileTreeEntry& entry);
nlohmann::ordered_json to_json(const ChangeEntry& entry);
nlohmann::ordered_json to_json(const ComplianceEntry& entry);
nlohmann::ordered_json to_json(const DashboardData& data);

// "1023 B", "1.5 KB", "1024.0 KB", "1.00 GB" (1 KB = 1024 bytes; negative counts in bytes).
std::string format_size(std::int64_t bytes);

// The six framework rows. `valid` is the verification's three-valued result (nullopt: the chain
// was not verified). Every row is covered when the chain is valid and there are files and
// verified entries; ISO 27001 / SOC 2 needs at least one scan as well.
std::vector<ComplianceEntry> compliance_mapping(std::uint64_t files, std::uint64_t entries,
                                                std::optional<bool> valid, bool has_harvests);

// Whole days from an RFC 3339 timestamp (with offset) to `now`: the duration in whole seconds,
// then whole days, each rounded toward zero. 0 when the text does not parse.
std::int64_t chain_days(std::string_view timestamp, std::chrono::system_clock::time_point now);

Result<DashboardData> get_dashboard_data(AppState& state);

// Shared with the history commands: a database error as the user sees it, and the scan history
// (at most 50 rows, latest first, ties in time broken by the higher id).
std::string db_error_text(const sqlite::Error& error);
Result<std::vector<HarvestEntry>> read_harvest_history(sqlite::Connection& connection);

// Ledger entries newest first, at most `limit` when given. With `with_actor` the entry's
// workstation is read into `actor` (the change list); without, `actor` stays empty and the
// column is not read (the dashboard's recent events).
Result<std::vector<ChangeEntry>> read_ledger_entries(sqlite::Connection& ledger,
                                                     std::optional<int> limit, bool with_actor);

}  // namespace vellumark::app

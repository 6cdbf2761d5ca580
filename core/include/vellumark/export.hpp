// The compliance report of one source (`<source>/.vellumark/compliance-report.json` when the
// desktop writes it): report metadata, a fresh chain verification, every ledger event (optionally
// limited to a time range) with the details taken from its summary, the inventory of monitored
// files, and a fixed mapping of that evidence onto six regulatory frameworks.
//
// The file is pretty-printed JSON: two spaces per level, the keys of every object in ascending
// byte order, empty arrays and objects as [] and {}, non-ASCII as UTF-8, no final line feed. It
// is written piece by piece (the events and files as they are read, so a long ledger is never
// held whole) to a temporary file that is renamed at the end, so a reader never sees half a report.
//
// Ownership: the provenance connection belongs to the caller; the ledger is opened and closed
// inside each call. No state is kept between calls. Thread-safety: as for the connection (one
// thread at a time); separate calls with separate connections may run at once.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vellumark/sqlite.hpp"

namespace vellumark::report {

// Time limits compare as text against the ledger's timestamps (RFC 3339, six fractional digits,
// suffix Z), so they must be written in that format; a bare date as end limit excludes that day.
struct TimeLimits {
    std::optional<std::string> start;  // entries with timestamp >= start
    std::optional<std::string> end;    // entries with timestamp <= end
};

// The facts of the report, unshaped: `chain` (the verification), `events`, `files`,
// `genesis_hash`, `terminal_hash`, `total_links` (whole ledger, not limited), `target_dir`,
// `start`, `end`. Errors carry the database engine's message.
std::expected<nlohmann::json, std::string> collect_report_data(
    sqlite::Connection& provenance, const std::filesystem::path& source_folder,
    const TimeLimits& limits);

// The report text for collected data, with `generated_at` as given.
std::expected<std::string, std::string> report_text(const nlohmann::json& collected,
                                                    const std::string& generated_at);

// Collects, shapes and writes the report to `output` (replacing any earlier file); the output
// path on success. Errors: the database engine's, encoding or the operating system's message.
std::expected<std::filesystem::path, std::string> export_json(
    sqlite::Connection& provenance, const std::filesystem::path& source_folder,
    const std::filesystem::path& output, const TimeLimits& limits);

}  // namespace vellumark::report

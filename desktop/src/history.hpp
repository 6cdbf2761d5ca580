// The history and report commands: the whole ledger for the Changes panel, the latest scans,
// and the compliance report written into the source's data directory.
//
// Each holds the AppState lock for its whole run, opens the database it needs for the call alone
// and answers nothing partial on failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "dashboard.hpp"

namespace vellumark::app {

// Every ledger entry, newest first.
Result<std::vector<ChangeEntry>> get_changes(AppState& state);

// At most 50 scans, latest first (ties in time broken by the higher id first).
Result<std::vector<HarvestEntry>> get_harvest_history(AppState& state);

// Writes `<source>/.vellumark/compliance-report.json` over the whole ledger; answers its path.
Result<std::string> export_report(AppState& state);

// The report of `folder` written to `out` with optional time limits (the command-line tool's
// export). `out`'s directory must exist.
Result<std::string> write_report(const std::filesystem::path& folder,
                                 const std::filesystem::path& out,
                                 const std::optional<std::string>& start,
                                 const std::optional<std::string>& end);

}  // namespace vellumark::app

/*
 * Implements the history and report commands. Each takes the active source from
 * `lock_active_source` and opens a connection used only for that call. Errors from the lock, the
 * connection or the reader pass through as text, so a failure returns no partial data.
 * `export_report` creates the source's data directory and covers the whole ledger, while
 * `write_report` takes no AppState and writes wherever it is told, within the given time limits.
 */
#include "history.hpp"

#include "vellumark/config.hpp"
#include "vellumark/db.hpp"
#include "vellumark/export.hpp"
#include "vellumark/files.hpp"
#include "vellumark/text.hpp"

namespace vellumark::app {

Result<std::vector<ChangeEntry>> get_changes(AppState& state) {
    const auto active = lock_active_source(state);
    if (!active) return std::unexpected(active.error());
    // The ledger is reached through its own connection getter, not the general one used by the
    // scan history and report.
    auto ledger = db::get_ledger_connection(active->path);
    if (!ledger) return std::unexpected(ledger.error().text());
    return read_ledger_entries(*ledger, std::nullopt, true);
}

Result<std::vector<HarvestEntry>> get_harvest_history(AppState& state) {
    const auto active = lock_active_source(state);
    if (!active) return std::unexpected(active.error());
    // No init_db here: a source without the schema answers the database's "no such table".
    auto connection = db::get_connection(active->path);
    if (!connection) return std::unexpected(connection.error().text());
    return read_harvest_history(*connection);
}

Result<std::string> write_report(const std::filesystem::path& folder,
                                 const std::filesystem::path& out,
                                 const std::optional<std::string>& start,
                                 const std::optional<std::string>& end) {
    // No lock and no directory creation here: the caller chooses the folder and must provide out's
    // directory.
    auto connection = db::get_connection(folder);
    if (!connection) return std::unexpected(connection.error().text());
    const auto written = report::export_json(*connection, folder, out, {start, end});
    if (!written) return std::unexpected(written.error());
    // Answers the path the writer reports, turned into text by path_text, rather than echoing
    // `out`.
    return text::path_text(*written);
}

Result<std::string> export_report(AppState& state) {
    const auto active = lock_active_source(state);
    if (!active) return std::unexpected(active.error());
    const std::filesystem::path folder(active->path);
    // The connection is opened before the folder is made, as the storage layer would make it
    // anyway; the report itself replaces any earlier one atomically (temporary file + rename).
    auto connection = db::get_connection(folder);
    if (!connection) return std::unexpected(connection.error().text());
    const auto dir = config::data_dir(folder);
    // The data directory may not exist yet on a fresh source, so it is made before writing. If
    // that fails, the error is answered and no report is written.
    if (auto made = files::create_dirs(dir); !made) return std::unexpected(made.error());
    const auto written = report::export_json(*connection, folder, dir / "compliance-report.json",
                                             {std::nullopt, std::nullopt});
    if (!written) return std::unexpected(written.error());
    return text::path_text(*written);
}

}  // namespace vellumark::app

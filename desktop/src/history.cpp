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
    auto ledger = db::get_ledger_connection(active->path);
    if (!ledger) return std::unexpected(ledger.error().text());
    auto statement = ledger->prepare(
        "SELECT seq, timestamp, event_type, source, content_hash, workstation FROM ledger "
        "ORDER BY seq DESC");
    if (!statement) return std::unexpected(db_error_text(statement.error()));
    std::vector<ChangeEntry> changes;
    for (;;) {
        const auto step = statement->step();
        if (!step) return std::unexpected(db_error_text(step.error()));
        if (*step == sqlite::Step::Done) break;
        const auto seq = statement->column_int(0);
        if (!seq) return std::unexpected(db_error_text(seq.error()));
        const auto timestamp = statement->column_text(1);
        if (!timestamp) return std::unexpected(db_error_text(timestamp.error()));
        auto type = statement->column_text(2);
        if (!type) return std::unexpected(db_error_text(type.error()));
        auto source = statement->column_text_opt(3);
        if (!source) return std::unexpected(db_error_text(source.error()));
        const auto hash = statement->column_text_opt(4);
        if (!hash) return std::unexpected(db_error_text(hash.error()));
        auto workstation = statement->column_text_opt(5);
        if (!workstation) return std::unexpected(db_error_text(workstation.error()));
        changes.push_back({*seq, text::first_chars(*timestamp, 19), std::move(*type),
                           source->value_or(""),
                           hash->has_value() ? text::first_chars(**hash, 12) : "",
                           workstation->value_or("")});
    }
    return changes;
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
    auto connection = db::get_connection(folder);
    if (!connection) return std::unexpected(connection.error().text());
    const auto written = report::export_json(*connection, folder, out, {start, end});
    if (!written) return std::unexpected(written.error());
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
    if (auto made = files::create_dirs(dir); !made) return std::unexpected(made.error());
    const auto written = report::export_json(*connection, folder, dir / "compliance-report.json",
                                             {std::nullopt, std::nullopt});
    if (!written) return std::unexpected(written.error());
    return text::path_text(*written);
}

}  // namespace vellumark::app

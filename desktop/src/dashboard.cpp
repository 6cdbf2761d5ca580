/*
 * Builds everything the dashboard shows for the active source into one DashboardData and turns it
 * into ordered JSON. get_dashboard_data holds the AppState lock through lock_active_source for its
 * whole run. It opens and initialises the folder's database, verifies the ledger, then fills the
 * record from the scan history, the file table and the ledger's newest entries. The file and
 * recent-event readers write straight into the shared DashboardData, while the history reader
 * returns its own vector. Any database error stops the command and reaches the user through
 * db_error_text, but the chain verification never fails the command: its outcome only sets fields.
 */
#include "dashboard.hpp"

#include <fmt/core.h>

#include <cctype>
#include <ctime>

#include "vellumark/db.hpp"
#include "vellumark/ledger.hpp"
#include "vellumark/providers.hpp"
#include "vellumark/sqlite.hpp"
#include "vellumark/text.hpp"

namespace vellumark::app {

using nlohmann::ordered_json;

ordered_json to_json(const HarvestEntry& entry) {
    return {{"id", entry.id},
            {"started_at", entry.started_at},
            {"files_total", entry.files_total},
            {"files_new", entry.files_new},
            {"files_updated", entry.files_updated},
            {"files_deleted", entry.files_deleted},
            {"files_skipped", entry.files_skipped},
            {"duration_ms", entry.duration_ms}};
}

// The keys follow the field order of the struct, and ordered_json keeps that order in the output;
// every field is already text here, formatted by the readers below.
ordered_json to_json(const FileTreeEntry& entry) {
    return {{"path", entry.path},
            {"hash", entry.hash},
            {"size", entry.size},
            {"modified", entry.modified},
            {"role", entry.role}};
}

ordered_json to_json(const ChangeEntry& entry) {
    return {{"seq", entry.seq},   {"time", entry.time}, {"type", entry.type},
            {"file", entry.file}, {"hash", entry.hash}, {"actor", entry.actor}};
}

ordered_json to_json(const ComplianceEntry& entry) {
    return {{"framework", entry.framework},
            {"sections", entry.sections},
            {"description", entry.description},
            {"status", entry.status}};
}

namespace {

// Each element goes through the to_json overload found for T, so the JSON shape of a list is
// decided by that overload. An empty vector gives [] rather than null.
template <class T>
ordered_json list(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// std::map iterates in key order, so the JSON object's keys come out sorted. An empty map gives {}
// rather than null.
ordered_json counts(const std::map<std::string, std::uint64_t>& map) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, count] : map) out[key] = count;
    return out;
}

}  // namespace

// first_event becomes JSON null when no earliest ledger timestamp was read, rather than an empty
// string.
ordered_json to_json(const DashboardData& data) {
    return {{"generated", data.generated},
            {"version", data.version},
            {"target", data.target},
            {"deployment_name", data.deployment_name},
            {"chain_valid", data.chain_valid},
            {"total_links", data.total_links},
            {"genesis_hash", data.genesis_hash},
            {"terminal_hash", data.terminal_hash},
            {"first_event", data.first_event ? ordered_json(*data.first_event) : ordered_json()},
            {"chain_days", data.chain_days},
            {"file_count", data.file_count},
            {"event_count", data.event_count},
            {"total_size", data.total_size},
            {"role_counts", counts(data.role_counts)},
            {"event_types", counts(data.event_types)},
            {"harvests", list(data.harvests)},
            {"files", list(data.files)},
            {"recent", list(data.recent)},
            {"compliance", list(data.compliance)},
            {"interval_minutes", data.interval_minutes},
            {"snapshot_retain", data.snapshot_retain}};
}

std::string format_size(std::int64_t bytes) {
    constexpr std::int64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
    // The thresholds are compared as integers and the double is used only for the division.
    // Example: 1536 is under kMb, so 1536 / 1024 = 1.5 gives "1.5 KB"; 1048575 is also under kMb
    // and rounds to "1024.0 KB". Any negative count is under kKb, so -5 gives "-5 B".
    const auto value = static_cast<double>(bytes);
    if (bytes < kKb) return fmt::format("{} B", bytes);
    if (bytes < kMb) return fmt::format("{:.1f} KB", value / kKb);
    if (bytes < kGb) return fmt::format("{:.1f} MB", value / kMb);
    return fmt::format("{:.2f} GB", value / kGb);
}

std::vector<ComplianceEntry> compliance_mapping(std::uint64_t files, std::uint64_t entries,
                                                std::optional<bool> valid, bool has_harvests) {
    // For an optional<bool>, valid == true is false for nullopt as well as for false, so an
    // unverified chain counts as not met, just like an invalid one. Example: valid true, 10 files
    // and 0 entries gives not_met on all six rows.
    const bool met = valid == true && files != 0 && entries != 0;
    const auto status = [](bool covered) { return std::string(covered ? "covered" : "not_met"); };
    return {
        {"EU AI ACT",
         {"Art. 12 Record-keeping", "Art. 17 Quality Management",
          "Annex IV Sec. 2 Data provenance"},
         "Continuous file monitoring with tamper-evident hash chain proving data provenance and "
         "record-keeping.",
         status(met)},
        {"CMMC L2",
         {"AU.2.042 Audit events", "AU.2.044 Audit review"},
         "Audit logging of file creation, modification, and deletion events with tamper-evident "
         "chain.",
         status(met)},
        {"FDA 21 CFR 11",
         {"11.10(e) Audit Trail", "11.10(b) Record integrity"},
         "Immutable audit trail with timestamps, workstation identity, and cryptographic tamper "
         "detection.",
         status(met)},
        {"ISO 27001 / SOC 2",
         {"A.12.4 Logging and monitoring", "A.14.1 Secure development", "CC6.1 Logical access",
          "CC7.2 System monitoring"},
         "Automated evidence collection for information security controls with continuous "
         "monitoring.",
         status(met && has_harvests)},
        {"HIPAA",
         {"164.312(b) Audit controls", "164.312(c) Integrity controls"},
         "Technical audit and integrity controls with cryptographic chain verification.",
         status(met)},
        {"SOX 404",
         {"Section 404 Internal controls", "7-year retention"},
         "Automated monitoring of document integrity with tamper-evident audit trail for "
         "retention compliance.",
         status(met)},
    };
}

namespace {

// Reads `count` decimal digits at `pos`; false when any is missing.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    // The bounds check runs before any character is read. The count is fixed, so a field with
    // fewer digits or a non-digit in place fails instead of being read short.
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, std::string_view chars) {
    // Consumes one character only if it is one of `chars`; at the end of the text it returns false
    // and leaves pos unchanged.
    if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

// RFC 3339 date-time with a mandatory offset, to nanoseconds since the Unix epoch.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(
    std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!digits(text, pos, 4, y) || !expect(text, pos, "-") || !digits(text, pos, 2, mo) ||
        !expect(text, pos, "-") || !digits(text, pos, 2, d) || !expect(text, pos, "Tt") ||
        !digits(text, pos, 2, h) || !expect(text, pos, ":") || !digits(text, pos, 2, mi) ||
        !expect(text, pos, ":") || !digits(text, pos, 2, s))
        return std::nullopt;
    // year_month_day::ok rejects impossible dates such as month 13 or the 29th of February in a
    // common year. The time fields are checked by hand, and a second of 60 is allowed for a leap
    // second.
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::int64_t nanos = 0;
    // Any number of fraction digits is accepted, but only the first nine are kept; shorter
    // fractions are scaled up, so ".5" becomes 500000000 ns. A dot followed by no digit fails.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos, ++n)
            if (n < 9) nanos = nanos * 10 + (text[pos] - '0');
        if (n == 0) return std::nullopt;
        for (; n < 9; ++n) nanos *= 10;
    }
    int offset_minutes = 0;
    if (expect(text, pos, "Zz")) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos++] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!digits(text, pos, 2, oh) || !expect(text, pos, ":") || !digits(text, pos, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // Local time minus the offset gives UTC. Example: "T02:00:00+02:00" gives offset_minutes
        // 120, so two hours are subtracted and the result is midnight UTC of the same day; a
        // negative sign adds the minutes instead.
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    // Any text left after the offset makes the whole string fail rather than being ignored.
    if (pos != text.size()) return std::nullopt;
    return sys_days(date) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos) -
           minutes(offset_minutes);
}

}  // namespace

std::int64_t chain_days(std::string_view timestamp, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto earliest = parse_rfc3339(timestamp);
    if (!earliest) return 0;
    // duration_cast truncates toward zero, and so does integer division.
    const auto whole_seconds = duration_cast<seconds>(now - *earliest).count();
    return whole_seconds / 86400;
}

std::string db_error_text(const sqlite::Error& error) {
    return db::DbError::sqlite(error).text();
}

// Scan rows, latest first. Several scans within one second share their harvested_at text, so the
// higher id (the later run) breaks the tie.
Result<std::vector<ChangeEntry>> read_ledger_entries(sqlite::Connection& ledger,
                                                     std::optional<int> limit, bool with_actor) {
    // The two queries differ only in the workstation column, so column 5 is read only when
    // with_actor is set. Ordering by seq DESC puts the newest entry first.
    std::string sql = with_actor
                          ? "SELECT seq, timestamp, event_type, source, content_hash, workstation "
                            "FROM ledger ORDER BY seq DESC"
                          : "SELECT seq, timestamp, event_type, source, content_hash "
                            "FROM ledger ORDER BY seq DESC";
    if (limit) sql += " LIMIT " + std::to_string(*limit);
    auto statement = ledger.prepare(sql);
    if (!statement) return std::unexpected(db_error_text(statement.error()));
    std::vector<ChangeEntry> entries;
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
        const auto source = statement->column_text_opt(3);
        if (!source) return std::unexpected(db_error_text(source.error()));
        const auto hash = statement->column_text_opt(4);
        if (!hash) return std::unexpected(db_error_text(hash.error()));
        std::string actor;
        if (with_actor) {
            const auto workstation = statement->column_text_opt(5);
            if (!workstation) return std::unexpected(db_error_text(workstation.error()));
            actor = workstation->value_or("");
        }
        // For an RFC 3339 timestamp, the first 19 characters are the date and time to the second,
        // without fraction or offset. The hash keeps its first 12 characters, and a null source or
        // hash becomes empty.
        entries.push_back({*seq, text::first_chars(*timestamp, 19), std::move(*type),
                           source->value_or(""),
                           hash->has_value() ? text::first_chars(**hash, 12) : "",
                           std::move(actor)});
    }
    return entries;
}

Result<std::vector<HarvestEntry>> read_harvest_history(sqlite::Connection& connection) {
    auto statement = connection.prepare(
        "SELECT id, harvested_at, files_total, files_new, files_updated, files_deleted, "
        "files_skipped, duration_ms FROM metadata_harvests "
        "ORDER BY harvested_at DESC, id DESC LIMIT 50");
    if (!statement) return std::unexpected(db_error_text(statement.error()));
    std::vector<HarvestEntry> rows;
    for (;;) {
        const auto step = statement->step();
        if (!step) return std::unexpected(db_error_text(step.error()));
        if (*step == sqlite::Step::Done) break;
        HarvestEntry entry;
        // Pointers to the six counters in the order of columns 2 to 7, so the loop below fills
        // them by column index. The SELECT list and this array must be kept in the same order.
        std::int64_t* const numbers[] = {&entry.files_total,   &entry.files_new,
                                         &entry.files_updated, &entry.files_deleted,
                                         &entry.files_skipped, &entry.duration_ms};
        const auto id = statement->column_int(0);
        if (!id) return std::unexpected(db_error_text(id.error()));
        entry.id = *id;
        auto started = statement->column_text(1);
        if (!started) return std::unexpected(db_error_text(started.error()));
        entry.started_at = std::move(*started);
        for (int i = 0; i < 6; ++i) {
            const auto value = statement->column_int(2 + i);
            if (!value) return std::unexpected(db_error_text(value.error()));
            *numbers[i] = *value;
        }
        rows.push_back(std::move(entry));
    }
    return rows;
}

namespace {

// Files ordered by path: the tree entries, and the role counts and total size beside them.
Result<void> read_files(sqlite::Connection& connection, DashboardData& data) {
    // Ordering by file_path gives the tree order that data.files keeps.
    auto statement = connection.prepare(
        "SELECT file_path, content_hash, size_bytes, last_modified, role, extension "
        "FROM file_metadata ORDER BY file_path");
    if (!statement) return std::unexpected(db_error_text(statement.error()));
    std::int64_t total = 0;
    for (;;) {
        const auto step = statement->step();
        if (!step) return std::unexpected(db_error_text(step.error()));
        if (*step == sqlite::Step::Done) break;
        auto path = statement->column_text(0);
        if (!path) return std::unexpected(db_error_text(path.error()));
        const auto hash = statement->column_text_opt(1);
        if (!hash) return std::unexpected(db_error_text(hash.error()));
        const auto size = statement->column_int_opt(2);
        if (!size) return std::unexpected(db_error_text(size.error()));
        const auto modified = statement->column_text_opt(3);
        if (!modified) return std::unexpected(db_error_text(modified.error()));
        const auto role = statement->column_text_opt(4);
        if (!role) return std::unexpected(db_error_text(role.error()));
        const auto extension = statement->column_text_opt(5);
        if (!extension) return std::unexpected(db_error_text(extension.error()));

        FileTreeEntry entry;
        entry.hash = hash->has_value() ? text::first_chars(**hash, 12) : "";
        // A null size counts as 0, both in the shown size and in the total.
        entry.size = format_size(size->value_or(0));
        entry.modified = modified->has_value() ? text::first_chars(**modified, 19) : "";
        // A stored role wins; otherwise the role is derived from the path and the extension, with
        // a null extension passed as empty. The role, stored or derived, is the key counted in
        // role_counts.
        entry.role =
            role->has_value() ? **role : providers::classify_role(*path, extension->value_or(""));
        entry.path = std::move(*path);
        ++data.role_counts[entry.role];
        total += size->value_or(0);
        data.files.push_back(std::move(entry));
    }
    data.file_count = data.files.size();
    // The total is summed in raw bytes and formatted once, so rounding of per-file sizes does not
    // accumulate. With no rows, file_count is 0 and total_size is "0 B".
    data.total_size = format_size(total);
    return {};
}

// The newest 100 ledger entries and the event-type counts over them only.
Result<void> read_recent(sqlite::Connection& ledger, DashboardData& data) {
    // event_types counts only these 100 rows, while event_count comes from the verification, so
    // the counts can add up to less than event_count.
    auto recent = read_ledger_entries(ledger, 100, false);
    if (!recent) return std::unexpected(recent.error());
    for (const auto& entry : *recent) ++data.event_types[entry.type];
    data.recent = std::move(*recent);
    return {};
}

// The path's last named component, as the dashboard's deployment name: "." steps and trailing
// "/" are no component; a path that is a root or ends in ".." has none.
std::string last_component(std::string_view path) {
    // Example: "/data/proj/./" splits into "", "data", "proj", "." and "", leaving "proj";
    // "a/../b" gives "b"; "/" leaves nothing, so the result is empty.
    std::string_view last;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (!part.empty() && part != ".") last = part;
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return last == ".." ? "" : std::string(last);
}

std::string utc_now_text(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    // gmtime_r fills the caller's tm instead of a shared static one. The text has no fraction and
    // no zone suffix; for a four-digit year it is 19 characters, well within the buffer.
    gmtime_r(&seconds, &utc);
    char buffer[32];
    const auto length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(buffer, length);
}

}  // namespace

Result<DashboardData> get_dashboard_data(AppState& state) {
    const auto active = lock_active_source(state);
    if (!active) return std::unexpected(active.error());
    // The lock held inside `active` lives until the function returns, so no other command can
    // change the active source while the answer is built.
    const std::filesystem::path folder(active->path);

    auto connection = db::get_connection(folder);
    if (!connection) return std::unexpected(connection.error().text());
    // Initialising the database comes before the reads that query its tables.
    if (auto init = db::init_db(*connection); !init) return std::unexpected(init.error().text());

    // The verification is a plain value, not a Result: an invalid or unverifiable chain is carried
    // in its fields, so the dashboard is still built.
    const auto verification = ledger::verify_chain(folder);

    DashboardData data;
    auto harvests = read_harvest_history(*connection);
    if (!harvests) return std::unexpected(harvests.error());
    data.harvests = std::move(*harvests);
    // read_files writes files, role_counts, file_count and total_size into data directly.
    if (auto files = read_files(*connection, data); !files) return std::unexpected(files.error());

    // The ledger has its own connection, opened only after the file reads succeed.
    auto ledger_connection = db::get_ledger_connection(folder);
    if (!ledger_connection) return std::unexpected(ledger_connection.error().text());
    if (auto recent = read_recent(*ledger_connection, data); !recent)
        return std::unexpected(recent.error());
    // The timestamp of the lowest seq; any failure (an empty ledger included) means none.
    const auto earliest = sqlite::first_text(*ledger_connection,
                                             "SELECT timestamp FROM ledger ORDER BY seq ASC LIMIT 1");

    // One clock reading serves both generated and chain_days, so the two agree.
    const auto now = std::chrono::system_clock::now();
    data.generated = utc_now_text(now);
    data.target = text::path_text(folder);
    data.deployment_name = text::utf8_lossy(last_component(active->path));
    // chain_valid is false for both an invalid and an unverified chain. total_links and
    // event_count both take the count of verified entries.
    data.chain_valid = verification.valid == true;
    data.total_links = verification.entries;
    data.event_count = verification.entries;
    data.genesis_hash = verification.first ? verification.first->timestamp : "";
    data.terminal_hash = verification.last ? verification.last->timestamp : "";
    if (earliest) {
        data.first_event = text::first_chars(*earliest, 19);
        data.chain_days = chain_days(*earliest, now);
    }
    // compliance gets the three-valued valid rather than chain_valid. has_harvests only asks
    // whether the history read above returned any row.
    data.compliance = compliance_mapping(data.file_count, verification.entries, verification.valid,
                                         !data.harvests.empty());
    return data;
}

}  // namespace vellumark::app

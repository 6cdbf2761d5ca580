#include "vellumark/export.hpp"

#include <chrono>
#include <system_error>
#include <vector>

#include "vellumark/config.hpp"
#include "vellumark/files.hpp"
#include "vellumark/json_guard.hpp"
#include "vellumark/ledger.hpp"
#include "vellumark/text.hpp"
#include "vellumark/timefmt.hpp"

namespace vellumark::report {

using nlohmann::json;

namespace {

template <class T>
using Expected = std::expected<T, std::string>;

std::unexpected<std::string> fail(const sqlite::Error& error) {
    return std::unexpected(error.message);
}

json optional_text(const std::optional<std::string>& value) {
    return value ? json(*value) : json();
}

// One ledger row as a report event. Only seq, timestamp, event_type and chain_hash are required;
// the summary is evidence text that may be anything, so an unreadable or unparsable one counts
// as an empty object and the values taken from it are copied whatever their JSON type.
Expected<json> event_from_row(const sqlite::Statement& row) {
    const auto seq = row.column_int(0);
    if (!seq) return fail(seq.error());
    const auto timestamp = row.column_text(2);
    if (!timestamp) return fail(timestamp.error());
    const auto event_type = row.column_text(3);
    if (!event_type) return fail(event_type.error());
    const auto chain_hash = row.column_text(8);
    if (!chain_hash) return fail(chain_hash.error());
    const auto source_column = row.column_text_opt(4);
    const json source = source_column ? optional_text(*source_column) : json();

    json summary = json::object();
    if (const auto text = row.column_text_opt(9); text && text->has_value()) {
        json parsed = json_guard::parse(**text);
        if (!parsed.is_discarded() && parsed.is_object()) summary = std::move(parsed);
    }
    const auto from_summary = [&summary](const char* key) {
        const auto it = summary.find(key);
        return it == summary.end() ? json() : *it;
    };
    return json{
        {"actor", summary.contains("change_actor") ? summary["change_actor"] : source},
        {"chain_hash", *chain_hash},
        {"content_hash_after", from_summary("content_hash")},
        {"content_hash_before", from_summary("prior_hash")},
        {"event_type", *event_type},
        {"file_path", from_summary("file_path")},
        {"sequence", *seq},
        {"source", source},
        {"timestamp", *timestamp},
    };
}

Expected<json> read_events(sqlite::Connection& ledger, const TimeLimits& limits) {
    std::string sql =
        "SELECT seq, entry_id, timestamp, event_type, source, content_hash, result_hash, "
        "prev_hash, chain_hash, summary FROM ledger";
    std::vector<std::string> conditions, bound;
    if (limits.start) conditions.push_back("timestamp >= ?"), bound.push_back(*limits.start);
    if (limits.end) conditions.push_back("timestamp <= ?"), bound.push_back(*limits.end);
    for (std::size_t i = 0; i < conditions.size(); ++i)
        sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    sql += " ORDER BY seq";

    auto statement = ledger.prepare(sql);
    if (!statement) return fail(statement.error());
    for (std::size_t i = 0; i < bound.size(); ++i)
        if (auto bind = statement->bind_text(static_cast<int>(i) + 1, bound[i]); !bind)
            return fail(bind.error());
    json events = json::array();
    for (;;) {
        const auto step = statement->step();
        if (!step) return fail(step.error());
        if (*step == sqlite::Step::Done) break;
        auto event = event_from_row(*statement);
        if (!event) return std::unexpected(event.error());
        events.push_back(std::move(*event));
    }
    return events;
}

// A single-value lookup over the whole ledger; any failure (an empty ledger too) is no value.
std::optional<std::string> ledger_text(sqlite::Connection& ledger, const char* sql) {
    auto statement = ledger.prepare(sql);
    if (!statement) return std::nullopt;
    const auto step = statement->step();
    if (!step || *step != sqlite::Step::Row) return std::nullopt;
    auto value = statement->column_text(0);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::int64_t ledger_count(sqlite::Connection& ledger) {
    auto statement = ledger.prepare("SELECT COUNT(*) FROM ledger");
    if (!statement) return 0;
    const auto step = statement->step();
    if (!step || *step != sqlite::Step::Row) return 0;
    return statement->column_int(0).value_or(0);
}

Expected<json> read_files(sqlite::Connection& provenance) {
    auto statement = provenance.prepare(
        "SELECT file_path, content_hash, size_bytes, last_modified, role FROM file_metadata "
        "ORDER BY file_path");
    if (!statement) return fail(statement.error());
    json files = json::array();
    for (;;) {
        const auto step = statement->step();
        if (!step) return fail(step.error());
        if (*step == sqlite::Step::Done) break;
        const auto path = statement->column_text(0);
        if (!path) return fail(path.error());
        const auto hash = statement->column_text_opt(1);
        if (!hash) return fail(hash.error());
        const auto size = statement->column_int_opt(2);
        if (!size) return fail(size.error());
        const auto modified = statement->column_text_opt(3);
        if (!modified) return fail(modified.error());
        const auto role = statement->column_text_opt(4);
        if (!role) return fail(role.error());
        files.push_back(json{{"content_hash", optional_text(*hash)},
                             {"file_path", *path},
                             {"last_modified", optional_text(*modified)},
                             {"role", optional_text(*role)},
                             {"size_bytes", *size ? json(**size) : json()}});
    }
    return files;
}

// The report's own framework table; it differs from the dashboard's in keys, texts and sections.
json framework_mapping() {
    const auto row = [](const char* description, std::vector<std::string> sections) {
        return json{{"description", description}, {"sections", std::move(sections)}};
    };
    return json{
        {"cmmc_nist171",
         row("Audit and accountability controls", {"AU-2", "AU-3", "AU-6", "AU-9", "AU-12"})},
        {"eu_ai_act",
         row("AI system logging, training data provenance, and documentation integrity",
             {"Art. 12 Record-keeping", "Annex IV Sec. 2 Data provenance",
              "Art. 11 Technical documentation", "Art. 17(1)(f) QMS data management",
              "Art. 9 Risk management"})},
        {"fda_21cfr11", row("Audit trails for electronic records", {"11.10(e)", "11.10(b)"})},
        {"hipaa", row("Audit controls and integrity controls", {"164.312(b)", "164.312(c)"})},
        {"iso27001_soc2", row("Logging and monitoring controls", {"A.8.15", "A.5.33"})},
        {"sox_404", row("Internal controls over financial reporting",
                        {"Record integrity", "7-year retention"})},
    };
}

std::string bookend_timestamp(const json& chain, const char* which) {
    const auto it = chain.find(which);
    if (it == chain.end() || !it->is_object()) return "";
    const auto timestamp = it->find("timestamp");
    return timestamp != it->end() && timestamp->is_string() ? timestamp->get<std::string>() : "";
}

json shape_report(const json& collected, const std::string& generated_at);

std::string now_rfc3339() {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
    return timefmt::format_rfc3339_offset(secs.count(), nanos.count());
}

}  // namespace

Expected<json> collect_report_data(sqlite::Connection& provenance,
                                   const std::filesystem::path& source_folder,
                                   const TimeLimits& limits) {
    const auto verification = ledger::verify_chain(source_folder);

    json events = json::array();
    json genesis_hash, terminal_hash;
    std::int64_t total_links = 0;
    const auto ledger_path = config::data_dir(source_folder) / "ledger.db";
    std::error_code ec;
    if (std::filesystem::exists(ledger_path, ec)) {
        auto ledger = sqlite::Connection::open(ledger_path, false);
        if (!ledger) return fail(ledger.error());
        auto read = read_events(*ledger, limits);
        if (!read) return std::unexpected(read.error());
        events = std::move(*read);
        genesis_hash = optional_text(
            ledger_text(*ledger, "SELECT chain_hash FROM ledger ORDER BY seq ASC LIMIT 1"));
        terminal_hash = optional_text(
            ledger_text(*ledger, "SELECT chain_hash FROM ledger ORDER BY seq DESC LIMIT 1"));
        total_links = ledger_count(*ledger);
    }

    auto files = read_files(provenance);
    if (!files) return std::unexpected(files.error());

    return json{
        {"chain", json(ledger::to_json(verification))},
        {"events", std::move(events)},
        {"files", std::move(*files)},
        {"genesis_hash", std::move(genesis_hash)},
        {"terminal_hash", std::move(terminal_hash)},
        {"total_links", total_links},
        {"target_dir", text::path_text(source_folder)},
        {"start", optional_text(limits.start)},
        {"end", optional_text(limits.end)},
    };
}

Expected<std::string> report_text(const json& collected, const std::string& generated_at) {
    // Reading a malformed collected object, or text that is not UTF-8, throws inside the JSON
    // library; neither may leave the module.
    try {
        return shape_report(collected, generated_at).dump(2);
    } catch (const json::exception& e) {
        return std::unexpected(std::string("encoding error: ") + e.what());
    }
}

namespace {
json shape_report(const json& collected, const std::string& generated_at) {
    const json& chain = collected.at("chain");
    const bool verified = chain.value("valid", json()) == json(true);
    const json& events = collected.at("events");
    const auto limit_or = [&collected](const char* key, std::string fallback) {
        const json& limit = collected.at(key);
        return limit.is_string() ? limit.get<std::string>() : fallback;
    };

    // nlohmann::json keeps object keys in a std::map, so every level is in ascending byte order.
    const json report{
        {"chain_verification",
         {{"breaks", chain.value("breaks", json::array())},
          {"genesis_hash", collected.at("genesis_hash")},
          {"terminal_hash", collected.at("terminal_hash")},
          {"total_links", collected.at("total_links")},
          {"verified", verified}}},
        {"compliance_mapping", framework_mapping()},
        {"events", events},
        {"file_inventory", collected.at("files")},
        {"report_metadata",
         {{"chain_status", verified ? "VALID" : "BROKEN"},
          {"generated_at", generated_at},
          {"hash_algorithm", "SHA-256"},
          {"monitored_directory", collected.at("target_dir")},
          {"reporting_period",
           {{"end", limit_or("end", bookend_timestamp(chain, "last"))},
            {"start", limit_or("start", bookend_timestamp(chain, "first"))}}},
          {"tool", "vellumark"},
          {"total_events", events.size()},
          {"version", "0.1.0"}}},
    };
    return report;
}
}  // namespace

Expected<std::filesystem::path> export_json(sqlite::Connection& provenance,
                                            const std::filesystem::path& source_folder,
                                            const std::filesystem::path& output,
                                            const TimeLimits& limits) {
    const auto collected = collect_report_data(provenance, source_folder, limits);
    if (!collected) return std::unexpected(collected.error());
    const auto text = report_text(*collected, now_rfc3339());
    if (!text) return std::unexpected(text.error());
    if (auto written = files::replace_file(output, *text); !written)
        return std::unexpected(written.error());
    return output;
}

}  // namespace vellumark::report

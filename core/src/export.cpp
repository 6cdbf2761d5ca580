#include "vellumark/export.hpp"

#include <chrono>
#include <functional>
#include <optional>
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

// Hands every ledger event within the limits, in sequence order, to `each`; stops at the first
// failure, its own or the callback's.
Expected<void> for_each_event(sqlite::Connection& ledger, const TimeLimits& limits,
                              const std::function<Expected<void>(json)>& each) {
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
    for (;;) {
        const auto step = statement->step();
        if (!step) return fail(step.error());
        if (*step == sqlite::Step::Done) return {};
        auto event = event_from_row(*statement);
        if (!event) return std::unexpected(event.error());
        if (auto r = each(std::move(*event)); !r) return r;
    }
}

std::int64_t ledger_count(sqlite::Connection& ledger) {
    auto statement = ledger.prepare("SELECT COUNT(*) FROM ledger");
    if (!statement) return 0;
    const auto step = statement->step();
    if (!step || *step != sqlite::Step::Row) return 0;
    return statement->column_int(0).value_or(0);
}

// Hands every recorded file, in path order, to `each`; stops at the first failure.
Expected<void> for_each_file(sqlite::Connection& provenance,
                             const std::function<Expected<void>(json)>& each) {
    auto statement = provenance.prepare(
        "SELECT file_path, content_hash, size_bytes, last_modified, role FROM file_metadata "
        "ORDER BY file_path");
    if (!statement) return fail(statement.error());
    for (;;) {
        const auto step = statement->step();
        if (!step) return fail(step.error());
        if (*step == sqlite::Step::Done) return {};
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
        auto r = each(json{{"content_hash", optional_text(*hash)},
                           {"file_path", *path},
                           {"last_modified", optional_text(*modified)},
                           {"role", optional_text(*role)},
                           {"size_bytes", *size ? json(**size) : json()}});
        if (!r) return r;
    }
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

// The report's facts but its events and files: a fresh verification, then the whole ledger's
// bookends and length, with the ledger left open (when it exists) for reading the events.
struct LedgerFacts {
    json facts;
    std::optional<sqlite::Connection> ledger;
};

Expected<LedgerFacts> ledger_facts(const std::filesystem::path& source_folder,
                                   const TimeLimits& limits) {
    const auto verification = ledger::verify_chain(source_folder);

    LedgerFacts out;
    json genesis_hash, terminal_hash;
    std::int64_t total_links = 0;
    const auto ledger_path = config::data_dir(source_folder) / "ledger.db";
    std::error_code ec;
    if (std::filesystem::exists(ledger_path, ec)) {
        auto ledger = sqlite::Connection::open(ledger_path, false);
        if (!ledger) return fail(ledger.error());
        // Either lookup failing (an empty ledger too) means no value.
        genesis_hash = optional_text(sqlite::first_text(
            *ledger, "SELECT chain_hash FROM ledger ORDER BY seq ASC LIMIT 1"));
        terminal_hash = optional_text(sqlite::first_text(
            *ledger, "SELECT chain_hash FROM ledger ORDER BY seq DESC LIMIT 1"));
        total_links = ledger_count(*ledger);
        out.ledger = std::move(*ledger);
    }
    out.facts = json{
        {"chain", json(ledger::to_json(verification))},
        {"events", json::array()},
        {"files", json::array()},
        {"genesis_hash", std::move(genesis_hash)},
        {"terminal_hash", std::move(terminal_hash)},
        {"total_links", total_links},
        {"target_dir", text::path_text(source_folder)},
        {"start", optional_text(limits.start)},
        {"end", optional_text(limits.end)},
    };
    return out;
}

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
    auto facts = ledger_facts(source_folder, limits);
    if (!facts) return std::unexpected(facts.error());
    json& collected = facts->facts;
    const auto append_to = [](json& list) {
        return [&list](json item) -> Expected<void> {
            list.push_back(std::move(item));
            return {};
        };
    };
    if (facts->ledger) {
        auto read = for_each_event(*facts->ledger, limits, append_to(collected["events"]));
        if (!read) return std::unexpected(read.error());
    }
    auto read = for_each_file(provenance, append_to(collected["files"]));
    if (!read) return std::unexpected(read.error());
    return std::move(collected);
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

namespace {

// A value dumped with two-space indentation as it reads `depth` levels deep in the report: the
// same text the whole document's dump gives it. Strings never hold a raw line feed (JSON escapes
// it), so every line feed is a line break of the layout.
std::string nested(const json& value, int depth) {
    const std::string text = value.dump(2);
    const std::string pad(static_cast<std::size_t>(2 * depth), ' ');
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        out += c;
        if (c == '\n') out += pad;
    }
    return out;
}

}  // namespace

Expected<std::filesystem::path> export_json(sqlite::Connection& provenance,
                                            const std::filesystem::path& source_folder,
                                            const std::filesystem::path& output,
                                            const TimeLimits& limits) {
    auto facts = ledger_facts(source_folder, limits);
    if (!facts) return std::unexpected(facts.error());
    const std::string generated_at = now_rfc3339();

    // The text of report_text, written as it is made: the events and the files go out one by
    // one as they are read, so a long ledger is never held whole. The other parts come from
    // the report shaped without them; its key order is the file's (ascending bytes).
    const auto produce = [&](const files::Sink& sink) -> Expected<void> {
        try {
            json shaped = shape_report(facts->facts, generated_at);
            std::size_t count = 0;
            const auto item = [&](json value) -> Expected<void> {
                if (!sink(count++ == 0 ? "\n    " : ",\n    ") || !sink(nested(value, 2)))
                    return std::unexpected(std::string("write failed"));
                return {};
            };
            const auto close_list = [&] { return sink(count == 0 ? "],\n" : "\n  ],\n"); };

            sink("{\n  \"chain_verification\": " + nested(shaped["chain_verification"], 1) +
                 ",\n  \"compliance_mapping\": " + nested(shaped["compliance_mapping"], 1) +
                 ",\n  \"events\": [");
            if (facts->ledger) {
                if (auto r = for_each_event(*facts->ledger, limits, item); !r) return r;
            }
            close_list();
            shaped["report_metadata"]["total_events"] = count;

            count = 0;
            sink("  \"file_inventory\": [");
            if (auto r = for_each_file(provenance, item); !r) return r;
            close_list();
            sink("  \"report_metadata\": " + nested(shaped["report_metadata"], 1) + "\n}");
            return {};
        } catch (const json::exception& e) {
            return std::unexpected(std::string("encoding error: ") + e.what());
        }
    };
    if (auto written = files::replace_file_with(output, produce); !written)
        return std::unexpected(written.error());
    return output;
}

}  // namespace vellumark::report

// The read-side subcommands: `verify`, `export`, `changes`, `history` and `sources`. Each one
// runs the desktop program's command on an AppState whose active source is the given folder, so
// answers, limits and error texts are those of the dashboard; `--json` prints the command's
// answer exactly as the command table sends it.
#include "source_commands.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "commands.hpp"
#include "history.hpp"
#include "vellumark/config.hpp"
#include "vellumark/files.hpp"

namespace vellumark::cli {
namespace {

// This is a compact dump with the replace handler, so invalid UTF-8 in a string becomes a
// replacement character instead of throwing. puts adds the line feed.
void print_json(const nlohmann::ordered_json& value) {
    std::puts(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

// Writes to standard error with the program prefix and returns the usage status, so a caller can
// write `return fail(...)` in one step.
int fail(const std::string& text) {
    std::fprintf(stderr, "vellumark: %s\n", text.c_str());
    return kExitUsage;
}

// The tools read an existing folder only: opening the databases of a mistyped path would
// otherwise create it.
std::optional<std::string> folder_error(const std::string& path) {
    std::error_code ec;
    // Uses the error_code overload, so a path that is missing, inaccessible or a regular file
    // gives the message and never an exception.
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    return app::kNotADirectory + path;
}

// Prints the list as print_json prints the same list as one JSON array (compact, so items are
// joined by a bare comma), one item at a time: a long ledger's change list is never held twice
// more as JSON.
template <class T>
void print_json_list(const std::vector<T>& items) {
    // Items a and b print as "[" a "," b "]" followed by a line feed from puts; an empty list
    // prints "[]".
    std::fputs("[", stdout);
    bool first = true;
    for (const auto& item : items) {
        if (!first) std::fputs(",", stdout);
        first = false;
        std::fputs(app::to_json(item)
                       .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                       .c_str(),
                   stdout);
    }
    std::puts("]");
}

struct PathOptions {
    std::string path;
    bool json = false;
};

// Adds a subcommand with a required positional PATH, and adds --json only when with_json is set.
// The options object must outlive parsing and the run, which is why every caller passes a static.
CLI::App* add_path_command(CLI::App& app, const char* name, const char* about, PathOptions& options,
                           bool with_json) {
    CLI::App* sub = app.add_subcommand(name, about);
    sub->add_option("PATH", options.path, "The source folder")->required();
    if (with_json) sub->add_flag("--json", options.json, "Print the JSON answer");
    return sub;
}

int run_verify(const PathOptions& options) {
    if (const auto error = folder_error(options.path)) return fail(*error);
    app::AppState state(options.path);
    const auto result = app::verify_chain(state);
    if (!result) return fail(result.error());
    const ledger::ChainVerification& v = *result;
    if (options.json) {
        print_json(ledger::to_json(v));
    } else if (!v.valid.has_value()) {
        std::printf("Chain not verifiable: %s\n", v.error.value_or("").c_str());
    } else {
        std::string range;
        // The range is printed only when both ends are known, for example ", seq 1 (<timestamp>)
        // to seq 9 (<timestamp>)".
        if (v.first && v.last)
            range = fmt::format(", seq {} ({}) to seq {} ({})", v.first->seq, v.first->timestamp,
                                v.last->seq, v.last->timestamp);
        if (*v.valid) {
            std::printf("Chain VALID: %llu entries%s\n", static_cast<unsigned long long>(v.entries),
                        range.c_str());
        } else {
            std::string seqs;
            // Joins the break sequence numbers with ", "; for example, breaks {4, 7} give "4, 7".
            for (const auto seq : v.breaks)
                seqs += (seqs.empty() ? "" : ", ") + std::to_string(seq);
            std::printf("Chain BROKEN: %llu entries%s; breaks at seq %s\n",
                        static_cast<unsigned long long>(v.entries), range.c_str(), seqs.c_str());
        }
    }
    // The exit status follows the verdict even with --json: 2 when not verifiable, 0 when valid, 1
    // when broken.
    if (!v.valid.has_value()) return kExitUsage;
    return *v.valid ? kExitOk : kExitCheckFailed;
}

int run_changes(const PathOptions& options) {
    if (const auto error = folder_error(options.path)) return fail(*error);
    app::AppState state(options.path);
    const auto changes = app::get_changes(state);
    if (!changes) return fail(changes.error());
    if (options.json) {
        print_json_list(*changes);
        return kExitOk;
    }
    // Columns have fixed widths: seq is right-aligned in 6, type padded to 17 and hash to 12, with
    // "-" for an empty hash. Time, file and actor are not padded.
    for (const auto& c : *changes)
        std::puts(fmt::format("{:>6}  {}  {:<17}  {:<12}  {}  {}", c.seq, c.time, c.type,
                              c.hash.empty() ? "-" : c.hash, c.file, c.actor)
                      .c_str());
    return kExitOk;
}

int run_history(const PathOptions& options) {
    if (const auto error = folder_error(options.path)) return fail(*error);
    app::AppState state(options.path);
    const auto history = app::get_harvest_history(state);
    if (!history) return fail(history.error());
    if (options.json) {
        print_json_list(*history);
        return kExitOk;
    }
    // One row per scan: the id is right-aligned in 5, followed by the start time and each labelled
    // counter.
    for (const auto& h : *history)
        std::puts(fmt::format("{:>5}  {}  total {}  new {}  updated {}  deleted {}  skipped {}  "
                              "{} ms",
                              h.id, h.started_at, h.files_total, h.files_new, h.files_updated,
                              h.files_deleted, h.files_skipped, h.duration_ms)
                      .c_str());
    return kExitOk;
}

// start and end stay unset unless their option is given, and they are passed to write_report as
// they are.
struct ExportOptions {
    std::string path;
    std::string output;
    std::optional<std::string> start;
    std::optional<std::string> end;
};

int run_export(const ExportOptions& options) {
    if (const auto error = folder_error(options.path)) return fail(*error);
    // With no -o, --start or --end, the dashboard's export command writes the report and chooses
    // its place; the printed text is what that command returns.
    if (options.output.empty() && !options.start && !options.end) {
        // Exactly what the dashboard's "Export Report" writes.
        app::AppState state(options.path);
        const auto written = app::export_report(state);
        if (!written) return fail(written.error());
        std::puts(written->c_str());
        return kExitOk;
    }
    std::filesystem::path out = options.output;
    // Without -o but with a bound, the report goes to <PATH>/.vellumark/compliance-report.json.
    // The data directory is created first, and a failure to create it stops with its text.
    if (out.empty()) {
        const auto dir = config::data_dir(options.path);
        if (auto made = files::create_dirs(dir); !made) return fail(made.error());
        out = dir / "compliance-report.json";
    }
    const auto written = app::write_report(options.path, out, options.start, options.end);
    if (!written) return fail(written.error());
    std::puts(written->c_str());
    return kExitOk;
}

}  // namespace

Subcommand add_verify(CLI::App& app) {
    // Options are static because CLI11 keeps pointers into them and the runner lambda captures
    // nothing. Calling a registrar twice would bind two subcommands to the same storage.
    static PathOptions options;
    CLI::App* sub = add_path_command(
        app, "verify", "Verify the ledger's hash chain (exit 0 valid, 1 broken, 2 not verifiable)",
        options, true);
    return {sub, [] { return run_verify(options); }};
}

Subcommand add_changes(CLI::App& app) {
    static PathOptions options;
    CLI::App* sub =
        add_path_command(app, "changes", "List every ledger entry, newest first", options, true);
    return {sub, [] { return run_changes(options); }};
}

Subcommand add_history(CLI::App& app) {
    static PathOptions options;
    CLI::App* sub =
        add_path_command(app, "history", "List the latest 50 scans, latest first", options, true);
    return {sub, [] { return run_history(options); }};
}

Subcommand add_export(CLI::App& app) {
    // Uses the same static storage as verify. Export has no --json and prints only the returned
    // text.
    static ExportOptions options;
    CLI::App* sub = app.add_subcommand(
        "export", "Write the compliance report (default: PATH/.vellumark/compliance-report.json)");
    sub->add_option("PATH", options.path, "The source folder")->required();
    sub->add_option("-o,--output", options.output, "The file to write");
    sub->add_option("--start", options.start,
                    "Only entries at or after this ledger timestamp (2025-03-01T00:00:00.000000Z)");
    sub->add_option("--end", options.end, "Only entries at or before this ledger timestamp");
    return {sub, [] { return run_export(options); }};
}

Subcommand add_sources(CLI::App& app) {
    static bool json = false;
    CLI::App* sub = app.add_subcommand("sources", "List the registered source folders");
    sub->add_flag("--json", json, "Print the JSON answer");
    return {sub, [] {
                // There is no folder check here: the list comes from the per-user registry rather
                // than from a PATH. The text form prints path and type separated by a tab.
                const auto sources = app::get_sources();
                if (json) {
                    print_json_list(sources);
                } else {
                    for (const auto& s : sources)
                        std::puts(fmt::format("{}\t{}", s.path, s.source_type).c_str());
                }
                return kExitOk;
            }};
}

}  // namespace vellumark::cli

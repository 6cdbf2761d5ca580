// `vellumark scan PATH`: sets a folder up as a source and scans it, like the desktop's
// "Initialize & Scan": directory check, harvest with the folder's settings, registration.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fmt/core.h>
#include <memory>
#include <string>
#include <system_error>

#include "commands.hpp"
#include "scan_output.hpp"
#include "vellumark/config.hpp"
#include "vellumark/harvest.hpp"

namespace vellumark::cli {

Subcommand add_scan(CLI::App& app) {
    struct Args {
        std::string path;
        bool json = false;
        bool verbose = false;
    };
    // Args sits in a shared_ptr so that the option bindings, which CLI11 fills during parsing, and
    // the runner lambda, which reads them later, share one storage after add_scan returns.
    auto args = std::make_shared<Args>();
    auto* sub = app.add_subcommand("scan", "Scan a folder: record every file, witness every change");
    sub->add_option("PATH", args->path, "Folder to scan")->required();
    sub->add_flag("--json", args->json, "Print the scan's counters as one JSON object");
    sub->add_flag("-v,--verbose", args->verbose, "List every file with its tag on standard error");
    return {sub, [args]() -> int {
                std::error_code ec;
                // The error_code overload keeps a missing or unreadable path from throwing. Any
                // failure counts as not a directory, so the runner exits with the usage status
                // before anything is scanned.
                if (!std::filesystem::is_directory(args->path, ec)) {
                    fmt::print(stderr, "Not a directory: {}\n", args->path);
                    return kExitUsage;
                }
                auto result = scan_with_progress(args->path, args->verbose);
                if (!result) {
                    fmt::print(stderr, "{}\n", result.error());
                    return kExitUsage;
                }
                // Registration comes only after a successful scan, and register_source skips an
                // identical path/type entry, so scanning the same folder again adds no second row.
                config::register_source(args->path, "local");
                print_scan_result(*result, args->json, args->path);
                return kExitOk;
            }};
}

}  // namespace vellumark::cli

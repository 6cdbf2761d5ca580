/*
 * Builds each subcommand from a fixed table of registrar functions and keeps the returned parser
 * pointer and runner in a function-local static list. add_subcommands must run before parsing and
 * run_selected after it; only the first parsed subcommand runs.
 */
#include "commands.hpp"

#include <vector>

#include "rpc.hpp"
#include "serve.hpp"
#include "source_commands.hpp"

namespace vellumark::cli {
namespace {

using Registrar = Subcommand (*)(CLI::App&);

}  // namespace

// One function per subcommand, each in its own file.
Subcommand add_scan(CLI::App& app);
Subcommand add_watch(CLI::App& app);

namespace {

constexpr Registrar kRegistrars[] = {
    add_scan,
    add_watch,
    add_verify, add_export, add_changes, add_history, add_sources, add_rpc,
    add_serve_command,
};

std::vector<Subcommand>& registered() {
    static std::vector<Subcommand> rows;
    return rows;
}

}  // namespace

void add_subcommands(CLI::App& app) {
    for (const Registrar r : kRegistrars) registered().push_back(r(app));
}

int run_selected() {
    for (const auto& row : registered())
        if (row.app->parsed()) return row.run();
    // Reached only when no registered subcommand was parsed.
    return kExitUsage;
}

}  // namespace vellumark::cli

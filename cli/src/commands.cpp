#include "commands.hpp"

#include <vector>

#include "rpc.hpp"
#include "serve.hpp"
#include "source_commands.hpp"

namespace vellumark::cli {
namespace {

// One function per subcommand, each in its own file.
using Registrar = Subcommand (*)(CLI::App&);
constexpr Registrar kRegistrars[] = {
    add_verify, add_export, add_changes, add_history, add_sources, add_rpc, add_serve_command,
};

std::vector<Subcommand>& registered() {
    static std::vector<Subcommand> rows;
    return rows;
}

}  // namespace

void add_subcommands(CLI::App& app) {
    for (const Registrar r : kRegistrars)
        if (r) registered().push_back(r(app));
}

int run_selected() {
    for (const auto& row : registered())
        if (row.app->parsed()) return row.run();
    return kExitUsage;
}

}  // namespace vellumark::cli

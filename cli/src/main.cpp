// The `vellumark` command-line tool: headless access to the same core and command table as the
// desktop program. Exit status: 0 ok, 1 the check failed (for example a broken chain), 2 usage or
// input/output error.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "commands.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Vellumark: tamper-evident evidence of what happened to the files of a folder.",
                 "vellumark"};
    app.set_version_flag("-V,--version", std::string("vellumark ") + VELLUMARK_VERSION);
    app.require_subcommand(0, 1);

    vellumark::cli::add_subcommands(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return vellumark::cli::kExitUsage;
    }
    if (app.get_subcommands().empty()) {
        std::fputs(app.help().c_str(), stdout);
        return vellumark::cli::kExitOk;
    }
    return vellumark::cli::run_selected();
}

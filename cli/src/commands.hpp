// The subcommands of the `vellumark` tool, kept in one table (commands.cpp): each row adds its
// subcommand and options to the parser and returns the function that runs it. main() only
// parses and dispatches.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace vellumark::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCheckFailed = 1;
inline constexpr int kExitUsage = 2;

struct Subcommand {
    CLI::App* app = nullptr;   // the parsed subcommand
    std::function<int()> run;  // runs it; returns the exit status
};

void add_subcommands(CLI::App& app);

// Runs the subcommand that was parsed; returns the process exit status.
int run_selected();

}  // namespace vellumark::cli

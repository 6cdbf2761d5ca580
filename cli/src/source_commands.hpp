// Registrars of the read-side subcommands (source_commands.cpp) for the table in commands.cpp.
#pragma once

#include "commands.hpp"

namespace vellumark::cli {

Subcommand add_verify(CLI::App& app);
Subcommand add_export(CLI::App& app);
Subcommand add_changes(CLI::App& app);
Subcommand add_history(CLI::App& app);
Subcommand add_sources(CLI::App& app);

}  // namespace vellumark::cli

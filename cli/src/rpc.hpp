// The `rpc` subcommand: JSON lines over a pair of streams (see rpc.cpp for the protocol).
#pragma once

#include <iosfwd>
#include <string>

#include "commands.hpp"
#include "dispatch.hpp"

namespace vellumark::cli {

// The answer line (without line feed) for one request line.
std::string rpc_answer(const app::CommandTable& table, const std::string& line);

// Answers every line of `in` on `out` until end of input; returns the exit status (always 0).
int run_rpc(std::istream& in, std::ostream& out);

Subcommand add_rpc(CLI::App& app);

}  // namespace vellumark::cli

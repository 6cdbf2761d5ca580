// `vellumark serve [PATH] [--port N] [--no-open]`: browser mode. The dashboard page and the
// command table over HTTP on 127.0.0.1 only, guarded by a per-start token carried in the printed
// address's fragment (see desktop/src/http_bridge.hpp for the protocol and the checks).
#pragma once

#include "commands.hpp"

namespace vellumark::cli {

Subcommand add_serve_command(CLI::App& app);

}  // namespace vellumark::cli

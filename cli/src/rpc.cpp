// `vellumark rpc`: the command table over standard input and output, one JSON object per line
// each way, for scripts and tests. One AppState lives as long as the process and starts with no
// active source, as in the desktop program.
//
//   in:  {"cmd": "<name>", "args": {...}}      ("args" may be left out)
//   out: {"result": <answer>} or {"error": "<text>"}, one compact line per input line, in order
//
// A line that is not such an object is answered with an error and the loop goes on; end of
// input ends the process with status 0. Every answer is flushed at once, so a caller may wait
// for it before it writes the next line.
#include "rpc.hpp"

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.hpp"
#include "dispatch.hpp"
#include "vellumark/json_guard.hpp"

namespace vellumark::cli {
namespace {

using nlohmann::json;

std::string error_line(const std::string& text) {
    return json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string rpc_answer(const app::CommandTable& table, const std::string& line) {
    const json request = json_guard::parse(line);
    if (request.is_discarded()) return error_line("invalid request: not a JSON value");
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
        return error_line("invalid request: expected an object with a string \"cmd\"");
    const auto name = request["cmd"].get<std::string>();
    const auto args = request.find("args");
    if (args != request.end() && !args->is_object())
        return error_line("invalid request: \"args\" must be an object");
    const auto reply = table.call(name, args == request.end() ? json::object() : *args);
    if (!reply) return error_line("unknown command: " + name);
    if (!reply->ok) return error_line(reply->body);
    return "{\"result\":" + reply->body + "}";
}

int run_rpc(std::istream& in, std::ostream& out) {
    app::AppState state;
    const app::CommandTable table(state);
    std::string line;
    while (std::getline(in, line)) out << rpc_answer(table, line) << '\n' << std::flush;
    return kExitOk;
}

Subcommand add_rpc(CLI::App& app) {
    CLI::App* sub = app.add_subcommand(
        "rpc", "Answer command-table calls: one JSON request per stdin line, one answer per line");
    return {sub, [] { return run_rpc(std::cin, std::cout); }};
}

}  // namespace vellumark::cli

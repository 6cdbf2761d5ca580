// The command table: the eleven commands by exact name, with argument decoding and the answer
// convention shared by every front end (desktop bridge, `vellumark rpc`, `vellumark serve`).
//
// A call names a command and passes a JSON object of arguments. Arguments are decoded before the
// command runs: a missing or mistyped one fails the call with a text naming the argument and the
// command; extra keys are ignored. The reply is either the compact JSON text of the answer (keys
// in declaration order) or the error text, unchanged.
//
// Thread-safety: `call` may run on several threads at once; commands serialise on AppState.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"

namespace vellumark::app {

struct Reply {
    bool ok = false;   // true: `body` is compact JSON; false: `body` is the error text
    std::string body;
};

class CommandTable {
public:
    explicit CommandTable(AppState& state) : state_(state) {}

    bool has(std::string_view name) const;

    // Runs the named command to completion. nullopt when the name is not in the table (the
    // front end answers with its own "unknown command" error; no command runs).
    std::optional<Reply> call(std::string_view name, const nlohmann::json& args) const;

private:
    AppState& state_;
};

}  // namespace vellumark::app

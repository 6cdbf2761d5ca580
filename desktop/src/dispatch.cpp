/*
 * Maps a command name to a handler that decodes the JSON arguments, runs the matching command
 * against the shared AppState and turns the outcome into a Reply. Each row of the fixed table
 * pairs a name with a captureless lambda. `find` scans the rows, and `CommandTable::call` runs the
 * matching row inside a catch-all, so a thrown exception becomes a failure Reply. Success bodies
 * are compact JSON built by the `answer` overloads from each result's `to_json`; failure bodies
 * carry the error text unchanged.
 */
#include "dispatch.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <fmt/core.h>
#include <limits>

#include "commands.hpp"
#include "dashboard.hpp"
#include "history.hpp"

namespace vellumark::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Invalid UTF-8 can only come from outside (a path, a host name); it is replaced rather than
// allowed to make serialisation throw.
std::string compact(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// ok is true only here, and the body is always compact JSON, so a front end can splice it into its
// own envelope without reparsing.
Reply answer(const ordered_json& value) { return Reply{true, compact(value)}; }
Reply failure(std::string text) { return Reply{false, std::move(text)}; }

// The single-value success path. It relies on a `to_json` overload for T being visible here.
template <class T>
Reply answer(const Result<T>& result) {
    if (!result) return failure(result.error());
    return answer(to_json(*result));
}

// A command that returns nothing answers the JSON literal `true` on success, so a success body is
// never empty.
Reply answer(const Result<void>& result) {
    if (!result) return failure(result.error());
    return answer(ordered_json(true));
}

// Each element is converted on its own into an array that keeps the command's order. An empty
// vector answers `[]`.
template <class T>
Reply answer_list(const Result<std::vector<T>>& result) {
    if (!result) return failure(result.error());
    ordered_json list = ordered_json::array();
    for (const auto& item : *result) list.push_back(to_json(item));
    return answer(list);
}

// Example: ("path", "setup_source", "missing field `path`") gives "invalid args `path` for command
// `setup_source`: missing field `path`".
std::string decode_error(std::string_view arg, std::string_view command, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, why);
}

// Numbers are split into unsigned, signed and floating kinds because the library's own type_name
// calls all three "number". Unsigned is tested first because is_number_integer is also true for
// unsigned values.
std::string_view type_name(const json& value) {
    if (value.is_number_unsigned()) return "unsigned integer";
    if (value.is_number_integer()) return "integer";
    if (value.is_number_float()) return "floating-point number";
    return value.type_name();
}

// An args value that is not an object, such as null or an array, is reported as a missing field
// rather than as a type error.
Result<std::string> string_arg(const json& args, std::string_view key, std::string_view command) {
    if (!args.is_object() || !args.contains(key))
        return std::unexpected(decode_error(key, command, fmt::format("missing field `{}`", key)));
    const json& value = args.at(key);
    if (!value.is_string())
        return std::unexpected(decode_error(
            key, command, fmt::format("invalid type: {}, expected a string", type_name(value))));
    return value.get<std::string>();
}

// An optional unsigned 32-bit field of the settings object: absent or null means unchanged.
Result<std::optional<std::uint32_t>> u32_field(const json& object, std::string_view field) {
    const auto it = object.find(field);
    if (it == object.end() || it->is_null()) return std::nullopt;
    // Accepts unsigned values and signed values that are not negative. For example, -1 fails with
    // "invalid type: integer, expected u32", and 5.0 fails with "invalid type: floating-point
    // number".
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
        return std::unexpected(fmt::format("field `{}`: invalid type: {}, expected u32", field,
                                           type_name(*it)));
    // The value is read as 64-bit so that an out-of-range value is detected instead of wrapping:
    // 4294967295 passes, while 4294967296 fails with "invalid value".
    const auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(
            fmt::format("field `{}`: invalid value: {}, expected u32", field, value));
    return static_cast<std::uint32_t>(value);
}

Result<SettingsPayload> settings_arg(const json& args, std::string_view command) {
    constexpr std::string_view key = "settings";
    if (!args.is_object() || !args.contains(key))
        return std::unexpected(decode_error(key, command, "missing field `settings`"));
    const json& object = args.at(key);
    if (!object.is_object())
        return std::unexpected(decode_error(
            key, command, fmt::format("invalid type: {}, expected an object", type_name(object))));
    SettingsPayload payload;
    // Both fields are decoded in turn, and the first failure is returned under the `settings` key.
    // Each slot gets the decoded optional, so an absent or null field stays empty. Unknown keys in
    // the object are ignored.
    for (auto [field, slot] : {std::pair{"interval_minutes", &payload.interval_minutes},
                               std::pair{"snapshot_retain", &payload.snapshot_retain}}) {
        auto value = u32_field(object, field);
        if (!value) return std::unexpected(decode_error(key, command, value.error()));
        *slot = *value;
    }
    return payload;
}

using Handler = Reply (*)(AppState&, const json&);

// One table entry: the exact command name and a plain function pointer. Captureless lambdas
// convert to this pointer, which lets the whole table be constexpr.
struct Row {
    std::string_view name;
    Handler run;
};

// The eleven commands. Arguments are decoded before the command is entered; a decoding failure
// answers the error and runs nothing. `get_sources` never sees the state.
constexpr std::array<Row, 11> kCommands{{
    {"setup_source",
     [](AppState& state, const json& args) {
         // The command name is repeated here only so that decoding errors name this command.
         const auto path = string_arg(args, "path", "setup_source");
         if (!path) return failure(path.error());
         return answer(setup_source(state, *path));
     }},
    {"switch_source",
     [](AppState& state, const json& args) {
         const auto path = string_arg(args, "path", "switch_source");
         if (!path) return failure(path.error());
         return answer(switch_source(state, *path));
     }},
    {"get_sources",
     [](AppState&, const json&) {
         // Built inline rather than through answer_list because get_sources yields a range
         // directly, not a Result, so there is no error case.
         ordered_json list = ordered_json::array();
         for (const auto& entry : get_sources()) list.push_back(to_json(entry));
         return answer(list);
     }},
    {"run_harvest", [](AppState& state, const json&) { return answer(run_harvest(state)); }},
    {"verify_chain", [](AppState& state, const json&) { return answer(verify_chain(state)); }},
    {"get_settings", [](AppState& state, const json&) { return answer(get_settings(state)); }},
    {"save_settings",
     [](AppState& state, const json& args) {
         const auto settings = settings_arg(args, "save_settings");
         if (!settings) return failure(settings.error());
         return answer(save_settings(state, *settings));
     }},
    {"get_dashboard_data",
     [](AppState& state, const json&) { return answer(get_dashboard_data(state)); }},
    {"get_changes", [](AppState& state, const json&) { return answer_list(get_changes(state)); }},
    {"get_harvest_history",
     [](AppState& state, const json&) { return answer_list(get_harvest_history(state)); }},
    {"export_report",
     [](AppState& state, const json&) {
         // On success, the written path is answered as a JSON string.
         const auto path = export_report(state);
         if (!path) return failure(path.error());
         return answer(ordered_json(*path));
     }},
}};

// A linear scan over the rows with exact comparison: case and whitespace count, so "Get_Settings"
// is not found.
const Row* find(std::string_view name) {
    for (const Row& row : kCommands)
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

bool CommandTable::has(std::string_view name) const { return find(name) != nullptr; }

std::optional<Reply> CommandTable::call(std::string_view name, const nlohmann::json& args) const {
    const Row* row = find(name);
    if (!row) return std::nullopt;
    // No exception leaves the table. A command that throws while holding the AppState lock has
    // already damaged it (AppState::Lock), so the next caller is told; this one gets the fault.
    try {
        // A std::exception becomes "command `<name>` failed: <what>"; anything else gets the same
        // text without a reason.
        return row->run(state_, args);
    } catch (const std::exception& e) {
        return failure(fmt::format("command `{}` failed: {}", name, e.what()));
    } catch (...) {
        return failure(fmt::format("command `{}` failed", name));
    }
}

}  // namespace vellumark::app

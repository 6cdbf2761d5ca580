#include "dispatch.hpp"

namespace vellumark::app {

bool CommandTable::has(std::string_view) const { return false; }

std::optional<Reply> CommandTable::call(std::string_view, const nlohmann::json&) const {
    (void)state_;
    return std::nullopt;
}

}  // namespace vellumark::app

/*
 * Measures how deeply JSON text nests brackets, skipping any inside strings, so that parse can
 * turn away over-deep text with a discarded value before the nlohmann parser sees it; the parser's
 * own failures also yield discarded, since exceptions are off.
 */
#include "vellumark/json_guard.hpp"

namespace vellumark::json_guard {

// Returns the deepest level reached, stopping as soon as it passes limit; for example "[{}]"
// yields 2.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) return deepest;
                }
                break;
            case ']':
            case '}':
                // A stray closer never drives depth below zero.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

nlohmann::json parse(std::string_view text, std::size_t max_depth) {
    if (nesting_depth(text, max_depth) > max_depth) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace vellumark::json_guard

#include "vellumark/json_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellumark::json_guard {
namespace {

std::string nested(std::size_t n) {
    return std::string(n, '[') + std::string(n, ']');
}

TEST(JsonGuard, DepthCountsBracketsOutsideStringsOnly) {
    struct Case {
        const char* text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"1", 0},
        {"[]", 1},
        {R"({"a":[{"b":[]}]})", 4},
        {R"(["[[[[", "{{"])", 1},
        {R"(["\"[[[", {}])", 2},   // an escaped quote does not end the string
        {R"(["\\", [[]]])", 3},     // an escaped backslash does not escape the quote after it
        {"]]]][", 1},               // not JSON: closing brackets never go below zero
    };
    for (const Case& c : cases) EXPECT_EQ(nesting_depth(c.text, 100), c.depth) << c.text;
}

TEST(JsonGuard, TextsNestedTooDeepAreNotJson) {
    EXPECT_EQ(parse(nested(kMaxDepth)), nlohmann::json::parse(nested(kMaxDepth)));
    EXPECT_TRUE(parse(nested(kMaxDepth + 1)).is_discarded());
    // Deep enough to overflow the stack once copied or written out, were it accepted.
    const std::string deep = R"({"file_path":)" + nested(1'000'000) + "}";
    EXPECT_TRUE(parse(deep).is_discarded());
    EXPECT_TRUE(parse("{").is_discarded());
    EXPECT_EQ(parse(R"({"a":"[[["})"), nlohmann::json({{"a", "[[["}}));
}

}  // namespace
}  // namespace vellumark::json_guard

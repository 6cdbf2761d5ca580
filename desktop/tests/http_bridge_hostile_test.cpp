// The command endpoint fed bodies meant to break the server rather than to pass its checks.
#include <gtest/gtest.h>

#include <string>

#include "http_bridge.hpp"

namespace vellumark::app {
namespace {

TEST(HttpBridgeHostile, DeeplyNestedBodyIsRefusedNotFatal) {
    AppState state;
    const CommandTable table{state};
    const std::string token(64, 'a');
    const HttpBridge bridge{table, token, 40123};
    HttpRequest r;
    r.method = "POST";
    r.path = "/api/invoke";
    r.host = "127.0.0.1:40123";
    r.token = token;
    // Within the size limit, and deep enough to overflow the stack once the arguments are
    // copied (as they were before nesting was bounded).
    const std::size_t depth = (kMaxRequestBody - 64) / 2;
    r.body = R"({"cmd":"get_sources","args":{"a":)" + std::string(depth, '[') +
             std::string(depth, ']') + "}}";
    ASSERT_LE(r.body.size(), kMaxRequestBody);
    EXPECT_EQ(bridge.handle(r).status, 400);

    r.body = R"({"cmd":"no_such_command","args":{"a":[[[1]]]}})";
    EXPECT_EQ(bridge.handle(r).status, 200);
}

}  // namespace
}  // namespace vellumark::app

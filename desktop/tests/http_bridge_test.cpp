#include "http_bridge.hpp"

#include <gtest/gtest.h>

#include <string>

#include "page_files.hpp"

namespace vellumark::app {
namespace {

// Must match the port in the Host values below; the "other port" case differs only in this number.
constexpr std::uint16_t kPort = 40123;
const std::string kToken(64, 'a');

// Members are initialized in declaration order, so state exists before the table that is built
// from it, and the table exists before the bridge.
struct Fixture {
    AppState state;
    CommandTable table{state};
    HttpBridge bridge{table, kToken, kPort};
};

// Builds a request that passes every check; the tests then change one field and expect it to be
// refused.
HttpRequest call(std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.path = "/api/invoke";
    r.host = "127.0.0.1:40123";
    r.token = kToken;
    r.body = std::move(body);
    return r;
}

// Answers "<absent>" rather than an empty string when no header has this name, so a missing header
// cannot equal an expected empty value.
std::string header(const HttpResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "<absent>";
}

TEST(HttpBridge, CommandCallsPassOnlyWithTokenHostAndOrigin) {
    Fixture f;
    const std::string body = R"({"cmd":"no_such_command","args":{}})";
    struct Case {
        const char* what;
        std::optional<std::string> host, origin, token;
        int status;
    };
    // Same length as the real token and differing only in its final character, so a comparison
    // that stops early would accept it.
    const std::string wrong_last = kToken.substr(0, 63) + "b";
    const Case cases[] = {
        {"all right", "127.0.0.1:40123", std::nullopt, kToken, 200},
        {"localhost, own origin", "localhost:40123", "http://localhost:40123", kToken, 200},
        {"own origin", "127.0.0.1:40123", "http://127.0.0.1:40123", kToken, 200},
        {"no token", "127.0.0.1:40123", std::nullopt, std::nullopt, 403},
        {"empty token", "127.0.0.1:40123", std::nullopt, "", 403},
        {"wrong last character", "127.0.0.1:40123", std::nullopt, wrong_last, 403},
        {"token prefix", "127.0.0.1:40123", std::nullopt, kToken.substr(0, 32), 403},
        {"token with suffix", "127.0.0.1:40123", std::nullopt, kToken + "a", 403},
        {"no Host", std::nullopt, std::nullopt, kToken, 403},
        {"foreign Host (rebinding)", "evil.example:40123", std::nullopt, kToken, 403},
        {"other port", "127.0.0.1:40124", std::nullopt, kToken, 403},
        {"Host without port", "127.0.0.1", std::nullopt, kToken, 403},
        {"foreign Origin", "127.0.0.1:40123", "http://evil.example", kToken, 403},
        {"other loopback origin", "127.0.0.1:40123", "http://localhost:40123", kToken, 403},
        {"https origin", "127.0.0.1:40123", "https://127.0.0.1:40123", kToken, 403},
        {"opaque origin", "127.0.0.1:40123", "null", kToken, 403},
    };
    // Each case starts from the passing request and overwrites host, origin and token, including
    // with nullopt, so an absent field is tested as well as a wrong one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest r = call(body);
        r.host = c.host;
        r.origin = c.origin;
        r.token = c.token;
        const HttpResponse res = f.bridge.handle(r);
        EXPECT_EQ(res.status, c.status);
        // 200 means every check passed and the command table answered; an unknown command comes
        // back as ok:false in the body, not as an HTTP error.
        if (c.status == 200) {
            EXPECT_EQ(res.body, R"({"ok":false,"error":"unknown command: no_such_command"})");
        }
    }
}

TEST(HttpBridge, BadBodiesAreRefusedBeforeAnyCommand) {
    Fixture f;
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    // A missing or null args is treated as no arguments, while an array is refused. A body over
    // kMaxRequestBody gets 413, not 400.
    const Case cases[] = {
        {"not JSON", "{cmd:", 400},
        {"empty", "", 400},
        {"array", R"(["get_sources"])", 400},
        {"no cmd", R"({"args":{}})", 400},
        {"cmd not text", R"({"cmd":7})", 400},
        {"invalid UTF-8", "{\"cmd\":\"\xff\"}", 400},
        {"too large", R"({"cmd":"x","pad":")" + std::string(kMaxRequestBody, 'x') + "\"}", 413},
        {"args absent", R"({"cmd":"no_such_command"})", 200},
        {"args null", R"({"cmd":"no_such_command","args":null})", 200},
        {"args an array", R"({"cmd":"no_such_command","args":[]})", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f.bridge.handle(call(c.body)).status, c.status);
    }
    // The command endpoint takes only POST, and the 405 reply names POST in Allow.
    HttpRequest get = call("");
    get.method = "GET";
    const HttpResponse res = f.bridge.handle(get);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(header(res, "Allow"), "POST");
}

TEST(HttpBridge, ServesThePageFilesWithTheirPolicy) {
    Fixture f;
    HttpRequest r;
    r.method = "GET";
    // A request for the page needs a matching Host but no token.
    r.host = "localhost:40123";  // no token needed for the page itself
    for (const char* path : {"/", "/index.html", "/app.js", "/styles.css"}) {
        SCOPED_TRACE(path);
        r.path = path;
        HttpResponse plain = f.bridge.handle(r);
        const PageFile* file = find_page_file(path);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(plain.status, 200);
        EXPECT_EQ(plain.content_type, file->content_type);
        EXPECT_EQ(plain.body, expand(*file));
        EXPECT_EQ(header(plain, "Content-Security-Policy"),
                  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
                  "'unsafe-inline'; connect-src 'self' https://vellumark.app");
        EXPECT_EQ(header(plain, "X-Content-Type-Options"), "nosniff");
    }
    // A path not in the page table gets 404, and a foreign Host gets 403 even for a listed page.
    r.path = "/../etc/passwd";
    EXPECT_EQ(f.bridge.handle(r).status, 404);
    r.path = "/index.html";
    r.host = "attacker.example";
    EXPECT_EQ(f.bridge.handle(r).status, 403);
    r.host = "127.0.0.1:40123";
    r.method = "DELETE";
    EXPECT_EQ(f.bridge.handle(r).status, 405);
}

// The two tokens must differ, and each must be 64 characters, all lowercase hex digits.
TEST(HttpBridge, SessionTokensAreFreshAndLongEnough) {
    const std::string a = make_session_token();
    const std::string b = make_session_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vellumark::app

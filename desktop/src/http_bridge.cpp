/*
 * Turns one parsed HTTP request into a response. `handle` checks Host against the loopback port,
 * sends POST /api/invoke to `invoke` and sends GET or HEAD to `serve_file`; other methods get 405
 * with an Allow header. `invoke` checks the token, the Origin and the body size before parsing,
 * then decodes cmd and args for the shared CommandTable. Every table outcome, including failures
 * and unknown names, is wrapped in a 200 JSON envelope. Refusals and malformed calls answer plain
 * text.
 */
#include "http_bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "page_files.hpp"
#include "vellumark/json_guard.hpp"

namespace vellumark::app {
namespace {

using Json = nlohmann::json;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// Every plain-text and JSON answer carries nosniff and no-store, so a browser neither guesses
// another content type nor keeps a command result.
HttpResponse text_response(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.content_type = kTextType;
    r.body = std::move(body);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// Always status 200: the envelope's ok field, not the HTTP status, tells success from failure.
HttpResponse json_response(std::string body) {
    HttpResponse r = text_response(200, std::move(body));
    r.content_type = kJsonType;
    return r;
}

// Lower-cases bytewise through unsigned char, so bytes above 127 never reach tolower as negative
// values. Used for the case-insensitive Host and Origin checks.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Equal texts of equal length, compared without an early exit so the time taken does not tell
// how much of a guessed token was right.
bool same_secret(const std::string& given, const std::string& expected) {
    // An empty expected token never matches, so a bridge given the empty result of a failed
    // make_session_token refuses every call. A length mismatch returns early, which reveals only
    // the length.
    if (expected.empty() || given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// An error text as a JSON string; bytes that are not UTF-8 become U+FFFD rather than failing.
std::string error_envelope(const std::string& text) {
    // Example: the text `bad "x"` gives {"ok":false,"error":"bad \"x\""}.
    return R"({"ok":false,"error":)" + Json(text).dump(-1, ' ', false, Json::error_handler_t::replace) +
           "}";
}

}  // namespace

std::string make_session_token() {
    std::array<unsigned char, 32> bytes{};
    // RAND_bytes returns 1 on success. Any other value yields the empty string, which same_secret
    // never accepts.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first: byte 0xa7 gives "a7", so 32 bytes become 64 characters.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
    return out;
}

bool HttpBridge::host_allowed(const std::optional<std::string>& host) const {
    if (!host) return false;
    const std::string port = std::to_string(port_);
    const std::string h = lower(*host);
    return h == "127.0.0.1:" + port || h == "localhost:" + port;
}

HttpResponse HttpBridge::handle(const HttpRequest& request) const {
    if (!host_allowed(request.host)) return text_response(403, "Forbidden: unexpected Host\n");
    if (request.path == "/api/invoke") {
        if (request.method != "POST") {
            HttpResponse r = text_response(405, "Method Not Allowed\n");
            r.headers.emplace_back("Allow", "POST");
            return r;
        }
        return invoke(request);
    }
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse r = text_response(405, "Method Not Allowed\n");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    return serve_file(request);
}

HttpResponse HttpBridge::serve_file(const HttpRequest& request) const {
    // Browsers ask for an icon unprompted; answering "nothing" keeps their consoles clean.
    if (request.path == "/favicon.ico") return text_response(204, "");
    const PageFile* file = find_page_file(request.path);
    if (!file) return text_response(404, "Not Found\n");
    HttpResponse r;
    r.content_type = std::string(file->content_type);
    r.headers.emplace_back("Content-Security-Policy", kPageContentSecurityPolicy);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("Cache-Control", "no-store");
    // The body is decompressed anew on each request; expand throws if the embedded stream is
    // corrupt.
    r.body = expand(*file);
    return r;
}

HttpResponse HttpBridge::invoke(const HttpRequest& request) const {
    // The token is checked first, so a call without the right token gets no further checks and its
    // body is never parsed.
    if (!request.token || !same_secret(*request.token, token_))
        return text_response(403, "Forbidden: missing or wrong token\n");
    if (request.origin) {
        // The page's own origin is the scheme plus the Host it was loaded from (already checked).
        if (lower(*request.origin) != "http://" + lower(*request.host))
            return text_response(403, "Forbidden: foreign Origin\n");
    }
    // The size is checked on the raw body before parsing, and exactly kMaxRequestBody bytes is
    // still accepted.
    if (request.body.size() > kMaxRequestBody) return text_response(413, "Payload Too Large\n");

    Json call = json_guard::parse(request.body);
    if (call.is_discarded() || !call.is_object())
        return text_response(400, "Bad Request: the body must be a JSON object\n");
    const auto cmd = call.find("cmd");
    if (cmd == call.end() || !cmd->is_string())
        return text_response(400, "Bad Request: \"cmd\" must be a command name\n");
    const auto args_it = call.find("args");
    // An absent or null "args" both become an empty object, so a command without arguments can be
    // called either way.
    const bool no_args = args_it == call.end() || args_it->is_null();
    if (!no_args && !args_it->is_object())
        return text_response(400, "Bad Request: \"args\" must be an object\n");
    const Json args = no_args ? Json::object() : *args_it;

    const std::string name = cmd->get<std::string>();
    const std::optional<Reply> reply = table_.call(name, args);
    // The table returns nullopt for a name it does not know and runs nothing.
    if (!reply) return json_response(error_envelope("unknown command: " + name));
    if (!reply->ok) return json_response(error_envelope(reply->body));
    // reply->body is already compact JSON, so it is spliced in as is.
    return json_response(R"({"ok":true,"value":)" + reply->body + "}");
}

}  // namespace vellumark::app

// Browser mode's request handling: the embedded page files and the command endpoint over HTTP on
// the loopback interface, independent of any HTTP library so it can be tested (and fuzzed) as a
// plain function from request to response.
//
// Protocol
//   GET  /, /index.html, /app.js, /styles.css   the page files, expanded, with the page's content
//                                               security policy and nosniff
//   POST /api/invoke                            body {"cmd": name, "args": object (optional)};
//                                               header X-Vellumark-Token: the session token
//     200 {"ok":true,"value":<answer>}          the command succeeded
//     200 {"ok":false,"error":"<text>"}         the command failed (or is not in the table)
//     400 malformed JSON, no "cmd" text or "args" not an object; 403 refused (see below);
//     413 body too large
//
// Any local process or web page can reach a loopback port, so every request must name the
// server's own address in Host (127.0.0.1:PORT or localhost:PORT: defeats DNS rebinding), and a
// command call must also carry the session token (compared in constant time) and, when the
// browser sends an Origin, come from the page's own origin. A refused call runs nothing.
//
// Ownership: the bridge refers to the command table it is given, which must outlive it.
// Thread-safety: `handle` is const and may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.hpp"

namespace vellumark::app {

// The content security policy of the page, the same in every host.
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' https://vellumark.app";

inline constexpr const char* kTokenHeader = "X-Vellumark-Token";
inline constexpr std::size_t kMaxRequestBody = 1024 * 1024;

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // without the query string
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> token;            // the X-Vellumark-Token header
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
    std::string body;
};

// A fresh random session token: 32 bytes from the system's generator as 64 lower-case hex
// characters. Empty when the generator fails (the caller must then refuse to start).
std::string make_session_token();

class HttpBridge {
public:
    HttpBridge(const CommandTable& table, std::string token, std::uint16_t port)
        : table_(table), token_(std::move(token)), port_(port) {}

    HttpResponse handle(const HttpRequest& request) const;

private:
    bool host_allowed(const std::optional<std::string>& host) const;
    HttpResponse serve_file(const HttpRequest& request) const;
    HttpResponse invoke(const HttpRequest& request) const;

    const CommandTable& table_;
    std::string token_;
    std::uint16_t port_;
};

}  // namespace vellumark::app

#include "serve.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dispatch.hpp"
#include "http_bridge.hpp"

extern char** environ;

namespace vellumark::cli {
namespace {

struct ServeOptions {
    std::string path;
    int port = 7420;
    bool no_open = false;
};

// A header's value; a repeated header is turned into a value no check accepts, so a request
// cannot smuggle a second Host, Origin or token past the first.
std::optional<std::string> single_header(const httplib::Request& req, const char* name) {
    const std::size_t n = req.get_header_value_count(name);
    if (n == 0) return std::nullopt;
    if (n > 1) return std::string("\n(repeated)");
    return req.get_header_value(name);
}

void answer(const app::HttpBridge& bridge, const httplib::Request& req, httplib::Response& res) {
    app::HttpRequest in;
    in.method = req.method;
    in.path = req.path;
    in.host = single_header(req, "Host");
    in.origin = single_header(req, "Origin");
    in.token = single_header(req, app::kTokenHeader);
    in.body = req.body;
    const app::HttpResponse out = bridge.handle(in);
    res.status = out.status;
    for (const auto& [name, value] : out.headers) res.set_header(name, value);
    // The library compresses text answers itself for clients that accept it.
    res.set_content(out.body, out.content_type);
}

// Starts the default browser on `url` without a shell; the child is reaped in the background.
void open_browser(const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keep our standard output to the printed address alone.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "Could not start xdg-open; open the address above yourself.\n");
        return;
    }
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

int run_serve(const ServeOptions& opt) {
    // SIGINT/SIGTERM are taken by a waiting thread that stops the server, so the process ends
    // through the normal return path. Blocked before any thread starts so all inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    app::AppState state;
    const app::CommandTable table(state);

    if (!opt.path.empty()) {
        const std::optional<app::Reply> reply =
            table.call("setup_source", nlohmann::json{{"path", opt.path}});
        if (!reply || !reply->ok) {
            std::fprintf(stderr, "%s\n", reply ? reply->body.c_str() : "setup_source is unavailable");
            return kExitUsage;
        }
    }

    const std::string token = app::make_session_token();
    if (token.empty()) {
        std::fprintf(stderr, "Could not obtain random bytes for the session token\n");
        return kExitUsage;
    }

    httplib::Server server;
    server.set_payload_max_length(app::kMaxRequestBody);
    int port = opt.port;
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            std::fprintf(stderr, "Could not listen on 127.0.0.1\n");
            return kExitUsage;
        }
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        std::fprintf(stderr, "Could not listen on 127.0.0.1:%d\n", port);
        return kExitUsage;
    }

    const app::HttpBridge bridge(table, token, static_cast<std::uint16_t>(port));
    const auto handler = [&bridge](const httplib::Request& req, httplib::Response& res) {
        answer(bridge, req, res);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    server.Options(".*", handler);

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/#token=" + token;
    std::printf("Vellumark is serving the dashboard at %s\n", url.c_str());
    std::printf("Press Ctrl+C to stop.\n");
    std::fflush(stdout);

    std::thread stopper([&server, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        server.stop();
    });
    if (!opt.no_open) open_browser(url);

    const bool ok = server.listen_after_bind();
    // When the server ended for another reason, wake the waiting thread so it can be joined.
    if (stopper.joinable()) {
        ::kill(::getpid(), SIGTERM);
        stopper.join();
    }
    return ok ? kExitOk : kExitUsage;
}

}  // namespace

Subcommand add_serve_command(CLI::App& app) {
    auto opt = std::make_shared<ServeOptions>();
    CLI::App* sub = app.add_subcommand(
        "serve", "Serve the dashboard to a web browser on 127.0.0.1 (browser mode)");
    sub->add_option("PATH", opt->path,
                    "Set up and scan this folder first, so the page opens on its dashboard");
    sub->add_option("--port", opt->port, "Port on 127.0.0.1; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    sub->add_flag("--no-open", opt->no_open, "Print the address without starting a browser");
    return {sub, [opt] { return run_serve(*opt); }};
}

}  // namespace vellumark::cli

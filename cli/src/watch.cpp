// `vellumark watch PATH`: scheduled scans. Sets the folder up like `scan`, scans it at once and
// then every `interval_minutes` of its config.json, re-read before each wait so a change saved
// from the desktop's Settings panel applies from the next scan on (the exclude and include
// patterns are re-read by every scan). A failed scan is reported and the watcher goes on.
//
// SIGINT and SIGTERM end the watcher with status 0. A scan in progress is finished first, so
// a scan is never left half-recorded (each scan also commits in groups whose ledger entries
// precede the rows they witness, which keeps even a killed scan consistent).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fmt/core.h>
#include <memory>
#include <string>
#include <system_error>

#include "commands.hpp"
#include "scan_output.hpp"
#include "vellumark/config.hpp"

namespace vellumark::cli {
namespace {

std::atomic<bool> g_stop = false;
int g_wake[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    g_stop = true;
    const int saved = errno;
    (void)!::write(g_wake[1], "x", 1);
    errno = saved;
}

bool install_stop_handlers() {
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

// Sleeps until `seconds` have passed or a stop signal arrives; true when stopped.
bool wait_or_stop(std::int64_t seconds) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (!g_stop) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{g_wake[0], POLLIN, 0};
        const int timeout = static_cast<int>(std::min<std::int64_t>(left, 60'000));
        if (::poll(&p, 1, timeout) > 0) {
            char buf[16];
            while (::read(g_wake[0], buf, sizeof buf) > 0) {
            }
        }
    }
    return true;
}

std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

Subcommand add_watch(CLI::App& app) {
    struct Args {
        std::string path;
        bool json = false;
        std::int64_t interval_seconds = 0;
    };
    auto args = std::make_shared<Args>();
    auto* sub = app.add_subcommand(
        "watch", "Scan a folder now and then again every interval_minutes of its settings");
    sub->add_option("PATH", args->path, "Folder to watch")->required();
    sub->add_flag("--json", args->json, "Print each scan's counters as one JSON line");
    // For tests only: replaces the settings' interval. Hidden from --help.
    sub->add_option("--interval-seconds", args->interval_seconds)
        ->group("")
        ->check(CLI::PositiveNumber);
    return {sub, [args]() -> int {
                std::error_code ec;
                if (!std::filesystem::is_directory(args->path, ec)) {
                    fmt::print(stderr, "Not a directory: {}\n", args->path);
                    return kExitUsage;
                }
                if (!install_stop_handlers()) {
                    fmt::print(stderr, "cannot install signal handlers\n");
                    return kExitUsage;
                }
                bool registered = false;
                while (!g_stop) {
                    auto result = scan_with_progress(args->path, false);
                    if (result) {
                        if (!registered) config::register_source(args->path, "local");
                        registered = true;
                        if (!args->json) fmt::print("{} ", utc_now());
                        print_scan_result(*result, args->json, args->path);
                    } else {
                        fmt::print(stderr, "{} scan failed: {}\n", utc_now(), result.error());
                        std::fflush(stderr);
                    }
                    // Re-read before every wait: the Settings panel may have changed it. A
                    // stored 0 would mean scanning without pause; one minute is the floor.
                    const std::int64_t minutes =
                        std::max<std::int64_t>(1, config::load_config(args->path).interval_minutes);
                    const std::int64_t seconds =
                        args->interval_seconds > 0 ? args->interval_seconds : minutes * 60;
                    if (wait_or_stop(seconds)) break;
                }
                return kExitOk;
            }};
}

}  // namespace vellumark::cli

/*
 * Wraps harvest::scan_folder with terminal feedback and prints its counters. scan_with_progress
 * turns the harvest error into plain text, and print_scan_result writes either a human sentence or
 * one JSON line.
 */
#include "scan_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <fmt/core.h>

namespace vellumark::cli {

std::expected<harvest::HarvestResult, std::string> scan_with_progress(const std::string& folder,
                                                                      bool verbose) {
    // The overwriting progress line is drawn only on a terminal and never together with verbose
    // output.
    const bool tty = ::isatty(STDERR_FILENO) == 1 && !verbose;
    harvest::Options options;
    options.verbose = verbose;
    options.on_lock_wait = [&folder] {
        fmt::print(stderr, "Waiting for another scan of {} to finish...\n", folder);
        std::fflush(stderr);
    };
    if (tty) {
        options.on_progress = [](const harvest::Progress& p) {
            using Stage = harvest::Progress::Stage;
            switch (p.stage) {
                // Each message starts with "\r\033[K" (carriage return, erase line), so every
                // stage overwrites the same line, for example "Recording 40/120 files".
                case Stage::Listing: fmt::print(stderr, "\r\033[KListing and hashing files..."); break;
                case Stage::Recording:
                    fmt::print(stderr, "\r\033[KRecording {}/{} files", p.done, p.total);
                    break;
                case Stage::Deletions: fmt::print(stderr, "\r\033[KLooking for deleted files..."); break;
                case Stage::Done: fmt::print(stderr, "\r\033[K"); break;
            }
            std::fflush(stderr);
        };
    }
    auto r = harvest::scan_folder(folder, options);
    // Erases the last progress line after the scan, even when the scan failed, so the next output
    // starts on a clean line.
    if (tty) fmt::print(stderr, "\r\033[K");
    if (!r) return std::unexpected(r.error().text());
    return *r;
}

void print_scan_result(const harvest::HarvestResult& r, bool json, const std::string& folder) {
    if (json) {
        fmt::print("{}\n", harvest::to_json(r).dump());
    } else {
        fmt::print("Scanned {}: {} files ({} new, {} updated of which {} unchanged, {} deleted) in "
                   "{} ms\n",
                   folder, r.files_total, r.files_new, r.files_updated, r.files_skipped,
                   r.files_deleted, r.duration_ms);
    }
    // Flushed so each result reaches a pipe at once; watch prints one result per scan.
    std::fflush(stdout);
}

}  // namespace vellumark::cli

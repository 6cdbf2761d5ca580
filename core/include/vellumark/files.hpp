// Whole-file reading and crash-safe whole-file replacement. Every file this system writes
// (settings, registry, report) goes through `replace_file` or `replace_file_with`, so a crash, a
// kill or a full disk leaves either the old text or the new one, never a torn mix.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::files {

// The whole content of a regular file, or the operating system's error message.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes `text` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`. Creates no directories. On failure `path` is untouched and the temporary is removed;
// the error is the operating system's message.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view text);

// Appends text to the file being written; false once writing has failed (the failure is then
// what `replace_file_with` reports).
using Sink = std::function<bool(std::string_view)>;

// `replace_file` for text made piece by piece, so it never has to be held whole: `produce` hands
// its pieces to the sink. When `produce` fails (its message is returned) or writing fails, `path`
// is untouched and the temporary is removed.
std::expected<void, std::string> replace_file_with(
    const std::filesystem::path& path,
    const std::function<std::expected<void, std::string>(const Sink&)>& produce);

// Creates `dir` with all missing parents (default mode, reduced by the umask); an existing
// directory is fine. The error is the operating system's message.
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir);

}  // namespace vellumark::files

// Per-source settings (`<source>/.vellumark/config.json`) and the per-user source registry
// (`~/.vellumark/sources.json`).
//
// The module keeps no state: every call reads or writes the file anew, and any thread may call
// it. Reading never fails: a missing, unreadable or invalid file yields the defaults (an empty
// registry). Reading is strict and all-or-nothing: a duplicate key, a value of the wrong JSON type
// (null for a string, a fraction for a number, ...), a number out of its type's range or text
// that is not valid JSON makes the whole file read as defaults.
//
// Writing replaces the whole file atomically (temporary file + rename). When the file being
// replaced exists but reads as invalid, its text is first kept beside it as `<name>.invalid`, so
// what a user wrote by hand is never silently lost.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vellumark::config {

// Name of the data directory, inside each source folder and inside the home directory.
inline constexpr const char* kDataDir = ".vellumark";

std::string default_report_format();

// Field order is the key order of the written file. Only `exclude`, `include`,
// `interval_minutes` and `snapshot_retain` are used by this system; the other fields are carried
// along unchanged for other tools that read the same file. `smtp_pass` is a secret: it is never
// logged or printed.
struct Config {
    std::string target;
    std::string provider = "local";
    std::vector<std::string> exclude;
    std::vector<std::string> include;
    std::uint32_t interval_minutes = 60;
    std::string report_to;
    std::string report_format = default_report_format();
    std::string deployment_name;
    std::uint32_t snapshot_retain = 10;
    std::string notify_email;
    std::vector<std::string> notify_on;
    std::string smtp_host;
    std::uint16_t smtp_port = 587;
    std::string smtp_user;
    std::string smtp_pass;
    std::string smtp_from;

    bool operator==(const Config&) const = default;
};

// One registry entry. Two entries are the same when path and type are byte-equal.
struct SourceEntry {
    std::string path;
    std::string type;

    bool operator==(const SourceEntry&) const = default;
};

// `<source>/.vellumark`.
std::filesystem::path data_dir(const std::filesystem::path& source);

// The user's home directory: $HOME, else the password database, else ".".
std::filesystem::path home_dir();

Config load_config(const std::filesystem::path& source);
std::expected<void, std::string> save_config(const std::filesystem::path& source,
                                             const Config& config);

std::filesystem::path sources_path();
std::vector<SourceEntry> load_sources();
std::expected<void, std::string> save_sources(const std::vector<SourceEntry>& sources);

// Appends {path, type} unless an identical entry exists. A failed write is dropped.
void register_source(const std::string& path, const std::string& type);

// The exact file texts (two-space indent, one trailing line feed), and the strict parsers
// behind load_config / load_sources (nullopt-like failure as an unexpected empty value).
std::string config_text(const Config& config);
std::string sources_text(const std::vector<SourceEntry>& sources);
std::expected<Config, std::string> parse_config(std::string_view text);
std::expected<std::vector<SourceEntry>, std::string> parse_sources(std::string_view text);

}  // namespace vellumark::config

/*
 * Reads and writes two JSON settings files: a per-source config in the source's data directory and
 * a list of registered sources under the user's home directory. Both are parsed strictly, with
 * invalid text or a repeated key rejected, and each field is checked for type and range. Loading
 * never fails: a missing or unreadable file yields defaults. Saving first creates the directory,
 * then copies an existing file that no longer parses to a sibling with ".invalid" appended, and
 * only then replaces the file, so hand-edited text is never silently lost.
 */
#include "vellumark/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "vellumark/files.hpp"

namespace vellumark::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kConfigFile = "config.json";
constexpr const char* kSourcesFile = "sources.json";

// Parses JSON text strictly: invalid text or a key repeated within one object is an error.
std::expected<ordered_json, std::string> parse_strict(std::string_view text) {
    // One key set per object currently open, innermost last; nesting pushes a fresh set, so the
    // same key in sibling or nested objects is allowed.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    // The callback always returns true, so nothing is dropped from the parsed value; it only
    // records whether any key repeated.
    const auto cb = [&](int, ordered_json::parse_event_t ev, ordered_json& parsed) {
        switch (ev) {
            case ordered_json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case ordered_json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case ordered_json::parse_event_t::key:
                // The emptiness check guards a key event that arrives with no object open.
                if (!open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second)
                    duplicate = true;
                break;
            default:
                break;
        }
        return true;
    };
    // With exceptions off, malformed text comes back as a discarded value instead of throwing.
    ordered_json j = ordered_json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::unexpected("invalid JSON");
    // This is checked after validity, so text that is both malformed and repeats a key reports
    // "invalid JSON".
    if (duplicate) return std::unexpected("duplicate key");
    return j;
}

// An absent key is not an error: `out` keeps its current value, which is how Config defaults
// survive a partial file. A present key of the wrong type fails.
bool read_string(const ordered_json& obj, const char* key, std::string& out) {
    const auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

template <typename U>
bool read_unsigned(const ordered_json& obj, const char* key, U& out) {
    const auto it = obj.find(key);
    if (it == obj.end()) return true;
    // A fraction (even 1.0) is a float in JSON terms and not an integer of the record.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // Rejects rather than truncates a value too large for the field's type; for an 8-bit
        // field, 300 fails instead of becoming 44.
        if (v > std::numeric_limits<U>::max()) return false;
        out = static_cast<U>(v);
        return true;
    }
    return false;  // negative integers, floats and non-numbers
}

bool read_list(const ordered_json& obj, const char* key, std::vector<std::string>& out) {
    const auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_array()) return false;
    // Built in a local vector so a bad element partway through leaves `out` unchanged.
    std::vector<std::string> v;
    for (const auto& e : *it) {
        if (!e.is_string()) return false;
        v.push_back(e.get<std::string>());
    }
    out = std::move(v);
    return true;
}

std::string dump(const ordered_json& j) {
    // Two-space indentation, non-ASCII characters written as they are, and invalid UTF-8 replaced
    // rather than throwing; a trailing newline ends the file.
    return j.dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace) + "\n";
}

// Keeps the text of an existing file that reads as invalid before it is replaced.
std::expected<void, std::string> keep_invalid(const fs::path& file, bool (*valid)(std::string_view)) {
    auto old = files::read_file(file);
    // Nothing to keep when there is no readable old file or when it still parses; an earlier
    // ".invalid" copy is overwritten by a newer one.
    if (!old || valid(*old)) return {};
    auto copy = fs::path(file).concat(".invalid");
    return files::replace_file(copy, *old);
}

bool config_valid(std::string_view t) { return parse_config(t).has_value(); }
bool sources_valid(std::string_view t) { return parse_sources(t).has_value(); }

std::expected<void, std::string> write_settings_file(const fs::path& file, std::string_view text,
                                                     bool (*valid)(std::string_view)) {
    if (auto r = files::create_dirs(file.parent_path()); !r) return r;
    if (auto r = keep_invalid(file, valid); !r) return r;
    return files::replace_file(file, text);
}

}  // namespace

std::string default_report_format() { return "both"; }

fs::path data_dir(const fs::path& source) { return source / kDataDir; }

fs::path home_dir() {
    // An empty HOME counts as unset and falls through to the password database.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the limit is indeterminate, so a fixed 16384-byte buffer is used
    // instead.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir && *result->pw_dir)
        return result->pw_dir;
    // Last resort: the current directory, so settings paths stay usable even without a home.
    return ".";
}

std::string config_text(const Config& c) {
    // ordered_json keeps insertion order, so fields always appear in this order, and every field
    // is written, even when empty.
    ordered_json j;
    j["target"] = c.target;
    j["provider"] = c.provider;
    j["exclude"] = c.exclude;
    j["include"] = c.include;
    j["interval_minutes"] = c.interval_minutes;
    j["report_to"] = c.report_to;
    j["report_format"] = c.report_format;
    j["deployment_name"] = c.deployment_name;
    j["snapshot_retain"] = c.snapshot_retain;
    j["notify_email"] = c.notify_email;
    j["notify_on"] = c.notify_on;
    j["smtp_host"] = c.smtp_host;
    j["smtp_port"] = c.smtp_port;
    j["smtp_user"] = c.smtp_user;
    j["smtp_pass"] = c.smtp_pass;
    j["smtp_from"] = c.smtp_from;
    return dump(j);
}

std::expected<Config, std::string> parse_config(std::string_view text) {
    auto j = parse_strict(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return std::unexpected("not an object");
    Config c;
    // The && chain stops at the first bad field, and the message does not name it. Unknown keys
    // are ignored; missing keys keep their defaults.
    const bool ok = read_string(*j, "target", c.target) &&
                    read_string(*j, "provider", c.provider) &&
                    read_list(*j, "exclude", c.exclude) && read_list(*j, "include", c.include) &&
                    read_unsigned(*j, "interval_minutes", c.interval_minutes) &&
                    read_string(*j, "report_to", c.report_to) &&
                    read_string(*j, "report_format", c.report_format) &&
                    read_string(*j, "deployment_name", c.deployment_name) &&
                    read_unsigned(*j, "snapshot_retain", c.snapshot_retain) &&
                    read_string(*j, "notify_email", c.notify_email) &&
                    read_list(*j, "notify_on", c.notify_on) &&
                    read_string(*j, "smtp_host", c.smtp_host) &&
                    read_unsigned(*j, "smtp_port", c.smtp_port) &&
                    read_string(*j, "smtp_user", c.smtp_user) &&
                    read_string(*j, "smtp_pass", c.smtp_pass) &&
                    read_string(*j, "smtp_from", c.smtp_from);
    if (!ok) return std::unexpected("wrong type or out of range");
    return c;
}

Config load_config(const fs::path& source) {
    auto text = files::read_file(data_dir(source) / kConfigFile);
    // A missing file and an unparsable one both give default settings, with no error reported.
    if (!text) return Config{};
    auto c = parse_config(*text);
    return c ? *c : Config{};
}

std::expected<void, std::string> save_config(const fs::path& source, const Config& config) {
    return write_settings_file(data_dir(source) / kConfigFile, config_text(config), config_valid);
}

fs::path sources_path() { return home_dir() / kDataDir / kSourcesFile; }

std::string sources_text(const std::vector<SourceEntry>& sources) {
    ordered_json j = ordered_json::array();
    for (const auto& s : sources) {
        ordered_json e;
        e["path"] = s.path;
        e["type"] = s.type;
        j.push_back(std::move(e));
    }
    return dump(j);
}

std::expected<std::vector<SourceEntry>, std::string> parse_sources(std::string_view text) {
    auto j = parse_strict(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_array()) return std::unexpected("not an array");
    std::vector<SourceEntry> out;
    for (const auto& e : *j) {
        if (!e.is_object()) return std::unexpected("entry is not an object");
        const auto p = e.find("path");
        const auto t = e.find("type");
        // Extra keys in an entry are ignored, but one malformed entry rejects the whole list.
        if (p == e.end() || t == e.end() || !p->is_string() || !t->is_string())
            return std::unexpected("entry needs text path and type");
        out.push_back({p->get<std::string>(), t->get<std::string>()});
    }
    return out;
}

std::vector<SourceEntry> load_sources() {
    auto text = files::read_file(sources_path());
    if (!text) return {};
    auto s = parse_sources(*text);
    // An invalid sources file reads as an empty list.
    return s ? *s : std::vector<SourceEntry>{};
}

std::expected<void, std::string> save_sources(const std::vector<SourceEntry>& sources) {
    return write_settings_file(sources_path(), sources_text(sources), sources_valid);
}

void register_source(const std::string& path, const std::string& type) {
    auto sources = load_sources();
    // A registration repeats only when both path and type match; the same path with another type
    // is added as a new entry.
    for (const auto& s : sources)
        if (s.path == path && s.type == type) return;
    sources.push_back({path, type});
    (void)save_sources(sources);
}

}  // namespace vellumark::config

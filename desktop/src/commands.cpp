#include "commands.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "vellumark/config.hpp"

namespace vellumark::app {

AppState::Lock::Lock(AppState& state)
    : state_(&state), lock_(state.mutex_), exceptions_(std::uncaught_exceptions()) {}

AppState::Lock::Lock(Lock&& other) noexcept
    : state_(other.state_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}

AppState::Lock::~Lock() {
    // More exceptions in flight than when the lock was taken: the holder is being unwound.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->damaged_ = true;
}

Result<AppState::Lock> AppState::lock() {
    Lock held(*this);
    if (damaged_) return std::unexpected(std::string(kPoisoned));
    return held;
}

Result<ActiveSource> lock_active_source(AppState& state) {
    auto lock = state.lock();
    if (!lock) return std::unexpected(lock.error());
    if (!lock->active_source()) return std::unexpected(std::string(kNoSource));
    std::string path = *lock->active_source();
    return ActiveSource{std::move(*lock), std::move(path)};
}

nlohmann::ordered_json to_json(const SourceEntry& entry) {
    return {{"path", entry.path}, {"source_type", entry.source_type}};
}

nlohmann::ordered_json to_json(const Settings& settings) {
    return {{"interval_minutes", settings.interval_minutes},
            {"snapshot_retain", settings.snapshot_retain}};
}

nlohmann::ordered_json to_json(const SetupAnswer& answer) {
    return {{"ok", answer.ok},
            {"files_total", answer.files_total},
            {"files_new", answer.files_new},
            {"duration_ms", answer.duration_ms}};
}

namespace {

// Opens and initialises the folder's provenance database and runs one scan with the folder's
// non-empty pattern lists (the sequence shared with the command-line tool's scan).
Result<harvest::HarvestResult> scan(const std::string& folder) {
    auto result = harvest::scan_folder(folder);
    if (!result) return std::unexpected(result.error().text());
    return *result;
}

}  // namespace

Result<SetupAnswer> setup_source(AppState& state, const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {  // follows a link to a directory
        return std::unexpected(kNotADirectory + path);
    }
    // No AppState lock during the scan: the harvest takes a per-folder advisory lock of its own,
    // so this scan never overlaps a run_harvest of the same folder, nor another process's scan.
    const auto result = scan(path);
    if (!result) return std::unexpected(result.error());
    {
        auto lock = state.lock();
        if (!lock) return std::unexpected(lock.error());
        lock->set_active_source(path);
    }
    config::register_source(path, "local");  // a registry that cannot be written is no failure
    return SetupAnswer{true, result->files_total, result->files_new, result->duration_ms};
}

std::vector<SourceEntry> get_sources() {
    std::vector<SourceEntry> sources;
    for (auto& entry : config::load_sources())
        sources.push_back({std::move(entry.path), std::move(entry.type)});
    return sources;
}

Result<void> switch_source(AppState& state, const std::string& path) {
    bool registered = false;
    for (const auto& entry : config::load_sources()) registered = registered || entry.path == path;
    if (!registered) return std::unexpected(std::string(kSourceNotFound));
    auto lock = state.lock();
    if (!lock) return std::unexpected(lock.error());
    lock->set_active_source(path);
    return {};
}

Result<harvest::HarvestResult> run_harvest(AppState& state) {
    const auto active = lock_active_source(state);
    if (!active) return std::unexpected(active.error());
    return scan(active->path);
}

Result<ledger::ChainVerification> verify_chain(AppState& state) {
    const auto active = lock_active_source(state);
    if (!active) return std::unexpected(active.error());
    return ledger::verify_chain(active->path);
}

Result<Settings> get_settings(AppState& state) {
    const auto active = lock_active_source(state);
    if (!active) return std::unexpected(active.error());
    const auto config = config::load_config(active->path);
    return Settings{config.interval_minutes, config.snapshot_retain};
}

Result<void> save_settings(AppState& state, const SettingsPayload& settings) {
    const auto active = lock_active_source(state);
    if (!active) return std::unexpected(active.error());
    auto config = config::load_config(active->path);
    if (settings.interval_minutes) config.interval_minutes = *settings.interval_minutes;
    if (settings.snapshot_retain) config.snapshot_retain = *settings.snapshot_retain;
    if (auto saved = config::save_config(active->path, config); !saved)
        return std::unexpected(saved.error());
    return {};
}

}  // namespace vellumark::app

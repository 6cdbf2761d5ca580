// The application state and the source, scan and settings commands.
//
// `AppState` holds the one piece of state that outlives a command: the active source, a folder
// path exactly as the user gave it, under one mutex. Every command but `get_sources` works
// through it. The lock carries a damaged mark: when a command ends by an exception while it holds
// the lock, the mark is set and every later attempt to take the lock fails with
// "poisoned lock: another task failed inside" for the rest of the process (the state the failed
// command left behind cannot be trusted).
//
// Commands are plain functions returning a typed answer or the error text the user sees; the
// command table (dispatch.hpp) turns answers into JSON. They open the databases they need for
// the call alone and keep nothing between calls. Each may be called from any thread; those that
// use the active source serialise on the lock for their whole run (see each declaration).
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vellumark/harvest.hpp"
#include "vellumark/ledger.hpp"

namespace vellumark::app {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
inline constexpr const char* kNoSource = "No source configured";
inline constexpr const char* kSourceNotFound = "Source not found";
inline constexpr const char* kNotADirectory = "Not a directory: ";

class AppState {
public:
    AppState() = default;
    // A state whose active source is already set, for tools that work on one given folder.
    explicit AppState(std::string active_source) : active_source_(std::move(active_source)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The held lock. Destroying it while an exception unwinds through its holder sets the
    // damaged mark, so a command that failed half-way poisons the state for everyone after it.
    class Lock {
    public:
        Lock(Lock&& other) noexcept;
        Lock& operator=(Lock&&) = delete;
        ~Lock();

        const std::optional<std::string>& active_source() const { return state_->active_source_; }
        void set_active_source(std::string path) { state_->active_source_ = std::move(path); }

    private:
        friend class AppState;
        explicit Lock(AppState& state);
        AppState* state_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;  // uncaught exceptions when the lock was taken
    };

    // Takes the lock, waiting for the command that holds it; kPoisoned when it is damaged.
    Result<Lock> lock();

private:
    std::mutex mutex_;
    std::optional<std::string> active_source_;
    bool damaged_ = false;
};

// One registered source as the interface sees it.
struct SourceEntry {
    std::string path;
    std::string source_type;
};

// The argument of save_settings: absent fields leave the stored value unchanged.
struct SettingsPayload {
    std::optional<std::uint32_t> interval_minutes;
    std::optional<std::uint32_t> snapshot_retain;
};

struct Settings {
    std::uint32_t interval_minutes = 0;
    std::uint32_t snapshot_retain = 0;
};

struct SetupAnswer {
    bool ok = true;
    std::uint64_t files_total = 0;
    std::int64_t files_new = 0;
    std::int64_t duration_ms = 0;
};

nlohmann::ordered_json to_json(const SourceEntry& entry);
nlohmann::ordered_json to_json(const Settings& settings);
nlohmann::ordered_json to_json(const SetupAnswer& answer);

// Scans `path` (which must be an existing directory, a link to one counts), then makes it the
// active source and registers it. The scan runs without the AppState lock; the harvest's own
// per-folder lock keeps it from overlapping any other scan of the same folder.
Result<SetupAnswer> setup_source(AppState& state, const std::string& path);

// The registry, in its order. Takes no lock and never fails.
std::vector<SourceEntry> get_sources();

// Makes a registered folder (byte-equal path) active; checks nothing about the folder itself.
Result<void> switch_source(AppState& state, const std::string& path);

// Scans the active source, holding the lock for the whole scan.
Result<harvest::HarvestResult> run_harvest(AppState& state);

// Verifies the active source's ledger; problems with the ledger are inside the answer.
Result<ledger::ChainVerification> verify_chain(AppState& state);

Result<Settings> get_settings(AppState& state);
Result<void> save_settings(AppState& state, const SettingsPayload& settings);

// Shared by the commands that work on the active source: takes the lock and checks that a
// source is active. The path stays valid while the lock is held.
struct ActiveSource {
    AppState::Lock lock;
    std::string path;
};
Result<ActiveSource> lock_active_source(AppState& state);

}  // namespace vellumark::app

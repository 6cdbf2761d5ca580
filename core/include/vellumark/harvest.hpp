// One harvest: a complete scan of a source folder that records every listed file in
// provenance.db, witnesses every creation, modification and deletion in the ledger, records the
// run itself and returns its counters.
//
// Writes are grouped into transactions (about a second of work each) instead of one commit per
// statement. Invariants:
//   - A successful run writes exactly the rows, ids, counters and ledger entries that committing
//     each statement on its own would write, in the same order.
//   - The ledger entries of a group are committed before the provenance rows they witness, so a
//     crash never leaves a recorded snapshot without its ledger event; at worst the ledger holds
//     events of a group whose rows were not recorded, which the next run records (and reports)
//     again.
//   - A failing provenance statement: the group's rows before it are kept (their events
//     committed first) and the run returns the error. A ledger that cannot be written: the
//     group's rows are not recorded and the run returns the error, so the next run retries them.
//   - The run holds the folder's scan lock (scan_lock.hpp) from start to end: two runs on one
//     folder, in one process or several, never interleave.
//
// Thread-safety: `harvest` runs on the caller's thread (file description uses all cores inside
// the provider) and uses the caller's connection only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "vellumark/db.hpp"
#include "vellumark/providers.hpp"
#include "vellumark/sqlite.hpp"

namespace vellumark::harvest {

// The counters of one run. files_new + files_updated = files_total; files_skipped counts the
// unchanged files, which are also counted in files_updated.
struct HarvestResult {
    std::int64_t harvest_id = 0;
    std::uint64_t files_total = 0;
    std::int64_t files_new = 0;
    std::int64_t files_updated = 0;
    std::int64_t files_deleted = 0;
    std::int64_t files_skipped = 0;
    std::int64_t duration_ms = 0;

    bool operator==(const HarvestResult&) const = default;
};

// Keys are the field names, in declaration order.
nlohmann::ordered_json to_json(const HarvestResult& result);

// Where the run is; for progress displays.
struct Progress {
    enum class Stage { Listing, Recording, Deletions, Done } stage = Stage::Listing;
    std::uint64_t done = 0;   // files recorded so far (Recording)
    std::uint64_t total = 0;  // files listed
};

struct Options {
    // One line per listed file on standard error: "  [skip] path", "  [mod] path", "  [new] path".
    bool verbose = false;
    // Called once when another scan of the folder holds the scan lock, before waiting for it.
    std::function<void()> on_lock_wait;
    // Called at each stage change and after each committed group.
    std::function<void(const Progress&)> on_progress;
    // Upper bound of one write group's duration before it is committed.
    std::int64_t group_ms = 500;
};

// `connection` is the source's provenance.db, opened and initialised (db::get_connection then
// db::init_db); `root` the source folder (stored as `repo_root`, lossy UTF-8, and the place of the
// ledger); `provider` lists the same folder.
std::expected<HarvestResult, db::DbError> harvest(sqlite::Connection& connection,
                                                  const std::filesystem::path& root,
                                                  const providers::StorageProvider& provider,
                                                  bool verbose);
std::expected<HarvestResult, db::DbError> harvest(sqlite::Connection& connection,
                                                  const std::filesystem::path& root,
                                                  const providers::StorageProvider& provider,
                                                  const Options& options);

// A scan of `folder` as a source: opens and initialises its provenance.db, builds the local
// provider from its config.json (exclude/include patterns) and runs `harvest`. The same sequence
// serves the desktop commands and the command-line tool.
std::expected<HarvestResult, db::DbError> scan_folder(const std::filesystem::path& folder,
                                                      const Options& options = {});

}  // namespace vellumark::harvest

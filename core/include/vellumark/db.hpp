// The provenance database of a source (`<source>/.vellumark/provenance.db`) and the opening of
// its ledger database (`ledger.db`, whose rows belong to the ledger module).
//
// provenance.db records what the harvests found: one `file_metadata` row per file path ever
// seen, one `artifact_snapshots` row per observation of a file's content (snapshots are never
// updated; a higher id is a later observation), one `metadata_harvests` row per harvest run.
//
// The module keeps no state: every operation takes an open connection, owned by the caller, and
// runs its statements through that connection's statement cache (the harvest calls the per-file
// operations once per file). Each statement runs in autocommit mode unless the caller has opened
// a transaction on the connection (`sqlite::Transaction`); grouping writes that way changes no
// row, id or value, only the number of disk flushes.
//
// Thread-safety: a connection belongs to one thread at a time; the module has no locks and
// relies on its callers never running two harvests of one source at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vellumark/sqlite.hpp"

namespace vellumark::db {

// The storage layer's error. Its text is what the user sees.
class DbError {
public:
    enum class Kind { Sqlite, Io };

    static DbError sqlite(sqlite::Error error) { return DbError(Kind::Sqlite, std::move(error)); }
    static DbError io(std::string message) { return DbError(Kind::Io, {0, std::move(message)}); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return error_.message; }
    // SQLite's extended result code; 0 for `Io`.
    int sqlite_code() const { return error_.code; }
    // "SQLite error: <message>" or "IO error: <message>".
    std::string text() const;

private:
    DbError(Kind kind, sqlite::Error error) : kind_(kind), error_(std::move(error)) {}
    Kind kind_;
    sqlite::Error error_;
};

// Snapshot change types, as stored in `artifact_snapshots.change_type`.
inline constexpr std::string_view kCreated = "created";
inline constexpr std::string_view kModified = "modified";
inline constexpr std::string_view kUnchanged = "unchanged";
inline constexpr std::string_view kDeleted = "deleted";

// Edit counts over the last 1, 7, 14, 21, 30 and 90 days, in that order.
using EditFrequencies = std::array<std::int64_t, 6>;

// The argument records below give every member an initializer, so a designated initializer
// may leave out any of them without a warning.

// One `file_metadata` write. Absent values are stored as NULL. `first_seen` is used only when
// the row is inserted; an existing row keeps its own.
struct FileMetadata {
    std::string file_path{};
    std::optional<std::string> content_hash{};
    std::optional<std::int64_t> size_bytes{};
    std::optional<std::string> extension{};
    std::optional<std::string> role{};
    std::optional<std::string> first_seen{};
    std::optional<std::string> last_modified{};
    std::optional<std::string> last_accessed{};
    std::optional<std::int64_t> lines_of_code{};
    EditFrequencies edit_frequencies{};
};

// One observation of a file's content. The change type follows from `prior_hash`: none gives
// "created", one byte-equal to `content_hash` "unchanged", any other "modified".
struct Snapshot {
    std::int64_t file_id = 0;
    std::string content_hash{};
    std::optional<std::int64_t> harvest_id{};
    std::optional<std::int64_t> size_bytes{};
    std::optional<std::int64_t> lines_of_code{};
    std::optional<std::string> last_accessed{};
    std::optional<std::string> change_actor{};
    std::optional<std::string> prior_hash{};
};

struct RecordedSnapshot {
    std::int64_t id = 0;
    std::string change_type{};

    bool operator==(const RecordedSnapshot&) const = default;
};

// The `metadata_harvests` row written when a run starts (`files_skipped` starts at 0).
struct HarvestStart {
    std::string repo_root{};
    std::int64_t files_total = 0;
    std::int64_t files_new = 0;
    std::int64_t files_updated = 0;
    std::int64_t files_deleted = 0;
    std::int64_t duration_ms = 0;
    std::string host{};
};

// The counters written when a run ends.
struct HarvestCounts {
    std::int64_t files_new = 0;
    std::int64_t files_updated = 0;
    std::int64_t files_deleted = 0;
    std::int64_t files_skipped = 0;
    std::int64_t duration_ms = 0;
};

// `<source>/.vellumark/provenance.db`, with the directory created (with its parents) when
// missing, in write-ahead-log mode with foreign keys on. Creates no table.
std::expected<sqlite::Connection, DbError> get_connection(const std::filesystem::path& source);

// Creates the three tables and their indexes when missing; changes nothing otherwise.
std::expected<void, DbError> init_db(sqlite::Connection& conn);

// Updates the row of `m.file_path` (keeping its `first_seen`) or inserts it; the file's id.
std::expected<std::int64_t, DbError> upsert_file_metadata(sqlite::Connection& conn,
                                                          const FileMetadata& m);

std::expected<RecordedSnapshot, DbError> record_artifact_snapshot(sqlite::Connection& conn,
                                                                  const Snapshot& s);

// Records that `file_path` vanished: an empty content hash, change type "deleted" and, as prior
// hash, the content hash of the file's latest-perceived snapshot (ties: the greatest id). The
// new snapshot's id, or nullopt with nothing written when the path was never recorded.
std::expected<std::optional<std::int64_t>, DbError> record_artifact_deletion(
    sqlite::Connection& conn, std::string_view file_path, std::optional<std::int64_t> harvest_id);

// File id -> content hash of its snapshot with the greatest id ("" after a deletion).
std::expected<std::map<std::int64_t, std::string>, DbError> get_latest_snapshot_hashes(
    sqlite::Connection& conn);

// file_path -> file id, for every `file_metadata` row.
std::expected<std::map<std::string, std::int64_t>, DbError> get_all_file_ids(
    sqlite::Connection& conn);

// Inserts a `metadata_harvests` row; its id.
std::expected<std::int64_t, DbError> log_metadata_harvest(sqlite::Connection& conn,
                                                          const HarvestStart& h);

// Sets the five end-of-run counters of harvest `id`; an unknown id changes nothing.
std::expected<void, DbError> update_harvest_counts(sqlite::Connection& conn, std::int64_t id,
                                                   const HarvestCounts& c);

// `<source>/.vellumark/ledger.db` (rollback journal, no pragmas), with the directory created
// when missing and the `ledger` table and its indexes created when missing. Every open runs
// that creation batch, so opening a source without a ledger creates an empty one.
std::expected<sqlite::Connection, DbError> get_ledger_connection(
    const std::filesystem::path& source);

}  // namespace vellumark::db

/*
 * Keeps two SQLite databases in a source's data directory: provenance.db, holding file records,
 * per-scan snapshots of each file and one row per harvest, and ledger.db, holding an append-only
 * table of hash-chained events. get_connection opens provenance.db in write-ahead logging with
 * foreign keys enforced, but creates no tables, so init_db must run before any other call on that
 * connection. get_ledger_connection creates its schema itself. A harvest typically calls
 * log_metadata_harvest for an id, upsert_file_metadata for each file's id,
 * record_artifact_snapshot or record_artifact_deletion, and update_harvest_counts at the end.
 * Every write goes through the connection's statement cache.
 */
#include "vellumark/db.hpp"

#include "vellumark/config.hpp"
#include "vellumark/files.hpp"

namespace vellumark::db {

namespace {

// Foreign key enforcement is per connection in SQLite, so it is set on every open; it makes
// artifact_snapshots.file_id reject ids absent from file_metadata.
constexpr const char* kProvenancePragmas = "PRAGMA foreign_keys=ON;";

constexpr const char* kProvenanceSchema = R"sql(
CREATE TABLE IF NOT EXISTS file_metadata (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_path TEXT UNIQUE NOT NULL,
    content_hash TEXT,
    size_bytes INTEGER,
    extension TEXT,
    role TEXT,
    first_seen TEXT,
    last_modified TEXT,
    last_accessed TEXT,
    lines_of_code INTEGER,
    edit_frequency_1d INTEGER DEFAULT 0,
    edit_frequency_7d INTEGER DEFAULT 0,
    edit_frequency_14d INTEGER DEFAULT 0,
    edit_frequency_21d INTEGER DEFAULT 0,
    edit_frequency_30d INTEGER DEFAULT 0,
    edit_frequency_90d INTEGER DEFAULT 0,
    harvested_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_fm_path ON file_metadata(file_path);
CREATE INDEX IF NOT EXISTS idx_fm_ext ON file_metadata(extension);
CREATE TABLE IF NOT EXISTS artifact_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL REFERENCES file_metadata(id),
    harvest_id INTEGER,
    content_hash TEXT,
    size_bytes INTEGER,
    lines_of_code INTEGER,
    last_accessed TEXT,
    change_type TEXT NOT NULL DEFAULT 'created',
    prior_hash TEXT,
    change_actor TEXT,
    change_reason TEXT,
    perceived_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_as_file ON artifact_snapshots(file_id);
CREATE INDEX IF NOT EXISTS idx_as_harvest ON artifact_snapshots(harvest_id);
CREATE INDEX IF NOT EXISTS idx_as_time ON artifact_snapshots(perceived_at);
CREATE TABLE IF NOT EXISTS metadata_harvests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    repo_root TEXT NOT NULL,
    files_total INTEGER NOT NULL DEFAULT 0,
    files_new INTEGER NOT NULL DEFAULT 0,
    files_updated INTEGER NOT NULL DEFAULT 0,
    files_deleted INTEGER NOT NULL DEFAULT 0,
    files_skipped INTEGER NOT NULL DEFAULT 0,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    host TEXT,
    harvested_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The CHECK limits event_type to seven names, so an insert with any other event fails. chain_hash
// is UNIQUE, so the same chain hash cannot be stored twice.
constexpr const char* kLedgerSchema = R"sql(
CREATE TABLE IF NOT EXISTS ledger (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    entry_id TEXT UNIQUE NOT NULL,
    timestamp TEXT NOT NULL,
    event_type TEXT NOT NULL,
    source TEXT,
    content_hash TEXT,
    result_hash TEXT NOT NULL,
    prev_hash TEXT NOT NULL,
    chain_hash TEXT UNIQUE NOT NULL,
    summary TEXT,
    workstation TEXT,
    CONSTRAINT valid_event CHECK (event_type IN ('file_created', 'file_modified',
        'file_deleted', 'harvest_started', 'harvest_completed', 'chain_verified',
        'chain_broken'))
);
CREATE INDEX IF NOT EXISTS idx_ledger_source ON ledger(source);
CREATE INDEX IF NOT EXISTS idx_ledger_event ON ledger(event_type);
CREATE INDEX IF NOT EXISTS idx_ledger_time ON ledger(timestamp);
)sql";

const std::string kSelectFileId = "SELECT id FROM file_metadata WHERE file_path = ?1";

// Keyed by file_path, which is ?14, the last argument at the call site. first_seen is not in the
// SET list, so it keeps the value from the first insert.
const std::string kUpdateFile =
    "UPDATE file_metadata SET content_hash = ?1, size_bytes = ?2, extension = ?3, role = ?4, "
    "last_modified = ?5, last_accessed = ?6, lines_of_code = ?7, edit_frequency_1d = ?8, "
    "edit_frequency_7d = ?9, edit_frequency_14d = ?10, edit_frequency_21d = ?11, "
    "edit_frequency_30d = ?12, edit_frequency_90d = ?13, harvested_at = datetime('now') "
    "WHERE file_path = ?14";

const std::string kInsertFile =
    "INSERT INTO file_metadata (file_path, content_hash, size_bytes, extension, role, "
    "first_seen, last_modified, last_accessed, lines_of_code, edit_frequency_1d, "
    "edit_frequency_7d, edit_frequency_14d, edit_frequency_21d, edit_frequency_30d, "
    "edit_frequency_90d, harvested_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, datetime('now'))";

// perceived_at is left to its column default, datetime('now'), which is UTC text with one-second
// resolution.
const std::string kInsertSnapshot =
    "INSERT INTO artifact_snapshots (file_id, harvest_id, content_hash, size_bytes, "
    "lines_of_code, last_accessed, change_type, prior_hash, change_actor) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Two snapshots of one file often share a second-resolution perceived_at; the id breaks the tie
// so the prior hash is the newest observation, deterministically.
const std::string kSelectPriorHash =
    "SELECT content_hash FROM artifact_snapshots WHERE file_id = ?1 "
    "ORDER BY perceived_at DESC, id DESC LIMIT 1";

// A deletion stores an empty content_hash, so a file's latest hash being "" marks it as deleted.
const std::string kInsertDeletion =
    "INSERT INTO artifact_snapshots (file_id, harvest_id, content_hash, change_type, prior_hash) "
    "VALUES (?1, ?2, '', 'deleted', ?3)";

// Picks each file's newest row by highest id rather than by perceived_at. AUTOINCREMENT ids only
// grow, so this follows insertion order.
const std::string kSelectLatestHashes =
    "SELECT file_id, content_hash FROM artifact_snapshots "
    "WHERE id IN (SELECT MAX(id) FROM artifact_snapshots GROUP BY file_id)";

const std::string kSelectFileIds = "SELECT file_path, id FROM file_metadata";

const std::string kInsertHarvest =
    "INSERT INTO metadata_harvests (repo_root, files_total, files_new, files_updated, "
    "files_deleted, duration_ms, host, harvested_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'))";

// files_total is not updated here; it keeps the value given when the harvest was logged.
const std::string kUpdateHarvest =
    "UPDATE metadata_harvests SET files_new = ?1, files_updated = ?2, files_deleted = ?3, "
    "files_skipped = ?4, duration_ms = ?5 WHERE id = ?6";

std::unexpected<DbError> fail(const sqlite::Error& e) {
    return std::unexpected(DbError::sqlite(e));
}

// Borrows the cached statement for `sql`, binds `args` and runs it to completion.
template <typename... Args>
std::expected<void, DbError> run_cached(sqlite::Connection& conn, const std::string& sql,
                                        const Args&... args) {
    auto stmt = conn.cached(sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = (*stmt)->bind_all(args...); !r) return fail(r.error());
    if (auto r = (*stmt)->run(); !r) return fail(r.error());
    return {};
}

// The id of `file_path` in file_metadata; nullopt when absent or when the lookup fails (both
// callers treat a failed lookup like a missing row).
std::optional<std::int64_t> find_file_id(sqlite::Connection& conn, std::string_view file_path) {
    // A failed lookup reads as absent. For upsert_file_metadata this leads to an INSERT, which
    // then fails on the UNIQUE file_path if the row does exist, rather than adding a second row.
    auto stmt = conn.cached(kSelectFileId);
    if (!stmt) return std::nullopt;
    if (!(*stmt)->bind_text(1, file_path)) return std::nullopt;
    auto step = (*stmt)->step();
    if (!step || *step != sqlite::Step::Row) return std::nullopt;
    auto id = (*stmt)->column_int(0);
    if (!id) return std::nullopt;
    return *id;
}

// Creates `<source>/.vellumark` and opens `name` in it, creating the file.
std::expected<sqlite::Connection, DbError> open_in_data_dir(const std::filesystem::path& source,
                                                            const char* name) {
    auto dir = config::data_dir(source);
    // The directory must exist before SQLite can create the database file inside it.
    if (auto r = files::create_dirs(dir); !r) return std::unexpected(DbError::io(r.error()));
    auto conn = sqlite::Connection::open(dir / name, true);
    if (!conn) return fail(conn.error());
    return std::move(*conn);
}

// Runs a batch of CREATE ... IF NOT EXISTS statements. A database without `table` gets the whole
// batch in one write transaction: one journal cycle and one sync instead of one per statement.
// Otherwise the batch runs as it is, completing a partial schema and taking no write lock when
// nothing is missing, so opening never waits for a scan that is writing.
std::expected<void, sqlite::Error> create_schema(sqlite::Connection& conn, const char* schema,
                                                 std::string_view table) {
    bool present = false;
    {
        auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_text(1, table); !b) return b;
        auto step = stmt->step();
        if (!step) return std::unexpected(step.error());
        present = *step == sqlite::Step::Row;
    }
    // With the table present, each CREATE ... IF NOT EXISTS runs in autocommit, and statements for
    // objects that already exist write nothing.
    if (present) return conn.exec(schema);
    // Immediate mode takes the write lock at BEGIN, so waiting on another writer happens within
    // the busy timeout before any DDL runs. If COMMIT fails, the guard's destructor rolls the
    // batch back.
    auto txn = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Immediate);
    if (!txn) return std::unexpected(txn.error());
    if (auto r = conn.exec(schema); !r) return r;
    return txn->commit();
}

}  // namespace

std::string DbError::text() const {
    // Both kinds carry a message; only the prefix tells them apart.
    return (kind_ == Kind::Sqlite ? "SQLite error: " : "IO error: ") + error_.message;
}

std::expected<sqlite::Connection, DbError> get_connection(const std::filesystem::path& source) {
    auto conn = open_in_data_dir(source, "provenance.db");
    if (!conn) return conn;
    if (auto r = conn->use_wal(); !r) return fail(r.error());
    if (auto r = conn->exec(kProvenancePragmas); !r) return fail(r.error());
    return conn;
}

std::expected<void, DbError> init_db(sqlite::Connection& conn) {
    if (auto r = create_schema(conn, kProvenanceSchema, "file_metadata"); !r)
        return fail(r.error());
    return {};
}

std::expected<std::int64_t, DbError> upsert_file_metadata(sqlite::Connection& conn,
                                                          const FileMetadata& m) {
    // The six frequencies map in order to the 1d, 7d, 14d, 21d, 30d and 90d columns.
    const auto& f = m.edit_frequencies;
    if (auto id = find_file_id(conn, m.file_path)) {
        auto r = run_cached(conn, kUpdateFile, m.content_hash, m.size_bytes, m.extension, m.role,
                            m.last_modified, m.last_accessed, m.lines_of_code, f[0], f[1], f[2],
                            f[3], f[4], f[5], m.file_path);
        if (!r) return std::unexpected(r.error());
        // An update returns the id found by the lookup, not a rowid, since an UPDATE does not set
        // last_insert_rowid.
        return *id;
    }
    auto r = run_cached(conn, kInsertFile, m.file_path, m.content_hash, m.size_bytes, m.extension,
                        m.role, m.first_seen, m.last_modified, m.last_accessed, m.lines_of_code,
                        f[0], f[1], f[2], f[3], f[4], f[5]);
    if (!r) return std::unexpected(r.error());
    return conn.last_insert_rowid();
}

std::expected<RecordedSnapshot, DbError> record_artifact_snapshot(sqlite::Connection& conn,
                                                                  const Snapshot& s) {
    // The change type is derived from the prior hash. With no prior it is "created", an equal
    // prior gives "unchanged", and any other gives "modified". For example, prior "" after a
    // deletion and new content "9f2c" gives "modified" for a file that came back.
    std::string_view change = !s.prior_hash                     ? kCreated
                              : *s.prior_hash == s.content_hash ? kUnchanged
                                                                : kModified;
    // An absent prior_hash binds as NULL.
    auto r = run_cached(conn, kInsertSnapshot, s.file_id, s.harvest_id, s.content_hash,
                        s.size_bytes, s.lines_of_code, s.last_accessed, change, s.prior_hash,
                        s.change_actor);
    if (!r) return std::unexpected(r.error());
    return RecordedSnapshot{conn.last_insert_rowid(), std::string(change)};
}

std::expected<std::optional<std::int64_t>, DbError> record_artifact_deletion(
    sqlite::Connection& conn, std::string_view file_path, std::optional<std::int64_t> harvest_id) {
    auto file_id = find_file_id(conn, file_path);
    // An unknown path records nothing and returns an empty optional rather than an error.
    if (!file_id) return std::optional<std::int64_t>{};

    // No earlier snapshot, a failed lookup or a NULL hash all mean: no prior hash.
    std::optional<std::string> prior;
    // The borrowed prior-hash statement is released at the end of this if, before the deletion
    // insert runs.
    if (auto stmt = conn.cached(kSelectPriorHash); stmt && (*stmt)->bind_int(1, *file_id)) {
        if (auto step = (*stmt)->step(); step && *step == sqlite::Step::Row) {
            // A NULL stored hash comes back as nullopt and is stored as a NULL prior_hash.
            if (auto hash = (*stmt)->column_text_opt(0)) prior = std::move(*hash);
        }
    }

    auto r = run_cached(conn, kInsertDeletion, *file_id, harvest_id, prior);
    if (!r) return std::unexpected(r.error());
    // On success the new snapshot row's id is returned inside the optional.
    return std::optional<std::int64_t>{conn.last_insert_rowid()};
}

std::expected<std::map<std::int64_t, std::string>, DbError> get_latest_snapshot_hashes(
    sqlite::Connection& conn) {
    auto stmt = conn.cached(kSelectLatestHashes);
    if (!stmt) return fail(stmt.error());
    std::map<std::int64_t, std::string> hashes;
    // Rows are read until SQLite reports Done. Any error, including a wrongly typed column,
    // discards the partial map.
    for (;;) {
        auto step = (*stmt)->step();
        if (!step) return fail(step.error());
        if (*step == sqlite::Step::Done) return hashes;
        auto id = (*stmt)->column_int(0);
        if (!id) return fail(id.error());
        // A NULL hash is never written by this system; it fails the call (column_text rejects
        // NULL) rather than reading as "" and looking like a deletion.
        auto hash = (*stmt)->column_text(1);
        if (!hash) return fail(hash.error());
        hashes.emplace(*id, std::move(*hash));
    }
}

std::expected<std::map<std::string, std::int64_t>, DbError> get_all_file_ids(
    sqlite::Connection& conn) {
    auto stmt = conn.cached(kSelectFileIds);
    if (!stmt) return fail(stmt.error());
    std::map<std::string, std::int64_t> ids;
    // file_path is UNIQUE, so each path appears once and emplace never meets a duplicate key.
    for (;;) {
        auto step = (*stmt)->step();
        if (!step) return fail(step.error());
        if (*step == sqlite::Step::Done) return ids;
        auto path = (*stmt)->column_text(0);
        if (!path) return fail(path.error());
        auto id = (*stmt)->column_int(1);
        if (!id) return fail(id.error());
        ids.emplace(std::move(*path), *id);
    }
}

std::expected<std::int64_t, DbError> log_metadata_harvest(sqlite::Connection& conn,
                                                          const HarvestStart& h) {
    // The counts passed here are provisional; update_harvest_counts later overwrites all except
    // files_total, and files_skipped starts at its default of 0.
    auto r = run_cached(conn, kInsertHarvest, h.repo_root, h.files_total, h.files_new,
                        h.files_updated, h.files_deleted, h.duration_ms, h.host);
    if (!r) return std::unexpected(r.error());
    return conn.last_insert_rowid();
}

std::expected<void, DbError> update_harvest_counts(sqlite::Connection& conn, std::int64_t id,
                                                   const HarvestCounts& c) {
    // An id that matches no harvest updates no rows and still succeeds.
    return run_cached(conn, kUpdateHarvest, c.files_new, c.files_updated, c.files_deleted,
                      c.files_skipped, c.duration_ms, id);
}

std::expected<sqlite::Connection, DbError> get_ledger_connection(
    const std::filesystem::path& source) {
    auto conn = open_in_data_dir(source, "ledger.db");
    if (!conn) return conn;
    // The ledger schema is created on every open; once the table exists this writes nothing and
    // takes no write lock.
    if (auto r = create_schema(*conn, kLedgerSchema, "ledger"); !r) return fail(r.error());
    return conn;
}

}  // namespace vellumark::db

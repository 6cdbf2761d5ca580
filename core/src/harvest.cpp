/*
 * Records one scan of a source folder under the folder's scan lock. Each file the provider lists
 * is compared with what file_metadata held when the run started, then upserted with a snapshot; a
 * creation or modification snapshot also gets a ledger event. The listing and the deletion walk
 * run on other threads while the stored state is read and the loop records files. Groups keeps
 * rows in one provenance transaction and their events in the ledger writer's open group, and
 * commits both, ledger first, once group_ms has passed and at the end. The harvest row is logged
 * before the loop, its total is lowered if files vanish, and its counts are updated alongside a
 * final harvest_completed event.
 */
#include "vellumark/harvest.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <system_error>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "vellumark/config.hpp"
#include "vellumark/ledger.hpp"
#include "vellumark/local_provider.hpp"
#include "vellumark/scan_lock.hpp"
#include "vellumark/text.hpp"

namespace vellumark::harvest {
namespace {

using db::DbError;
using Clock = std::chrono::steady_clock;

// Source label passed with every ledger event this module appends.
constexpr std::string_view kSourceLabel = "provenance.harvest";
// Actor named in snapshots and in the change_actor field of file events.
constexpr const char* kActor = "harvest";
// File events carry only the first 12 characters of each hash, while the snapshot rows get the
// full recorded hash.
constexpr std::size_t kHashPrefix = 12;

// Edit-frequency windows, in the column order of file_metadata.
constexpr std::array<const char*, 6> kWindows = {"-1 days",  "-7 days",  "-14 days",
                                                 "-21 days", "-30 days", "-90 days"};

// What file_metadata held for a path when the run started.
struct Stored {
    std::optional<std::string> first_seen;
    std::optional<std::string> last_modified;
    std::optional<std::string> content_hash;
    std::optional<std::int64_t> lines_of_code;
};

template <typename T>
using Result = std::expected<T, DbError>;

DbError sql_error(sqlite::Error e) { return DbError::sqlite(std::move(e)); }

// Counts of "created" and "modified" snapshots per path within each window, from earlier runs
// only (the run's own snapshots do not exist yet when this is read).
Result<std::unordered_map<std::string, db::EditFrequencies>> load_edit_frequencies(
    sqlite::Connection& conn) {
    std::unordered_map<std::string, db::EditFrequencies> out;
    auto stmt = conn.prepare(
        "SELECT fm.file_path, COUNT(*) FROM artifact_snapshots s "
        "JOIN file_metadata fm ON fm.id = s.file_id "
        "WHERE s.change_type IN ('created', 'modified') AND s.perceived_at >= datetime('now', ?1) "
        "GROUP BY fm.file_path");
    if (!stmt) return std::unexpected(sql_error(stmt.error()));
    // One prepared statement serves all six windows. reset clears the previous pass, and ?1
    // becomes an offset such as "-7 days", so datetime('now', ?1) is that window's lower bound.
    for (std::size_t w = 0; w < kWindows.size(); ++w) {
        stmt->reset();
        if (auto b = stmt->bind_text(1, kWindows[w]); !b) return std::unexpected(sql_error(b.error()));
        for (;;) {
            auto step = stmt->step();
            if (!step) return std::unexpected(sql_error(step.error()));
            if (*step == sqlite::Step::Done) break;
            auto path = stmt->column_text(0);
            auto count = stmt->column_int(1);
            if (!path) return std::unexpected(sql_error(path.error()));
            if (!count) return std::unexpected(sql_error(count.error()));
            // Slot w follows the position in kWindows, so a count for "-30 days" lands in slot 4.
            out[*path][w] = *count;
        }
    }
    return out;
}

// Keyed by path. The loop compares each listed file with this map to decide whether the file is
// unchanged, and takes first_seen from it.
Result<std::unordered_map<std::string, Stored>> load_stored(sqlite::Connection& conn) {
    std::unordered_map<std::string, Stored> out;
    auto stmt = conn.prepare(
        "SELECT file_path, first_seen, last_modified, content_hash, lines_of_code "
        "FROM file_metadata");
    if (!stmt) return std::unexpected(sql_error(stmt.error()));
    for (;;) {
        auto step = stmt->step();
        if (!step) return std::unexpected(sql_error(step.error()));
        if (*step == sqlite::Step::Done) break;
        auto path = stmt->column_text(0);
        auto first_seen = stmt->column_text_opt(1);
        auto last_modified = stmt->column_text_opt(2);
        auto content_hash = stmt->column_text_opt(3);
        auto lines = stmt->column_int_opt(4);
        if (!path) return std::unexpected(sql_error(path.error()));
        if (!first_seen) return std::unexpected(sql_error(first_seen.error()));
        if (!last_modified) return std::unexpected(sql_error(last_modified.error()));
        if (!content_hash) return std::unexpected(sql_error(content_hash.error()));
        if (!lines) return std::unexpected(sql_error(lines.error()));
        out.emplace(std::move(*path), Stored{std::move(*first_seen), std::move(*last_modified),
                                             std::move(*content_hash), *lines});
    }
    return out;
}

// The run's write groups: rows go into a provenance transaction, their events into the ledger
// writer's open group; `flush` commits the ledger first, then the rows.
class Groups {
public:
    // group_ms is how long a group may stay open before due() reports it. Both references are
    // held, so the connection and the ledger writer must outlive the object.
    Groups(sqlite::Connection& conn, ledger::LedgerWriter& ledger, std::int64_t group_ms)
        : conn_(conn), ledger_(ledger), group_ms_(group_ms) {}

    // Opens a group only when none is open, so calling it before every file is cheap. The
    // Immediate transaction takes SQLite's write lock at once rather than at the first write.
    Result<void> begin() {
        if (rows_) return {};
        auto t = sqlite::Transaction::begin(conn_, sqlite::Transaction::Mode::Immediate);
        if (!t) return std::unexpected(sql_error(t.error()));
        rows_.emplace(std::move(*t));
        started_ = Clock::now();
        return {};
    }

    // The event joins the ledger writer's open group and is committed only by flush.
    Result<void> append(std::string_view event_type, const nlohmann::json& details) {
        // A ledger that cannot take the event: nothing of this group may be recorded.
        if (auto r = ledger_.append(event_type, kSourceLabel, details); !r) {
            drop();
            return std::unexpected(r.error());
        }
        return {};
    }

    // Commits the open group: ledger entries first, then the rows they witness.
    Result<void> flush() {
        // With no open group there is nothing to commit, which is also the case after drop() or an
        // earlier flush.
        if (!rows_) return {};
        if (auto r = ledger_.commit(); !r) {
            drop();
            return std::unexpected(r.error());
        }
        // rows_ is cleared whatever the commit returns, so the next begin() starts a new
        // transaction.
        auto c = rows_->commit();
        rows_.reset();
        if (!c) return std::unexpected(sql_error(c.error()));
        return {};
    }

    // True only while a group is open and has been open at least group_ms; with group_ms set to 0,
    // the first due() check after each file flushes it.
    bool due() const {
        return rows_ && Clock::now() - started_ >= std::chrono::milliseconds(group_ms_);
    }

    // A provenance statement failed: keep what the group wrote before it, then report `error`.
    DbError keep_and_fail(DbError error) {
        (void)flush();
        // The flush result is discarded so the caller sees the provenance error that stopped the
        // run, not a later one.
        return error;
    }

private:
    void drop() {
        // Both sides are abandoned together, so no row and no event of this group survives without
        // the other.
        ledger_.rollback();
        if (rows_) rows_->rollback();
        rows_.reset();
    }

    sqlite::Connection& conn_;
    ledger::LedgerWriter& ledger_;
    std::int64_t group_ms_;
    // Engaged exactly while a group is open; begin, flush and drop keep it in step with the ledger
    // group.
    std::optional<sqlite::Transaction> rows_;
    // Set by begin and measured by due.
    Clock::time_point started_;
};

// Lowers the files_total logged at the start of the run once the loop knows how many files it
// actually read.
Result<void> set_files_total(sqlite::Connection& conn, std::int64_t harvest_id,
                            std::uint64_t total) {
    auto stmt = conn.prepare("UPDATE metadata_harvests SET files_total = ?1 WHERE id = ?2");
    if (!stmt) return std::unexpected(sql_error(stmt.error()));
    auto r = stmt->bind_all(static_cast<std::int64_t>(total), harvest_id);
    if (r) r = stmt->run();
    if (!r) return std::unexpected(sql_error(r.error()));
    return {};
}

// Details of a creation or modification event; prior_hash is JSON null when there is no earlier
// hash to cite.
nlohmann::json file_event(const std::string& path, const std::string& recorded_hash,
                                  const std::optional<std::string>& prior, std::int64_t harvest_id) {
    nlohmann::json d;
    d["file_path"] = path;
    d["content_hash"] = text::first_chars(recorded_hash, kHashPrefix);
    d["prior_hash"] = prior ? nlohmann::json(text::first_chars(*prior, kHashPrefix))
                            : nlohmann::json(nullptr);
    d["change_actor"] = kActor;
    d["harvest_id"] = harvest_id;
    return d;
}

}  // namespace

// ordered_json keeps insertion order, so the keys come out in the order written here rather than
// sorted.
nlohmann::ordered_json to_json(const HarvestResult& r) {
    nlohmann::ordered_json j;
    j["harvest_id"] = r.harvest_id;
    j["files_total"] = r.files_total;
    j["files_new"] = r.files_new;
    j["files_updated"] = r.files_updated;
    j["files_deleted"] = r.files_deleted;
    j["files_skipped"] = r.files_skipped;
    j["duration_ms"] = r.duration_ms;
    return j;
}

// Convenience overload: default Options with only verbose set.
Result<HarvestResult> harvest(sqlite::Connection& connection, const std::filesystem::path& root,
                              const providers::StorageProvider& provider, bool verbose) {
    Options options;
    options.verbose = verbose;
    return harvest(connection, root, provider, options);
}

Result<HarvestResult> harvest(sqlite::Connection& conn, const std::filesystem::path& root,
                              const providers::StorageProvider& provider, const Options& options) {
    // Only one scan of a root runs at a time, and on_lock_wait is passed to acquire for the wait.
    // A lock that cannot be taken fails the run as an I/O error before anything is read.
    auto lock = scan_lock::ScanLock::acquire(root, options.on_lock_wait);
    if (!lock) return std::unexpected(DbError::io(lock.error()));
    // See LedgerWriter::open: a bigger page cache for large groups; no effect on the data.
    (void)conn.exec("PRAGMA cache_size=-65536");

    // Uses the steady clock, so duration_ms is unaffected by wall-clock changes.
    const auto start = Clock::now();
    const std::string host = text::host_name();
    const auto progress = [&](Progress::Stage stage, std::uint64_t done, std::uint64_t total) {
        if (options.on_progress) options.on_progress(Progress{stage, done, total});
    };

    // The files are described on other threads from here on, while the stored state is read and
    // while the loop below records the files already described.
    progress(Progress::Stage::Listing, 0, 0);
    // The listing starts describing files now, so that work overlaps the four database reads
    // below.
    const std::unique_ptr<providers::Listing> listing = provider.start_listing();
    // Files found; the few that vanish before they are read are taken off at the end.
    std::uint64_t total = listing->found().size();

    // All four maps reflect the database before this run writes anything. The loop relies on that
    // to tell new files from existing ones and to find each file's prior hash.
    auto ids = db::get_all_file_ids(conn);
    if (!ids) return std::unexpected(ids.error());
    auto latest = db::get_latest_snapshot_hashes(conn);
    if (!latest) return std::unexpected(latest.error());
    auto frequencies = load_edit_frequencies(conn);
    if (!frequencies) return std::unexpected(frequencies.error());
    auto stored = load_stored(conn);
    if (!stored) return std::unexpected(stored.error());

    // The ledger is opened before anything is written: a ledger that cannot be opened fails the
    // run instead of letting it record changes that would never be witnessed.
    auto ledger = ledger::LedgerWriter::open(root);
    if (!ledger) return std::unexpected(ledger.error());

    // The row is written with the count found. If some files vanish before they are read,
    // set_files_total lowers it after the loop.
    db::HarvestStart start_row;
    start_row.repo_root = text::path_text(root);
    start_row.files_total = static_cast<std::int64_t>(total);
    start_row.host = host;
    auto harvest_id = db::log_metadata_harvest(conn, start_row);
    if (!harvest_id) return std::unexpected(harvest_id.error());

    HarvestResult result;
    result.harvest_id = *harvest_id;
    result.files_total = total;

    // The deletion walk runs beside the loop, so it cannot wait for the paths the loop records
    // (the stored ones plus every listed one). It checks the stored ones plus every one found
    // instead, a superset, and its answer is narrowed to the recorded paths after the loop.
    std::set<std::string> known;
    for (const auto& [path, id] : *ids) known.insert(known.end(), path);
    for (const auto& path : listing->found()) known.insert(path);
    // A future from std::async blocks in its destructor until the task ends. Any early return
    // below therefore still waits for the walk, which reads provider and known by reference.
    std::future<std::vector<std::string>> vanished_later;
    try {
        vanished_later = std::async(std::launch::async,
                                    [&provider, &known] { return provider.detect_deletions(known); });
    } catch (const std::system_error&) {
        // No thread to be had: walk after the loop instead.
    }

    Groups groups(conn, *ledger, options.group_ms);
    progress(Progress::Stage::Recording, 0, total);
    std::uint64_t done = 0;
    while (const std::optional<providers::FileEntry> next = listing->next()) {
        const providers::FileEntry& e = *next;
        // Opens a group if the previous one was flushed, so the file's row, snapshot and event all
        // land in the same group.
        if (auto b = groups.begin(); !b) return std::unexpected(b.error());
        auto id_it = ids->find(e.path);
        const bool existed = id_it != ids->end();
        const auto st_it = stored->find(e.path);

        std::string recorded;
        std::optional<std::string> first_seen;
        std::optional<std::int64_t> lines;
        const auto entry_lines = [&]() -> std::optional<std::int64_t> {
            if (e.line_count) return static_cast<std::int64_t>(*e.line_count);
            return std::nullopt;
        };
        const char* tag;
        // A path with a stored row keeps its first_seen, or falls back to the file's modified time
        // when that column is null.
        if (st_it != stored->end()) {
            const Stored& s = st_it->second;
            first_seen = s.first_seen ? s.first_seen : std::optional<std::string>(e.modified);
            // A file is unchanged only when the stored modified time and the stored hash both
            // equal the listing's; if either stored value is null, the file is treated as changed.
            const bool unchanged = s.last_modified && *s.last_modified == e.modified &&
                                   s.content_hash && *s.content_hash == e.content_hash;
            if (unchanged) {
                recorded = *s.content_hash;
                // A skipped file still has its row and snapshot written, using the stored hash and
                // the stored line count, or the listing's line count when none was stored.
                lines = s.lines_of_code ? s.lines_of_code : entry_lines();
                ++result.files_skipped;
                tag = "skip";
            } else {
                recorded = e.content_hash;
                lines = entry_lines();
                // existed comes from the id map and stored from file_metadata rows, so a path with
                // a stored row but no id is tagged new.
                tag = existed ? "mod" : "new";
            }
        } else {
            recorded = e.content_hash;
            first_seen = e.modified;
            lines = entry_lines();
            tag = "new";
        }
        if (options.verbose) std::fprintf(stderr, "  [%s] %s\n", tag, e.path.c_str());

        // These counts follow existed alone, so a skipped file that existed counts as both skipped
        // and updated.
        if (existed) ++result.files_updated;
        else ++result.files_new;

        db::FileMetadata m;
        m.file_path = e.path;
        m.content_hash = recorded;
        m.size_bytes = static_cast<std::int64_t>(e.size);
        m.extension = e.extension;
        m.role = providers::classify_role(e.path, e.extension);
        m.first_seen = first_seen;
        m.last_modified = e.modified;
        m.last_accessed = e.accessed;
        m.lines_of_code = lines;
        if (const auto f = frequencies->find(e.path); f != frequencies->end())
            m.edit_frequencies = f->second;
        // On failure, keep_and_fail commits what the group already holds, then the run stops with
        // this error.
        auto file_id = db::upsert_file_metadata(conn, m);
        if (!file_id) return std::unexpected(groups.keep_and_fail(file_id.error()));
        // The new id matters after the loop, because the deletion answer is narrowed to the paths
        // in ids.
        if (!existed) ids->emplace(e.path, *file_id);

        std::optional<std::string> prior;
        // latest was read before the loop, so prior is the hash from an earlier run, never one
        // written in this run.
        if (const auto p = latest->find(*file_id); p != latest->end()) prior = p->second;

        db::Snapshot s;
        s.file_id = *file_id;
        s.content_hash = recorded;
        s.harvest_id = result.harvest_id;
        s.size_bytes = m.size_bytes;
        s.lines_of_code = lines;
        s.last_accessed = e.accessed;
        s.change_actor = kActor;
        s.prior_hash = prior;
        auto snap = db::record_artifact_snapshot(conn, s);
        if (!snap) return std::unexpected(groups.keep_and_fail(snap.error()));

        // Only created and modified snapshots are witnessed; any other change type records rows
        // without a ledger event.
        if (snap->change_type == db::kCreated || snap->change_type == db::kModified) {
            const std::string event = "file_" + snap->change_type;
            // A creation cites no prior hash, even when one was found.
            auto details = file_event(e.path, recorded,
                                      snap->change_type == db::kCreated ? std::nullopt : prior,
                                      result.harvest_id);
            if (auto r = groups.append(event, details); !r) return std::unexpected(r.error());
        }
        ++done;
        // Progress is reported only when a group is flushed, so callers see it roughly once per
        // group_ms.
        if (groups.due()) {
            if (auto r = groups.flush(); !r) return std::unexpected(r.error());
            progress(Progress::Stage::Recording, done, total);
        }
    }

    // Example: 1,000 files found and 3 vanished before reading, so done is 997 and both the result
    // and the harvest row become 997.
    if (done != total) {
        // Some files vanished between the walk and their reading: the run saw `done` files.
        total = done;
        result.files_total = total;
        if (auto r = set_files_total(conn, result.harvest_id, total); !r)
            return std::unexpected(groups.keep_and_fail(r.error()));
    }

    progress(Progress::Stage::Deletions, done, total);
    // valid() is false when no thread could be started, so the walk runs here on the calling
    // thread. get() also rethrows any exception from the walk.
    std::vector<std::string> vanished =
        vanished_later.valid() ? vanished_later.get() : provider.detect_deletions(known);
    // Only a recorded path can be deleted: one found but gone before it was read never was.
    std::erase_if(vanished, [&](const std::string& path) { return !ids->contains(path); });
    // Deletions use the same grouping as the loop: one row and one file_deleted event per path,
    // flushed when due.
    for (const auto& path : vanished) {
        if (auto b = groups.begin(); !b) return std::unexpected(b.error());
        auto del = db::record_artifact_deletion(conn, path, result.harvest_id);
        if (!del) return std::unexpected(groups.keep_and_fail(del.error()));
        nlohmann::json d;
        d["file_path"] = path;
        d["harvest_id"] = result.harvest_id;
        if (auto r = groups.append("file_deleted", d); !r) return std::unexpected(r.error());
        if (groups.due()) {
            if (auto r = groups.flush(); !r) return std::unexpected(r.error());
        }
    }
    result.files_deleted = static_cast<std::int64_t>(vanished.size());

    const auto elapsed = Clock::now() - start;
    result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

    // The final counts and the harvest_completed event go into one last group, which the flush
    // below commits even when due() is false.
    if (auto b = groups.begin(); !b) return std::unexpected(b.error());
    db::HarvestCounts counts{result.files_new, result.files_updated, result.files_deleted,
                             result.files_skipped, result.duration_ms};
    if (auto u = db::update_harvest_counts(conn, result.harvest_id, counts); !u)
        return std::unexpected(groups.keep_and_fail(u.error()));
    nlohmann::json d;
    d["harvest_id"] = result.harvest_id;
    d["files_total"] = result.files_total;
    d["files_new"] = result.files_new;
    d["files_updated"] = result.files_updated;
    d["files_deleted"] = result.files_deleted;
    d["files_skipped"] = result.files_skipped;
    d["duration_ms"] = result.duration_ms;
    d["host"] = host;
    if (auto r = groups.append("harvest_completed", d); !r) return std::unexpected(r.error());
    if (auto r = groups.flush(); !r) return std::unexpected(r.error());
    progress(Progress::Stage::Done, done, total);
    return result;
}

// Opens the folder's database, initialises its schema, builds a local provider from the folder's
// config and runs the harvest with it.
Result<HarvestResult> scan_folder(const std::filesystem::path& folder, const Options& options) {
    auto conn = db::get_connection(folder);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = db::init_db(*conn); !r) return std::unexpected(r.error());
    const auto provider = providers::LocalProvider::for_source(folder, config::load_config(folder));
    return harvest(*conn, folder, provider, options);
}

}  // namespace vellumark::harvest

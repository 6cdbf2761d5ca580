/*
 * Exercises a harvest run end to end on temporary folders: each scan opens provenance.db through
 * db::get_connection, runs harvest with a LocalProvider, and the helpers read back the ledger's
 * events and the artifact_snapshots rows to check counts, change types and hashes. The tests cover
 * a sequence of runs through create, touch, edit, delete and return; edit-frequency counting;
 * grouped commits against one commit per file; a provider whose file vanishes mid-walk; a ledger
 * that refuses appends; and a scan killed with SIGKILL. Several tests end by checking
 * ledger::verify_chain and, after a failed run, that every created or modified snapshot has its
 * matching event.
 */
#include "vellumark/harvest.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_util.hpp"
#include "vellumark/db.hpp"
#include "vellumark/hash.hpp"
#include "vellumark/ledger.hpp"
#include "vellumark/local_provider.hpp"
#include "vellumark/text.hpp"

namespace vellumark::harvest {
namespace {

namespace fs = std::filesystem;
using vellumark::testing::TempDir;
using vellumark::testing::write_file;

// Runs one scan of `dir` with a plain provider and the given group length.
HarvestResult scan(const fs::path& dir, std::int64_t group_ms = 500) {
    auto conn = db::get_connection(dir);
    EXPECT_TRUE(conn);
    // init_db runs on every scan, so repeated scans of one folder call it on a database that
    // already exists.
    EXPECT_TRUE(db::init_db(*conn));
    providers::LocalProvider provider(dir, std::nullopt, std::nullopt);
    Options o;
    o.group_ms = group_ms;
    auto r = harvest(*conn, dir, provider, o);
    // On failure the error becomes a test failure and a default HarvestResult is returned, so
    // later expectations fail rather than the test aborting.
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(HarvestResult{});
}

// One ledger row: its event_type and its summary column parsed as JSON.
struct Event {
    std::string type;
    nlohmann::json summary;
};

// Reads the ledger in seq order straight from .vellumark/ledger.db; if the file cannot be opened,
// the list is empty.
std::vector<Event> events(const fs::path& dir) {
    auto conn = sqlite::Connection::open(dir / ".vellumark/ledger.db", false);
    std::vector<Event> out;
    if (!conn) return out;
    auto stmt = conn->prepare("SELECT event_type, summary FROM ledger ORDER BY seq");
    // A step error ends the loop the same way as Done.
    while (stmt && stmt->step().value_or(sqlite::Step::Done) == sqlite::Step::Row)
        out.push_back({stmt->column_text(0).value(), nlohmann::json::parse(stmt->column_text(1).value())});
    return out;
}

// Every snapshot row as "path|change_type|prior12|hash12|harvest".
std::vector<std::string> snapshots(const fs::path& dir) {
    // Columns 2 and 3 are 12-character prefixes; a NULL prior_hash shows as the text NULL while an
    // empty prior shows as nothing, which is how a first creation ("b.md|created|NULL|…") is told
    // apart from a return after deletion ("b.md|modified||…").
    auto conn = db::get_connection(dir);
    auto stmt = conn->prepare(
        "SELECT fm.file_path, s.change_type, substr(coalesce(s.prior_hash, 'NULL'), 1, 12), "
        "substr(s.content_hash, 1, 12), s.harvest_id FROM artifact_snapshots s "
        "JOIN file_metadata fm ON fm.id = s.file_id ORDER BY s.id");
    std::vector<std::string> out;
    while (stmt->step().value() == sqlite::Step::Row)
        out.push_back(stmt->column_text(0).value() + "|" + stmt->column_text(1).value() + "|" +
                      stmt->column_text(2).value() + "|" + stmt->column_text(3).value() + "|" +
                      std::to_string(stmt->column_int(4).value()));
    return out;
}

// First 12 hex characters of the SHA-256 of content, the same length as the prefixes in snapshots
// and the content_hash values in event summaries.
std::string h12(std::string_view content) { return hash::sha256_bytes(content).substr(0, 12); }

// Moves the modification time back by seconds_ago without touching the content, so the next scan
// sees a new mtime but the same hash.
void set_mtime(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(Harvest, SequenceOfRuns) {
    TempDir dir;
    write_file(dir / "a.py", "print(1)\n\nx\n");
    write_file(dir / "b.md", "doc");
    // The dot file is left out: three files are written but files_total is 2.
    write_file(dir / ".hidden", "skipped");

    // First run: everything new, created snapshots, file_created events with null prior hash.
    HarvestResult r1 = scan(dir.path());
    EXPECT_EQ(r1.files_total, 2u);
    EXPECT_EQ(r1.files_new, 2);
    EXPECT_EQ(r1.files_updated, 0);
    EXPECT_EQ(r1.files_skipped, 0);
    EXPECT_EQ(r1.files_deleted, 0);
    auto ev = events(dir.path());
    // One file_created per new file, then harvest_completed: 2 + 1 = 3.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].type, "file_created");
    EXPECT_EQ(ev[0].summary, (nlohmann::json{{"file_path", "a.py"},
                                             {"content_hash", h12("print(1)\n\nx\n")},
                                             {"prior_hash", nullptr},
                                             {"change_actor", "harvest"},
                                             {"harvest_id", r1.harvest_id}}));
    EXPECT_EQ(ev[2].type, "harvest_completed");
    EXPECT_EQ(ev[2].summary["files_new"], 2);
    EXPECT_EQ(ev[2].summary["host"], text::host_name());

    // Unchanged re-run: every file skipped, unchanged snapshots, only harvest_completed.
    HarvestResult r2 = scan(dir.path());
    EXPECT_EQ(r2.files_new, 0);
    // Every file seen again counts as updated; skipped counts only those whose state is unchanged,
    // so here both counts are 2.
    EXPECT_EQ(r2.files_updated, 2);
    EXPECT_EQ(r2.files_skipped, 2);
    // Only a harvest_completed event is added: 3 + 1 = 4.
    EXPECT_EQ(events(dir.path()).size(), 4u);

    // Touch without change: counted as updated, not skipped; unchanged snapshot; no file event.
    set_mtime(dir / "b.md", 3600);
    HarvestResult r3 = scan(dir.path());
    EXPECT_EQ(r3.files_updated, 2);
    // The touched b.md is still updated but no longer skipped, leaving only a.py skipped.
    EXPECT_EQ(r3.files_skipped, 1);
    // The touch adds no file event: 4 + 1 = 5.
    EXPECT_EQ(events(dir.path()).size(), 5u);

    // Edit, then delete: modified event with both hashes; a deletion reported on every run.
    write_file(dir / "b.md", "doc v2");
    HarvestResult r4 = scan(dir.path());
    EXPECT_EQ(r4.files_skipped, 1);
    ev = events(dir.path());
    // 5 + file_modified + harvest_completed = 7, so ev[5] is the modification.
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_EQ(ev[5].type, "file_modified");
    EXPECT_EQ(ev[5].summary["prior_hash"], h12("doc"));
    EXPECT_EQ(ev[5].summary["content_hash"], h12("doc v2"));

    fs::remove(dir / "b.md");
    // The first run after removal reports the deletion; r6 reports it again, and files_total
    // counts only the file still present.
    EXPECT_EQ(scan(dir.path()).files_deleted, 1);
    HarvestResult r6 = scan(dir.path());
    EXPECT_EQ(r6.files_deleted, 1);
    EXPECT_EQ(r6.files_total, 1u);

    // Return after deletion: "modified" with the deletion's empty hash as prior.
    write_file(dir / "b.md", "back");
    HarvestResult r7 = scan(dir.path());
    EXPECT_EQ(r7.files_deleted, 0);
    ev = events(dir.path());
    // The returning file's event comes just before the run's harvest_completed.
    const Event& back = ev[ev.size() - 2];
    EXPECT_EQ(back.type, "file_modified");
    // The prior hash is the deletion snapshot's empty hash, not null as at first creation.
    EXPECT_EQ(back.summary["prior_hash"], "");

    const auto snaps = snapshots(dir.path());
    const std::vector<std::string> b_snaps = [&] {
        std::vector<std::string> v;
        for (const auto& s : snaps)
            if (s.starts_with("b.md|")) v.push_back(s.substr(0, s.rfind('|')));
        return v;
    }();
    // Seven runs give seven b.md snapshots: created, unchanged twice (plain re-run and touch),
    // modified, deleted with the last content as prior, deleted again with both hashes empty, then
    // modified from empty.
    EXPECT_EQ(b_snaps, (std::vector<std::string>{
                           "b.md|created|NULL|" + h12("doc"),
                           "b.md|unchanged|" + h12("doc") + "|" + h12("doc"),
                           "b.md|unchanged|" + h12("doc") + "|" + h12("doc"),
                           "b.md|modified|" + h12("doc") + "|" + h12("doc v2"),
                           "b.md|deleted|" + h12("doc v2") + "|",
                           "b.md|deleted||",
                           "b.md|modified||" + h12("back"),
                       }));
    EXPECT_TRUE(ledger::verify_chain(dir.path()).valid.value_or(false));
}

TEST(Harvest, EditFrequenciesCountEarlierRunsOnly) {
    TempDir dir;
    write_file(dir / "f.txt", "1");
    scan(dir.path());
    write_file(dir / "f.txt", "22");
    scan(dir.path());
    write_file(dir / "f.txt", "333");
    scan(dir.path());
    // Edits at every run: created at run 1, modified at runs 2 and 3.
    scan(dir.path());  // fourth run: created + 2 modified before it; unchanged never counts
    auto conn = db::get_connection(dir.path());
    auto stmt = conn->prepare(
        "SELECT edit_frequency_1d, edit_frequency_7d, edit_frequency_14d, edit_frequency_21d, "
        "edit_frequency_30d, edit_frequency_90d, lines_of_code, first_seen FROM file_metadata");
    ASSERT_EQ(stmt->step().value(), sqlite::Step::Row);
    // All three edits fall within a day, so each of the six windows from 1 to 90 days counts 3;
    // the fourth run's own snapshot is not included.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(stmt->column_int(i).value(), 3) << i;
}

// A table of the rows the ledger and provenance.db hold, without times and random ids.
std::string fingerprint(const fs::path& dir) {
    std::string out;
    for (const auto& s : snapshots(dir)) out += s + "\n";
    for (const auto& e : events(dir)) {
        auto summary = e.summary;
        summary.erase("duration_ms");
        // nlohmann's default object keeps its keys sorted, so dump gives the same text for the
        // same fields.
        out += e.type + " " + summary.dump() + "\n";
    }
    auto conn = db::get_connection(dir);
    auto stmt = conn->prepare(
        "SELECT id, file_path, content_hash, size_bytes, role, lines_of_code FROM file_metadata "
        "ORDER BY id");
    while (stmt->step().value() == sqlite::Step::Row)
        out += std::to_string(stmt->column_int(0).value()) + " " + stmt->column_text(1).value() +
               "\n";
    return out;
}

TEST(Harvest, GroupedWritesEqualOneCommitPerFile) {
    TempDir a, b;
    for (const auto* d : {&a, &b})
        for (int i = 0; i < 30; ++i) write_file(*d / ("d" + std::to_string(i % 4)) / (std::to_string(i) + ".txt"), std::to_string(i));
    // group_ms 0 commits after every file; 1 << 30 ms (about 12 days) puts the whole run into one
    // group.
    scan(a.path(), 0);  // a commit after every file
    scan(b.path(), 1 << 30);
    for (const auto* d : {&a, &b}) {
        // The same deletion and edit in both folders, so the second runs record one deleted and
        // one modified snapshot each.
        fs::remove(*d / "d1/1.txt");
        write_file(*d / "d2/2.txt", "changed");
    }
    scan(a.path(), 0);
    scan(b.path(), 1 << 30);
    // Equal fingerprints show that grouping changes only when rows are committed, not which rows,
    // ids or events are written.
    EXPECT_EQ(fingerprint(a.path()), fingerprint(b.path()));
    EXPECT_TRUE(ledger::verify_chain(a.path()).valid.value_or(false));
    EXPECT_TRUE(ledger::verify_chain(b.path()).valid.value_or(false));
}

// Makes the ledger refuse every append after `allowed` entries, as a full disk would.
void limit_ledger(const fs::path& dir, int allowed) {
    auto conn = db::get_ledger_connection(dir);
    ASSERT_TRUE(conn);
    // The trigger counts rows before each insert: with allowed 3, three appends pass and the
    // fourth aborts with the RAISE text, which harvest reports after "SQLite error: ".
    ASSERT_TRUE(conn->exec("CREATE TRIGGER full BEFORE INSERT ON ledger WHEN (SELECT COUNT(*) FROM "
                           "ledger) >= " + std::to_string(allowed) +
                           " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
}

void unlimit_ledger(const fs::path& dir) {
    auto conn = db::get_ledger_connection(dir);
    // Removes the trigger by its name, so later scans can append again.
    ASSERT_TRUE(conn->exec("DROP TRIGGER full"));
}

// Every created or modified snapshot has its ledger event (same path, hash and run).
void expect_every_change_witnessed(const fs::path& dir) {
    // Events are keyed path|hash prefix|harvest id, the same fields a snapshot line carries.
    std::multiset<std::string> witnessed;
    for (const auto& e : events(dir))
        if (e.type == "file_created" || e.type == "file_modified")
            witnessed.insert(e.summary["file_path"].get<std::string>() + "|" +
                             e.summary["content_hash"].get<std::string>() + "|" +
                             std::to_string(e.summary["harvest_id"].get<std::int64_t>()));
    for (const auto& s : snapshots(dir)) {
        // path|type|prior|hash|harvest
        std::vector<std::string> f;
        std::size_t from = 0;
        // Splits on '|'; empty fields still yield an entry, so a deleted snapshot also gives five
        // fields.
        for (std::size_t to; (to = s.find('|', from)) != std::string::npos; from = to + 1)
            f.push_back(s.substr(from, to - from));
        f.push_back(s.substr(from));
        // Unchanged and deleted snapshots have no event to match.
        if (f[1] != "created" && f[1] != "modified") continue;
        EXPECT_TRUE(witnessed.contains(f[0] + "|" + f[3] + "|" + f[4])) << "unwitnessed: " << s;
    }
}

// A provider whose walk found b.txt, which vanished before it could be read.
class VanishingProvider final : public providers::StorageProvider {
  public:
    std::vector<providers::FileEntry> list_files() const override { return {entry("a.txt"), entry("c.txt")}; }
    std::unique_ptr<providers::Listing> start_listing() const override {
        struct L final : providers::Listing {
            // found() names all three files the walk saw, but next() yields only a.txt and c.txt,
            // so b.txt is found yet never read.
            std::vector<std::string> found_{"a.txt", "b.txt", "c.txt"};
            std::vector<providers::FileEntry> left_{entry("c.txt"), entry("a.txt")};
            const std::vector<std::string>& found() const override { return found_; }
            std::optional<providers::FileEntry> next() override {
                if (left_.empty()) return std::nullopt;
                // Taken from the back, so a.txt comes before c.txt.
                auto e = left_.back();
                left_.pop_back();
                return e;
            }
        };
        return std::make_unique<L>();
    }
    // Reports as gone every known path except a.txt and c.txt.
    std::vector<std::string> detect_deletions(const std::set<std::string>& known) const override {
        std::vector<std::string> gone;
        for (const auto& p : known)
            if (p != "a.txt" && p != "c.txt") gone.push_back(p);
        return gone;
    }

  private:
    // Each entry's content hash is the hash of its path, so the two entries differ; times are
    // fixed and line_count is empty.
    static providers::FileEntry entry(const std::string& path) {
        return {.path = path, .size = 1, .modified = "2026-01-01T00:00:00+00:00",
                .accessed = "2026-01-01T00:00:00+00:00", .extension = ".txt",
                .content_hash = hash::sha256_bytes(path), .line_count = std::nullopt};
    }
};

// The run counts and records only the files it read; the one that vanished in between is
// neither a file of the run nor a deletion.
TEST(Harvest, FileVanishingBeforeItIsReadIsNeitherCountedNorDeleted) {
    TempDir dir;
    auto conn = db::get_connection(dir.path());
    ASSERT_TRUE(db::init_db(*conn));
    auto r = harvest(*conn, dir.path(), VanishingProvider{}, Options{});
    ASSERT_TRUE(r) << r.error().text();
    // b.txt counts toward neither the total, the new files nor the deletions; the
    // harvest_completed summary and metadata_harvests give the same total.
    EXPECT_EQ(r->files_total, 2);
    EXPECT_EQ(r->files_new, 2);
    EXPECT_EQ(r->files_deleted, 0);
    std::vector<std::string> types;
    for (const Event& e : events(dir.path())) types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<std::string>{"file_created", "file_created", "harvest_completed"}));
    EXPECT_EQ(events(dir.path()).back().summary["files_total"], 2);
    auto stmt = conn->prepare("SELECT files_total FROM metadata_harvests");
    ASSERT_EQ(stmt->step().value(), sqlite::Step::Row);
    EXPECT_EQ(stmt->column_int(0).value(), 2);
}

TEST(Harvest, LedgerFailureLeavesUnwitnessedFilesUnrecorded) {
    // Runs once with a commit per file and once with a single group.
    for (const std::int64_t group_ms : {std::int64_t{0}, std::int64_t{1} << 30}) {
        SCOPED_TRACE(group_ms);
        TempDir dir;
        for (int i = 0; i < 10; ++i) write_file(dir / (std::to_string(i) + ".txt"), std::to_string(i));
        // Three ledger entries are allowed, then every append fails.
        limit_ledger(dir.path(), 3);
        {
            auto conn = db::get_connection(dir.path());
            ASSERT_TRUE(db::init_db(*conn));
            providers::LocalProvider provider(dir.path(), std::nullopt, std::nullopt);
            Options o;
            o.group_ms = group_ms;
            auto r = harvest(*conn, dir.path(), provider, o);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "SQLite error: database or disk is full");
        }
        expect_every_change_witnessed(dir.path());
        const std::size_t recorded = snapshots(dir.path()).size();
        // With a commit per file, the three files whose events got in stay recorded; with one
        // group, nothing is recorded.
        EXPECT_EQ(recorded, group_ms == 0 ? 3u : 0u);

        unlimit_ledger(dir.path());
        const HarvestResult again = scan(dir.path());
        // The retry records exactly the files the failed run left out: 10 - 3 = 7, or 10 - 0 = 10.
        EXPECT_EQ(again.files_new, static_cast<std::int64_t>(10 - recorded));
        expect_every_change_witnessed(dir.path());
        EXPECT_TRUE(ledger::verify_chain(dir.path()).valid.value_or(false));
    }
}

TEST(Harvest, KilledScanLosesNoEvidence) {
    TempDir dir;
    for (int i = 0; i < 400; ++i)
        write_file(dir / ("d" + std::to_string(i % 7)) / (std::to_string(i) + ".py"), "x = " + std::to_string(i) + "\n");
    // Three delays after recording starts shift where the kill lands in the run.
    for (const int delay_us : {0, 2000, 20000}) {
        SCOPED_TRACE(delay_us);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        // The child scans with a commit per file and writes one byte to the pipe at its first
        // Recording progress report.
        if (child == 0) {
            auto conn = db::get_connection(dir.path());
            (void)db::init_db(*conn);
            providers::LocalProvider provider(dir.path(), std::nullopt, std::nullopt);
            Options o;
            o.group_ms = 0;
            bool told = false;
            o.on_progress = [&](const Progress& p) {
                if (p.stage == Progress::Stage::Recording && !told) {
                    told = true;
                    (void)!::write(ready[1], "r", 1);
                }
            };
            (void)harvest(*conn, dir.path(), provider, o);
            ::_exit(0);
        }
        char c;
        // The parent blocks until recording has begun, then waits the delay before killing.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        // Whatever a killed run committed must each have its ledger event.
        expect_every_change_witnessed(dir.path());
        // Each run edits one file so the next run has something to witness.
        write_file(dir / "d0/0.py", "x = " + std::to_string(delay_us) + "\n");
    }
    // A final full scan with nothing killed must see all files and leave a chain that verifies.
    const HarvestResult last = scan(dir.path());
    EXPECT_EQ(last.files_total, 400u);
    expect_every_change_witnessed(dir.path());
    auto v = ledger::verify_chain(dir.path());
    EXPECT_EQ(v.valid, std::optional<bool>(true)) << (v.error ? *v.error : "");
    // The final scan alone adds one snapshot per file, so at least 400 rows.
    EXPECT_EQ(snapshots(dir.path()).size() >= 400u, true);
}

}  // namespace
}  // namespace vellumark::harvest

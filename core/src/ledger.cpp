#include "vellumark/ledger.hpp"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "vellumark/config.hpp"
#include "vellumark/hash.hpp"
#include "vellumark/text.hpp"

namespace vellumark::ledger {

namespace {

const std::string kSelectTip = "SELECT chain_hash FROM ledger ORDER BY seq DESC LIMIT 1";

const std::string kInsertEntry =
    "INSERT INTO ledger (entry_id, timestamp, event_type, source, content_hash, result_hash, "
    "prev_hash, chain_hash, summary, workstation) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// The four values the links need come first; the rest feed the digest recomputation.
constexpr const char* kSelectAll =
    "SELECT seq, timestamp, prev_hash, chain_hash, entry_id, event_type, content_hash, "
    "result_hash, summary FROM ledger ORDER BY seq ASC";

std::unexpected<DbError> fail(const sqlite::Error& e) {
    return std::unexpected(DbError::sqlite(e));
}

// Current UTC time as 2025-03-01T14:05:09.123456Z.
std::string timestamp_now() {
    using namespace std::chrono;
    const auto now = floor<microseconds>(system_clock::now());
    const auto secs = floor<seconds>(now);
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       (now - secs).count());
}

// Random bytes for entry ids, drawn from the generator a block at a time: one draw per entry
// costs more than the rest of the entry's digests. A pool belongs to one writer, and a writer is
// never used on both sides of a fork (the child's copy of the pool would repeat the parent's ids).
class RandomPool {
  public:
    std::expected<const unsigned char*, DbError> take(std::size_t n) {
        if (used_ + n > sizeof block_) {
            if (RAND_bytes(block_, sizeof block_) != 1) {
                char buf[256];
                ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
                return std::unexpected(
                    DbError::io(std::string("random bytes unavailable: ") + buf));
            }
            used_ = 0;
        }
        const unsigned char* out = block_ + used_;
        used_ += n;
        return out;
    }

  private:
    unsigned char block_[4096];
    std::size_t used_ = sizeof block_;
};

// First 24 hex characters of a random version-4 UUID (RFC 9562: version nibble 4 at character
// 13, variant 10xx at character 17).
std::expected<std::string, DbError> new_entry_id(RandomPool& pool) {
    auto random = pool.take(16);
    if (!random) return std::unexpected(random.error());
    unsigned char b[16];
    std::memcpy(b, *random, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return hash::to_hex(b, sizeof b).substr(0, 24);
}

std::string result_hash_of(std::string_view event_type, std::string_view timestamp) {
    std::string text;
    text.reserve(event_type.size() + 1 + timestamp.size());
    text.append(event_type).append(":").append(timestamp);
    return hash::sha256_bytes(text);
}

std::string chain_hash_of(std::string_view entry_id, std::string_view timestamp,
                          std::string_view event_type, std::string_view content_hash,
                          std::string_view result_hash, std::string_view prev_hash) {
    hash::Sha256 h;
    h.update(entry_id);
    h.update("|");
    h.update(timestamp);
    h.update("|");
    h.update(event_type);
    h.update("|");
    h.update(content_hash);
    h.update("|");
    h.update(result_hash);
    h.update("|");
    h.update(prev_hash);
    return h.hex_digest();
}

// Whether the row's stored digests equal their recomputation from its stored columns. A digest
// input that is not text (or NULL where NULL has no meaning) cannot reproduce a digest written
// by an append, so such a row fails the check.
//
// A NULL summary: appends always store a summary, so a NULL one was put there by something
// else. It is consistent only with a NULL content_hash (there is no text to digest), and the
// chain hash then covers the empty text in the content position. Any other combination is a
// mismatch; in particular nulling a summary together with its content hash still breaks the
// chain hash, which covered the original content hash.
bool digests_match(const sqlite::Statement& row, const std::string& timestamp,
                   const std::string& prev_hash, const std::string& chain_hash) {
    auto entry_id = row.column_text(4);
    auto event_type = row.column_text(5);
    auto content_hash = row.column_text_opt(6);
    auto result_hash = row.column_text(7);
    auto summary = row.column_text_opt(8);
    if (!entry_id || !event_type || !content_hash || !result_hash || !summary) return false;

    std::optional<std::string> expected_content;
    if (*summary) expected_content = hash::sha256_bytes(**summary);
    if (*content_hash != expected_content) return false;
    if (*result_hash != result_hash_of(*event_type, timestamp)) return false;
    return chain_hash == chain_hash_of(*entry_id, timestamp, *event_type,
                                       content_hash->value_or(""), *result_hash, prev_hash);
}

ChainVerification error_result(std::string message) {
    ChainVerification v;
    v.error = std::move(message);
    return v;
}

}  // namespace

// --- JSON ------------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const LedgerBookend& bookend) {
    nlohmann::ordered_json j;
    j["seq"] = bookend.seq;
    j["timestamp"] = bookend.timestamp;
    return j;
}

nlohmann::ordered_json to_json(const ChainVerification& v) {
    nlohmann::ordered_json j;
    j["valid"] = v.valid ? nlohmann::ordered_json(*v.valid) : nlohmann::ordered_json(nullptr);
    j["entries"] = v.entries;
    j["breaks"] = v.breaks;
    j["first"] = v.first ? to_json(*v.first) : nlohmann::ordered_json(nullptr);
    j["last"] = v.last ? to_json(*v.last) : nlohmann::ordered_json(nullptr);
    j["error"] = v.error ? nlohmann::ordered_json(*v.error) : nlohmann::ordered_json(nullptr);
    return j;
}

// --- LedgerWriter ----------------------------------------------------------------------------

struct LedgerWriter::State {
    sqlite::Connection conn;
    std::string workstation;
    RandomPool random;
    // Declared after `conn`: destroyed first, rolling back through a live connection.
    std::optional<sqlite::Transaction> group;
    std::string tip;  // chain hash of the group's last entry; valid while `group` is open
    std::size_t pending = 0;
    // Set when SQLite rolled back a group that held entries; reported by the next commit.
    std::optional<DbError> lost;
};

LedgerWriter::LedgerWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
LedgerWriter::LedgerWriter(LedgerWriter&&) noexcept = default;
LedgerWriter& LedgerWriter::operator=(LedgerWriter&&) noexcept = default;
LedgerWriter::~LedgerWriter() = default;

std::expected<LedgerWriter, DbError> LedgerWriter::open(
    const std::filesystem::path& source_folder) {
    auto conn = db::get_ledger_connection(source_folder);
    if (!conn) return std::unexpected(conn.error());
    auto state = std::make_unique<State>();
    state->conn = std::move(*conn);
    // A large page cache keeps a long group's index pages (entry ids and chain hashes are
    // random, so inserts land all over the two unique indexes) in memory instead of spilling
    // them to the file mid-transaction. It changes no byte of the ledger.
    (void)state->conn.exec("PRAGMA cache_size=-65536");
    state->workstation = text::host_name();
    return LedgerWriter(std::move(state));
}

std::size_t LedgerWriter::pending() const { return state_->pending; }

void LedgerWriter::rollback() {
    state_->group.reset();
    state_->pending = 0;
    state_->lost.reset();
}

std::expected<void, DbError> LedgerWriter::commit() {
    State& s = *state_;
    if (s.lost) {
        DbError e = *s.lost;
        rollback();
        return std::unexpected(std::move(e));
    }
    if (!s.group) return {};
    auto r = s.group->commit();
    // A group that cannot be committed is dropped whole: its entries witness rows the caller
    // will now not record.
    rollback();
    if (!r) return fail(r.error());
    return {};
}

std::expected<void, DbError> LedgerWriter::append(std::string_view event_type,
                                                  std::string_view source_label,
                                                  const nlohmann::json& details) {
    State& s = *state_;
    if (s.lost) return std::unexpected(*s.lost);

    if (!s.group) {
        auto txn = sqlite::Transaction::begin(s.conn, sqlite::Transaction::Mode::Immediate);
        if (!txn) return fail(txn.error());
        s.group.emplace(std::move(*txn));
        // Inside the write transaction nobody else can append, so the tip read here stays the
        // tip until the group ends.
        auto stmt = s.conn.cached(kSelectTip);
        if (!stmt) {
            rollback();
            return fail(stmt.error());
        }
        auto step = (*stmt)->step();
        if (!step) {
            rollback();
            return fail(step.error());
        }
        if (*step == sqlite::Step::Row) {
            auto tip = (*stmt)->column_text(0);
            if (!tip) {
                rollback();
                return fail(tip.error());
            }
            s.tip = std::move(*tip);
        } else {
            s.tip = hash::orvantis_genesis_hash();
        }
    }

    auto entry_id = new_entry_id(s.random);
    if (!entry_id) return std::unexpected(entry_id.error());
    const std::string timestamp = timestamp_now();
    const std::string summary =
        details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string content_hash = hash::sha256_bytes(summary);
    const std::string result_hash = result_hash_of(event_type, timestamp);
    std::string chain_hash =
        chain_hash_of(*entry_id, timestamp, event_type, content_hash, result_hash, s.tip);

    auto stmt = s.conn.cached(kInsertEntry);
    if (!stmt) return fail(stmt.error());
    auto r = (*stmt)->bind_all(*entry_id, timestamp, event_type, source_label, content_hash,
                               result_hash, s.tip, chain_hash, summary, s.workstation);
    if (r) r = (*stmt)->run();
    if (!r) {
        // A failed statement is undone on its own and the group lives on, unless SQLite had to
        // roll back the whole transaction; then the group's earlier entries are gone.
        if (!s.conn.in_transaction()) {
            bool had_entries = s.pending > 0;
            rollback();
            if (had_entries) s.lost = DbError::sqlite(r.error());
        }
        return fail(r.error());
    }
    s.tip = std::move(chain_hash);
    ++s.pending;
    return {};
}

// --- witness / verify_chain ------------------------------------------------------------------

void witness(const std::filesystem::path& source_folder, std::string_view event_type,
             std::string_view source_label, const nlohmann::json& details) {
    auto result = [&]() -> std::expected<void, DbError> {
        auto writer = LedgerWriter::open(source_folder);
        if (!writer) return std::unexpected(writer.error());
        if (auto r = writer->append(event_type, source_label, details); !r) return r;
        return writer->commit();
    }();
    if (!result) {
        // One write of the whole line, so concurrent failures never interleave mid-line.
        const std::string line = "Witness failed: " + result.error().text() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

ChainVerification verify_chain(const std::filesystem::path& source_folder) {
    const auto path = config::data_dir(source_folder) / "ledger.db";
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return error_result("No ledger found");

    auto conn = sqlite::Connection::open(path, false);
    if (!conn) return error_result("Cannot open ledger: " + conn.error().message);
    auto stmt = conn->prepare(kSelectAll);
    if (!stmt) return error_result("Query error: " + stmt.error().message);

    ChainVerification v;
    std::string expected = hash::orvantis_genesis_hash();
    bool first_step = true;
    for (;;) {
        auto step = stmt->step();
        // The first step is what starts the query; a failure there (a lock held past the busy
        // timeout, a corrupt file) means nothing was verified. A failure later ends the reading
        // and the rows read so far are verified; the rows beyond cannot be shown intact, so the
        // chain counts as broken at the row after the last one read (a damaged page in the middle
        // of the file must never pass as a shorter, valid chain).
        if (!step && (first_step || !v.last))
            return error_result("Row error: " + step.error().message);
        first_step = false;
        if (!step) {
            v.breaks.push_back(v.last->seq + 1);
            break;
        }
        if (*step == sqlite::Step::Done) break;

        auto seq = stmt->column_int(0);
        auto timestamp = stmt->column_text(1);
        auto prev_hash = stmt->column_text(2);
        auto chain_hash = stmt->column_text(3);
        if (!seq || !timestamp || !prev_hash || !chain_hash) continue;  // unreadable: left out

        const bool link_ok = *prev_hash == expected;
        if (!link_ok || !digests_match(*stmt, *timestamp, *prev_hash, *chain_hash))
            v.breaks.push_back(*seq);
        // The next link is checked against this row's stored chain hash, so one broken link
        // yields one break rather than a cascade.
        expected = *chain_hash;

        LedgerBookend end{*seq, std::move(*timestamp)};
        if (!v.first) v.first = end;
        v.last = std::move(end);
        ++v.entries;
    }
    if (v.entries == 0) return error_result("Ledger empty");
    v.valid = v.breaks.empty();
    return v;
}

}  // namespace vellumark::ledger

// The hash-chain ledger of a source (`<source>/.vellumark/ledger.db`, table `ledger`): the
// system's evidence. Entries are only ever inserted; each one's chain hash covers the previous
// entry's chain hash, so removing, inserting, reordering or editing entries is found by
// `verify_chain`.
//
// Format of one entry (all digests: SHA-256 as 64 lower-case hex characters of UTF-8 bytes, no
// terminator, no added line feed):
//
//   column        | content
//   --------------+------------------------------------------------------------------------
//   seq           | assigned by SQLite; append order; covered by no digest
//   entry_id   E  | first 24 hex characters (of 32, no hyphens) of a random version-4 UUID
//   timestamp  T  | UTC, RFC 3339, exactly six fractional digits, suffix Z
//                 |   (2025-03-01T14:05:09.123456Z)
//   event_type    | one of the seven values of the table's `valid_event` CHECK
//   source        | emitting component ("provenance.harvest"); covered by no digest
//   summary    J  | the event details as one compact JSON object, UTF-8
//   content_hash C| sha256(J)
//   result_hash R | sha256(event_type ":" T)          e.g. "file_created:2025-03-01T14:05:09.123456Z"
//   prev_hash  P  | chain_hash of the entry before, or the genesis hash for the first entry
//   chain_hash H  | sha256(E "|" T "|" event_type "|" C "|" R "|" P)
//   workstation   | host name (lossy UTF-8, "" when unknown); covered by no digest
//
// Genesis hash: sha256 of the 19 ASCII bytes "ORVANTIS_GENESIS_V1" (`hash::kGenesisMarker`), the
// same for every ledger of every installation; a ledger verifies only under the marker it was
// written with.
//
// Chain rules:
//   1. Entry n's prev_hash equals entry n-1's stored chain_hash (the genesis hash for n = 1).
//   2. Every stored digest equals its recomputation from the stored columns above.
//   3. The last-hash lookup and the insert of an append run in one write transaction
//      (BEGIN IMMEDIATE), so concurrent appenders — threads or processes — never fork the chain.
//
// Ownership and threads: no function keeps state between calls. `witness` and `verify_chain`
// open their own connection per call; a `LedgerWriter` owns one connection and belongs to one
// thread at a time. Any number of writers and verifiers may run at once against one ledger; the
// database locks (busy timeout 5000 ms) serialise the appends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellumark/db.hpp"

namespace vellumark::ledger {

using db::DbError;

// One end of the verified range.
struct LedgerBookend {
    std::int64_t seq = 0;
    std::string timestamp{};

    bool operator==(const LedgerBookend&) const = default;
};

// The result of one verification. When `error` is set, verification did not run: `valid` is
// null, `entries` 0, `breaks` empty, `first` and `last` null.
struct ChainVerification {
    std::optional<bool> valid{};
    std::uint64_t entries = 0;
    // seq of every row with a broken link or a stored digest that differs from its
    // recomputation, once per row, ascending. When the file is damaged part-way (reading fails
    // after some rows), the last break is the seq after the last row read.
    std::vector<std::int64_t> breaks{};
    std::optional<LedgerBookend> first{};
    std::optional<LedgerBookend> last{};
    std::optional<std::string> error{};

    bool operator==(const ChainVerification&) const = default;
};

// Keys in declaration order; absent optionals are JSON null.
nlohmann::ordered_json to_json(const LedgerBookend& bookend);
nlohmann::ordered_json to_json(const ChainVerification& verification);

// Appends entries to one ledger through one connection, in groups: the first `append` of a group
// begins a write transaction (BEGIN IMMEDIATE) and reads the last chain hash once; later appends
// chain on in memory; `commit` makes the group durable, and the next `append` begins a new
// group. The chain is exactly the one the same sequence of `witness` calls would write. Dropping
// the writer rolls back an uncommitted group.
//
// Holding a group open holds the ledger's write lock: other appenders wait (up to the busy
// timeout, 5000 ms per statement), so keep groups short (about a second of work).
//
// Pattern for witnessing rows of another database (the harvest and provenance.db): the ledger
// entries of a group are committed before the rows they witness, so a crash can never leave a
// recorded row without its ledger entry (at worst an entry whose row the next run records again):
//
//     auto rows = sqlite::Transaction::begin(provenance, sqlite::Transaction::Mode::Immediate);
//     ... write the group's rows; for each event: writer.append(...) ...
//     if (auto r = writer.commit(); !r) { rows->rollback(); return error; }  // rows not recorded
//     if (auto r = rows->commit(); !r) return error;  // the ledger holds extra events, never fewer
//
// A failed `append` (e.g. an event type the table rejects) leaves the group as it was and the
// chain tip unchanged. Should SQLite itself have rolled the group back (a full disk, an I/O
// error), the writer remembers it and `commit` fails, so the caller never commits rows whose
// entries were lost.
//
// A moved-from writer may only be destroyed or assigned to.
class LedgerWriter {
public:
    // One connection through `db::get_ledger_connection` (creating directory, file and table).
    static std::expected<LedgerWriter, DbError> open(const std::filesystem::path& source_folder);

    LedgerWriter(LedgerWriter&&) noexcept;
    LedgerWriter& operator=(LedgerWriter&&) noexcept;
    ~LedgerWriter();

    // Appends one entry: `details` (normally a JSON object) is stored as its compact text, with
    // invalid UTF-8 in its strings replaced by U+FFFD.
    std::expected<void, DbError> append(std::string_view event_type,
                                        std::string_view source_label,
                                        const nlohmann::json& details);
    // Commits the open group (nothing to do when none is open). On failure the group's entries
    // are dropped (rolled back) and the error is returned; the next append starts afresh.
    std::expected<void, DbError> commit();
    // Drops the open group's entries.
    void rollback();
    // Entries appended in the open group.
    std::size_t pending() const;

private:
    struct State;
    explicit LedgerWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Appends one entry in its own transaction. On failure nothing is appended and exactly one line
// goes to standard error: "Witness failed: " and the DbError text. Callers are not told.
void witness(const std::filesystem::path& source_folder, std::string_view event_type,
             std::string_view source_label, const nlohmann::json& details);

// Checks every readable row of the ledger against the chain rules. Never fails and never creates
// the ledger; reasons for not verifying are in `error`.
ChainVerification verify_chain(const std::filesystem::path& source_folder);

}  // namespace vellumark::ledger

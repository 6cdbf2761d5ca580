/*
 * Wraps the SQLite C API so failures come back as Error values holding an extended result code and
 * a message. Connection owns the database handle plus a cache of prepared statements keyed by SQL
 * text; cached hands out at most one CachedStatement per text at a time, and that handle resets
 * and clears its statement when destroyed. Transaction runs BEGIN, COMMIT and ROLLBACK through
 * that cache and rolls back on destruction unless commit succeeded. Statement's column readers
 * check the stored type first, so a mismatch becomes an error instead of a silent conversion.
 */
#include "vellumark/sqlite.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <utility>

namespace vellumark::sqlite {

namespace {

Error error_of(sqlite3* db, int rc) {
    // sqlite3_errmsg describes the most recent failure on the handle; fall back to the code's
    // generic text when there is no handle.
    return Error{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

// Phrases used in type_error messages; any code other than the four listed, SQLITE_NULL included,
// reads as "NULL".
const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "an integer";
        case SQLITE_FLOAT: return "a real";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "a blob";
        default: return "NULL";
    }
}

}  // namespace

// --- Statement -------------------------------------------------------------------------------

Statement::~Statement() {
    // A moved-from statement holds null and finalizes nothing.
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized before the other's is taken over, so it is not
        // left unreleased.
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Error Statement::last_error(int rc) const {
    Error e = error_of(db_, rc);
    // With extended result codes on, the step result already is the extended code; the handle's
    // extended code is the more precise one for binds.
    if (db_) e.code = sqlite3_extended_errcode(db_);
    return e;
}

Error Statement::type_error(int index, const char* wanted) const {
    const char* name = sqlite3_column_name(stmt_, index);
    // Example message: "column 2 (size) holds text where an integer was expected", with code
    // SQLITE_MISMATCH.
    return Error{SQLITE_MISMATCH, "column " + std::to_string(index) + " (" +
                                      (name ? name : "?") + ") holds " +
                                      storage_class_name(sqlite3_column_type(stmt_, index)) +
                                      " where " + wanted + " was expected"};
}

std::expected<void, Error> Statement::bind_int(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::expected<void, Error> Statement::bind_double(int index, double value) {
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::expected<void, Error> Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so value only has to live until this call
    // returns; the explicit length also keeps embedded NUL bytes.
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::expected<void, Error> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::expected<void, Error> Statement::bind_int_opt(int index,
                                                   const std::optional<std::int64_t>& value) {
    // An empty optional binds SQL NULL instead of a value.
    return value ? bind_int(index, *value) : bind_null(index);
}

std::expected<void, Error> Statement::bind_text_opt(int index,
                                                    const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

std::expected<Step, Error> Statement::step() {
    // Only ROW and DONE count as results; BUSY and every other code, left after the busy timeout,
    // become an Error.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    return std::unexpected(last_error(rc));
}

std::expected<void, Error> Statement::run() {
    // Steps until DONE and discards any rows; the first error ends the run.
    for (;;) {
        auto s = step();
        if (!s) return std::unexpected(s.error());
        if (*s == Step::Done) return {};
    }
}

// The result of sqlite3_reset is ignored; bindings survive a reset and are only set back to NULL
// by clear_bindings.
void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? name : "";
}

ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::expected<std::int64_t, Error> Statement::column_int(int index) const {
    // Strict: a REAL such as 3.0 or numeric-looking TEXT gives a type error instead of being
    // converted.
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER)
        return std::unexpected(type_error(index, "an integer"));
    return sqlite3_column_int64(stmt_, index);
}

std::expected<double, Error> Statement::column_double(int index) const {
    int type = sqlite3_column_type(stmt_, index);
    // An INTEGER is also accepted and converted to double; any other type is an error.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return std::unexpected(type_error(index, "a number"));
    return sqlite3_column_double(stmt_, index);
}

std::expected<std::string, Error> Statement::column_text(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT)
        return std::unexpected(type_error(index, "text"));
    // Text first, then its length: the documented order that avoids a second conversion.
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    return std::string(data ? data : "", static_cast<std::size_t>(size));
}

std::expected<std::optional<std::int64_t>, Error> Statement::column_int_opt(int index) const {
    // SQL NULL gives an empty optional; any other non-integer type still fails as column_int
    // would.
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::int64_t>{};
    auto v = column_int(index);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>{*v};
}

std::expected<std::optional<std::string>, Error> Statement::column_text_opt(int index) const {
    // SQL NULL gives an empty optional; a non-text value still fails as column_text would.
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string>{};
    auto v = column_text(index);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>{std::move(*v)};
}

// --- CachedStatement -------------------------------------------------------------------------

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

CachedStatement::~CachedStatement() {
    // A moved-from handle has no statement and leaves the cache slot alone. Otherwise the
    // statement goes back to the cache reset with NULL bindings, and clearing the in-use flag lets
    // the next cached call hand it out.
    if (!stmt_) return;
    stmt_->reset();
    stmt_->clear_bindings();
    *in_use_ = false;
}

// --- Connection ------------------------------------------------------------------------------

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path,
                                                  bool create) {
    sqlite3* db = nullptr;
    // Without create, a missing database file makes opening fail instead of creating it.
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error_of(db, rc);
        if (db) e.code = sqlite3_extended_errcode(db);
        sqlite3_close(db);  // a handle is allocated even on most failures
        return std::unexpected(std::move(e));
    }
    Connection conn(db);
    // Extended result codes give errors their detailed codes, and the busy timeout makes
    // statements wait up to kBusyTimeoutMs on a locked database before failing with BUSY.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return conn;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Cached statements first. A statement from `prepare` that outlives its connection keeps the
    // handle alive as a zombie until it is finalized (close_v2), instead of leaking it.
    cache_.clear();
    // close_v2 with null is never reached; after this the connection is closed and a second close
    // does nothing.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
    // Clearing the moved-from cache leaves it surely empty, so its own close() finalizes nothing
    // that now belongs here.
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The current cache and handle are released before the other's are taken over.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
    }
    return *this;
}

std::expected<void, Error> Connection::exec(std::string_view sql) {
    // The copy supplies the terminating NUL that sqlite3_exec needs; the text may hold several
    // statements separated by semicolons.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    Error e{sqlite3_extended_errcode(db_), message ? message : sqlite3_errmsg(db_)};
    // The message from sqlite3_exec belongs to the caller and has to be released with
    // sqlite3_free, after its text has been copied into e.
    sqlite3_free(message);
    return std::unexpected(std::move(e));
}

std::expected<void, Error> Connection::use_wal() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        auto r = exec("PRAGMA journal_mode=WAL");
        // The low byte of an extended code is its primary code, so every BUSY variant is retried
        // every 5 ms until kBusyTimeoutMs has passed; then the last error is returned.
        if (r || (r.error().code & 0xff) != SQLITE_BUSY || Clock::now() >= deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in sql is compiled; any text after it is ignored because no tail
    // pointer is requested.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)});
    }
    if (!stmt)  // only white space or a comment
        return std::unexpected(Error{SQLITE_MISUSE, "no SQL statement in: " + std::string(sql)});
    return Statement(db_, stmt);
}

std::expected<CachedStatement, Error> Connection::cached(const std::string& sql) {
    auto it = cache_.find(sql);
    // The first request for a text prepares and stores it; each later request reuses the same
    // compiled statement.
    if (it == cache_.end()) {
        auto stmt = prepare(sql);
        if (!stmt) return std::unexpected(stmt.error());
        auto slot = std::make_unique<CacheSlot>();
        slot->stmt = std::move(*stmt);
        it = cache_.emplace(sql, std::move(slot)).first;
    }
    CacheSlot& slot = *it->second;
    // Asking again for a text whose handle is still alive, as when nesting the same SQL, fails
    // with MISUSE instead of sharing one statement.
    if (slot.in_use)
        return std::unexpected(Error{SQLITE_MISUSE, "cached statement already in use: " + sql});
    // Reset and cleared again before handing out, so no leftover row or binding reaches the new
    // user.
    slot.stmt.reset();
    slot.stmt.clear_bindings();
    slot.in_use = true;
    // The handle points into the slot, which stays at one address inside its unique_ptr while the
    // cache gains entries.
    return CachedStatement(&slot.stmt, &slot.in_use);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Autocommit off means an explicit transaction is open; a closed connection reports false.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// --- Transaction -----------------------------------------------------------------------------

std::expected<Transaction, Error> Transaction::begin(Connection& conn, Mode mode) {
    // BEGIN IMMEDIATE takes the write lock at once, so contention shows up here instead of at the
    // first write; the cached handle returns the statement when this function ends.
    auto stmt = conn.cached(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = (*stmt)->run(); !r) return std::unexpected(r.error());
    return Transaction(&conn);
}

// Destroying an unfinished transaction rolls it back; after commit or rollback conn_ is null and
// nothing happens.
Transaction::~Transaction() { rollback(); }

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

std::expected<void, Error> Transaction::commit() {
    // A second commit, or a commit after rollback, fails with MISUSE.
    if (!conn_) return std::unexpected(Error{SQLITE_MISUSE, "transaction already finished"});
    auto stmt = conn_->cached("COMMIT");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = (*stmt)->run(); !r) {
        // SQLite may already have rolled the transaction back (e.g. on a full disk); then
        // there is nothing left for the destructor to do.
        if (!conn_->in_transaction()) conn_ = nullptr;
        return std::unexpected(r.error());
    }
    // Cleared so that the destructor does not roll back a committed transaction.
    conn_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (!conn_) return;
    // Cleared first, so a later call or the destructor does nothing, even when ROLLBACK fails; its
    // error is ignored.
    Connection* conn = std::exchange(conn_, nullptr);
    // A statement error may have ended the transaction already; ROLLBACK would then fail with
    // "no transaction is active".
    if (!conn->in_transaction()) return;
    if (auto stmt = conn->cached("ROLLBACK")) (void)(*stmt)->run();
}

std::optional<std::string> first_text(Connection& conn, std::string_view sql) {
    // Returns the first column of the first row as text; a prepare or step failure, no row, or a
    // value that is not TEXT (NULL included) gives nullopt. The statement is not cached and is
    // finalized on return.
    auto statement = conn.prepare(sql);
    if (!statement) return std::nullopt;
    const auto step = statement->step();
    if (!step || *step != Step::Row) return std::nullopt;
    auto value = statement->column_text(0);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace vellumark::sqlite

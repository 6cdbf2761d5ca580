// A thin RAII layer over SQLite: the only place in the codebase that calls the SQLite C API.
//
// `Connection` owns one database handle; `Statement` owns one prepared statement; both are
// move-only and release their handle in the destructor. Every connection is opened with extended
// result codes and a 5000 ms busy timeout. Failures are values (`std::expected<T, Error>`)
// carrying SQLite's own message and extended result code.
//
// Column access is checked: `column_int`, `column_text` and their `_opt` forms fail with a clear
// message when a column holds a value of another storage class, so a reader never silently turns
// an integer into text or NULL into 0. SQLite's typing is per value, not per column, and a
// tampered or foreign database can hold anything.
//
// Prepared statements can be cached per connection (`cached`); the handle it returns resets the
// statement when it is dropped, so a cached SELECT never keeps a read transaction open.
//
// Thread-safety: a connection (with its statements and cache) belongs to one thread at a time.
// Separate connections to one file may be used from separate threads or processes; SQLite's
// locking and the busy timeout arbitrate between them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace vellumark::sqlite {

inline constexpr int kBusyTimeoutMs = 5000;

struct Error {
    int code = 0;         // extended result code (e.g. 2067 for a UNIQUE constraint)
    std::string message;  // SQLite's message, or ours for a wrongly typed column
};

enum class Step { Row, Done };

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are 1-based. Text is copied by SQLite.
    std::expected<void, Error> bind_int(int index, std::int64_t value);
    std::expected<void, Error> bind_double(int index, double value);
    std::expected<void, Error> bind_text(int index, std::string_view value);
    std::expected<void, Error> bind_null(int index);
    std::expected<void, Error> bind_int_opt(int index, const std::optional<std::int64_t>& value);
    std::expected<void, Error> bind_text_opt(int index, const std::optional<std::string>& value);

    // Binds the arguments to ?1, ?2, ... in order, choosing the binder by type: integers,
    // floating-point, anything convertible to std::string_view, std::nullopt, and
    // std::optional<std::int64_t> / std::optional<std::string>. Stops at the first failure.
    template <typename... Args>
    std::expected<void, Error> bind_all(const Args&... args);

    std::expected<Step, Error> step();
    // Steps until done, discarding rows: for INSERT / UPDATE / DELETE.
    std::expected<void, Error> run();
    // Back to the start, keeping bindings. Ends the statement's read of the database.
    void reset();
    void clear_bindings();

    int column_count() const;
    std::string column_name(int index) const;
    ColumnType column_type(int index) const;
    // Column indexes are 0-based. The checked accessors fail on NULL (except the `_opt` forms)
    // and on every other storage class than the one asked for; `column_double` accepts integers.
    std::expected<std::int64_t, Error> column_int(int index) const;
    std::expected<double, Error> column_double(int index) const;
    std::expected<std::string, Error> column_text(int index) const;
    std::expected<std::optional<std::int64_t>, Error> column_int_opt(int index) const;
    std::expected<std::optional<std::string>, Error> column_text_opt(int index) const;

    explicit operator bool() const { return stmt_ != nullptr; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Error last_error(int rc) const;
    Error type_error(int index, const char* wanted) const;
    template <typename T>
    std::expected<void, Error> bind_one(int index, const T& value);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from a connection's cache. Dropping it resets the statement (ending any
// read it holds) and returns it to the cache. It must not outlive its connection.
class CachedStatement {
public:
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();

    Statement& operator*() const { return *stmt_; }
    Statement* operator->() const { return stmt_; }

private:
    friend class Connection;
    CachedStatement(Statement* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
    Statement* stmt_;
    bool* in_use_;
};

class Connection {
public:
    // Opens `path` for reading and writing, creating the file when `create` is true.
    static std::expected<Connection, Error> open(const std::filesystem::path& path, bool create);

    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a batch of statements separated by semicolons.
    std::expected<void, Error> exec(std::string_view sql);
    // Switches the database to write-ahead logging. While another connection is switching the
    // same new file, SQLite answers "database is locked" at once, without consulting the busy
    // handler; this retries for up to the busy timeout instead.
    std::expected<void, Error> use_wal();
    std::expected<Statement, Error> prepare(std::string_view sql);
    // The connection's cached statement for `sql`, prepared on first use, reset and with its
    // bindings cleared. One cached statement serves one borrower at a time: borrowing the same
    // SQL again before the first handle is dropped fails with SQLITE_MISUSE.
    std::expected<CachedStatement, Error> cached(const std::string& sql);

    std::int64_t last_insert_rowid() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // True while an explicit transaction is open (SQLite is not in autocommit mode).
    bool in_transaction() const;

    explicit operator bool() const { return db_ != nullptr; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    void close();

    struct CacheSlot {
        Statement stmt;
        bool in_use = false;
    };
    sqlite3* db_ = nullptr;
    // unique_ptr keeps each slot at a stable address while the map grows and when the
    // connection is moved; borrowed handles point into it.
    std::unordered_map<std::string, std::unique_ptr<CacheSlot>> cache_;
};

// The first column of the first row of `sql`, as text; nullopt when there is no row or anything
// fails (including a value that is not text). For single-value lookups whose failure only means
// "no value".
std::optional<std::string> first_text(Connection& conn, std::string_view sql);

// Begins a transaction on construction and rolls it back in the destructor unless `commit`
// succeeded. The connection must outlive the guard. A failed COMMIT (e.g. SQLITE_BUSY) leaves the
// transaction open, so the destructor still rolls it back.
class Transaction {
public:
    enum class Mode { Deferred, Immediate };

    static std::expected<Transaction, Error> begin(Connection& conn, Mode mode = Mode::Deferred);

    ~Transaction();
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    std::expected<void, Error> commit();
    // Rolls back now; does nothing when already finished.
    void rollback();
    bool active() const { return conn_ != nullptr; }

private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

// ---------------------------------------------------------------------------------------------

template <typename T>
std::expected<void, Error> Statement::bind_one(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
        return bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
        static_assert(!std::is_same_v<T, bool>, "bind a bool explicitly as 0 or 1");
    } else if constexpr (std::is_integral_v<T>) {
        return bind_int(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
        return bind_int_opt(index, value);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return bind_text_opt(index, value);
    } else {
        static_assert(std::is_convertible_v<const T&, std::string_view>, "unsupported bind type");
        return bind_text(index, std::string_view(value));
    }
}

template <typename... Args>
std::expected<void, Error> Statement::bind_all(const Args&... args) {
    std::expected<void, Error> result;
    int index = 0;
    // Left-to-right fold that stops at the first failure.
    (void)((++index, result = bind_one(index, args), result.has_value()) && ...);
    (void)index;
    return result;
}

}  // namespace vellumark::sqlite

// A thin RAII layer over the SQLite C API.
//
//   auto db = Database::open(path, OpenOptions{});
//   Transaction tx(*db);                       // BEGIN IMMEDIATE
//   Statement& st = db->cached("UPDATE t SET a = ?1 WHERE id = ?2");
//   st.bind(1, value).bind(2, id);
//   st.execute();
//   tx.commit();
//
// Every value reaches SQL as a bound parameter; nothing here formats values
// into statement text. A Database is used by one thread at a time (the store
// gives each connection a thread of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vessard::state::sqlite {

// An error of the SQL access layer. Its display text is what the store shows
// for a `Database` failure.
class DbError {
public:
    enum class Kind {
        Sqlite,        // an error code returned by SQLite
        PoolTimedOut,  // no connection within the acquire time-out
        PoolClosed,    // the pool was closed
        RowNotFound,   // a query that must return a row returned none
        ColumnNotFound,
        ColumnDecode,  // a column whose value does not fit its field
        WorkerGone,    // the connection's thread ended before answering
    };

    static DbError sqlite(int code, std::string message);
    static DbError pool_timed_out();
    static DbError pool_closed();
    static DbError row_not_found();
    static DbError column_not_found(std::string column);
    static DbError column_decode(std::string column, std::string cause);
    static DbError worker_gone();

    Kind kind() const { return kind_; }
    // SQLite's extended result code (Sqlite kind only, else 0).
    int code() const { return code_; }
    // The primary result code (code & 0xff).
    int primary_code() const { return code_ & 0xff; }
    bool is_busy() const;
    // The column of a ColumnDecode / ColumnNotFound error.
    const std::string& column() const { return column_; }
    // The cause of a ColumnDecode error ("invalid TraceWriteStatus value: 'done'").
    const std::string& cause() const { return cause_; }

    // "error returned from database: (code: 5) database is locked"
    // "pool timed out while waiting for an open connection"
    // "no rows returned by a query that expected to return at least one row"
    // "error occurred while decoding column write_status: invalid ..."
    std::string display() const;

private:
    DbError(Kind k) : kind_(k) {}
    Kind kind_;
    int code_ = 0;
    std::string message_;
    std::string column_;
    std::string cause_;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

// The SQLite fundamental type of a column value.
enum class ValueType { Integer, Float, Text, Blob, Null };

class Database;

// A prepared statement. Parameters are numbered from 1 as in "?1"; an
// unnumbered "?" takes the next number. Binding errors are kept and reported
// by the next step()/execute().
class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind_blob(int index, const void* data, std::size_t size);
    Statement& bind_null(int index);
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind_null(index);
    }
    Statement& bind(int index, std::nullopt_t) { return bind_null(index); }

    // Advances: true when a row is available, false when done.
    DbResult<bool> step();
    // Runs to completion, ignoring rows; the number of rows changed.
    DbResult<std::uint64_t> execute();
    // Back to the start, bindings cleared.
    void reset();

    // Current row access (valid after step() returned true).
    int column_count() const;
    std::string_view column_name(int index) const;
    // The index of a result column by name.
    DbResult<int> column_index(std::string_view name) const;
    ValueType column_type(int index) const;
    bool column_is_null(int index) const;
    std::int64_t column_int64(int index) const;
    double column_double(int index) const;
    std::string column_text(int index) const;
    std::vector<unsigned char> column_blob(int index) const;

    const std::string& sql() const { return sql_; }

private:
    friend class Database;
    Statement(Database& db, sqlite3_stmt* stmt, std::string sql);
    void note_bind(int rc);

    Database* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
    int bind_error_ = 0;
    mutable std::unordered_map<std::string, int> names_;  // built on first lookup
};

struct OpenOptions {
    bool create = true;
    // File mode for files this call creates (database, -wal, -shm): they are
    // created with exactly this mode whatever the process umask.
    unsigned file_mode = 0600;
    std::chrono::milliseconds busy_timeout{5000};
    bool wal = true;                // journal_mode = WAL
    bool synchronous_normal = true; // synchronous = NORMAL
};

class Database {
public:
    static DbResult<std::unique_ptr<Database>> open(const std::filesystem::path& path, const OpenOptions& options);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs a script of one or more statements without parameters.
    DbResult<void> exec(std::string_view script);
    // A new prepared statement.
    DbResult<Statement> prepare(std::string_view sql);
    // A statement prepared once per connection and reused; it comes back reset
    // with its bindings cleared. Do not use one cached statement twice at once.
    DbResult<Statement*> cached(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    // The latest error of this connection as a DbError.
    DbError last_error(int rc) const;
    sqlite3* handle() const { return db_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Database(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// BEGIN IMMEDIATE through begin(); ROLLBACK on destruction unless
// committed.
class Transaction {
public:
    static DbResult<Transaction> begin(Database& db);
    Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    DbResult<void> commit();
    void rollback();

private:
    explicit Transaction(Database& db) : db_(&db) {}
    Database* db_;
};

// Fetches at most one row through `decode`.
template <typename T, typename Decode>
DbResult<std::optional<T>> fetch_optional(Statement& st, Decode decode) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<T>{};
    auto v = decode(st);
    st.reset();  // ends the read at once; further rows are not wanted
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
}

// Fetches every row through `decode`; the first failure fails the whole call.
template <typename T, typename Decode>
DbResult<std::vector<T>> fetch_all(Statement& st, Decode decode) {
    std::vector<T> out;
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto v = decode(st);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
}

}  // namespace vessard::state::sqlite

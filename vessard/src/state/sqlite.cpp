/*
 * Wraps the SQLite C API in owning types. DbError carries either an SQLite result code with its
 * message or a fixed failure kind. Database::open first creates a new database file and its -wal
 * and -shm companions with a private mode, then opens the connection without SQLite's own mutex,
 * sets the busy time-out and switches to WAL. Statements come from prepare(), or from cached(),
 * where the Database owns them and resets them on each reuse; a failed bind is held back and
 * returned by the next step(). Transaction issues BEGIN IMMEDIATE and rolls back on destruction
 * unless commit() succeeded.
 */
#include "vessard/src/state/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vessard::state::sqlite {

// --- DbError ---------------------------------------------------------------

DbError DbError::sqlite(int code, std::string message) {
    // The code is kept as given, normally an extended code; primary_code() masks it down to the
    // low byte.
    DbError e(Kind::Sqlite);
    e.code_ = code;
    e.message_ = std::move(message);
    return e;
}
DbError DbError::pool_timed_out() { return DbError(Kind::PoolTimedOut); }
DbError DbError::pool_closed() { return DbError(Kind::PoolClosed); }
DbError DbError::row_not_found() { return DbError(Kind::RowNotFound); }
DbError DbError::column_not_found(std::string column) {
    DbError e(Kind::ColumnNotFound);
    e.column_ = std::move(column);
    return e;
}
DbError DbError::column_decode(std::string column, std::string cause) {
    DbError e(Kind::ColumnDecode);
    e.column_ = std::move(column);
    e.cause_ = std::move(cause);
    return e;
}
DbError DbError::worker_gone() { return DbError(Kind::WorkerGone); }

// Compares primary codes, so extended variants count too: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff = 5 = SQLITE_BUSY. SQLITE_LOCKED (a conflict inside the same connection or shared cache) is
// treated as busy as well.
bool DbError::is_busy() const {
    return kind_ == Kind::Sqlite && (primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED);
}

std::string DbError::display() const {
    switch (kind_) {
        case Kind::Sqlite: return fmt::format("error returned from database: (code: {}) {}", code_, message_);
        case Kind::PoolTimedOut: return "pool timed out while waiting for an open connection";
        case Kind::PoolClosed: return "attempted to acquire a connection on a closed pool";
        case Kind::RowNotFound: return "no rows returned by a query that expected to return at least one row";
        case Kind::ColumnNotFound: return fmt::format("no column found for name: {}", column_);
        case Kind::ColumnDecode: return fmt::format("error occurred while decoding column {}: {}", column_, cause_);
        case Kind::WorkerGone: return "database connection thread ended before answering";
    }
    // Reached only for a Kind value outside the enumerators, which the switch does not cover.
    return {};
}

// --- Statement -------------------------------------------------------------

Statement::Statement(Database& db, sqlite3_stmt* stmt, std::string sql)
    : db_(&db), stmt_(stmt), sql_(std::move(sql)) {}

// The source gives up its handle so that only one of the two objects ever finalizes it; the
// pending bind error moves along with the handle.
Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), sql_(std::move(o.sql_)), bind_error_(o.bind_error_), names_(std::move(o.names_)) {
    o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        // The handle held before the assignment is finalized first, otherwise it would never be
        // released.
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = o.stmt_;
        sql_ = std::move(o.sql_);
        bind_error_ = o.bind_error_;
        names_ = std::move(o.names_);
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// Only the first failing code is kept; later failures leave it unchanged until step() or reset()
// clears it.
void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Statement& Statement::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}
Statement& Statement::bind(int index, double value) {
    note_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's buffer may die right
    // after bind returns; bind_blob below relies on the same flag.
    note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    note_bind(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
    return *this;
}
Statement& Statement::bind_null(int index) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

DbResult<bool> Statement::step() {
    // A held-back bind error is returned instead of running the statement, and it is cleared, so a
    // second step() will run the statement with whatever bindings did succeed.
    if (bind_error_ != 0) {
        int rc = bind_error_;
        bind_error_ = 0;
        return std::unexpected(DbError::sqlite(rc, sqlite3_errstr(rc)));
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // last_error reads the connection's extended code and message, which are more precise than rc.
    return std::unexpected(db_->last_error(rc));
}

// Steps until SQLITE_DONE and discards any rows. The count comes from sqlite3_changes64, i.e. rows
// changed by the most recent INSERT, UPDATE or DELETE completed on this connection; for a SELECT
// this is the count left over from an earlier statement.
DbResult<std::uint64_t> Statement::execute() {
    for (;;) {
        auto more = step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    return static_cast<std::uint64_t>(sqlite3_changes64(db_->handle()));
}

// Reset and clear-bindings are both needed: sqlite3_reset alone leaves the old parameter values
// bound.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_ = 0;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// SQLite returns null for an index out of range or when memory runs out; both become an empty
// view.
std::string_view Statement::column_name(int index) const {
    const char* n = sqlite3_column_name(stmt_, index);
    return n ? std::string_view(n) : std::string_view();
}

// The name map is built on the first lookup and never rebuilt. With duplicate result names,
// emplace keeps the first index, so "id" in "SELECT a.id, b.id" resolves to column 0.
DbResult<int> Statement::column_index(std::string_view name) const {
    if (names_.empty()) {
        int n = column_count();
        for (int i = 0; i < n; ++i) names_.emplace(std::string(column_name(i)), i);
    }
    auto it = names_.find(std::string(name));
    if (it == names_.end()) return std::unexpected(DbError::column_not_found(std::string(name)));
    return it->second;
}

ValueType Statement::column_type(int index) const {
    // SQLITE_NULL falls into the default branch, as does any unexpected code.
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ValueType::Integer;
        case SQLITE_FLOAT: return ValueType::Float;
        case SQLITE_TEXT: return ValueType::Text;
        case SQLITE_BLOB: return ValueType::Blob;
        default: return ValueType::Null;
    }
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
    // The text pointer is fetched before the byte count, the order in which SQLite's conversion
    // leaves the count valid for the returned text. A NULL column gives a null pointer and so an
    // empty string.
    const unsigned char* p = sqlite3_column_text(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::vector<unsigned char> Statement::column_blob(int index) const {
    const void* p = sqlite3_column_blob(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    // SQLite returns a null pointer for a zero-length blob, so a NULL column and an empty blob
    // both give an empty vector.
    if (!p || n <= 0) return {};
    auto b = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(b, b + n);
}

// --- Database --------------------------------------------------------------

namespace {

// Creates `path` with exactly `mode` when it does not exist yet. The mode is
// applied with fchmod after the open, so the process umask cannot widen or
// narrow it. An existing file is left as it is.
int create_private_file(const std::filesystem::path& path, unsigned mode, bool& created) {
    // Returns 0 when the file was created or already existed, otherwise the errno of the failure;
    // O_EXCL makes an existing file fail with EEXIST instead of being opened. If fchmod fails, the
    // file stays created with its umask-reduced mode and created remains true.
    created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errno == EEXIST ? 0 : errno;
    created = true;
    int rc = 0;
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) rc = errno;
    ::close(fd);
    return rc;
}

}  // namespace

DbResult<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
    if (options.create) {
        // SQLite would create the database and its -wal and -shm companions
        // with 0644 less the umask; they hold upload session URIs, so a new
        // database and its companions are created here first with the private
        // mode. Companions that SQLite recreates later get the mode of the
        // database file.
        bool created = false;
        // The companions are created only when the main file is new; for an existing database they
        // are left exactly as found. A companion that already exists yields 0 and does not stop
        // the chain.
        int err = create_private_file(path, options.file_mode, created);
        std::filesystem::path wal = path, shm = path;
        wal += "-wal";
        shm += "-shm";
        if (err == 0 && created) {
            bool companion = false;
            err = create_private_file(wal, options.file_mode, companion);
            if (err == 0) err = create_private_file(shm, options.file_mode, companion);
        }
        // Any creation failure is reported as SQLITE_CANTOPEN with the strerror text, before
        // SQLite is called at all.
        if (err != 0)
            return std::unexpected(DbError::sqlite(
                SQLITE_CANTOPEN, fmt::format("unable to create {}: {}", path.string(), std::strerror(err))));
    }
    sqlite3* raw = nullptr;
    // NOMUTEX drops SQLite's per-connection lock, which holds up only while one thread at a time
    // uses the Database. EXRESCODE makes open itself return extended codes.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails; its message and extended code are
        // read from it before it is closed. close_v2 on a null handle does nothing.
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        int code = raw ? sqlite3_extended_errcode(raw) : rc;
        sqlite3_close_v2(raw);
        return std::unexpected(DbError::sqlite(code, std::move(msg)));
    }
    // From here on, the unique_ptr closes the connection on every early return below.
    std::unique_ptr<Database> db(new Database(raw, path));
    sqlite3_extended_result_codes(raw, 1);
    // The time-out is in milliseconds; with the default of 5000, a locked database is retried for
    // up to five seconds before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
    if (options.wal) {
        // journal_mode answers with the mode in force; anything but "wal"
        // (e.g. on a file system without shared memory) is an error.
        auto st = db->prepare("PRAGMA journal_mode = WAL");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        // No row at all, or any answer other than "wal" (such as "delete"), is turned into an
        // error.
        if (!*row || st->column_text(0) != "wal")
            return std::unexpected(DbError::sqlite(SQLITE_ERROR, "could not switch the database to WAL mode"));
    }
    if (options.synchronous_normal) {
        if (auto r = db->exec("PRAGMA synchronous = NORMAL"); !r) return std::unexpected(r.error());
    }
    return db;
}

Database::~Database() {
    // Finalizing the cached statements first lets sqlite3_close_v2 release the connection at once
    // rather than keeping it until its last statement is gone.
    cache_.clear();  // statements first
    if (db_) sqlite3_close_v2(db_);
}

// If the connection no longer holds an error code (it reads SQLITE_OK), the rc passed in is used,
// so the result never claims success.
DbError Database::last_error(int rc) const {
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    if (code == SQLITE_OK) code = rc;
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    return DbError::sqlite(code, std::move(msg));
}

DbResult<void> Database::exec(std::string_view script) {
    // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view does not
    // guarantee.
    std::string text(script);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The message SQLite allocates must be released with sqlite3_free, and it is copied before
        // that.
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        int code = sqlite3_extended_errcode(db_);
        return std::unexpected(DbError::sqlite(code == SQLITE_OK ? rc : code, std::move(msg)));
    }
    return {};
}

DbResult<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused. Only the
    // first statement in sql is compiled; the text after it, reported through tail, is not run.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                &tail);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    // SQLite returns OK with no statement when the text holds only whitespace or comments.
    if (!stmt) return std::unexpected(DbError::sqlite(SQLITE_MISUSE, "empty statement"));
    return Statement(*this, stmt, std::string(sql));
}

// The key is the exact SQL text, so texts that differ only in spacing are prepared and cached
// separately. Entries are stored as unique_ptr, which keeps returned pointers valid when the map
// rehashes, until the Database is destroyed.
DbResult<Statement*> Database::cached(std::string_view sql) {
    std::string key(sql);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
        // Every reuse resets the statement, which also ends any read an earlier caller left open
        // on it.
        it->second->reset();
        return it->second.get();
    }
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    auto owned = std::make_unique<Statement>(std::move(*st));
    Statement* p = owned.get();
    cache_.emplace(std::move(key), std::move(owned));
    return p;
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// SQLite's autocommit flag is 0 exactly while a transaction is open.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// --- Transaction -----------------------------------------------------------

DbResult<Transaction> Transaction::begin(Database& db) {
    // IMMEDIATE takes the write lock right away, so a busy database fails here under the busy
    // time-out and not at a later write inside the transaction.
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return Transaction(db);
}

// Destroying it after commit() or rollback() does nothing, because both set db_ to null.
Transaction::~Transaction() { rollback(); }

DbResult<void> Transaction::commit() {
    // Committing a transaction that has already ended succeeds without doing anything.
    if (!db_) return {};
    auto r = db_->exec("COMMIT");
    if (!r) {
        // A failed COMMIT (for example SQLITE_BUSY) can leave the transaction open; rolling back
        // ensures the connection does not stay inside it.
        rollback();
        return r;
    }
    db_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (!db_) return;
    // SQLite ends the transaction by itself after some errors; the check skips a ROLLBACK that
    // would then fail, and any error of the ROLLBACK is ignored.
    if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
    db_ = nullptr;
}

}  // namespace vessard::state::sqlite

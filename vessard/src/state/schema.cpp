/*
 * Holds the released migration scripts and applies them to a database, tracking each one in the
 * bookkeeping table kMigrationsTable together with a 48-byte checksum of its script.
 * apply_migrations first creates that table, then refuses to go on if any row records success
 * false, and rejects any recorded version not in the list. It then walks the list in ascending
 * version order. An applied version must still match its recorded checksum. An unapplied one runs
 * in its own transaction with its bookkeeping row, and its elapsed time is written after the
 * commit. Failures come back as a MigrationError whose kind names the check that failed.
 */
#include "vessard/src/state/schema.hpp"

#include "vessard/src/state/sha384.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace vessard::state {

namespace {

// Released migration scripts. Their text is checksummed into every database
// they were applied to: never edit one, add a new migration instead.
constexpr std::string_view kMigration1 = R"sql(-- Recordings: one row per recording, keyed by a local number that is
-- never reused.
CREATE TABLE IF NOT EXISTS recordings (
    recording_index INTEGER PRIMARY KEY AUTOINCREMENT,
    recording_id TEXT,
    robot_id TEXT,
    robot_instance INTEGER,
    dataset_id TEXT,
    start_timestamp_ns INTEGER,
    stop_timestamp_ns INTEGER,
    expected_trace_count INTEGER,
    expected_trace_count_reported INTEGER NOT NULL DEFAULT 0,
    progress_reported TEXT NOT NULL DEFAULT 'pending',
    stopped_at DATETIME,
    cancelled_at DATETIME,
    backend_start_notified_at DATETIME,
    backend_stop_notified_at DATETIME,
    backend_cancel_notified_at DATETIME,
    created_at DATETIME NOT NULL,
    last_updated DATETIME NOT NULL
);

-- Traces: one row per trace, keyed by the UUID the daemon mints. The
-- recording_index refers to recordings by convention only (no foreign key);
-- deleting a recording deletes its traces in the same transaction.
CREATE TABLE IF NOT EXISTS traces (
    trace_id TEXT PRIMARY KEY,
    recording_index INTEGER NOT NULL,
    write_status TEXT NOT NULL DEFAULT 'pending',
    registration_status TEXT NOT NULL DEFAULT 'pending',
    upload_status TEXT NOT NULL DEFAULT 'pending',
    data_type TEXT,
    data_type_name TEXT,
    path TEXT,
    bytes_written INTEGER NOT NULL DEFAULT 0,
    total_bytes INTEGER NOT NULL DEFAULT 0,
    bytes_uploaded INTEGER NOT NULL DEFAULT 0,
    error_code TEXT,
    error_message TEXT,
    upload_session_uris TEXT,
    created_at DATETIME NOT NULL,
    last_updated DATETIME NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_recordings_stopped_at ON recordings (stopped_at);
CREATE INDEX IF NOT EXISTS idx_recordings_cancelled_at ON recordings (cancelled_at);
CREATE INDEX IF NOT EXISTS idx_recordings_source ON recordings (robot_id, robot_instance, recording_index);
CREATE INDEX IF NOT EXISTS idx_recordings_start_notify ON recordings (recording_id, backend_start_notified_at);
-- Leads with recording_index, so it also serves every per-recording lookup.
CREATE INDEX IF NOT EXISTS idx_traces_recording_upload ON traces (recording_index, upload_status);
CREATE INDEX IF NOT EXISTS idx_traces_write_status ON traces (write_status);
CREATE INDEX IF NOT EXISTS idx_traces_registration_status ON traces (registration_status);
CREATE INDEX IF NOT EXISTS idx_traces_upload_status ON traces (upload_status);
)sql";

// The UPDATE runs in the same transaction as the ALTERs, so traces already uploaded at that time
// get a completion time at once.
constexpr std::string_view kMigration2 = R"sql(-- Backend acknowledgement of each trace's completion report, and how often
-- the report has been re-driven.
ALTER TABLE traces ADD COLUMN completion_reported_at DATETIME;
ALTER TABLE traces ADD COLUMN completion_report_attempts INTEGER NOT NULL DEFAULT 0;
-- Traces uploaded before this migration reported their completion under the
-- earlier rules.
UPDATE traces SET completion_reported_at = last_updated WHERE upload_status = 'uploaded';
)sql";

// Adding only a nullable column leaves existing rows with video_codec NULL, which decode_trace_row
// accepts through opt_text.
constexpr std::string_view kMigration3 = R"sql(-- The encode mode a video trace was started with, so that its registration
-- lists the files it really has whatever the configuration says later. NULL
-- for traces that are not video and for traces made before this migration.
ALTER TABLE traces ADD COLUMN video_codec TEXT;
)sql";

// Entries are version, description and script. Array order does not matter because
// apply_migrations sorts by version, but any version recorded in a database must stay listed or
// the run fails as Missing.
constexpr Migration kMigrations[] = {
    {1, "initial", kMigration1},
    {2, "trace completion reported", kMigration2},
    {3, "trace video codec", kMigration3},
};

using sqlite::Database;
using sqlite::DbError;

// Holds the checksum blob exactly as stored, for a byte-by-byte comparison with the recomputed
// one.
struct Applied {
    std::vector<unsigned char> checksum;
};

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

// The checksum covers the exact script text, so any change to a released script, even whitespace,
// fails the next run as Modified.
std::array<unsigned char, 48> migration_checksum(std::string_view script) { return sha384(script); }

MigrationError MigrationError::dirty(std::int64_t v) { return MigrationError(Kind::Dirty, v); }
MigrationError MigrationError::missing(std::int64_t v) { return MigrationError(Kind::Missing, v); }
MigrationError MigrationError::modified(std::int64_t v) { return MigrationError(Kind::Modified, v); }
// Only the display text of the database error is kept, so the MigrationError holds no DbError.
MigrationError MigrationError::execute(std::int64_t v, DbError error) {
    MigrationError e(Kind::Execute, v);
    e.database_error_ = error.display();
    return e;
}
// Database errors are not tied to one migration, so they carry version 0, which display() never
// shows.
MigrationError MigrationError::database(DbError error) {
    MigrationError e(Kind::Database, 0);
    e.database_error_ = error.display();
    return e;
}

std::string MigrationError::display() const {
    switch (kind_) {
        case Kind::Dirty:
            return fmt::format("migration {} is partially applied; the database needs manual repair", version_);
        case Kind::Missing:
            return fmt::format("migration {} was previously applied but is missing in the resolved migrations",
                               version_);
        case Kind::Modified: return fmt::format("migration {} was previously applied but has been modified", version_);
        case Kind::Execute: return fmt::format("while executing migration {}: {}", version_, database_error_);
        case Kind::Database: return fmt::format("while executing migrations: {}", database_error_);
    }
    return {};
}

std::expected<void, MigrationError> apply_migrations(Database& db) { return apply_migrations(db, migrations()); }

std::expected<void, MigrationError> apply_migrations(Database& db, std::span<const Migration> list) {
    // Wraps any database failure outside a script's own execution as Kind::Database.
    auto fail = [](DbError e) { return std::unexpected(MigrationError::database(std::move(e))); };

    // 1. Bookkeeping table.
    if (auto r = db.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} ("
                                     "version BIGINT PRIMARY KEY, "
                                     "description TEXT NOT NULL, "
                                     "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                                     "success BOOLEAN NOT NULL, "
                                     "checksum BLOB NOT NULL, "
                                     "execution_time BIGINT NOT NULL)",
                                     kMigrationsTable));
        !r)
        return fail(r.error());

    // 2. A half-applied migration is never repaired automatically.
    {
        // Picks the lowest version with success false; since the step returns on the first row,
        // only one dirty version is ever reported.
        auto st = db.prepare(
            fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", kMigrationsTable));
        if (!st) return fail(st.error());
        auto row = st->step();
        if (!row) return fail(row.error());
        if (*row) return std::unexpected(MigrationError::dirty(st->column_int64(0)));
    }

    // 3. Every recorded version must be one of ours.
    std::map<std::int64_t, Applied> applied;
    {
        auto st = db.prepare(fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable));
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            // Version is the primary key, so each version appears once in the map.
            applied[st->column_int64(0)] = Applied{st->column_blob(1)};
        }
    }
    for (const auto& [version, _] : applied) {
        // Each recorded version is looked up by a linear scan of the list, before any script runs.
        bool known = std::any_of(list.begin(), list.end(), [&](const Migration& m) { return m.version == version; });
        if (!known) return std::unexpected(MigrationError::missing(version));
    }

    // 4./5. Check or apply each migration in ascending order.
    std::vector<Migration> ordered(list.begin(), list.end());
    // Sorting means lower versions run first whatever the list order; a list of {3, 1, 2} runs 1,
    // 2, 3.
    std::sort(ordered.begin(), ordered.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    for (const auto& m : ordered) {
        auto checksum = migration_checksum(m.script);
        if (auto it = applied.find(m.version); it != applied.end()) {
            // The four-iterator std::equal also returns false when the lengths differ, so a stored
            // blob of another length counts as modified.
            if (!std::equal(it->second.checksum.begin(), it->second.checksum.end(), checksum.begin(), checksum.end()))
                return std::unexpected(MigrationError::modified(m.version));
            continue;
        }
        auto started = std::chrono::steady_clock::now();
        // The script and its bookkeeping insert share one transaction, so a failing script leaves
        // neither its changes nor a row behind.
        auto tx = sqlite::Transaction::begin(db);
        if (!tx) return fail(tx.error());
        if (auto r = db.exec(m.script); !r) {
            tx->rollback();
            return std::unexpected(MigrationError::execute(m.version, r.error()));
        }
        auto ins = db.prepare(fmt::format(
            "INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?1, ?2, TRUE, ?3, -1)",
            kMigrationsTable));
        if (!ins) return fail(ins.error());
        // The row is inserted with success TRUE and execution_time -1; the real duration replaces
        // -1 after the commit.
        ins->bind(1, m.version).bind(2, m.description).bind_blob(3, checksum.data(), checksum.size());
        if (auto r = ins->execute(); !r) return fail(r.error());
        if (auto r = tx->commit(); !r) return fail(r.error());

        // Measured on the steady clock, so wall-clock changes do not affect it. The value is in
        // nanoseconds and covers begin, script, insert and commit.
        auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
        auto upd = db.prepare(fmt::format("UPDATE {} SET execution_time = ?1 WHERE version = ?2", kMigrationsTable));
        if (!upd) return fail(upd.error());
        upd->bind(1, static_cast<std::int64_t>(elapsed)).bind(2, m.version);
        if (auto r = upd->execute(); !r) return fail(r.error());
    }
    // Reached when every listed version is either verified or newly applied.
    return {};
}

}  // namespace vessard::state

// Database layout, migrations and opening the store.
#include "state_test_support.hpp"

#include "vessard/src/state/schema.hpp"
#include "vessard/src/state/sha384.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace {

using namespace state_test;

// Renders a 48-byte digest as lowercase hex, two characters per byte, so a SHA-384 result can be
// compared with a 96-character expected string.
std::string hex(const std::array<unsigned char, 48>& d) {
    std::string s;
    for (auto b : d) s += fmt::format("{:02x}", b);
    return s;
}

std::vector<std::string> columns(sqlite::Database& db, const std::string& table) {
    auto st = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    EXPECT_TRUE(st.has_value());
    st->bind(1, table);
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->column_text(0));
    return out;
}

// Like columns, but for an index: key column names are ordered by their position (seqno) in the
// index, so the column order of a composite index is checked too.
std::vector<std::string> index_columns(sqlite::Database& db, const std::string& index) {
    auto st = db.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
    st->bind(1, index);
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->column_text(0));
    return out;
}

// Opens a second, plain connection with default options that bypasses the store, so tests can
// inspect or tamper with rows directly. It is also used on a path with no file yet, to get an
// empty database that migrations are applied to by hand.
std::unique_ptr<sqlite::Database> open_raw(const fs::path& p) {
    auto d = sqlite::Database::open(p, sqlite::OpenOptions{});
    EXPECT_TRUE(d.has_value()) << d.error().display();
    return std::move(*d);
}

// Checks sha384 against fixed expected digests for an empty input, a three-byte input and a longer
// input.
TEST(Sha384, KnownDigests) {
    EXPECT_EQ(hex(sha384("")),
              "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
    EXPECT_EQ(hex(sha384("abc")),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    // Two blocks of padding.
    EXPECT_EQ(hex(sha384("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
                         "rsmnopqrstnopqrstu")),
              "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039");
}

// Opening a fresh path through the store must leave the exact column lists, exactly eight idx_
// indexes, one successful bookkeeping row per migration with a 48-byte checksum, and WAL journal
// mode.
TEST(Schema, FreshDatabaseHasTablesIndexesAndBookkeeping) {
    TempDir dir;
    auto path = dir.path() / "state.db";
    {
        // The store lives in an inner scope so it is destroyed, closing its connections, before
        // the raw connection reads the file.
        auto s = SqliteStateStore::open_blocking(path);
        ASSERT_TRUE(s.has_value()) << s.error().display();
    }
    auto db = open_raw(path);
    EXPECT_EQ(columns(*db, "recordings"),
              (std::vector<std::string>{"recording_index", "recording_id", "robot_id", "robot_instance", "dataset_id",
                                        "start_timestamp_ns", "stop_timestamp_ns", "expected_trace_count",
                                        "expected_trace_count_reported", "progress_reported", "stopped_at",
                                        "cancelled_at", "backend_start_notified_at", "backend_stop_notified_at",
                                        "backend_cancel_notified_at", "created_at", "last_updated"}));
    EXPECT_EQ(columns(*db, "traces"),
              (std::vector<std::string>{"trace_id", "recording_index", "write_status", "registration_status",
                                        "upload_status", "data_type", "data_type_name", "path", "bytes_written",
                                        "total_bytes", "bytes_uploaded", "error_code", "error_message",
                                        "upload_session_uris", "created_at", "last_updated", "completion_reported_at",
                                        "completion_report_attempts", "video_codec"}));
    const std::vector<std::pair<std::string, std::vector<std::string>>> indexes = {
        {"idx_recordings_stopped_at", {"stopped_at"}},
        {"idx_recordings_cancelled_at", {"cancelled_at"}},
        {"idx_recordings_source", {"robot_id", "robot_instance", "recording_index"}},
        {"idx_recordings_start_notify", {"recording_id", "backend_start_notified_at"}},
        {"idx_traces_recording_upload", {"recording_index", "upload_status"}},
        {"idx_traces_write_status", {"write_status"}},
        {"idx_traces_registration_status", {"registration_status"}},
        {"idx_traces_upload_status", {"upload_status"}},
    };
    for (const auto& [name, cols] : indexes) EXPECT_EQ(index_columns(*db, name), cols) << name;
    // Counting every idx_-prefixed index pins the total at 8, so an extra index that is not in the
    // list above fails the test even when every listed one matches.
    auto count = db->prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
    ASSERT_TRUE(*count->step());
    EXPECT_EQ(count->column_int64(0), 8);

    auto rows = db->prepare("SELECT version, description, success, length(checksum), checksum, execution_time FROM " +
                            std::string(kMigrationsTable) + " ORDER BY version");
    std::vector<std::int64_t> versions;
    while (*rows->step()) {
        versions.push_back(rows->column_int64(0));
        EXPECT_EQ(rows->column_int64(2), 1);
        // A 48-byte checksum is the SHA-384 size, and the blob itself must equal
        // migration_checksum of that migration's script.
        EXPECT_EQ(rows->column_int64(3), 48);
        auto m = migrations()[versions.size() - 1];
        EXPECT_EQ(rows->column_text(1), m.description);
        auto expected = migration_checksum(m.script);
        auto blob = rows->column_blob(4);
        EXPECT_TRUE(std::equal(blob.begin(), blob.end(), expected.begin(), expected.end()));
        EXPECT_GE(rows->column_int64(5), 0);  // measured after the commit
    }
    EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2, 3}));

    // journal_mode is stored in the database file, so the raw connection sees the wal mode that
    // the store set.
    auto mode = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
}

// A second open of an up-to-date database must leave the bookkeeping table untouched. installed_on
// and execution_time would differ if any migration were re-run or re-recorded.
TEST(Schema, ReopeningRunsNoMigration) {
    TempDir dir;
    auto path = dir.path() / "state.db";
    ASSERT_TRUE(SqliteStateStore::open_blocking(path).has_value());
    auto db = open_raw(path);
    // group_concat folds every bookkeeping row into one text, so the whole table compares with a
    // single string equality.
    auto snapshot = [&] {
        auto st = db->prepare("SELECT group_concat(version || ':' || installed_on || ':' || execution_time, ';') FROM " +
                              std::string(kMigrationsTable));
        EXPECT_TRUE(*st->step());
        return st->column_text(0);
    };
    auto before = snapshot();
    ASSERT_TRUE(SqliteStateStore::open_blocking(path).has_value());
    EXPECT_EQ(snapshot(), before);
}

// Builds a database at version 1 only and seeds one uploaded trace and one failed trace, then lets
// the store apply the later migrations. The uploaded trace gets completion_reported_at copied from
// last_updated, the failed one stays NULL, and both start with zero attempts.
TEST(Schema, UpgradeFromVersionOneStampsUploadedTraces) {
    TempDir dir;
    auto path = dir.path() / "state.db";
    {
        auto db = open_raw(path);
        // first(1) takes only migration 1, which leaves versions 2 and 3 for open_blocking to
        // apply.
        ASSERT_TRUE(apply_migrations(*db, migrations().first(1)).has_value());
        ASSERT_TRUE(db->exec("INSERT INTO traces (trace_id, recording_index, upload_status, created_at, last_updated) "
                             "VALUES ('up', 1, 'uploaded', '2024-01-01 00:00:00', '2024-05-06 07:08:09.5'), "
                             "('bad', 1, 'failed', '2024-01-01 00:00:00', '2024-05-06 07:08:09')")
                        .has_value());
    }
    auto s = SqliteStateStore::open_blocking(path);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto up = s->with_reader_blocking([](sqlite::Database& db) { return ops::get_trace(db, "up"); });
    auto bad = s->with_reader_blocking([](sqlite::Database& db) { return ops::get_trace(db, "bad"); });
    ASSERT_TRUE(up && *up && bad && *bad);
    EXPECT_EQ((*up)->completion_reported_at, (*up)->last_updated);
    // The seeded fractional ".5" reads back as ".500", so the copied stamp keeps millisecond
    // precision through the migration and format_timestamp.
    EXPECT_EQ(format_timestamp(*(*up)->completion_reported_at), "2024-05-06 07:08:09.500");
    EXPECT_FALSE((*bad)->completion_reported_at.has_value());
    EXPECT_EQ((*up)->completion_report_attempts, 0);
    EXPECT_EQ((*bad)->completion_report_attempts, 0);
}

// Each case tampers with the bookkeeping of a fully migrated database over a raw connection.
// Reopening must then fail with a Migration error whose text names the version and the kind of
// mismatch.
TEST(Schema, RefusesForeignHistory) {
    struct Case {
        const char* name;
        const char* tamper;  // run on a migrated database
        const char* error;
    };
    const std::string t(kMigrationsTable);
    const std::vector<Case> cases = {
        {"modified", "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 1",
         "migration 1 was previously applied but has been modified"},
        {"unknown version",
         "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
         "VALUES (99, 'future', TRUE, zeroblob(48), 1)",
         "migration 99 was previously applied but is missing in the resolved migrations"},
        {"dirty", "UPDATE schema_migrations SET success = FALSE WHERE version = 2",
         "migration 2 is partially applied; the database needs manual repair"},
    };
    // A fresh directory per case keeps one case's tampering from leaking into the next.
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir.path() / "state.db";
        ASSERT_TRUE(SqliteStateStore::open_blocking(path).has_value());
        {
            auto db = open_raw(path);
            ASSERT_TRUE(db->exec(c.tamper).has_value()) << c.name;
        }
        auto s = SqliteStateStore::open_blocking(path);
        ASSERT_FALSE(s.has_value()) << c.name;
        EXPECT_EQ(s.error().kind(), StateStoreError::Kind::Migration) << c.name;
        EXPECT_EQ(s.error().display(), c.error) << c.name;
    }
}

// A bookkeeping row with success = FALSE stops the open before any later script runs. traces
// therefore keeps the 16 columns of version 1 instead of the 19 that the full layout checked above
// has.
TEST(Schema, DirtyDatabaseRunsNoScript) {
    TempDir dir;
    auto path = dir.path() / "state.db";
    {
        auto db = open_raw(path);
        ASSERT_TRUE(apply_migrations(*db, migrations().first(1)).has_value());
        ASSERT_TRUE(db->exec("UPDATE schema_migrations SET success = FALSE WHERE version = 1").has_value());
    }
    ASSERT_FALSE(SqliteStateStore::open_blocking(path).has_value());
    auto db = open_raw(path);
    EXPECT_EQ(columns(*db, "traces").size(), 16u);  // migration 2 never ran
}

// A script whose second statement fails must also undo its first statement. Table a is absent
// afterwards and no bookkeeping row is written, so a script and its record commit together or not
// at all.
TEST(Schema, FailingScriptRollsBackAndNamesVersion) {
    TempDir dir;
    auto db = open_raw(dir.path() / "x.db");
    // The insert targets a table that does not exist, so the failure comes from the database after
    // CREATE TABLE a has already run.
    const Migration broken[] = {
        {1, "initial", "CREATE TABLE a (x INTEGER); INSERT INTO nowhere VALUES (1);"},
    };
    auto r = apply_migrations(*db, broken);
    ASSERT_FALSE(r.has_value());
    // The error text puts the failing migration's version ahead of the database's own message.
    EXPECT_TRUE(r.error().display().starts_with("while executing migration 1: error returned from database"))
        << r.error().display();
    auto st = db->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('a')");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int64(0), 0);
    auto rows = db->prepare("SELECT COUNT(*) FROM schema_migrations");
    ASSERT_TRUE(*rows->step());
    EXPECT_EQ(rows->column_int64(0), 0);
}

// Deleting the newest recording must not let its index be handed out again: c's index is above
// b's. Separately, a trace may name a recording_index that has no recording row.
TEST(Schema, RecordingIndexNeverReusedAndOrphanTracesAllowed) {
    TempDir dir;
    auto path = dir.path() / "state.db";
    auto s = SqliteStateStore::open_blocking(path);
    ASSERT_TRUE(s.has_value());
    auto create = [&] {
        return s->with_writer_blocking(
            [](sqlite::Database& db) { return ops::create_recording(db, "r", 0, std::nullopt, 1); });
    };
    auto a = create();
    auto b = create();
    ASSERT_TRUE(a && b);
    EXPECT_LT(a->recording_index, b->recording_index);
    ASSERT_TRUE(s->with_writer_blocking([&](sqlite::Database& db) {
        return ops::delete_recording_cascade(db, b->recording_index);
    }));
    auto c = create();
    ASSERT_TRUE(c);
    EXPECT_GT(c->recording_index, b->recording_index);

    auto db = open_raw(path);
    // Index 999 belongs to no recording, yet the insert succeeds, so traces accepts rows that
    // point at no recording.
    ASSERT_TRUE(db->exec("INSERT INTO traces (trace_id, recording_index, created_at, last_updated) VALUES ('o', 999, "
                         "'2024-01-01 00:00:00', '2024-01-01 00:00:00')")
                    .has_value());
    auto t = s->with_reader_blocking([](sqlite::Database& d) { return ops::get_trace(d, "o"); });
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->recording_index, 999);
    // Only the id, the index and the timestamps were given, so the statuses come from column
    // defaults, all read back as Pending, and the three byte counters default to zero.
    EXPECT_EQ((*t)->write_status, TraceWriteStatus::Pending);
    EXPECT_EQ((*t)->registration_status, TraceRegistrationStatus::Pending);
    EXPECT_EQ((*t)->upload_status, TraceUploadStatus::Pending);
    EXPECT_EQ((*t)->bytes_written + (*t)->total_bytes + (*t)->bytes_uploaded, 0);
}

// A umask of 0 is set around the open so that any 0600 mode seen must come from the store itself
// rather than the process mask. The mask is restored straight after the open.
TEST(StoreOpen, CreatesMissingDirectoriesAndPrivateFilesWhateverTheUmask) {
    TempDir dir;
    auto path = dir.path() / "a" / "b" / "state.db";
    mode_t old = ::umask(0);  // the most permissive umask
    auto s = SqliteStateStore::open_blocking(path);
    ::umask(old);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    // A write makes sure the WAL and its index are in use.
    ASSERT_TRUE(s->with_writer_blocking(
        [](sqlite::Database& db) { return ops::create_recording(db, "r", 1, std::nullopt, 1); }));
    // The empty suffix is the database file itself. -wal and -shm are SQLite's write-ahead log and
    // shared-memory index, and each must also be 0600.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path p = path;
        p += suffix;
        struct stat sb {};
        ASSERT_EQ(::stat(p.c_str(), &sb), 0) << p;
        // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
        EXPECT_EQ(sb.st_mode & 0777, 0600u) << p;
    }
}

// Two open failures are checked. A path under a regular file gives an Io error naming that path
// and the OS error, and a file of non-database bytes gives a Database error.
TEST(StoreOpen, FailuresCarryTheirKindAndText) {
    TempDir dir;
    {
        // The file named plain stands where a directory is needed, so preparing the parent
        // directory fails with ENOTDIR.
        std::ofstream(dir.path() / "plain") << "x";
        auto s = SqliteStateStore::open_blocking(dir.path() / "plain" / "state.db");
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), StateStoreError::Kind::Io);
        EXPECT_TRUE(s.error().display().starts_with("failed to prepare state directory " +
                                                    (dir.path() / "plain").string() + ": Not a directory (os error 20)"))
            << s.error().display();
    }
    {
        auto junk = dir.path() / "junk.db";
        // 4096 bytes of 'j' occupy where the database header would be, so SQLite rejects the file.
        std::ofstream(junk) << std::string(4096, 'j');
        auto s = SqliteStateStore::open_blocking(junk);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), StateStoreError::Kind::Database);
        EXPECT_NE(s.error().display().find("file is not a database"), std::string::npos) << s.error().display();
    }
}

}  // namespace

// Start-up recovery against a seeded crashed-run database and old spool files.
#include "vessard/src/lifecycle/recovery.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard_shared/src/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace log = vessard_shared::log;
namespace recovery = vessard::lifecycle::recovery;
using namespace vessard::state;
using vessard::runtime::Runtime;
using vessard::runtime::Task;

// own() keeps only events whose target equals this, so log lines from the store, the runtime or
// other modules never enter the counts and messages the tests compare.
constexpr std::string_view kTarget = "vessard::lifecycle::recovery";

using testkit::TempDir;

// Sets a file's (or a link's own) modification time `secs` seconds ago.
void age(const fs::path& p, int secs) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Both stamps start at now and only times[1], the modification time in utimensat's order, is
    // moved back; for example, secs = 120 leaves the access time current and the modification time
    // two minutes ago.
    timespec times[2] = {now, now};
    times[1].tv_sec -= secs;
    // AT_SYMLINK_NOFOLLOW stamps a symbolic link itself rather than its target, which the spool
    // tests need to make a link look old while the directory it points to keeps its own time.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Creates any missing parent directories, writes a small body and then ages the file, so touch(p,
// 0) gives a file stamped now and touch(p, 120) one two minutes old.
void touch(const fs::path& p, int secs_old) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "chunk";
    age(p, secs_old);
}

// Each test gets its own temporary directory holding the recordings root and the state database.
// The store sits in an optional because it can only be emplaced after open_blocking has succeeded.
class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "recordings";
        fs::create_directories(root);
        auto s = SqliteStateStore::open_blocking(dir.path() / "state.db");
        ASSERT_TRUE(s.has_value()) << s.error().display();
        store.emplace(std::move(*s));
    }

    void sql(const std::string& text) {
        // Raw SQL goes through the writer so that seeding shares the store's connection; a failure
        // reports the statement alongside the error.
        auto r = store->with_writer_blocking([&](sqlite::Database& db) { return db.exec(text); });
        ASSERT_TRUE(r.has_value()) << r.error().display() << "\n" << text;
    }
    std::int64_t recording(const std::string& extra_columns = "", const std::string& extra_values = "") {
        auto r = store->with_writer_blocking([&](sqlite::Database& db) -> sqlite::DbResult<std::int64_t> {
            // extra_columns and extra_values must each begin with ", " because they are appended
            // to fixed lists. For example, recording(", stopped_at", ", '2024-01-01 00:00:01'")
            // also sets stopped_at. The row id that comes back serves as the recording index.
            auto e = db.exec("INSERT INTO recordings (robot_id, created_at, last_updated" + extra_columns +
                             ") VALUES ('r', '2024-01-01 00:00:00', '2024-01-01 00:00:00'" + extra_values + ")");
            if (!e) return std::unexpected(e.error());
            return db.last_insert_rowid();
        });
        EXPECT_TRUE(r.has_value());
        return *r;
    }
    void trace(const std::string& id, std::int64_t rec, const std::string& write, const std::string& reg = "pending",
               const std::string& up = "pending", const std::string& updated = "2024-01-01 00:00:00") {
        // Values are spliced into the statement as quoted text, so ids and statuses must not
        // contain a quote. `updated` fills both created_at and last_updated, which lets a caller
        // choose how old a trace looks.
        sql("INSERT INTO traces (trace_id, recording_index, write_status, registration_status, upload_status, "
            "created_at, last_updated) VALUES ('" +
            id + "', " + std::to_string(rec) + ", '" + write + "', '" + reg + "', '" + up + "', '" + updated + "', '" +
            updated + "')");
    }
    std::optional<RecordingRow> row(std::int64_t idx) {
        auto r = store->with_reader_blocking([&](sqlite::Database& db) { return ops::get_recording(db, idx); });
        EXPECT_TRUE(r.has_value());
        return *r;
    }
    std::optional<TraceRow> trace_row(const std::string& id) {
        auto r = store->with_reader_blocking([&](sqlite::Database& db) { return ops::get_trace(db, id); });
        EXPECT_TRUE(r.has_value());
        return *r;
    }
    // block_on runs the recovery coroutine to completion before returning, so every check after
    // recover() sees its finished effects on rows and disk.
    void recover() {
        rt.block_on([&]() -> Task<void> { co_await recovery::run_startup_recovery(*store, root); });
    }
    std::vector<log::CapturedLog::Event> own(log::CapturedLog& cap) {
        std::vector<log::CapturedLog::Event> out;
        for (auto& e : cap.events())
            if (e.target == kTarget) out.push_back(e);
        return out;
    }

    TempDir dir;
    fs::path root;
    Runtime rt{2};
    std::optional<SqliteStateStore> store;
};

TEST_F(Recovery, EmptyDatabaseAndRootLogNothing) {
    log::ScopedCapture cap;
    recover();
    EXPECT_TRUE(own(cap.log()).empty());
}

// Eight traces across six recordings cover each recovery step: pipeline rows left mid-step, traces
// still writing, spool chunks of several ages, and recordings with no trace, a cut trace or a
// failed trace.
TEST_F(Recovery, CrashedRunIsPutBackInOrder) {
    const auto complete = recording();                                 // all traces written, never stopped
    const auto empty = recording(", stopped_at", ", '2024-01-01 00:00:01'");  // stopped, no trace at all
    const auto mixed = recording();                                    // one written, one cut by the crash
    const auto cancelled = recording(", cancelled_at", ", '2024-01-01 00:00:02'");
    const auto stale = recording();                                    // a trace still writing, long idle
    const auto settled = recording(", stopped_at", ", '2024-01-01 00:00:03'");  // one trace failed while running
    trace("c1", complete, "written", "registering", "pending");
    trace("c2", complete, "written", "registered", "uploading");
    trace("m1", mixed, "written", "registered", "queued");
    // Sixty seconds idle makes m2 a stale writing trace, like s1. x1 is just as much in writing
    // but belongs to a cancelled recording.
    trace("m2", mixed, "writing", "pending", "pending", format_timestamp(utc_now() - std::chrono::seconds(60)));
    trace("f1", settled, "written");
    trace("f2", settled, "failed");
    trace("x1", cancelled, "writing", "pending", "pending", format_timestamp(utc_now()));
    trace("s1", stale, "writing", "pending", "pending", format_timestamp(utc_now() - std::chrono::seconds(60)));
    // Only these four recordings get a directory. The stale recording has none, so purging a
    // partial recording must cope with a directory that does not exist.
    for (auto idx : {complete, empty, mixed, settled})
        touch(recovery::recording_directory(root, idx) / "data.json", 0);
    const fs::path spool = root / ".rgb_spool";
    touch(spool / "old.chunk", 120);
    // 31 seconds old and three levels down, so this chunk checks that age and depth are both
    // handled. The fresh chunk at 0 seconds must survive.
    touch(spool / "deep" / "er" / "old.chunk", 31);
    touch(spool / "fresh.chunk", 0);

    log::ScopedCapture cap;
    recover();

    auto events = own(cap.log());
    std::vector<std::string> messages;
    for (const auto& e : events) messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"re-armed stale pipeline rows from prior run",
                                                  "marked stale writing traces as failed",
                                                  "reclaimed stale producer video spool chunks",
                                                  "partial-recording sweep completed"}));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].field("count"), "2");
    // Two stale writing traces, m2 and s1. x1 is left out because its recording was already
    // cancelled.
    EXPECT_EQ(events[1].field("count"), "2");
    // The 120- and 31-second chunks are reclaimed; fresh.chunk stays.
    EXPECT_EQ(events[2].field("count"), "2");
    // Purged are empty, mixed and stale. Preserved are complete, cancelled and settled, three of
    // each out of six.
    EXPECT_EQ(events[3].field("purged"), "3");
    EXPECT_EQ(events[3].field("preserved"), "3");
    for (const auto& e : events) EXPECT_EQ(e.level, log::Level::Info);

    // Rows.
    EXPECT_FALSE(row(complete)->cancelled_at.has_value());
    // A trace that failed while the daemon ran does not make its recording
    // partial: it is kept as it would be without a restart.
    EXPECT_FALSE(row(settled)->cancelled_at.has_value());
    EXPECT_EQ(trace_row("f1")->write_status, TraceWriteStatus::Written);
    EXPECT_TRUE(fs::exists(recovery::recording_directory(root, settled) / "data.json"));
    // Each partial recording is marked cancelled and its progress is set to reported.
    for (auto idx : {empty, mixed, stale}) {
        auto r = row(idx);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->cancelled_at.has_value()) << idx;
        EXPECT_EQ(r->progress_reported, ProgressReportStatus::Reported);
    }
    EXPECT_EQ(trace_row("c1")->registration_status, TraceRegistrationStatus::Pending);
    EXPECT_EQ(trace_row("c2")->upload_status, TraceUploadStatus::Retrying);
    auto m1 = trace_row("m1");
    EXPECT_EQ(m1->write_status, TraceWriteStatus::Written);
    EXPECT_EQ(m1->upload_status, TraceUploadStatus::Failed);
    EXPECT_EQ(m1->registration_status, TraceRegistrationStatus::Registered);
    auto s1 = trace_row("s1");
    EXPECT_EQ(s1->write_status, TraceWriteStatus::Failed);
    EXPECT_EQ(s1->error_code, TraceErrorCode::WriteFailed);
    EXPECT_EQ(s1->error_message, "daemon exited before encoding finished");
    EXPECT_EQ(trace_row("x1")->write_status, TraceWriteStatus::Writing);  // cancelled: not listed

    // Disk.
    EXPECT_TRUE(fs::exists(recovery::recording_directory(root, complete) / "data.json"));
    EXPECT_FALSE(fs::exists(recovery::recording_directory(root, empty)));
    EXPECT_FALSE(fs::exists(recovery::recording_directory(root, mixed)));
    EXPECT_FALSE(fs::exists(spool / "old.chunk"));
    EXPECT_FALSE(fs::exists(spool / "deep" / "er" / "old.chunk"));
    // Reclaiming deletes chunk files only; the directories that held them stay.
    EXPECT_TRUE(fs::is_directory(spool / "deep" / "er"));
    EXPECT_TRUE(fs::exists(spool / "fresh.chunk"));

    // A second start finds every former partial recording cancelled.
    cap.log().clear();
    recover();
    events = own(cap.log());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "partial-recording sweep completed");
    EXPECT_EQ(events[0].field("purged"), "0");
    // All six recordings are now preserved: the three purged ones now carry cancelled_at, and
    // nothing is left to re-arm, fail or reclaim, so the sweep's line is the only one logged.
    EXPECT_EQ(events[0].field("preserved"), "6");
}

// Many recordings of every kind, read by the sweep in one go: each one's
// outcome depends only on its own traces, never on a neighbour's.
TEST_F(Recovery, SweepOverManyRecordingsJudgesEachOnItsOwnTraces) {
    enum class Kind {
        Complete,      // written traces only: kept
        FailedBefore,  // written and one failed while the daemon ran: kept
        Cancelled,     // cancelled before the crash, with a cut trace: kept, untouched
        NoTraces,      // nothing recorded: partial
        CutWriting,    // a trace writing long idle (failed by the stale sweep): partial
        CutRecent,     // a trace writing just now: partial
        CutPending,    // a trace never started: partial
    };
    constexpr int kKinds = 7;
    constexpr int kRecordings = 7 * 40;
    const std::string old = format_timestamp(utc_now() - std::chrono::seconds(120));
    const std::string fresh = format_timestamp(utc_now());
    struct Made {
        std::int64_t index;
        Kind kind;
    };
    std::vector<Made> made;
    for (int i = 0; i < kRecordings; ++i) {
        // Kinds interleave unevenly, so neighbours differ.
        const auto kind = static_cast<Kind>((i * 3 + i / kKinds) % kKinds);
        const auto idx = kind == Kind::Cancelled ? recording(", cancelled_at", ", '2024-01-01 00:00:02'")
                                                 : recording(", stopped_at", ", '2024-01-01 00:00:01'");
        made.push_back({idx, kind});
        const std::string id = "t" + std::to_string(idx) + "_";
        // Between one and three written traces first; the last one decides.
        for (int k = 0; k <= i % 3; ++k) trace(id + std::to_string(k), idx, "written", "registered", "uploaded", old);
        switch (kind) {
            case Kind::Complete: break;
            case Kind::FailedBefore: trace(id + "f", idx, "failed", "pending", "pending", old); break;
            case Kind::Cancelled: trace(id + "c", idx, "writing", "pending", "pending", old); break;
            case Kind::NoTraces: sql("DELETE FROM traces WHERE recording_index = " + std::to_string(idx)); break;
            case Kind::CutWriting: trace(id + "w", idx, "writing", "pending", "pending", old); break;
            case Kind::CutRecent: trace(id + "r", idx, "writing", "pending", "pending", fresh); break;
            case Kind::CutPending: trace(id + "p", idx, "pending", "pending", "pending", old); break;
        }
        if (kind != Kind::Cancelled) touch(recovery::recording_directory(root, idx) / "data.json", 0);
    }

    const auto kept = [](Kind k) { return k == Kind::Complete || k == Kind::FailedBefore || k == Kind::Cancelled; };
    std::uint64_t want_purged = 0;
    // Only the four partial kinds count toward purged; the expected preserved count is the
    // remainder of made.size().
    for (const auto& m : made) want_purged += kept(m.kind) ? 0 : 1;
    ASSERT_GT(want_purged, 0u);

    log::ScopedCapture cap;
    recover();
    auto events = own(cap.log());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "partial-recording sweep completed");
    EXPECT_EQ(events.back().field("purged"), std::to_string(want_purged));
    EXPECT_EQ(events.back().field("preserved"), std::to_string(made.size() - want_purged));
    for (const auto& e : events) EXPECT_EQ(e.level, log::Level::Info) << e.message;

    for (const auto& m : made) {
        auto r = row(m.index);
        ASSERT_TRUE(r);
        const auto dir = recovery::recording_directory(root, m.index);
        if (m.kind == Kind::Cancelled) {
            // The seeded stamp is unchanged, which shows the sweep leaves an already cancelled
            // recording as it was.
            EXPECT_EQ(r->cancelled_at, parse_timestamp("2024-01-01 00:00:02")) << m.index;
        } else if (kept(m.kind)) {
            EXPECT_FALSE(r->cancelled_at.has_value()) << m.index;
            EXPECT_TRUE(fs::exists(dir / "data.json")) << m.index;
        } else {
            EXPECT_TRUE(r->cancelled_at.has_value()) << m.index;
            EXPECT_FALSE(fs::exists(dir)) << m.index;
        }
    }
    // The next start keeps everything.
    cap.log().clear();
    // A second start with nothing partial left must purge nothing and preserve every recording.
    recover();
    events = own(cap.log());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("purged"), "0");
    EXPECT_EQ(events[0].field("preserved"), std::to_string(made.size()));
}

TEST_F(Recovery, ATraceListThatFailsStopsTheSweep) {
    const auto first = recording();
    const auto second = recording();
    const auto third = recording();
    // 'done' is not a TraceWriteStatus, so reading the second recording's trace list fails.
    trace("bad", second, "done");  // does not decode
    trace("t3", third, "writing", "pending", "pending", format_timestamp(utc_now()));
    log::ScopedCapture cap;
    recover();
    auto events = own(cap.log());
    ASSERT_EQ(events.size(), 1u);
    // The failure is the only event logged: the other steps find nothing to log here, and the
    // sweep reports a warning instead of its completed line.
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "partial-recording sweep failed (continuing)");
    EXPECT_EQ(events[0].field("error"),
              "error occurred while decoding column write_status: invalid TraceWriteStatus value: 'done'");
    // The first recording, with no trace, was judged and cancelled before the failure. The third,
    // with a trace writing just now, was never reached, so it stays uncancelled.
    EXPECT_TRUE(row(first)->cancelled_at.has_value());
    EXPECT_FALSE(row(third)->cancelled_at.has_value());
}

TEST(SpoolReclaim, AgeDepthLinksAndMissingRoot) {
    TempDir dir;
    const fs::path spool = dir.path() / ".rgb_spool";
    log::ScopedCapture cap;
    // A spool that does not exist yields a count of 0 and no log line.
    EXPECT_EQ(recovery::reclaim_spool_chunks(spool, std::chrono::seconds(30)), 0u);
    EXPECT_TRUE(cap.log().events().empty());

    touch(spool / "a" / "b" / "c" / "old.chunk", 300);
    touch(spool / "young.chunk", 5);
    fs::create_directories(dir.path() / "elsewhere");
    touch(dir.path() / "elsewhere" / "keep.chunk", 300);
    fs::create_symlink(dir.path() / "elsewhere", spool / "link");
    age(spool / "link", 300);
    // Two entries are reclaimed: the 300-second chunk three levels down and the aged link itself.
    // young.chunk at 5 seconds is under the 30-second limit.
    EXPECT_EQ(recovery::reclaim_spool_chunks(spool, std::chrono::seconds(30)), 2u);
    EXPECT_FALSE(fs::exists(spool / "a" / "b" / "c" / "old.chunk"));
    EXPECT_TRUE(fs::is_directory(spool / "a" / "b" / "c"));
    EXPECT_TRUE(fs::exists(spool / "young.chunk"));
    // The link is removed as an entry, but the walk never descends through it, so keep.chunk in
    // the directory it points to survives.
    EXPECT_FALSE(fs::is_symlink(spool / "link"));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "keep.chunk"));  // never followed
    EXPECT_TRUE(cap.log().events().empty());
}

// A producer may own the spool, but a link planted as the spool itself or as
// one of its directories never takes the walk elsewhere.
TEST(SpoolReclaim, ALinkedSpoolIsNeverWalked) {
    TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere";
    touch(elsewhere / "old.bin", 300);
    touch(elsewhere / "deep" / "old.bin", 300);
    const fs::path spool = dir.path() / ".rgb_spool";
    // Here the spool path itself is a directory link, so nothing is walked or deleted, and a
    // warning names the spool path.
    fs::create_directory_symlink(elsewhere, spool);
    log::ScopedCapture cap;
    EXPECT_EQ(recovery::reclaim_spool_chunks(spool, std::chrono::seconds(30)), 0u);
    EXPECT_TRUE(fs::exists(elsewhere / "old.bin"));
    EXPECT_TRUE(fs::exists(elsewhere / "deep" / "old.bin"));
    auto w = cap.log().find("failed to read spool directory; its chunks may relink");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->field("path"), spool.string());
    EXPECT_EQ(w->field("error"), spool.string() + " is a symbolic link where a directory is expected (not followed)");
}

TEST(SpoolReclaim, AnUnlistableRootIsReported) {
    TempDir dir;
    // A regular file given as the root cannot be listed; the call returns 0 and logs the same
    // warning as a linked spool.
    std::ofstream(dir.path() / "not-a-dir") << "x";
    log::ScopedCapture cap;
    EXPECT_EQ(recovery::reclaim_spool_chunks(dir.path() / "not-a-dir", std::chrono::seconds(30)), 0u);
    auto w = cap.log().find("failed to read spool directory; its chunks may relink");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->level, log::Level::Warn);
    EXPECT_EQ(w->field("path"), (dir.path() / "not-a-dir").string());
}

}  // namespace

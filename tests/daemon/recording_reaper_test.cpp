// The recording reaper's sweep against a real state store: which recordings
// are reclaimed, and what stays when a directory cannot be removed.
#include "vessard/src/cloud/watchers/recording_reaper.hpp"

#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard_shared/src/log.hpp"

#include "support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace daemon_test;
using vessard::runtime::Runtime;
using vessard::runtime::Task;
using vessard::state::SqliteStateStore;
namespace log = vessard_shared::log;

// Each test gets its own temporary directory holding the `state.db` store and a `recordings` root,
// and each recording's files live under that root in a subdirectory named after its index.
class ReaperTest : public ::testing::Test {
protected:
    // Both paths are built from `dir_`, which is declared first and so already exists here; the
    // recordings root is created up front so that a sweep always finds it.
    ReaperTest()
        : root_(dir_.path() / "recordings"),
          store_(std::move(*SqliteStateStore::open_blocking(dir_.path() / "state.db"))) {
        fs::create_directories(root_);
    }
    // The store is closed in the destructor body, which runs before any member, including `dir_`,
    // is destroyed.
    ~ReaperTest() override { store_.close_blocking(); }

    // Runs a raw SQL script on the writer connection. A failure is reported with the error's
    // display text, and as an ASSERT inside a helper it returns from this helper only, not from
    // the test.
    void sql(const std::string& script) {
        auto r = store_.with_writer_blocking([&](vessard::state::sqlite::Database& db) { return db.exec(script); });
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }

    // A recording row with the given bookkeeping columns and its directory.
    std::int64_t recording(const std::string& columns, const std::string& values) {
        sql(fmt::format("INSERT INTO recordings (created_at, last_updated{}) VALUES ('2024-01-01 00:00:00', "
                        "'2024-01-01 00:00:00'{})",
                        columns, values));
        auto idx = store_.with_reader_blocking([](vessard::state::sqlite::Database& db)
                                                   -> vessard::state::sqlite::DbResult<std::int64_t> {
            auto st = db.prepare("SELECT MAX(recording_index) FROM recordings");
            if (!st) return std::unexpected(st.error());
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            return st->column_int64(0);
        });
        // Builds `<root>/<index>/json/t/trace.json`. For index 3 that is
        // `recordings/3/json/t/trace.json`, a nested tree that a reclaim must delete recursively.
        fs::create_directories(root_ / std::to_string(*idx) / "json" / "t");
        write_file(root_ / std::to_string(*idx) / "json" / "t" / "trace.json", "[]");
        return *idx;
    }
    // Inserts a trace that is already written and registered. `reported_at` is spliced into the
    // SQL as-is, so callers pass either a quoted timestamp or NULL; `attempts` becomes
    // completion_report_attempts.
    void trace(std::int64_t rec, const std::string& id, const std::string& upload, const std::string& reported_at,
               int attempts) {
        sql(fmt::format("INSERT INTO traces (trace_id, recording_index, write_status, registration_status, "
                        "upload_status, completion_reported_at, completion_report_attempts, created_at, last_updated) "
                        "VALUES ('{}', {}, 'written', 'registered', '{}', {}, {}, '2024-01-01 00:00:00', "
                        "'2024-01-01 00:00:00')",
                        id, rec, upload, reported_at, attempts));
    }
    // Uses a fresh one-thread runtime on each call; the row is absent, and the optional empty,
    // once the reaper has deleted the recording.
    bool has_row(std::int64_t rec) {
        Runtime rt(1);
        auto row = rt.block_on([&]() -> Task<std::optional<vessard::state::RecordingRow>> {
            co_return *co_await store_.get_recording(rec);
        });
        return row.has_value();
    }
    // Runs exactly one reaper pass and returns its reclaimed and kept counts.
    vessard::cloud::watchers::ReaperSweepOutcome sweep() {
        Runtime rt(2);
        return rt.block_on([&]() { return vessard::cloud::watchers::reap_recordings_once(store_, root_); });
    }

    TempDir dir_;
    fs::path root_;
    SqliteStateStore store_;
};

// A recording that was stopped, whose stop was notified to the backend, and whose progress was
// reported. `stopped_values` supplies the matching values, with the given expected trace count.
constexpr const char* kStoppedColumns =
    ", stopped_at, backend_stop_notified_at, progress_reported, expected_trace_count";
std::string stopped_values(int expected) {
    return fmt::format(", '2024-01-01 00:00:01', '2024-01-01 00:00:02', 'reported', {}", expected);
}

// Trace row counts only matter for stopped recordings. Those need as many traces as expected,
// every one uploaded, and every one reported, either by a timestamp or by 20 attempts.
TEST_F(ReaperTest, ReclaimsExactlyTheRecordingsTheCloudNoLongerNeeds) {
    const std::string now = "'2024-01-01 00:00:03'";
    // Reclaimable.
    const auto cancelled_notified =
        recording(", cancelled_at, backend_cancel_notified_at", ", '2024-01-01 00:00:01', '2024-01-01 00:00:02'");
    trace(cancelled_notified, "c1", "pending", "NULL", 0);  // never uploaded: still reclaimed
    const auto uploaded = recording(kStoppedColumns, stopped_values(2));
    trace(uploaded, "u1", "uploaded", now, 0);
    trace(uploaded, "u2", "uploaded", "NULL", 20);  // re-sent 20 times counts as reported
    // Not reclaimable.
    const auto cancelled_unnotified = recording(", cancelled_at", ", '2024-01-01 00:00:01'");
    // 19 attempts without a report timestamp is one short of counting as reported.
    const auto attempts_19 = recording(kStoppedColumns, stopped_values(1));
    trace(attempts_19, "a1", "uploaded", "NULL", 19);
    // Expects no traces and has none, yet it is still kept.
    const auto no_traces = recording(kStoppedColumns, stopped_values(0));
    // Expects two traces but has one.
    const auto count_mismatch = recording(kStoppedColumns, stopped_values(2));
    trace(count_mismatch, "m1", "uploaded", now, 0);
    // The trace is still uploading.
    const auto not_uploaded = recording(kStoppedColumns, stopped_values(1));
    trace(not_uploaded, "n1", "uploading", now, 0);
    // Stopped, but the stop was never notified to the backend.
    const auto stop_unreported =
        recording(", stopped_at, progress_reported, expected_trace_count", ", '2024-01-01 00:00:01', 'reported', 1");
    trace(stop_unreported, "s1", "uploaded", now, 0);

    log::ScopedCapture cap;
    auto outcome = sweep();
    EXPECT_EQ(outcome.reclaimed, 2u);
    // Six recordings are ineligible, yet `kept` stays 0: it counts only eligible recordings whose
    // directory could not be removed.
    EXPECT_EQ(outcome.kept, 0u);

    for (auto rec : {cancelled_notified, uploaded}) {
        EXPECT_FALSE(has_row(rec)) << rec;
        EXPECT_FALSE(fs::exists(root_ / std::to_string(rec))) << rec;
    }
    for (auto rec : {cancelled_unnotified, attempts_19, no_traces, count_mismatch, not_uploaded, stop_unreported}) {
        EXPECT_TRUE(has_row(rec)) << rec;
        EXPECT_TRUE(fs::exists(root_ / std::to_string(rec))) << rec;
    }
    // Each entry is "index:traces_deleted", in log order. The cancelled recording had one trace
    // and the uploaded one had two.
    std::vector<std::string> reclaimed;
    for (const auto& e : cap.log().events()) {
        if (e.message != "reclaimed fully-uploaded recording") continue;
        EXPECT_EQ(e.target, "vessard::cloud::watchers::recording_reaper");
        reclaimed.push_back(*e.field("recording_index") + ":" + *e.field("traces_deleted"));
    }
    EXPECT_EQ(reclaimed, (std::vector<std::string>{fmt::format("{}:1", cancelled_notified),
                                                   fmt::format("{}:2", uploaded)}));
}

// An eligible recording whose directory is already gone is still reclaimed. traces_deleted is 0
// because no trace rows were inserted.
TEST_F(ReaperTest, MissingDirectoryCountsAsRemoved) {
    const auto rec =
        recording(", cancelled_at, backend_cancel_notified_at", ", '2024-01-01 00:00:01', '2024-01-01 00:00:02'");
    fs::remove_all(root_ / std::to_string(rec));
    log::ScopedCapture cap;
    EXPECT_EQ(sweep().reclaimed, 1u);
    EXPECT_FALSE(has_row(rec));
    auto info = cap.log().find("reclaimed fully-uploaded recording");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->field("traces_deleted"), "0");
}

// Root is skipped because it bypasses the permission bits this test relies on.
TEST_F(ReaperTest, DirectoryThatCannotBeRemovedKeepsTheRows) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    const auto rec =
        recording(", cancelled_at, backend_cancel_notified_at", ", '2024-01-01 00:00:01', '2024-01-01 00:00:02'");
    // Mode 0500 on `json` removes write permission, so its entry `t` cannot be unlinked and the
    // recursive removal fails partway through.
    const fs::path locked = root_ / std::to_string(rec) / "json";
    ::chmod(locked.c_str(), 0500);
    log::ScopedCapture cap;
    auto outcome = sweep();
    ::chmod(locked.c_str(), 0700);
    EXPECT_EQ(outcome.kept, 1u);
    EXPECT_TRUE(has_row(rec));
    auto warning = cap.log().find("recording reaper could not remove recording directory; retrying next sweep");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->field("recording_index"), std::to_string(rec));
    // The warning names the recording's top directory, not the locked subdirectory inside it.
    EXPECT_EQ(warning->field("path"), (root_ / std::to_string(rec)).string());
    EXPECT_TRUE(warning->field("error")->find("Permission denied") != std::string::npos);
    // The next sweep, with the directory removable again, reclaims it.
    EXPECT_EQ(sweep().reclaimed, 1u);
    EXPECT_FALSE(has_row(rec));
}

}  // namespace

// Trace operations: the general update, claims, promotion and repairs.
#include "state_test_support.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace {

using namespace state_test;

// Adds shorthands to the fixture. w runs a callback on the store's writer connection
// synchronously. col reads one column of one trace as text, showing SQL NULL or a missing row as
// "NULL". ids turns rows into a set so that order does not matter.
class TraceOps : public StoreFixture {
protected:
    template <typename F>
    auto w(F f) {
        return store->with_writer_blocking(std::move(f));
    }
    // The id and column name are pasted into the SQL text without escaping, so only plain test
    // identifiers are passed here.
    std::string col(const std::string& id, const std::string& c) {
        return scalar_text("SELECT " + c + " FROM traces WHERE trace_id = '" + id + "'").value_or("NULL");
    }
    std::set<std::string> ids(const std::vector<TraceRow>& rows) {
        std::set<std::string> out;
        for (const auto& r : rows) out.insert(r.trace_id);
        return out;
    }
};

// update_trace_sql assigns only the fields that are set, always in one fixed order whatever the
// order of assignment, then appends last_updated and the trace_id filter. An empty update yields
// an empty string.
TEST(TraceUpdateSql, AssignmentsInFixedOrder) {
    TraceUpdate empty;
    EXPECT_TRUE(empty.is_empty());
    EXPECT_EQ(ops::update_trace_sql(empty), "");

    TraceUpdate clear_code;
    // clear() is a patch that sets the column to NULL. It counts as a change, so error_code is
    // still assigned and bound to NULL.
    clear_code.error_code = ColumnPatch<TraceErrorCode>::clear();
    EXPECT_FALSE(clear_code.is_empty());
    EXPECT_EQ(ops::update_trace_sql(clear_code), "UPDATE traces SET error_code = ?, last_updated = ? WHERE trace_id = ?");

    // bytes_uploaded is set before upload_status here, but the fixed order still puts
    // upload_status first in the statement.
    TraceUpdate two;
    two.bytes_uploaded = 5;
    two.upload_status = TraceUploadStatus::Uploading;
    EXPECT_EQ(ops::update_trace_sql(two),
              "UPDATE traces SET upload_status = ?, bytes_uploaded = ?, last_updated = ? WHERE trace_id = ?");

    TraceUpdate all;
    all.write_status = TraceWriteStatus::Written;
    all.registration_status = TraceRegistrationStatus::Registered;
    all.upload_status = TraceUploadStatus::Queued;
    all.path = "/p";
    all.bytes_written = 1;
    all.total_bytes = 2;
    all.bytes_uploaded = 3;
    all.upload_session_uris = "{}";
    all.error_code = TraceErrorCode::DiskFull;
    all.error_message = std::string("m");
    EXPECT_EQ(ops::update_trace_sql(all),
              "UPDATE traces SET write_status = ?, registration_status = ?, upload_status = ?, path = ?, "
              "bytes_written = ?, total_bytes = ?, bytes_uploaded = ?, upload_session_uris = ?, error_code = ?, "
              "error_message = ?, last_updated = ? WHERE trace_id = ?");
}

// update_trace writes whatever fields are set, with no check on status transitions. An empty
// update runs no statement, so last_updated stays unchanged. An unknown trace id succeeds as a
// no-op.
TEST_F(TraceOps, UpdateTraceWritesGivenFieldsWithoutGuard) {
    seed_trace("t", 1, "written", "registered", "uploaded");
    sql("UPDATE traces SET error_code = 'disk_full', error_message = 'old'");
    const auto before = col("t", "last_updated");

    auto empty = run([&]() -> Task<StoreResult<void>> { TraceUpdate none;
        co_return co_await store->update_trace("t", std::move(none)); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(col("t", "last_updated"), before);

    TraceUpdate u;
    u.upload_status = TraceUploadStatus::Retrying;  // back from uploaded: no guard
    u.path = "it's/a path";                         // quotes are data
    u.upload_session_uris = R"({"a":"https://x"})";
    u.error_code = ColumnPatch<TraceErrorCode>::clear();
    u.error_message = std::string("new");
    auto r = run([&]() -> Task<StoreResult<void>> { co_return co_await store->update_trace("t", u); });
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(col("t", "upload_status"), "retrying");
    EXPECT_EQ(col("t", "write_status"), "written");
    EXPECT_EQ(col("t", "path"), "it's/a path");
    EXPECT_EQ(col("t", "upload_session_uris"), R"({"a":"https://x"})");
    EXPECT_EQ(col("t", "error_code"), "NULL");
    EXPECT_EQ(col("t", "error_message"), "new");
    // last_updated advances on a real update even though the update never sets it explicitly.
    EXPECT_NE(col("t", "last_updated"), before);

    // An update that matches no row still returns success.
    auto unknown = run([&]() -> Task<StoreResult<void>> { co_return co_await store->update_trace("nope", u); });
    EXPECT_TRUE(unknown);
}

// seed_trace writes last_updated into created_at as well, so c, the earlier trace, lists first,
// and a precedes b on equal times. Of the seeded rows, only the queued and retrying traces form
// the backlog; the uploading trace and recording 2's pending trace do not.
TEST_F(TraceOps, ReadsAndBacklog) {
    seed_trace("b", 1, "written", "registered", "queued", "2024-01-01 00:00:00");
    seed_trace("a", 1, "written", "registered", "retrying", "2024-01-01 00:00:00");
    seed_trace("c", 1, "written", "registered", "uploading", "2023-01-01 00:00:00");
    seed_trace("d", 2);
    auto list = run([&]() -> Task<StoreResult<std::vector<TraceRow>>> {
        co_return co_await store->list_traces_for_recording(1);
    });
    ASSERT_TRUE(list);
    std::vector<std::string> order;
    for (const auto& t : *list) order.push_back(t.trace_id);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));  // created_at, then trace_id

    auto backlog = run([&]() -> Task<StoreResult<std::vector<std::string>>> {
        co_return co_await store->list_upload_backlog();
    });
    ASSERT_TRUE(backlog);
    std::sort(backlog->begin(), backlog->end());
    EXPECT_EQ(*backlog, (std::vector<std::string>{"a", "b"}));

    auto missing = run([&]() -> Task<StoreResult<std::optional<TraceRow>>> { co_return co_await store->get_trace("zz"); });
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

// A claim takes traces still pending registration whose write is written or writing and whose
// last_updated is older than the settle age. Failed writes and already registered traces are
// skipped, and each claimed row becomes registering in the table and in the result.
TEST_F(TraceOps, ClaimForRegistrationTakesSettledRowsUntilABatchIsFull) {
    seed_trace("fresh", 1, "writing", "pending", "pending", seconds_ago(0));
    seed_trace("old1", 1, "written", "pending", "pending", seconds_ago(10));
    seed_trace("old2", 1, "writing", "pending", "pending", seconds_ago(20));
    seed_trace("failed", 1, "failed", "pending", "pending", seconds_ago(30));
    seed_trace("taken", 1, "written", "registered", "pending", seconds_ago(30));

    auto none = run([&]() -> Task<StoreResult<std::vector<TraceRow>>> {
        // A limit of 0 claims nothing, even though old1 and old2 are older than the 1 s settle
        // age.
        co_return co_await store->claim_traces_for_registration(0, 1.0);
    });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto claimed = w([](sqlite::Database& db) { return ops::claim_traces_for_registration(db, 50, 5.0); });
    ASSERT_TRUE(claimed) << claimed.error().display();
    EXPECT_EQ(ids(*claimed), (std::set<std::string>{"old1", "old2"}));
    for (const auto& t : *claimed) EXPECT_EQ(t.registration_status, TraceRegistrationStatus::Registering);
    EXPECT_EQ(col("old1", "registration_status"), "registering");
    EXPECT_EQ(col("fresh", "registration_status"), "pending");
    EXPECT_EQ(col("failed", "registration_status"), "pending");

    // A full batch is taken at once, oldest first, whatever its age.
    sql("DELETE FROM traces");
    // Sixty traces aged 100 ms down to 41 ms are all far younger than the 3600 s settle age.
    // Because at least 50 candidates exist, a full batch of 50 is claimed at once, oldest first,
    // which gives n00 through n49.
    for (int i = 0; i < 60; ++i) {
        char id[8];
        // Two-digit ids make the set's sort order follow age order, so begin and rbegin are the
        // oldest and youngest claimed.
        std::snprintf(id, sizeof id, "n%02d", i);
        seed_trace(id, 1, "writing", "pending", "pending",
                   format_timestamp(utc_now() - std::chrono::milliseconds(100 - i)));
    }
    auto batch = w([](sqlite::Database& db) { return ops::claim_traces_for_registration(db, 50, 3600.0); });
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 50u);
    auto got = ids(*batch);
    EXPECT_EQ(*got.begin(), "n00");
    EXPECT_EQ(*got.rbegin(), "n49");
}

// Traces of a cancelled recording are never claimed, whether by age or as part of a full batch.
TEST_F(TraceOps, ClaimSkipsTracesOfCancelledRecordings) {
    auto live = w([](sqlite::Database& db) { return ops::create_recording(db, "r", 1, std::nullopt, 1); });
    auto gone = w([](sqlite::Database& db) { return ops::create_recording(db, "r", 2, std::nullopt, 1); });
    ASSERT_TRUE(live && gone);
    ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::mark_recording_cancelled(db, gone->recording_index, 1); }));
    // A claim that was under way when the recording was cancelled rolls its
    // trace back to pending afterwards.
    seed_trace("late", gone->recording_index, "written", "pending", "failed", seconds_ago(60));
    seed_trace("live", live->recording_index, "written", "pending", "pending", seconds_ago(60));

    // Both traces are 60 s old, well past the 0.2 s settle age, yet only the trace of the live
    // recording is claimed.
    auto settled = w([](sqlite::Database& db) { return ops::claim_traces_for_registration(db, 50, 0.2); });
    ASSERT_TRUE(settled) << settled.error().display();
    EXPECT_EQ(ids(*settled), (std::set<std::string>{"live"}));
    EXPECT_EQ(col("late", "registration_status"), "pending");

    // Nor do they count towards a full batch (which skips the settle age).
    sql("UPDATE traces SET registration_status = 'pending', last_updated = '" + seconds_ago(0) + "'");
    // Only live counts toward the batch of 2, so no full batch forms. At 0 s old, neither trace
    // reaches the 3600 s settle age, so nothing is claimed.
    auto full = w([](sqlite::Database& db) { return ops::claim_traces_for_registration(db, 2, 3600.0); });
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->empty());
}

// Promotion queues only written, registered traces whose upload is pending, paused or retrying, in
// recordings that are not cancelled. It returns each promoted id with its recording index.
TEST_F(TraceOps, PromotionQueuesOnlyRetryableUploadsOutsideCancelledRecordings) {
    auto live = w([](sqlite::Database& db) { return ops::create_recording(db, "r", 1, std::nullopt, 1); });
    auto gone = w([](sqlite::Database& db) { return ops::create_recording(db, "r", 2, std::nullopt, 1); });
    ASSERT_TRUE(live && gone);
    const auto L = live->recording_index, G = gone->recording_index;
    struct Case {
        std::string id;
        std::int64_t rec;
        std::string write, reg, up;
        bool promoted;
    };
    const std::vector<Case> cases = {
        {"pending", L, "written", "registered", "pending", true},
        {"paused", L, "written", "registered", "paused", true},
        {"retrying", L, "written", "registered", "retrying", true},
        // A failed upload is final: queueing it again would retry it for ever.
        {"failed-upload", L, "written", "registered", "failed", false},
        {"uploading", L, "written", "registered", "uploading", false},
        {"uploaded", L, "written", "registered", "uploaded", false},
        {"queued", L, "written", "registered", "queued", false},
        {"still-writing", L, "writing", "registered", "pending", false},
        {"unregistered", L, "written", "pending", "pending", false},
        {"of-cancelled", G, "written", "registered", "pending", false},
    };
    // The cancellation runs after seeding so that it acts on of-cancelled's row, which was seeded
    // as pending.
    for (const auto& c : cases) seed_trace(c.id, c.rec, c.write, c.reg, c.up);
    // Cancelling marks the cancelled recording's uploads failed ...
    ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::mark_recording_cancelled(db, G, 1); }));
    EXPECT_EQ(col("of-cancelled", "upload_status"), "failed");

    auto promoted = run([&]() -> Task<StoreResult<std::vector<PromotedTrace>>> {
        co_return co_await store->promote_ready_traces();
    });
    ASSERT_TRUE(promoted) << promoted.error().display();
    std::set<std::string> got;
    // Each PromotedTrace unpacks as id and recording index, and only the live recording's index
    // may appear.
    for (const auto& [id, rec] : *promoted) {
        got.insert(id);
        EXPECT_EQ(rec, L);
    }
    for (const auto& c : cases) {
        EXPECT_EQ(got.count(c.id), c.promoted ? 1u : 0u) << c.id;
        if (c.promoted) {
            EXPECT_EQ(col(c.id, "upload_status"), "queued") << c.id;
        }
    }
    // ... and the promotion leaves it failed: it is never uploaded.
    EXPECT_EQ(col("of-cancelled", "upload_status"), "failed");
}

// Claiming takes uploaded, unstamped traces whose last_updated is older than 10 s. It skips the 1
// s-old trace and the one already at 20 attempts, then bumps attempts and refreshes last_updated,
// which holds off the next claim.
TEST_F(TraceOps, CompletionClaimsAndStamps) {
    seed_trace("due", 1, "written", "registered", "uploaded", seconds_ago(60));
    seed_trace("young", 1, "written", "registered", "uploaded", seconds_ago(1));
    seed_trace("spent", 1, "written", "registered", "uploaded", seconds_ago(60));
    seed_trace("stamped", 1, "written", "registered", "uploaded", seconds_ago(60));
    seed_trace("uploading", 1, "written", "registered", "uploading", seconds_ago(60));
    sql("UPDATE traces SET completion_report_attempts = 20 WHERE trace_id = 'spent'");
    sql("UPDATE traces SET completion_reported_at = '2024-01-01 00:00:00' WHERE trace_id = 'stamped'");

    auto claim = [&] {
        return run([&]() -> Task<StoreResult<std::vector<TraceRow>>> {
            co_return co_await store->claim_unreported_completions(10, 50);
        });
    };
    auto first = claim();
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(ids(*first), (std::set<std::string>{"due"}));
    // The returned row matches the stored row after the claim, including the incremented count and
    // the new last_updated.
    EXPECT_EQ(first->front().completion_report_attempts, 1);
    EXPECT_EQ(col("due", "completion_report_attempts"), "1");
    EXPECT_EQ(format_timestamp(first->front().last_updated), col("due", "last_updated"));
    auto second = claim();  // claimed just now: not again before 10 s
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());

    auto stamp = [&](std::vector<std::string> trace_ids) {
        return run([&]() -> Task<StoreResult<void>> { co_return co_await store->mark_completion_reported(trace_ids); });
    };
    // An empty id list succeeds and changes nothing.
    ASSERT_TRUE(stamp({}));
    const auto kept = col("stamped", "completion_reported_at");
    const auto stamped_updated = col("stamped", "last_updated");
    // Marking keeps an existing completion_reported_at but still advances last_updated. Unknown
    // ids are ignored without error.
    ASSERT_TRUE(stamp({"due", "stamped", "unknown"}));
    EXPECT_NE(col("due", "completion_reported_at"), "NULL");
    EXPECT_EQ(col("stamped", "completion_reported_at"), kept);
    EXPECT_NE(col("stamped", "last_updated"), stamped_updated);
}

// reset_stale_pipeline_states moves registering back to pending and uploading to retrying,
// returning the count of rows changed: 3 here, and 0 on a rerun.
// mark_stale_writing_traces_failed(30) fails initializing, writing and pending_metadata traces
// older than 30 s, and leaves recent, pending and written traces alone.
TEST_F(TraceOps, StartUpRepairs) {
    seed_trace("reg", 1, "written", "registering", "pending");
    seed_trace("up1", 1, "written", "registered", "uploading");
    seed_trace("up2", 1, "written", "registered", "uploading");
    auto n = run([&]() -> Task<StoreResult<std::uint64_t>> { co_return co_await store->reset_stale_pipeline_states(); });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(col("reg", "registration_status"), "pending");
    EXPECT_EQ(col("up1", "upload_status"), "retrying");
    n = run([&]() -> Task<StoreResult<std::uint64_t>> { co_return co_await store->reset_stale_pipeline_states(); });
    EXPECT_EQ(*n, 0u);

    sql("DELETE FROM traces");
    seed_trace("stale", 1, "writing", "pending", "pending", seconds_ago(31));
    seed_trace("stale-init", 1, "initializing", "pending", "pending", seconds_ago(31));
    seed_trace("stale-meta", 1, "pending_metadata", "pending", "pending", seconds_ago(31));
    seed_trace("recent", 1, "writing", "pending", "pending", seconds_ago(5));
    seed_trace("pending", 1, "pending", "pending", "pending", seconds_ago(300));
    seed_trace("written", 1, "written", "pending", "pending", seconds_ago(300));
    sql("UPDATE traces SET error_code = 'encode_failed', error_message = 'ffmpeg died' WHERE trace_id = 'stale-meta'");
    auto failed = run([&]() -> Task<StoreResult<std::uint64_t>> {
        co_return co_await store->mark_stale_writing_traces_failed(30);
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, 3u);
    EXPECT_EQ(col("stale", "write_status"), "failed");
    // A default error code and message are written for traces that had none, while stale-meta
    // keeps the error it already carried.
    EXPECT_EQ(col("stale", "error_code"), "write_failed");
    EXPECT_EQ(col("stale", "error_message"), "daemon exited before encoding finished");
    EXPECT_EQ(col("stale-meta", "error_code"), "encode_failed");
    EXPECT_EQ(col("stale-meta", "error_message"), "ffmpeg died");
    EXPECT_EQ(col("recent", "write_status"), "writing");
    EXPECT_EQ(col("pending", "write_status"), "pending");
    EXPECT_EQ(col("written", "write_status"), "written");
}

}  // namespace

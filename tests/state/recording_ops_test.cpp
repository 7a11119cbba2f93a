// Recording operations: lifecycle guards, backend bookkeeping, reclamation.
#include "state_test_support.hpp"

#include <map>
#include <set>
#include <vector>

namespace {

using namespace state_test;

// Fixture with blocking helpers that call the ops functions directly on the writer connection,
// plus raw SQL reads for checking trace columns.
class RecordingOps : public StoreFixture {
protected:
    // Synchronous access on the writer connection keeps the tables short.
    template <typename F>
    auto w(F f) {
        // Runs f on the writer connection and returns whatever result type f returns.
        return store->with_writer_blocking(std::move(f));
    }
    // Creates a recording with robot instance 1, no dataset and the given start timestamp, and
    // returns its recording_index; a null robot is stored as no robot id.
    std::int64_t create(std::optional<std::string> robot = "robot", std::int64_t start = 100) {
        auto r = w([&](sqlite::Database& db) { return ops::create_recording(db, robot, 1, std::nullopt, start); });
        EXPECT_TRUE(r.has_value());
        return r->recording_index;
    }
    // Reads one recording back; the expectation fails when the query errors or finds no row.
    RecordingRow get(std::int64_t idx) {
        auto r = w([&](sqlite::Database& db) { return ops::get_recording(db, idx); });
        EXPECT_TRUE(r && *r);
        return **r;
    }
    // Keeps the row order the op returned, so tests comparing against a vector also check that
    // order.
    std::vector<std::int64_t> indexes(const StoreResult<std::vector<RecordingRow>>& rows) {
        EXPECT_TRUE(rows.has_value());
        std::vector<std::int64_t> out;
        for (const auto& r : *rows) out.push_back(r.recording_index);
        return out;
    }
    std::string trace_col(const std::string& id, const std::string& col) {
        // The trace id and column are pasted into the SQL text; an empty optional from scalar_text
        // is shown as the text NULL, the value the expectation tables use for a NULL column.
        return scalar_text("SELECT " + col + " FROM traces WHERE trace_id = '" + id + "'").value_or("NULL");
    }
};

TEST_F(RecordingOps, CreateAndFind) {
    // A fresh recording keeps the given robot, instance, dataset and start time, with every
    // lifecycle stamp, the cloud id and the expected count still empty.
    auto r = run([&]() -> Task<StoreResult<RecordingRow>> {
        co_return co_await store->create_recording("bot", 7, "ds", 42);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->robot_id, "bot");
    EXPECT_EQ(r->robot_instance, 7);
    EXPECT_EQ(r->dataset_id, "ds");
    EXPECT_EQ(r->start_timestamp_ns, 42);
    EXPECT_FALSE(r->stopped_at || r->cancelled_at || r->backend_start_notified_at || r->backend_stop_notified_at ||
                 r->backend_cancel_notified_at || r->recording_id || r->expected_trace_count);
    // A recording created afterwards gets a larger index, and its null robot id stays null.
    auto b = create(std::nullopt);
    EXPECT_GT(b, r->recording_index);
    EXPECT_FALSE(get(b).robot_id.has_value());

    // Lookup by cloud id succeeds with an empty optional until set_recording_id gives recording b
    // that id.
    auto found = run([&]() -> Task<StoreResult<std::optional<std::int64_t>>> {
        co_return co_await store->find_recording_by_cloud_id("cloud-1");
    });
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_value());
    ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::set_recording_id(db, b, "cloud-1"); }));
    found = run([&]() -> Task<StoreResult<std::optional<std::int64_t>>> {
        co_return co_await store->find_recording_by_cloud_id("cloud-1");
    });
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, b);
    // Values reach SQL as parameters: quotes are data.
    EXPECT_TRUE(w([&](sqlite::Database& db) { return ops::find_recording_by_cloud_id(db, "x' OR '1'='1"); })
                    ->has_value() == false);
}

TEST_F(RecordingOps, StopRefineAndCloudIdKeepFirstValues) {
    // Stopping twice keeps the first stopped_at and stop time 500, though last_updated may move;
    // refine_recording_stop then replaces only the stop time, 500 becoming 700.
    auto idx = create();
    auto first = w([&](sqlite::Database& db) { return ops::mark_recording_stopped(db, idx, 500); });
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->stopped_at);
    EXPECT_EQ(first->stop_timestamp_ns, 500);
    auto second = w([&](sqlite::Database& db) { return ops::mark_recording_stopped(db, idx, 900); });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->stopped_at, first->stopped_at);
    EXPECT_EQ(second->stop_timestamp_ns, 500);
    EXPECT_GE(second->last_updated, first->last_updated);
    auto refined = w([&](sqlite::Database& db) { return ops::refine_recording_stop(db, idx, 700); });
    ASSERT_TRUE(refined);
    EXPECT_EQ(refined->stop_timestamp_ns, 700);
    EXPECT_EQ(refined->stopped_at, first->stopped_at);

    // Refining a recording that was never stopped also stamps stopped_at and stores 321.
    auto fresh = create();
    auto r = w([&](sqlite::Database& db) { return ops::refine_recording_stop(db, fresh, 321); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped_at.has_value());
    EXPECT_EQ(r->stop_timestamp_ns, 321);

    // The cloud id is written once: a second set_recording_id returns the row still holding
    // 'first' with the same start-notified stamp, and an unknown index gives success with an empty
    // optional rather than an error.
    auto id1 = w([&](sqlite::Database& db) { return ops::set_recording_id(db, idx, "first"); });
    auto id2 = w([&](sqlite::Database& db) { return ops::set_recording_id(db, idx, "second"); });
    ASSERT_TRUE(id1 && *id1 && id2 && *id2);
    EXPECT_EQ((*id2)->recording_id, "first");
    EXPECT_EQ((*id2)->backend_start_notified_at, (*id1)->backend_start_notified_at);
    auto none = w([&](sqlite::Database& db) { return ops::set_recording_id(db, 9999, "x"); });
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST_F(RecordingOps, UnknownRecordingFailsAndChangesNothing) {
    // Trace 't' points at recording 9999, which does not exist; its status and last_updated
    // columns are captured so any change left behind by the failed cancel would show.
    seed_trace("t", 9999, "writing");
    const std::string before = scalar_text("SELECT group_concat(write_status || upload_status || last_updated) FROM traces").value();
    auto stopped = w([&](sqlite::Database& db) { return ops::mark_recording_stopped(db, 9999, 1); });
    auto refined = w([&](sqlite::Database& db) { return ops::refine_recording_stop(db, 9999, 1); });
    auto cancelled = w([&](sqlite::Database& db) { return ops::mark_recording_cancelled(db, 9999, 1); });
    // Each op that wrongly succeeded contributes a nullptr, which ASSERT_NE reports; every failure
    // must carry the same no-rows message.
    for (const auto* err : {stopped ? nullptr : &stopped.error(), refined ? nullptr : &refined.error(),
                            cancelled ? nullptr : &cancelled.error()}) {
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->display(), "no rows returned by a query that expected to return at least one row");
    }
    // The cancel's trace updates were rolled back with it.
    EXPECT_EQ(scalar_text("SELECT group_concat(write_status || upload_status || last_updated) FROM traces").value(),
              before);
}

TEST_F(RecordingOps, CancelFailsUnfinishedTracesOnly) {
    // The recording is stopped at 555 and its progress set to 'reporting' before the cancel, so
    // the test sees which of these the cancel keeps and which it changes.
    auto idx = create();
    ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::mark_recording_stopped(db, idx, 555); }));
    sql("UPDATE recordings SET progress_reported = 'reporting'");
    struct Seed {
        std::string id, write, reg, up;
        std::optional<std::string> message;
    };
    // Columns are write, registration and upload status; two traces carry an existing error
    // message to show whether the cancel keeps it.
    const std::vector<Seed> seeds = {
        {"written", "written", "registered", "uploading", std::nullopt},
        {"uploaded", "written", "registered", "uploaded", std::nullopt},
        {"failed", "failed", "pending", "pending", std::string("disk gone")},
        {"writing", "writing", "registering", "pending", std::string("earlier")},
        {"pending", "pending", "pending", "pending", std::nullopt},
    };
    for (const auto& s : seeds) {
        seed_trace(s.id, idx, s.write, s.reg, s.up);
        if (s.message) sql("UPDATE traces SET error_message = '" + *s.message + "' WHERE trace_id = '" + s.id + "'");
    }
    // 'other' belongs to a different recording and must be left alone.
    seed_trace("other", idx + 100, "writing");

    auto r = w([&](sqlite::Database& db) { return ops::mark_recording_cancelled(db, idx, 999); });
    ASSERT_TRUE(r) << r.error().display();
    // The count is 2: only 'writing' and 'pending' had unfinished writes, while 'written' and
    // 'failed' also have statuses changed but are not counted.
    EXPECT_EQ(r->second, 2u);
    EXPECT_TRUE(r->first.cancelled_at.has_value());
    EXPECT_EQ(r->first.stop_timestamp_ns, 555);  // an earlier stop time stays
    EXPECT_TRUE(r->first.stopped_at.has_value());
    // The cancel moved progress_reported from 'reporting' to Reported.
    EXPECT_EQ(r->first.progress_reported, ProgressReportStatus::Reported);

    struct Expect {
        std::string id, write, reg, up, code, message;
    };
    // After the cancel, a finished write keeps its write and registration status and only an
    // unfinished upload fails; a finished upload is untouched; a failed write gets its other
    // statuses failed without an error code; unfinished writes fail everywhere with code
    // recording_cancelled, keeping an earlier message or else getting the default one.
    const std::vector<Expect> expected = {
        {"written", "written", "registered", "failed", "NULL", "NULL"},
        {"uploaded", "written", "registered", "uploaded", "NULL", "NULL"},
        {"failed", "failed", "failed", "failed", "NULL", "disk gone"},
        {"writing", "failed", "failed", "failed", "recording_cancelled", "earlier"},
        {"pending", "failed", "failed", "failed", "recording_cancelled", "recording cancelled by producer"},
        {"other", "writing", "pending", "pending", "NULL", "NULL"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(trace_col(e.id, "write_status"), e.write) << e.id;
        EXPECT_EQ(trace_col(e.id, "registration_status"), e.reg) << e.id;
        EXPECT_EQ(trace_col(e.id, "upload_status"), e.up) << e.id;
        EXPECT_EQ(trace_col(e.id, "error_code"), e.code) << e.id;
        EXPECT_EQ(trace_col(e.id, "error_message"), e.message) << e.id;
    }

    // A second cancel keeps the first stamp and fails nothing more.
    auto again = w([&](sqlite::Database& db) { return ops::mark_recording_cancelled(db, idx, 1); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->second, 0u);
    EXPECT_EQ(again->first.cancelled_at, r->first.cancelled_at);

    // Cancelling a recording that was never stopped stores the cancel's 77 as stop time but leaves
    // stopped_at empty.
    auto empty = create();
    auto e = w([&](sqlite::Database& db) { return ops::mark_recording_cancelled(db, empty, 77); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->second, 0u);
    EXPECT_EQ(e->first.stop_timestamp_ns, 77);
    EXPECT_FALSE(e->first.stopped_at.has_value());
}

TEST_F(RecordingOps, PendingNotificationLists) {
    auto plain = create();  // no cloud id
    auto stopped_no_id = create();
    auto with_id_stopped = create();
    auto stopped_then_cancelled = create();
    auto cancelled_no_id = create();
    // Helpers that stop a recording, set the cloud id "c<index>" on it, or cancel it, each
    // asserting success.
    auto s = [&](std::int64_t i) { ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::mark_recording_stopped(db, i, 1); })); };
    auto id = [&](std::int64_t i) { ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::set_recording_id(db, i, "c" + std::to_string(i)); })); };
    auto c = [&](std::int64_t i) { ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::mark_recording_cancelled(db, i, 1); })); };
    s(stopped_no_id);
    id(with_id_stopped);
    s(with_id_stopped);
    id(stopped_then_cancelled);
    s(stopped_then_cancelled);
    c(stopped_then_cancelled);
    c(cancelled_no_id);

    // Start lists those without a cloud id that are not cancelled (plain, stopped_no_id); stop
    // lists the stopped one with a cloud id that is not cancelled; cancel lists the cancelled one
    // with a cloud id, so cancelled_no_id is in none of them.
    auto start = indexes(w([](sqlite::Database& db) { return ops::list_pending_start_notifications(db); }));
    auto stop = indexes(w([](sqlite::Database& db) { return ops::list_pending_stop_notifications(db); }));
    auto cancel = indexes(w([](sqlite::Database& db) { return ops::list_pending_cancel_notifications(db); }));
    EXPECT_EQ(start, (std::vector<std::int64_t>{plain, stopped_no_id}));
    EXPECT_EQ(stop, (std::vector<std::int64_t>{with_id_stopped}));
    EXPECT_EQ(cancel, (std::vector<std::int64_t>{stopped_then_cancelled}));

    // Marking the stop notified twice keeps the first stamp and empties the stop list; marking the
    // cancel notified empties the cancel list.
    auto first = w([&](sqlite::Database& db) { return ops::mark_stop_notified(db, with_id_stopped); });
    auto second = w([&](sqlite::Database& db) { return ops::mark_stop_notified(db, with_id_stopped); });
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*second)->backend_stop_notified_at, (*first)->backend_stop_notified_at);
    EXPECT_TRUE(indexes(w([](sqlite::Database& db) { return ops::list_pending_stop_notifications(db); })).empty());
    auto cn = w([&](sqlite::Database& db) { return ops::mark_cancel_notified(db, stopped_then_cancelled); });
    ASSERT_TRUE(cn && *cn && (*cn)->backend_cancel_notified_at);
    EXPECT_TRUE(indexes(w([](sqlite::Database& db) { return ops::list_pending_cancel_notifications(db); })).empty());
    // For an unknown index both marks succeed with an empty optional instead of failing.
    for (auto unknown : {w([](sqlite::Database& db) { return ops::mark_stop_notified(db, 4242); }),
                         w([](sqlite::Database& db) { return ops::mark_cancel_notified(db, 4242); })}) {
        ASSERT_TRUE(unknown);
        EXPECT_FALSE(unknown->has_value());
    }
}

TEST_F(RecordingOps, ProgressBookkeeping) {
    // A stopped recording with a cloud id appears in the progress list while its progress is
    // pending.
    auto idx = create();
    ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::set_recording_id(db, idx, "c"); }));
    ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::mark_recording_stopped(db, idx, 1); }));
    auto pending = [&] { return indexes(w([](sqlite::Database& db) { return ops::list_recordings_pending_progress(db); })); };
    EXPECT_EQ(pending(), (std::vector<std::int64_t>{idx}));

    // The stored count is the last one sent, so it can match the trace rows.
    auto c5 = w([&](sqlite::Database& db) { return ops::set_expected_trace_count(db, idx, 5); });
    auto c7 = w([&](sqlite::Database& db) { return ops::set_expected_trace_count(db, idx, 7); });
    ASSERT_TRUE(c5 && c7 && *c7);
    EXPECT_EQ((*c7)->expected_trace_count, 7);

    using P = ProgressReportStatus;
    // transition_progress_reported moves the status only when it currently equals `from`,
    // otherwise it returns the row unchanged; that is why the repeated Pending to Reporting call
    // leaves last_updated as it was and the last call still sees Reported.
    auto t = [&](P from, P to) {
        auto r = w([&](sqlite::Database& db) { return ops::transition_progress_reported(db, idx, from, to); });
        EXPECT_TRUE(r && *r);
        return **r;
    };
    auto claimed = t(P::Pending, P::Reporting);
    EXPECT_EQ(claimed.progress_reported, P::Reporting);
    auto again = t(P::Pending, P::Reporting);  // already reporting: unchanged, last_updated untouched
    EXPECT_EQ(again.progress_reported, P::Reporting);
    EXPECT_EQ(again.last_updated, claimed.last_updated);
    EXPECT_EQ(pending(), (std::vector<std::int64_t>{idx}));  // left reporting: still listed
    EXPECT_EQ(t(P::Reporting, P::Reported).progress_reported, P::Reported);
    EXPECT_EQ(t(P::Pending, P::Reporting).progress_reported, P::Reported);

    EXPECT_EQ(pending(), (std::vector<std::int64_t>{idx}));  // expected count not reported yet
    // With progress reported, the recording stays listed until an expected count is reported:
    // reporting 0 leaves it listed, reporting 5 removes it.
    ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::set_expected_trace_count_reported(db, idx, 0); }));
    EXPECT_EQ(pending(), (std::vector<std::int64_t>{idx}));
    ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::set_expected_trace_count_reported(db, idx, 5); }));
    EXPECT_TRUE(pending().empty());

    // A transition on an unknown recording succeeds with an empty optional.
    auto missing = w([](sqlite::Database& db) {
        return ops::transition_progress_reported(db, 777, ProgressReportStatus::Pending, ProgressReportStatus::Reporting);
    });
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST_F(RecordingOps, ReapableMatrix) {
    // A stopped recording with every bookkeeping step done, whose traces are
    // set up by each case.
    struct TraceSeed {
        // Write and upload status, whether completion_reported_at is set, and
        // completion_report_attempts.
        std::string write, upload;
        bool stamped;
        int attempts;
    };
    struct Case {
        std::string name;
        std::vector<TraceSeed> traces;
        std::optional<std::int64_t> expected;  // NULL when absent
        bool reapable;
        std::string extra_sql = {};  // applied to the recording
    };
    // A trace written, uploaded and stamped as reported, which counts as finished in every case.
    const TraceSeed done{"written", "uploaded", true, 0};
    // An unstamped uploaded trace counts as finished at 20 report attempts but not at 19; a failed
    // write counts whatever its upload status; the expected count must be present and equal the
    // trace rows, with 0 and no traces not reapable; a cancelled, cancel-notified recording is
    // reapable with no stop, no expected count and an unfinished trace.
    const std::vector<Case> cases = {
        {"all uploaded and stamped", {done, done}, 2, true},
        {"one unstamped after 19 attempts", {done, done, {"written", "uploaded", false, 19}}, 3, false},
        {"one unstamped after 20 attempts", {done, done, {"written", "uploaded", false, 20}}, 3, true},
        {"one still uploading", {done, {"written", "uploading", false, 0}}, 2, false},
        {"a failed write is settled", {done, {"failed", "failed", false, 0}}, 2, true},
        {"a failed write never uploaded", {done, {"failed", "pending", false, 0}}, 2, true},
        {"expected count zero, no traces", {}, 0, false},
        {"more traces than expected", {done, done}, 1, false},
        {"expected count missing", {done}, std::nullopt, false},
        {"progress not reported", {done}, 1, false, "progress_reported = 'reporting'"},
        {"stop not notified", {done}, 1, false, "backend_stop_notified_at = NULL"},
        {"not stopped", {done}, 1, false, "stopped_at = NULL"},
        {"cancelled, cancel not notified", {done}, 1, false, "cancelled_at = '2024-01-01 00:00:00'"},
        {"cancelled and notified, traces unfinished",
         {{"writing", "pending", false, 0}},
         std::nullopt,
         true,
         "cancelled_at = '2024-01-01 00:00:00', backend_cancel_notified_at = '2024-01-01 00:00:01', "
         "stopped_at = NULL"},
    };
    std::set<std::int64_t> want;
    std::map<std::int64_t, std::string> names;
    int n = 0;
    // Every recording gets the same base (stopped, stop notified, progress reported, cloud id 'c',
    // expected count from the case), and extra_sql then undoes one step.
    for (const auto& c : cases) {
        auto idx = create();
        names[idx] = c.name;
        sql("UPDATE recordings SET stopped_at = '2024-01-01 00:00:00', backend_stop_notified_at = '2024-01-01 "
            "00:00:00', progress_reported = 'reported', recording_id = 'c', expected_trace_count = " +
            (c.expected ? std::to_string(*c.expected) : std::string("NULL")) +
            " WHERE recording_index = " + std::to_string(idx));
        if (!c.extra_sql.empty())
            sql("UPDATE recordings SET " + c.extra_sql + " WHERE recording_index = " + std::to_string(idx));
        for (const auto& t : c.traces) {
            // n runs across all cases, so trace ids t0, t1, ... never repeat.
            std::string id = "t" + std::to_string(n++);
            seed_trace(id, idx, t.write, "registered", t.upload);
            sql("UPDATE traces SET completion_report_attempts = " + std::to_string(t.attempts) +
                (t.stamped ? ", completion_reported_at = '2024-01-02 00:00:00'" : "") + " WHERE trace_id = '" + id +
                "'");
        }
        if (c.reapable) want.insert(idx);
    }
    auto rows = run([&]() -> Task<StoreResult<std::vector<RecordingRow>>> {
        co_return co_await store->list_reapable_recordings();
    });
    ASSERT_TRUE(rows) << rows.error().display();
    std::set<std::int64_t> got;
    for (const auto& r : *rows) got.insert(r.recording_index);
    // Compares membership per recording so a failure names the case.
    for (const auto& [idx, name] : names) EXPECT_EQ(got.count(idx), want.count(idx)) << name;
}

TEST_F(RecordingOps, CancelWithoutCloudIdSettlesLocallyOnceOldEnough) {
    // no_id and with_id are cancelled and running is left alone; only no_id, cancelled without a
    // cloud id, is listed for local settlement, and nothing is reapable yet.
    auto no_id = create();
    auto with_id = create();
    auto running = create();
    ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::set_recording_id(db, with_id, "c"); }));
    for (auto i : {no_id, with_id})
        ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::mark_recording_cancelled(db, i, 1); }));
    auto listed = [&] { return indexes(w([](sqlite::Database& db) { return ops::list_pending_cancel_settlements(db); })); };
    // settle_cancel_locally returns true only when it changed the row; its second argument is a
    // minimum age, which a recording cancelled moments ago meets at 0 but not at 3600.
    auto settle = [&](std::int64_t i, std::int64_t age) {
        auto r = w([&](sqlite::Database& db) { return ops::settle_cancel_locally(db, i, age); });
        EXPECT_TRUE(r.has_value());
        return r && *r;
    };
    auto reapable = [&] { return indexes(w([](sqlite::Database& db) { return ops::list_reapable_recordings(db); })); };
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{no_id}));
    EXPECT_TRUE(reapable().empty());

    EXPECT_FALSE(settle(no_id, 3600)) << "cancelled too recently";
    EXPECT_FALSE(settle(with_id, 0)) << "has a cloud id: the backend must hear of the cancel";
    EXPECT_FALSE(settle(running, 0)) << "not cancelled";
    EXPECT_FALSE(settle(4242, 0));
    // After the one successful settle, no_id leaves the settlement list and becomes reapable,
    // while with_id still has no backend cancel stamp.
    EXPECT_TRUE(settle(no_id, 0));
    EXPECT_FALSE(settle(no_id, 0)) << "already settled";
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(reapable(), (std::vector<std::int64_t>{no_id}));
    EXPECT_FALSE(get(with_id).backend_cancel_notified_at.has_value());
}

TEST_F(RecordingOps, EmptyStoppedRecordingLeavesProgressListUntilATraceAppears) {
    // Both get cloud ids, but only empty is stopped and it has no traces, so it alone is listed as
    // pending progress.
    auto empty = create();
    auto running = create();
    for (auto i : {empty, running})
        ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::set_recording_id(db, i, "c" + std::to_string(i)); }));
    ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::mark_recording_stopped(db, empty, 1); }));
    auto pending = [&] { return indexes(w([](sqlite::Database& db) { return ops::list_recordings_pending_progress(db); })); };
    // settle_empty_recording returns true only when it changed the row; here that sets
    // expected_trace_count to 0 and takes the recording off the progress list.
    auto settle = [&](std::int64_t i) {
        auto r = w([&](sqlite::Database& db) { return ops::settle_empty_recording(db, i); });
        EXPECT_TRUE(r.has_value());
        return r && *r;
    };
    EXPECT_EQ(pending(), (std::vector<std::int64_t>{empty}));
    EXPECT_FALSE(settle(running)) << "not stopped";
    EXPECT_TRUE(settle(empty));
    EXPECT_EQ(get(empty).expected_trace_count, 0);
    EXPECT_TRUE(pending().empty());

    // A trace arriving after settling puts the recording back on the list and blocks settling
    // again, and set_expected_trace_count can still replace the 0 with 1.
    seed_trace("late", empty, "written");
    EXPECT_EQ(pending(), (std::vector<std::int64_t>{empty})) << "a late trace brings it back";
    EXPECT_FALSE(settle(empty)) << "has a trace row now";
    auto counted = w([&](sqlite::Database& db) { return ops::set_expected_trace_count(db, empty, 1); });
    ASSERT_TRUE(counted && *counted);
    EXPECT_EQ((*counted)->expected_trace_count, 1);
}

TEST_F(RecordingOps, ProgressClaimTakesEffectOnlyOnce) {
    using P = ProgressReportStatus;
    auto idx = create();
    auto other = create();
    // claim_progress_report succeeds only from Pending, moving to Reporting;
    // release_progress_claims turns Reporting rows back to Pending and returns how many it moved,
    // 1 here and 0 once the row is Reported.
    auto claim = [&](std::int64_t i) {
        auto r = w([&](sqlite::Database& db) { return ops::claim_progress_report(db, i); });
        EXPECT_TRUE(r.has_value());
        return r && *r;
    };
    auto release = [&] {
        auto r = w([](sqlite::Database& db) { return ops::release_progress_claims(db); });
        EXPECT_TRUE(r.has_value());
        return r ? *r : 0u;
    };
    EXPECT_TRUE(claim(idx));
    EXPECT_EQ(get(idx).progress_reported, P::Reporting);
    EXPECT_FALSE(claim(idx)) << "a claim belongs to whoever made it";
    EXPECT_EQ(release(), 1u);
    EXPECT_EQ(get(idx).progress_reported, P::Pending);
    EXPECT_TRUE(claim(idx)) << "a released claim can be made again";
    ASSERT_TRUE(w([&](sqlite::Database& db) { return ops::transition_progress_reported(db, idx, P::Reporting, P::Reported); }));
    EXPECT_FALSE(claim(idx)) << "reported is final";
    EXPECT_EQ(release(), 0u);
    // Neither release touched the Reported row or the never-claimed one, and claiming an unknown
    // index yields false.
    EXPECT_EQ(get(idx).progress_reported, P::Reported);
    EXPECT_EQ(get(other).progress_reported, P::Pending);
    EXPECT_FALSE(claim(4242));
}

TEST_F(RecordingOps, DeleteCascadeRemovesTracesThenRecording) {
    auto idx = create();
    auto other = create();
    seed_trace("a", idx, "written", "registered", "uploaded");
    seed_trace("b", idx, "writing");
    seed_trace("c", other);
    // The result is the number of trace rows removed: 2 for idx, leaving other's trace while the
    // recording itself is deleted; an unknown index removes nothing and still succeeds.
    auto r = run([&]() -> Task<StoreResult<std::uint64_t>> { co_return co_await store->delete_recording_cascade(idx); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM traces"), 1);
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM recordings WHERE recording_index = " + std::to_string(idx)), 0);
    auto none = w([](sqlite::Database& db) { return ops::delete_recording_cascade(db, 4242); });
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
}

}  // namespace

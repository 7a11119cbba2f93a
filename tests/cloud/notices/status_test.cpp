// The trace status updater: folding and timing of the pending batches on a
// driven clock, the flush and the completion re-send against a real store
// and the loopback test backend, and the task loop.
#include "vessard/src/cloud/coordinators/status.hpp"

#include "vessard/src/runtime/mpsc.hpp"

#include "support.hpp"

#include <set>

namespace {

using namespace notices_test;
namespace co = vessard::cloud::coordinators;
using vessard::runtime::Clock;
using Status = api::BackendTraceStatus;

// Builds a non-terminal message carrying only the trace id, the recording and the uploaded byte
// figure; total_bytes, terminal and succeeded keep their defaults.
co::StatusUpdateMessage progress(std::string trace, std::int64_t recording, std::int64_t uploaded) {
    co::StatusUpdateMessage m;
    m.trace_id = std::move(trace);
    m.recording_index = recording;
    m.uploaded_bytes = uploaded;
    return m;
}
co::StatusUpdateMessage finished(std::string trace, std::int64_t recording, std::optional<std::int64_t> total,
                                 bool succeeded = true) {
    // Starts from a progress message whose uploaded bytes equal the total, or 0 when no total is
    // given. That is why the case "end without total keeps none" expects uploaded_bytes 0 rather
    // than the earlier 10.
    co::StatusUpdateMessage m = progress(std::move(trace), recording, total.value_or(0));
    m.total_bytes = total;
    m.terminal = true;
    m.succeeded = succeeded;
    return m;
}

// ---------------------------------------------------------------- folding

TEST(StatusBatchFolding, EntryFollowsTheTraceMessages) {
    using Update = api::TraceStatusUpdate;
    // Builds the entry a case expects after folding, with each of the three fields optional so a
    // missing status or total can be asserted.
    auto update = [](std::optional<Status> s, std::optional<std::int64_t> up, std::optional<std::int64_t> total) {
        Update u;
        u.status = s;
        u.uploaded_bytes = up;
        u.total_bytes = total;
        return u;
    };
    struct Case {
        std::string name;
        std::vector<co::StatusUpdateMessage> messages;
        Update entry;
        bool urgent;
    };
    // Each case feeds messages for the single trace "t" into one batch. The urgent flag shows that
    // any terminal message, successful or failed, makes the batch urgent, and that progress alone
    // never does.
    const std::vector<Case> cases = {
        {"progress only", {progress("t", 1, 10), progress("t", 1, 20)}, update(std::nullopt, 20, std::nullopt), false},
        {"progress then end", {progress("t", 1, 10), finished("t", 1, 30)}, update(Status::UploadComplete, 30, 30), true},
        {"end without total keeps none",
         {progress("t", 1, 10), finished("t", 1, std::nullopt)},
         update(Status::UploadComplete, 0, std::nullopt),
         true},
        {"end without total keeps the earlier total",
         {finished("t", 1, 40), finished("t", 1, std::nullopt)},
         update(Status::UploadComplete, 0, 40),
         true},
        {"progress after the end changes only the bytes",
         {finished("t", 1, 40), progress("t", 1, 41)},
         update(Status::UploadComplete, 41, 40),
         true},
        {"a progress message never sets the total",
         {[] {
             auto m = progress("t", 1, 5);
             m.total_bytes = 99;
             return m;
         }()},
         update(std::nullopt, 5, std::nullopt),
         false},
        // A failed upload reports its bytes, never a completion.
        {"failed end", {progress("t", 1, 10), finished("t", 1, 70, false)}, update(std::nullopt, 70, 70), true},
    };
    // A fresh batch per case, so no entry or urgency leaks from one case into the next; every
    // message names "t", so exactly one entry must remain.
    for (const auto& c : cases) {
        co::PendingStatusBatch batch;
        for (const auto& m : c.messages) co::merge_status_update(batch, m);
        ASSERT_EQ(batch.updates.size(), 1u) << c.name;
        EXPECT_EQ(batch.updates.at("t"), c.entry) << c.name;
        EXPECT_EQ(batch.urgent, c.urgent) << c.name;
    }
}

// ---------------------------------------------------------------- timing on a driven clock

class StatusTiming : public ::testing::Test {
protected:
    co::StatusUpdaterSettings settings;  // the daemon's timings
    // The batch store is built from the default settings. The expectations below imply a 200 ms
    // delay for urgent batches and a 4 s delay for progress-only ones.
    co::StatusBatches batches{settings};
    const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

    // Only lists the recordings due at t0 + offset, without taking them, so repeated calls see the
    // same state; take_due is what removes batches and marks them in flight.
    std::vector<std::int64_t> due_at(Clock::duration offset) { return batches.collect_due(t0 + offset); }
};

TEST_F(StatusTiming, DueDelaysCountFromTheFirstMessage) {
    // Each trace goes to its own recording, so the three batches are timed independently from t0.
    batches.receive(finished("a", 1, 10), t0);  // urgent from the start
    batches.receive(progress("b", 2, 10), t0);  // progress only
    batches.receive(progress("c", 3, 10), t0);

    // Trace: recording 1 is urgent and due at 200 ms, not 199 ms. At 3999 ms recordings 2 and 3
    // are still short of their 4 s progress delay.
    EXPECT_TRUE(due_at(199ms).empty());
    EXPECT_EQ(due_at(200ms), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(due_at(3999ms), (std::vector<std::int64_t>{1}));
    // Urgent later: the due time still counts from its first message, so it is due at once.
    batches.receive(finished("c", 3, 20), t0 + 3s);
    // Recording 3 turns urgent at 3 s, but its first message was at t0. t0 + 200 ms has long
    // passed, so it is due at once, next to recording 1; at 4 s recording 2 joins.
    EXPECT_EQ(due_at(3s), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(due_at(4s), (std::vector<std::int64_t>{1, 2, 3}));

    // Taking at 3 s removes recordings 1 and 3 and marks them in flight, which leaves only
    // recording 2's batch in the store.
    auto taken = batches.take_due(t0 + 3s);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_TRUE(batches.in_flight(1) && batches.in_flight(3));
    EXPECT_EQ(batches.size(), 1u);
    EXPECT_TRUE(due_at(4s).size() == 1 && due_at(4s)[0] == 2);
}

TEST_F(StatusTiming, FiftyDistinctTracesFlushAtOnce) {
    // Fifty messages for the same trace fold into one entry, so the batch never reaches the
    // distinct-trace limit and receive returns nothing.
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(batches.receive(progress("same", 1, i), t0).has_value());
    for (int i = 0; i < 48; ++i) ASSERT_FALSE(batches.receive(progress("t" + std::to_string(i), 1, 1), t0));
    // "same" plus t0 to t47 make 49 distinct traces, so t48 is the 50th. receive hands the full
    // batch back and removes it from the store, which find confirms.
    auto full = batches.receive(progress("t48", 1, 1), t0);  // the 50th distinct trace
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->updates.size(), 50u);
    EXPECT_EQ(batches.find(1), nullptr);

    // The re-send pass's fold never flushes at once.
    for (int i = 0; i < 60; ++i) batches.fold(finished("r" + std::to_string(i), 2, 1), t0);
    // fold adds 60 entries past the limit without returning a batch, so the re-send path never
    // triggers an immediate flush.
    EXPECT_EQ(batches.find(2)->updates.size(), 60u);
}

// While a flush of the recording is in flight its next batch waits, also
// when full, and goes as soon as the flush ends: batches of one recording
// reach the backend in order.
TEST_F(StatusTiming, NextBatchOfARecordingWaitsForItsFlushInFlight) {
    batches.receive(progress("x", 1, 10), t0);
    // Taking at 4 s puts recording 1 in flight. The completion at 5 s would be urgent-due by 5.2
    // s, yet collect_due at 6 s returns nothing.
    auto first = batches.take_due(t0 + 4s);
    ASSERT_EQ(first.size(), 1u);
    batches.receive(finished("x", 1, 100), t0 + 5s);
    EXPECT_TRUE(due_at(6s).empty()) << "its older batch is still on the way";
    // The waiting batch grows past 50 distinct traces, but receive still returns nothing while the
    // older flush is in flight.
    for (int i = 0; i < 60; ++i) EXPECT_FALSE(batches.receive(progress("y" + std::to_string(i), 1, 1), t0 + 6s));
    // Ending the flight with no deferred batch releases the waiting batch at once because it is
    // full; its "x" entry carries the completion received at 5 s.
    auto next = batches.flush_finished(1, std::nullopt);
    ASSERT_TRUE(next.has_value()) << "full, so it goes at once";
    EXPECT_EQ(next->updates.at("x").status, Status::UploadComplete);
}

// A deferred batch handed back is merged with the batch begun meanwhile.
TEST_F(StatusTiming, DeferredBatchIsMergedWithTheNewerOne) {
    batches.receive(finished("done", 1, 100), t0);
    batches.receive(progress("moving", 1, 10), t0);
    // "done" and "moving" share recording 1's batch, which is urgent because of "done", so it is
    // taken at 200 ms.
    auto sent = batches.take_due(t0 + 200ms);
    ASSERT_EQ(sent.size(), 1u);
    co::PendingStatusBatch deferred = std::move(sent[0]);
    // This sets first_queued so that first_queued + urgent_due_delay lands defer_delay after the
    // deferral at 200 ms. The due time at 2200 ms below implies a 2 s defer_delay.
    deferred.first_queued = t0 + 200ms + settings.defer_delay - settings.urgent_due_delay;  // as the flush defers

    batches.receive(progress("moving", 1, 20), t0 + 300ms);
    batches.receive(progress("fresh", 1, 5), t0 + 300ms);
    // Handing back the deferred batch merges it into the one begun at 300 ms. With three entries
    // it is not full, so nothing is returned for an immediate send.
    EXPECT_FALSE(batches.flush_finished(1, std::move(deferred)).has_value());

    const auto* merged = batches.find(1);
    ASSERT_NE(merged, nullptr);
    ASSERT_EQ(merged->updates.size(), 3u);
    EXPECT_EQ(merged->updates.at("done").status, Status::UploadComplete);
    EXPECT_EQ(merged->updates.at("done").total_bytes, 100);
    EXPECT_EQ(merged->updates.at("moving").uploaded_bytes, 20) << "the newer figure wins";
    EXPECT_EQ(merged->updates.at("fresh").uploaded_bytes, 5);
    // The merged batch keeps the deferred batch's urgency and timing, not the later first message
    // of the newer batch; hence it is not due at 2199 ms but due at 2200 ms.
    EXPECT_TRUE(merged->urgent);
    EXPECT_TRUE(due_at(2199ms).empty());
    EXPECT_EQ(due_at(2200ms), (std::vector<std::int64_t>{1})) << "due with the deferred batch, 2 s after the deferral";
}

// ---------------------------------------------------------------- flush against the backend

class StatusFlush : public NoticesTest {
protected:
    co::StatusUpdaterSettings settings;

    std::optional<co::PendingStatusBatch> flush(co::PendingStatusBatch batch) {
        // Runs one flush on the runtime. The result is the batch handed back for a later try, or
        // nullopt when the batch was sent or dropped.
        return run([&]() -> Task<std::optional<co::PendingStatusBatch>> {
            co_return co_await co::flush_status_batch(store(), client, org_rx, std::move(batch), settings);
        });
    }
    // Builds a batch the way the updater does: stamped with the current time and folded message by
    // message.
    co::PendingStatusBatch batch_of(std::int64_t recording, const std::vector<co::StatusUpdateMessage>& messages) {
        co::PendingStatusBatch batch;
        batch.recording_index = recording;
        batch.first_queued = Clock::now();
        for (const auto& m : messages) co::merge_status_update(batch, m);
        return batch;
    }
};

TEST_F(StatusFlush, SendsOneRequestAndStampsOnlySuccessfulCompletions) {
    auto index = recording();
    assign_cloud_id(index, "rec-1");
    trace("ok", index, "written", "uploaded", 300);
    trace("bad", index, "written", "failed", 500);
    trace("busy", index, "written", "uploading", 900);
    auto returned = flush(batch_of(index, {finished("ok", index, 300), finished("bad", index, 500, false),
                                           progress("busy", index, 400)}));
    EXPECT_FALSE(returned.has_value());
    auto sent = backend.requests_to(Endpoint::BatchUpdate);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/api/org/org-1/recording/rec-1/traces/batch-update");
    // One request carries all three traces. The failed upload has bytes but no status, and the
    // progress entry has only uploaded_bytes.
    EXPECT_EQ(sent[0].json(), nlohmann::json::parse(R"({"updates":{
        "ok":{"status":"UPLOAD_COMPLETE","uploaded_bytes":300,"total_bytes":300},
        "bad":{"uploaded_bytes":500,"total_bytes":500},
        "busy":{"uploaded_bytes":400}}})"));
    // Only the successful completion gets completion_reported_at, once the backend accepted the
    // request.
    EXPECT_TRUE(trace_row("ok").completion_reported_at.has_value());
    EXPECT_FALSE(trace_row("bad").completion_reported_at.has_value()) << "a failed upload is never stamped";
    EXPECT_FALSE(trace_row("busy").completion_reported_at.has_value());
}

// Every case but "refused" is handed back for later without any request. The refused batch is sent
// once and then dropped, not returned.
TEST_F(StatusFlush, DefersWithoutRowOrgOrCloudIdAndDropsARefusedBatch) {
    auto no_id = recording();
    auto with_id = recording();
    assign_cloud_id(with_id, "rec-2");
    trace("t", with_id, "written", "uploaded");
    struct Case {
        std::string name;
        std::int64_t recording;
        bool org;
        std::optional<Reply> reply;
        bool deferred;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"no cloud id", no_id, true, std::nullopt, true, 0},
        {"no row", 4242, true, std::nullopt, true, 0},
        {"no org id", with_id, false, std::nullopt, true, 0},
        {"refused", with_id, true, Reply::status(400), false, 1},
    };
    for (const auto& c : cases) {
        // Each case sets the org id again, so the "no org id" case cannot leave the later case
        // without one.
        org_tx.send(c.org ? watchers::OrgId("org-1") : std::nullopt);
        if (c.reply) backend.script(Endpoint::BatchUpdate, *c.reply);
        const auto before = backend.count(Endpoint::BatchUpdate);
        const auto flushed_at = Clock::now();
        auto returned = flush(batch_of(c.recording, {finished("t", c.recording, 10)}));
        EXPECT_EQ(returned.has_value(), c.deferred) << c.name;
        EXPECT_EQ(backend.count(Endpoint::BatchUpdate) - before, c.requests) << c.name;
        if (returned) {
            // The handed-back batch must become due defer_delay after the moment of deferral: no
            // earlier than flushed_at + defer_delay and no later than now + defer_delay.
            const auto due = returned->first_queued + co::due_delay(*returned, settings);
            EXPECT_GE(due, flushed_at + settings.defer_delay) << c.name;
            EXPECT_LE(due, Clock::now() + settings.defer_delay) << c.name;
            EXPECT_EQ(returned->updates.size(), 1u) << c.name;
        }
    }
    EXPECT_TRUE(logged("status batch update failed"));
    // The only request for "t" was refused, so the trace must stay unstamped.
    EXPECT_FALSE(trace_row("t").completion_reported_at.has_value());
}

// ---------------------------------------------------------------- completion re-send

TEST_F(StatusFlush, ResendStopsAfterTwentyAttempts) {
    auto index = recording();
    trace("stuck", index, "written", "uploaded", 77, "2020-01-01 00:00:00");
    trace("fresh", index, "written", "uploaded", 5, state::format_timestamp(state::utc_now()));
    // A zero minimum age lets both the old "stuck" trace and the just-touched "fresh" one be
    // re-sent.
    settings.resend_min_age_secs = 0;
    co::StatusBatches batches(settings);
    auto pass = [&] {
        run([&]() -> Task<void> { co_await co::resend_unacknowledged_completions(store(), batches); });
    };
    // Every flush of the re-sent completions goes unacknowledged.
    auto lose_flushes = [&] {
        // Takes every batch and ends its flight with no deferred batch, as if each request went
        // out unacknowledged. The completions therefore stay unstamped and are picked up again.
        for (auto& batch : batches.take_all()) (void)batches.flush_finished(batch.recording_index, std::nullopt);
    };
    pass();
    ASSERT_NE(batches.find(index), nullptr);
    EXPECT_EQ(batches.find(index)->updates.at("stuck"),
              (api::TraceStatusUpdate{Status::UploadComplete, std::int64_t{77}, std::int64_t{77}}));
    EXPECT_TRUE(batches.find(index)->urgent);
    for (int i = 0; i < 24; ++i) {
        lose_flushes();
        pass();
    }
    // 1 + 24 = 25 passes, yet attempts stop at 20. Each of the two traces logs 19 ordinary
    // re-sends and one final one, and the last five passes add nothing.
    EXPECT_EQ(trace_row("stuck").completion_report_attempts, 20);
    EXPECT_EQ(log_count("re-sending unacknowledged trace completion"), 2u * 19u);
    EXPECT_EQ(log_count("final re-send of unacknowledged trace completion; reclaim unblocks after this"), 2u);
    auto last = capture.log().find("final re-send of unacknowledged trace completion; reclaim unblocks after this");
    EXPECT_EQ(last->field("attempts"), "20");

    // At the daemon's minimum age a trace touched just now is not claimed.
    trace("young", index, "written", "uploaded", 5, state::format_timestamp(state::utc_now()));
    // Default settings use the daemon's minimum age, so a trace updated just now is too young to
    // be claimed.
    co::StatusBatches defaults{co::StatusUpdaterSettings{}};
    run([&]() -> Task<void> { co_await co::resend_unacknowledged_completions(store(), defaults); });
    EXPECT_EQ(trace_row("young").completion_report_attempts, 0);
}

// A completion still waiting in a batch or in a flush under way is left to
// it by the re-send pass: no second copy is folded and no re-send is spent.
TEST_F(StatusFlush, ResendLeavesCompletionsStillOnTheirWay) {
    auto index = recording();
    trace("done", index, "written", "uploaded", 100, "2020-01-01 00:00:00");
    trace("moving", index, "written", "uploaded", 100, "2020-01-01 00:00:00");
    settings.resend_min_age_secs = 0;
    co::StatusBatches batches(settings);
    auto pass = [&] {
        run([&]() -> Task<void> { co_await co::resend_unacknowledged_completions(store(), batches); });
    };
    auto attempts = [&](const std::string& id) { return trace_row(id).completion_report_attempts; };

    // "done" waits in a batch as a completion, so the pass skips it. "moving" has only a progress
    // entry, so the pass folds a completion in and counts one attempt.
    batches.receive(finished("done", index, 100), Clock::now());
    batches.receive(progress("moving", index, 50), Clock::now());  // a progress entry holds no completion
    pass();
    EXPECT_EQ(attempts("done"), 0) << "waiting in its batch";
    EXPECT_EQ(attempts("moving"), 1);

    // One hour ahead everything is due; taking the single batch puts recording 1 in flight with
    // both completions.
    auto taken = batches.take_due(Clock::now() + 1h);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].updates.at("moving").status, Status::UploadComplete) << "re-sent by the first pass";
    pass();
    EXPECT_EQ(attempts("done"), 0) << "in a flush under way";
    EXPECT_EQ(attempts("moving"), 1) << "in a flush under way";
    EXPECT_EQ(batches.find(index), nullptr) << "nothing folded again";

    // The flush ended without the backend's acknowledgement: re-sent from now on.
    EXPECT_FALSE(batches.flush_finished(index, std::nullopt).has_value());
    pass();
    EXPECT_EQ(attempts("done"), 1);
    EXPECT_EQ(attempts("moving"), 2);
}

// ---------------------------------------------------------------- the task

class StatusLoop : public StatusFlush {
protected:
    // Kept optional so a test can reset it and drop the last sender.
    std::optional<co::StatusUpdateSender> tx;
    vessard::runtime::JoinHandle<void> handle;

    // The task owns the receiver and a shutdown subscription; the test keeps the only sender.
    void start(co::StatusUpdaterSettings s) {
        auto [sender, receiver] = vessard::runtime::mpsc::unbounded_channel<co::StatusUpdateMessage>();
        tx.emplace(std::move(sender));
        handle = co::spawn_status_updater(store(), client, org_rx, std::move(receiver), shutdown_tx.subscribe(), s);
    }
    // Asserts that the task still holds the receiving end.
    void send(co::StatusUpdateMessage m) { ASSERT_TRUE(tx->send(std::move(m)).has_value()); }
    // Sends Sigterm and waits for the task; a join error fails the test.
    void stop() {
        (void)shutdown_tx.send(shutdown::ShutdownSignal::Sigterm);
        auto joined = handle.join_blocking();
        EXPECT_TRUE(joined.has_value());
    }
    // The requests' entries for one trace, in arrival order.
    std::vector<nlohmann::json> entries_for(const std::string& trace_id) {
        // Collects, request by request, the entry for one trace, so a test can check what reached
        // the backend and in which order.
        std::vector<nlohmann::json> out;
        for (const auto& r : backend.requests_to(Endpoint::BatchUpdate)) {
            auto body = r.json();
            if (body["updates"].contains(trace_id)) out.push_back(body["updates"][trace_id]);
        }
        return out;
    }
    // A 10 ms tick and a 30 ms urgent delay make completions go out quickly. One-hour progress and
    // re-send periods keep progress batches and re-sends out of the test's time span.
    static co::StatusUpdaterSettings quick() {
        co::StatusUpdaterSettings s;
        s.flush_period = 10ms;
        s.urgent_due_delay = 30ms;
        s.due_delay = 1h;  // progress waits for shutdown or a completion
        s.resend_period = 1h;
        return s;
    }
};

TEST_F(StatusLoop, CompletionGoesOutSoonProgressWaitsAndShutdownFlushesTheRest) {
    auto a = recording();
    auto b = recording();
    auto c = recording();
    assign_cloud_id(a, "rec-a");
    assign_cloud_id(b, "rec-b");
    trace("ta", a, "written", "uploading");
    start(quick());
    send(progress("tb", b, 10));
    // Recording c has no cloud id, so its batch is deferred on each try and is the single batch
    // dropped at shutdown.
    send(progress("tc", c, 10));  // no cloud id: deferred at shutdown
    send(finished("ta", a, 100));
    ASSERT_TRUE(eventually([&] { return trace_row("ta").completion_reported_at.has_value(); }));
    // Recording b's progress batch is an hour from due, so only the shutdown flush sends it.
    EXPECT_TRUE(entries_for("tb").empty()) << "a progress-only batch waits for its due time";
    stop();
    ASSERT_EQ(entries_for("tb").size(), 1u);
    EXPECT_EQ(entries_for("tb")[0], nlohmann::json::parse(R"({"uploaded_bytes":10})"));
    auto dropped = capture.log().find(
        "dropped deferred status batches on shutdown (no org/cloud id yet; persisted rows remain source-of-truth)");
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->field("dropped"), "1");
    EXPECT_TRUE(logged("status updater shutting down"));
}

TEST_F(StatusLoop, EndsSilentlyWhenEverySenderIsGone) {
    auto a = recording();
    assign_cloud_id(a, "rec-a");
    start(quick());
    send(progress("t", a, 10));
    // Dropping the only sender ends the task without a shutdown signal. The pending progress batch
    // is discarded unsent, and the shutdown log line never appears.
    tx.reset();
    auto joined = handle.join_blocking();
    EXPECT_TRUE(joined.has_value());
    EXPECT_EQ(backend.count(Endpoint::BatchUpdate), 0u);
    EXPECT_FALSE(logged("status updater shutting down"));
}

// A progress batch held up by a retrying request must not land after the
// trace's completion, which was reported meanwhile.
TEST_F(StatusLoop, StaleProgressNeverLandsAfterTheCompletion) {
    auto a = recording();
    assign_cloud_id(a, "rec-a");
    trace("x", a, "written", "uploading");
    auto s = quick();
    s.due_delay = 20ms;
    start(s);
    // While this slow failing request holds the recording in flight, the completion waits behind
    // it, so it reaches the backend after the stale progress.
    backend.script(Endpoint::BatchUpdate, Reply::status(503).delayed(300ms));  // then retried at once
    send(progress("x", a, 10));
    ASSERT_TRUE(eventually([&] { return backend.count(Endpoint::BatchUpdate) >= 1; }));
    send(finished("x", a, 100));
    ASSERT_TRUE(eventually([&] { return trace_row("x").completion_reported_at.has_value(); }));
    stop();
    auto seen = entries_for("x");
    ASSERT_GE(seen.size(), 2u);
    // Whatever number of progress copies went out, the last entry the backend saw for "x" must be
    // the completion.
    EXPECT_EQ(seen.back().value("status", ""), "UPLOAD_COMPLETE");
}

// A completion whose request the backend answers late is sent once, however
// many re-send passes run meanwhile.
TEST_F(StatusLoop, ACompletionAnsweredLateIsSentOnce) {
    auto a = recording();
    assign_cloud_id(a, "rec-a");
    trace("x", a, "written", "uploading");
    auto s = quick();
    s.resend_period = 50ms;
    s.resend_min_age_secs = 0;
    // The one-and-a-half-second delay keeps the completion in flight while re-send passes run
    // every 50 ms.
    backend.script(Endpoint::BatchUpdate, Reply::normal().delayed(1500ms));
    start(s);
    send(finished("x", a, 100));
    ASSERT_TRUE(eventually([&] { return backend.count(Endpoint::BatchUpdate) >= 1; }));
    // Marked uploaded long ago, as far as the re-send pass can tell.
    sql("UPDATE traces SET upload_status = 'uploaded', last_updated = '2020-01-01 00:00:00' WHERE trace_id = 'x'");
    ASSERT_TRUE(eventually([&] { return trace_row("x").completion_reported_at.has_value(); }));
    std::this_thread::sleep_for(200ms);  // passes after the acknowledgement find nothing either
    stop();
    std::size_t completions = 0;
    for (const auto& entry : entries_for("x")) completions += entry.value("status", "") == "UPLOAD_COMPLETE";
    EXPECT_EQ(completions, 1u);
    // Zero attempts shows that no re-send pass claimed the trace while its request was
    // outstanding.
    EXPECT_EQ(trace_row("x").completion_report_attempts, 0);
}

// 1,000 traces of one recording finishing at once go out in tens of requests.
TEST_F(StatusLoop, ThousandTracesGoOutInTensOfRequests) {
    auto a = recording();
    assign_cloud_id(a, "rec-a");
    std::string values;
    for (int i = 0; i < 1000; ++i) {
        // Builds one multi-row VALUES list so all 1000 uploading traces exist before the task
        // starts.
        values += (i ? "," : "") + std::string("('t") + std::to_string(i) + "', " + std::to_string(a) +
                  ", 'written', 'registered', 'uploading', 10, '2020-01-01 00:00:00', '2020-01-01 00:00:00')";
    }
    sql("INSERT INTO traces (trace_id, recording_index, write_status, registration_status, upload_status, "
        "total_bytes, created_at, last_updated) VALUES " + values);
    start(co::StatusUpdaterSettings{});  // the daemon's timings
    for (int i = 0; i < 1000; ++i) send(progress("t" + std::to_string(i), a, 5));
    for (int i = 0; i < 1000; ++i) send(finished("t" + std::to_string(i), a, 10));
    // Waits until every trace of the recording has been stamped as completion-reported.
    ASSERT_TRUE(eventually([&] {
        auto n = store().with_reader_blocking([&](state::sqlite::Database& db) {
            return state::ops::list_traces_for_recording(db, a);
        });
        if (!n) return false;
        for (const auto& t : *n)
            if (!t.completion_reported_at) return false;
        return true;
    }));
    stop();
    // 2,000 messages: at most one request per 50 traces, fewer while a
    // flush of the recording is on its way and the next batch grows.
    EXPECT_LE(backend.count(Endpoint::BatchUpdate), 40u);
    // Gathers, across all requests, every trace that got a completion entry; all 1000 must appear.
    std::set<std::string> completed;
    for (const auto& r : backend.requests_to(Endpoint::BatchUpdate)) {
        const auto body = r.json();
        for (const auto& [id, entry] : body["updates"].items())
            if (entry.value("status", "") == "UPLOAD_COMPLETE") completed.insert(id);
    }
    EXPECT_EQ(completed.size(), 1000u);
}

}  // namespace

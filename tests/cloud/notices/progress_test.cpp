// The progress reporter and the expected trace count report, against a real
// store and the loopback test backend.
#include "vessard/src/cloud/coordinators/progress.hpp"

#include "support.hpp"
#include "tests/support/env.hpp"
#include "tests/support/files.hpp"

#include <functional>
#include <thread>
#include <sstream>

namespace {

using namespace notices_test;
namespace co = vessard::cloud::coordinators;
using P = state::ProgressReportStatus;

class Progress : public NoticesTest {
protected:
    // No pause after a failed step, unless a test asks for one.
    co::ProgressReporterState state{co::RetryPacingSettings{0ms, 0ms}};

    void pass() {
        run([&]() -> Task<void> { co_await co::report_progress_once(store(), *client, org_rx, state); });
    }
    // A stopped recording with its cloud id.
    std::int64_t stopped_recording() {
        auto index = recording();
        assign_cloud_id(index, "rec-" + std::to_string(index));
        stop(index);
        return index;
    }
};

TEST_F(Progress, PassOutcomes) {
    struct Case {
        std::string name;
        std::function<std::int64_t()> setup;  // returns the recording
        bool org = true;
        std::vector<std::pair<Endpoint, Reply>> scripts;
        std::size_t count_requests, metadata_requests;
        std::optional<std::int64_t> stored_count;
        std::int64_t reported_count;
        P progress;
        std::string message;  // empty: no line at INFO or above
    };
    const std::vector<Case> cases = {
        {"written and failed traces are both reported",
         [&] {
             auto i = stopped_recording();
             trace("w-" + std::to_string(i), i, "written", "uploaded", 100);
             trace("f-" + std::to_string(i), i, "failed", "failed", 50);
             return i;
         },
         true, {}, 1, 1, 2, 2, P::Reported, "progress report sent"},
        {"a trace still writing holds both steps",
         [&] {
             auto i = stopped_recording();
             trace("w-" + std::to_string(i), i, "written");
             trace("b-" + std::to_string(i), i, "writing");
             return i;
         },
         true, {}, 0, 0, std::nullopt, 0, P::Pending, ""},
        {"no org id: nothing, silently",
         [&] {
             auto i = stopped_recording();
             trace("w-" + std::to_string(i), i, "written");
             return i;
         },
         false, {}, 0, 0, std::nullopt, 0, P::Pending, ""},
        {"running recording",
         [&] {
             auto i = recording();
             assign_cloud_id(i, "rec-running");
             trace("w-" + std::to_string(i), i, "written");
             return i;
         },
         true, {}, 0, 0, std::nullopt, 0, P::Pending, ""},
        {"cancelled recording",
         [&] {
             auto i = recording();
             assign_cloud_id(i, "rec-cancelled");
             trace("w-" + std::to_string(i), i, "written");
             cancel(i);
             return i;
         },
         true, {}, 0, 0, std::nullopt, 0, P::Reported, ""},
        {"progress reported, count not yet",
         [&] {
             auto i = stopped_recording();
             trace("w-" + std::to_string(i), i, "written");
             set_columns(i, "progress_reported = 'reported'");
             return i;
         },
         true, {}, 1, 0, 1, 1, P::Reported, "expected trace count reported"},
        {"failed report goes back to pending",
         [&] {
             auto i = stopped_recording();
             trace("w-" + std::to_string(i), i, "written");
             return i;
         },
         true, {{Endpoint::TracesMetadata, Reply::status(400)}}, 1, 1, 1, 1, P::Pending, "progress report failed"},
        {"failed count PUT is not marked; the report still goes",
         [&] {
             auto i = stopped_recording();
             trace("w-" + std::to_string(i), i, "written");
             return i;
         },
         true, {{Endpoint::ExpectedTraceCount, Reply::status(400)}}, 1, 1, 1, 0, P::Reported,
         "expected trace count PUT failed"},
    };
    for (const auto& c : cases) {
        auto index = c.setup();
        org_tx.send(c.org ? watchers::OrgId("org-1") : std::nullopt);
        for (const auto& [endpoint, reply] : c.scripts) backend.script(endpoint, reply);
        capture.log().clear();
        const auto counts_before = backend.count(Endpoint::ExpectedTraceCount);
        const auto metadata_before = backend.count(Endpoint::TracesMetadata);
        pass();
        EXPECT_EQ(backend.count(Endpoint::ExpectedTraceCount) - counts_before, c.count_requests) << c.name;
        EXPECT_EQ(backend.count(Endpoint::TracesMetadata) - metadata_before, c.metadata_requests) << c.name;
        const auto r = row(index);
        EXPECT_EQ(r.expected_trace_count, c.stored_count) << c.name;
        EXPECT_EQ(r.expected_trace_count_reported, c.reported_count) << c.name;
        EXPECT_EQ(r.progress_reported, c.progress) << c.name;
        if (c.message.empty()) {
            for (const auto& e : capture.log().events()) {
                EXPECT_FALSE(e.level >= lg::Level::Info && e.target == co::kProgressTarget) << c.name << ": " << e.message;
            }
        } else {
            EXPECT_TRUE(logged(c.message)) << c.name;
        }
        if (c.name == "written and failed traces are both reported") {
            const auto id = std::to_string(index);
            auto metadata = backend.requests_to(Endpoint::TracesMetadata).back();
            EXPECT_EQ(metadata.path, "/api/org/org-1/recording/rec-" + id + "/traces-metadata");
            EXPECT_EQ(metadata.json(), nlohmann::json::parse(R"({"traces":{"w-)" + id + R"(":100,"f-)" + id + R"(":50}})"));
            auto count = backend.requests_to(Endpoint::ExpectedTraceCount).back();
            EXPECT_EQ(count.json(), nlohmann::json::parse(R"({"expected_trace_count":2})"));
        }
        backend.clear_scripts();
        // Later passes must not touch this case's recording again unless it is unfinished.
        org_tx.send(std::string("org-1"));
        set_columns(index, "stopped_at = NULL");
    }
}

// Each step leaves a started record and a completed or failed one, with its
// details in their order.
TEST_F(Progress, PerformanceEventsOfBothSteps) {
    const auto perf_file = dir.path() / "perf.jsonl";
    testkit::ScopedEnv on("KRV_PERF_METRICS", "1");
    testkit::ScopedEnv path("KRV_PERF_EVENTS_PATH", perf_file.string());
    auto index = stopped_recording();
    trace("a", index, "written", "pending", 7);
    backend.script(Endpoint::TracesMetadata, Reply::status(400, "no"));
    co::ProgressReporterState paced;  // the daemon's pause: 5 s first
    run([&]() -> Task<void> { co_await co::report_progress_once(store(), *client, org_rx, paced); });
    std::vector<std::string> seen;
    std::istringstream lines(testkit::read_file(perf_file));
    for (std::string line; std::getline(lines, line);) {
        auto record = nlohmann::ordered_json::parse(line);
        EXPECT_EQ(record["recording_index"], index);
        seen.push_back(std::string(record["phase"]) + " " + std::string(record["event"]) + " " +
                       record["details"].dump());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(progress_reporting started {"operation":"expected_trace_count","trace_count":1})",
                        R"(progress_reporting completed {"operation":"expected_trace_count","trace_count":1,"outcome":"ok"})",
                        R"(progress_reporting started {"operation":"trace_metadata","trace_count":1})",
                        R"(progress_reporting failed {"operation":"trace_metadata","trace_count":1,"outcome":"error","error_kind":"backend responded with HTTP 400 Bad Request: no"})",
                        R"(retry_backoff scheduled {"retry_domain":"progress_reporting","attempt":1,"backoff_ms":5000.0,"operation":"trace_metadata"})",
                    }));
}

// The count stored is the count sent: an earlier attempt that stored another
// count must not leave the reaper comparing against a stale figure.
TEST_F(Progress, StoredExpectedCountIsTheOneSent) {
    auto index = stopped_recording();
    trace("a", index, "written");
    trace("b", index, "written");
    backend.script(Endpoint::ExpectedTraceCount, Reply::status(400));
    backend.script(Endpoint::TracesMetadata, Reply::status(400));
    pass();
    EXPECT_EQ(row(index).expected_trace_count, 2);
    trace("c", index, "written");  // a third trace showed up before the next attempt
    pass();
    const auto r = row(index);
    EXPECT_EQ(backend.requests_to(Endpoint::ExpectedTraceCount).back().json()["expected_trace_count"], 3);
    EXPECT_EQ(r.expected_trace_count, 3);
    EXPECT_EQ(r.expected_trace_count_reported, 3);
    EXPECT_EQ(r.progress_reported, P::Reported);
    // With every other step done, the reaper can now reclaim it.
    set_columns(index, "backend_stop_notified_at = '2024-01-01 00:00:00'");
    sql("UPDATE traces SET upload_status = 'uploaded', completion_reported_at = '2024-01-01 00:00:00'");
    auto reapable = store().with_reader_blocking(
        [](state::sqlite::Database& db) { return state::ops::list_reapable_recordings(db); });
    ASSERT_TRUE(reapable.has_value());
    ASSERT_EQ(reapable->size(), 1u);
}

// A stopped recording without traces is settled once, not looked at on every pass.
TEST_F(Progress, EmptyRecordingIsSettledOnce) {
    auto index = stopped_recording();
    pass();
    pass();
    EXPECT_EQ(log_count("stopped recording has no traces; nothing to report"), 1u);
    EXPECT_EQ(row(index).expected_trace_count, 0);
    auto listed = store().with_reader_blocking(
        [](state::sqlite::Database& db) { return state::ops::list_recordings_pending_progress(db); });
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(backend.count(Endpoint::ExpectedTraceCount) + backend.count(Endpoint::TracesMetadata), 0u);

    trace("late", index, "written");  // a trace row after all: reported as usual
    pass();
    EXPECT_EQ(row(index).expected_trace_count_reported, 1);
    EXPECT_EQ(row(index).progress_reported, P::Reported);
}

// Two passes racing on one recording: only the one whose claim took effect
// sends the report.
TEST_F(Progress, ConcurrentPassesSendOneReport) {
    auto index = stopped_recording();
    trace("a", index, "written");
    set_columns(index, "expected_trace_count = 1, expected_trace_count_reported = 1");
    backend.script(Endpoint::TracesMetadata, Reply::normal().delayed(300ms));
    co::ProgressReporterState other;
    run([&]() -> Task<void> {
        auto first = vessard::runtime::spawn(
            [&]() -> Task<void> { co_await co::report_progress_once(store(), *client, org_rx, state); });
        auto second = vessard::runtime::spawn(
            [&]() -> Task<void> { co_await co::report_progress_once(store(), *client, org_rx, other); });
        auto a = co_await first.join();
        auto b = co_await second.join();
        EXPECT_TRUE(a.has_value() && b.has_value());
    });
    EXPECT_EQ(backend.count(Endpoint::TracesMetadata), 1u);
    EXPECT_EQ(row(index).progress_reported, P::Reported);
}

// A claim left 'reporting' by a run that stopped in mid-report is reported
// again by the next run of the task.
TEST_F(Progress, ClaimLeftByAnEarlierRunIsReportedAgain) {
    auto index = stopped_recording();
    trace("a", index, "written");
    set_columns(index, "progress_reported = 'reporting', expected_trace_count = 1, expected_trace_count_reported = 1");
    pass();
    EXPECT_EQ(backend.count(Endpoint::TracesMetadata), 0u) << "a claim held elsewhere is left alone";

    co::ProgressReporterSettings settings;
    settings.period = 20ms;
    auto handle = co::spawn_progress_reporter(store(), client, org_rx, shutdown_tx.subscribe(), settings);
    ASSERT_TRUE(eventually([&] { return row(index).progress_reported == P::Reported; }));
    (void)shutdown_tx.send(shutdown::ShutdownSignal::Sigterm);
    EXPECT_TRUE(handle.join_blocking().has_value());
    EXPECT_EQ(backend.count(Endpoint::TracesMetadata), 1u);
    EXPECT_TRUE(logged("progress reporter shutting down"));
}


// A step that failed for a recording waits for its pause: the passes during
// it do not send it again, while the recording's other step and other
// recordings go on. A recording that leaves the work list has its pauses
// forgotten.
TEST_F(Progress, AFailedStepWaitsForItsPauseWhileTheRestGoesOn) {
    co::ProgressReporterState paced{co::RetryPacingSettings{1h, 1h}};
    auto paced_pass = [&] {
        run([&]() -> Task<void> { co_await co::report_progress_once(store(), *client, org_rx, paced); });
    };
    const auto refused_report = stopped_recording();
    trace("a", refused_report, "written", "pending", 10);
    const auto refused_count = stopped_recording();
    trace("b", refused_count, "written", "pending", 20);
    const auto fine = stopped_recording();
    trace("c", fine, "written", "pending", 30);
    // Recordings are taken oldest first: the first report and the second
    // recording's count are refused.
    backend.script(Endpoint::TracesMetadata, Reply::status(400), 1);
    backend.script(Endpoint::ExpectedTraceCount, Reply::normal(), 1);
    backend.script(Endpoint::ExpectedTraceCount, Reply::status(400), 1);
    for (int i = 0; i < 3; ++i) paced_pass();

    EXPECT_EQ(backend.count(Endpoint::TracesMetadata), 3u) << "the refused report is not sent again during its pause";
    EXPECT_EQ(backend.count(Endpoint::ExpectedTraceCount), 3u) << "nor the refused count";
    EXPECT_EQ(row(refused_report).progress_reported, P::Pending);
    EXPECT_EQ(row(refused_report).expected_trace_count_reported, 1);
    EXPECT_EQ(row(refused_count).progress_reported, P::Reported) << "the other step went on";
    EXPECT_EQ(row(refused_count).expected_trace_count_reported, 0);
    EXPECT_EQ(row(fine).progress_reported, P::Reported);
    EXPECT_EQ(row(fine).expected_trace_count_reported, 1);
    const auto key = [](std::int64_t index) { return std::to_string(index); };
    EXPECT_EQ(paced.progress_pacing.attempts(key(refused_report)), 1u);
    EXPECT_EQ(paced.expected_trace_count_pacing.attempts(key(refused_count)), 1u);
    EXPECT_EQ(paced.progress_pacing.attempts(key(fine)), 0u);

    cancel(refused_report);
    cancel(refused_count);
    paced_pass();
    EXPECT_EQ(paced.progress_pacing.attempts(key(refused_report)), 0u);
    EXPECT_EQ(paced.expected_trace_count_pacing.attempts(key(refused_count)), 0u);
}

// Once its pause is over the step is tried again, the pause doubling while
// the backend keeps refusing; the report that goes through ends it.
TEST_F(Progress, ARefusedReportIsSentAgainAfterAGrowingPause) {
    co::ProgressReporterState paced{co::RetryPacingSettings{100ms, 200ms}};
    const auto index = stopped_recording();
    trace("a", index, "written", "pending", 10);
    backend.script(Endpoint::TracesMetadata, Reply::status(400), 2);
    for (int i = 0; i < 2000 && row(index).progress_reported != P::Reported; ++i) {
        run([&]() -> Task<void> { co_await co::report_progress_once(store(), *client, org_rx, paced); });
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(row(index).progress_reported, P::Reported);
    // Each pause starts after a refusal arrived: 100 ms, then 200 ms.
    const auto tries = backend.requests_to(Endpoint::TracesMetadata);
    ASSERT_EQ(tries.size(), 3u);
    EXPECT_GE(tries[1].received_at - tries[0].received_at, 100ms);
    EXPECT_GE(tries[2].received_at - tries[1].received_at, 200ms);
    EXPECT_EQ(paced.progress_pacing.attempts(std::to_string(index)), 0u);
}

}  // namespace

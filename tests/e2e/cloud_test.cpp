// The cloud road through real processes: a daemon launched online against the
// loopback test backend, producers recording over the messaging layer, and
// the backend's view (notices, registrations, uploaded objects, reports)
// checked against the daemon's recordings directory and state database.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

#include "tests/e2e/cloud_support.hpp"

namespace {

using namespace e2e;
using vessard::testing::Endpoint;
using vessard::testing::Reply;
using vessard::testing::TestBackend;

constexpr auto kLong = kCloudLong;

TEST(E2eCloud, RecordingIsNoticedRegisteredUploadedReportedAndThenReclaimed) {
    TestBackend backend;
    Sandbox box(EnvMap{{"KRV_RECORDING_REAPER", "false"}});
    go_online(box, backend);
    launch_online(box, backend);

    auto run = box.producer({
        "wait-daemon 5000",
        "start robo 1 dataset=ds-9",
        "data robo 1 JOINT_POSITIONS count=120 size=80",
        "data robo 1 JOINT_TORQUES name=left count=30",
        "drain",
        "sleep 300",
        "stop robo 1",
        "flush robo 1",
    });
    ASSERT_EQ(run.status, 0) << run.describe();
    ASSERT_TRUE(box.wait_traces_final(1, 2, kLong)) << box.log();
    ASSERT_TRUE(backend.wait_for(
        [&] {
            return backend.count(Endpoint::RecordingStop) >= 1 && complete_sessions(backend) >= 2 &&
                   completions(backend).size() >= 2 && backend.count(Endpoint::ExpectedTraceCount) >= 1 &&
                   backend.count(Endpoint::TracesMetadata) >= 1;
        },
        kLong))
        << box.log();
    ASSERT_TRUE(wait_until([&] { return settled(box, 1); }, kLong)) << box.log();

    auto recs = box.recordings();
    ASSERT_EQ(recs.size(), 1u);
    const std::string rid = recs[0].text("recording_id");
    ASSERT_FALSE(rid.empty());
    auto rows = box.traces(1);
    ASSERT_EQ(rows.size(), 2u);

    // The start notice, once, with the recording's source.
    auto starts = backend.requests_to(Endpoint::RecordingStart);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].path, "/api/org/org-1/recording/start");
    EXPECT_EQ(starts[0].json().value("robot_id", ""), "robo");
    EXPECT_EQ(starts[0].json().value("instance", -1), 1);
    EXPECT_EQ(starts[0].json().value("dataset_id", ""), "ds-9");

    // Every trace registered, uploaded byte-identical and reported complete once.
    std::set<std::string> ids;
    for (const auto& t : rows) ids.insert(t.text("trace_id"));
    EXPECT_EQ(registered(backend), ids);
    auto done = completions(backend);
    for (const auto& t : rows) {
        expect_uploaded_identical(box, backend, t, rid);
        EXPECT_EQ(done[t.text("trace_id")], 1) << "UPLOAD_COMPLETE reports for " << t.text("trace_id");
    }
    EXPECT_EQ(done.size(), rows.size());

    // The expected count and each trace's size.
    auto counts = backend.requests_to(Endpoint::ExpectedTraceCount);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back().path, "/api/org/org-1/recording/" + rid + "/expected-trace-count");
    EXPECT_EQ(counts.back().json().value("expected_trace_count", -1), 2);
    std::map<std::string, std::int64_t> sizes;
    for (const auto& r : backend.requests_to(Endpoint::TracesMetadata)) {
        auto body = r.json();
        ASSERT_TRUE(body.contains("traces")) << r.body;
        for (const auto& [id, n] : body["traces"].items()) sizes[id] = n.get<std::int64_t>();
    }
    for (const auto& t : rows) EXPECT_EQ(sizes[t.text("trace_id")], t.num("total_bytes")) << t.text("trace_id");

    // The stop notice names the cloud recording.
    auto stops = backend.requests_to(Endpoint::RecordingStop);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].json().value("recording_id", ""), rid);

    // Nothing was removed while the reaper was off; with it on, the next
    // sweep (the first one runs at start) reclaims the recording.
    const fs::path rec_dir = box.recordings_root() / "1";
    ASSERT_TRUE(fs::exists(rec_dir));
    auto st = box.stop();
    ASSERT_TRUE(st) << st.error();
    box.env().erase("KRV_RECORDING_REAPER");
    launch_online(box, backend);
    EXPECT_TRUE(wait_until([&] { return box.recordings().empty() && !fs::exists(rec_dir); }, kLong)) << box.log();
    EXPECT_TRUE(box.traces().empty());
    // A restart re-reports nothing that was confirmed.
    EXPECT_EQ(completions(backend), done);
    st = box.stop();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, 0);
}

TEST(E2eCloud, CancelledRecordingIsNeverUploadedAndItsCancelIsReported) {
    TestBackend backend;
    Sandbox box;
    go_online(box, backend);
    launch_online(box, backend);

    // Cancelled once the backend knows it, with data already written.
    auto run = box.producer({"wait-daemon 5000", "start robo 2 dataset=ds-2", "data robo 2 JOINT_POSITIONS count=40", "drain"});
    ASSERT_EQ(run.status, 0) << run.describe();
    ASSERT_TRUE(backend.wait_for([&] { return backend.count(Endpoint::RecordingStart) == 1; }, kLong)) << box.log();
    run = box.producer({"sleep 300", "cancel robo 2", "flush robo 2"});
    ASSERT_EQ(run.status, 0) << run.describe();
    ASSERT_TRUE(backend.wait_for([&] { return backend.count(Endpoint::RecordingCancel) >= 1; }, kLong)) << box.log();

    // A second recording is then uploaded in full; by then the cancelled one
    // would have been too.
    run = box.producer({"start robo 3 dataset=ds-3", "data robo 3 JOINT_TORQUES count=25", "drain", "sleep 300", "stop robo 3",
                        "flush robo 3"});
    ASSERT_EQ(run.status, 0) << run.describe();
    ASSERT_TRUE(backend.wait_for(
        [&] { return backend.count(Endpoint::RecordingStop) >= 1 && !completions(backend).empty(); }, kLong))
        << box.log();

    auto starts = backend.requests_to(Endpoint::RecordingStart);
    ASSERT_EQ(starts.size(), 2u);
    auto cancels = backend.requests_to(Endpoint::RecordingCancel);
    const std::string cancelled_rid = cancels.at(0).json().value("recording_id", "");
    ASSERT_FALSE(cancelled_rid.empty());
    EXPECT_EQ(cancels.size(), 1u);
    // Its traces may be registered while the cancel is on its way, but not
    // one byte of them is sent and none is reported complete.
    std::set<std::string> cancelled_traces;
    for (const auto& s : backend.sessions()) {
        if (s.recording_id != cancelled_rid) continue;
        cancelled_traces.insert(s.trace_id);
        EXPECT_EQ(s.puts, 0u) << "uploaded for the cancelled recording: " << s.filepath;
        EXPECT_EQ(s.bytes_received, 0u) << s.filepath;
    }
    for (const auto& [trace_id, n] : completions(backend)) EXPECT_EQ(cancelled_traces.count(trace_id), 0u) << trace_id;
    EXPECT_TRUE(backend.requests_matching("GET", "/api/org/org-1/recording/" + cancelled_rid + "/resumable_upload_url")
                    .empty());

    // The reaper's first sweep at the next start reclaims the cancelled one.
    auto st = box.stop();
    ASSERT_TRUE(st) << st.error();
    launch_online(box, backend);
    EXPECT_TRUE(wait_until(
        [&] { return box.traces(1).empty() && !fs::exists(box.recordings_root() / "1") &&
                     query(box.db_path(), "SELECT 1 FROM recordings WHERE recording_index = 1").empty(); },
        kLong))
        << box.log();
    st = box.stop();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, 0);
}

// Faults injected by the backend or done to the daemon; every case ends
// with the one trace uploaded byte-identical and reported complete once.
struct FaultCase {
    const char* name;
    std::function<void(TestBackend&)> before;             // scripts set up before recording
    std::function<void(Sandbox&, TestBackend&)> during;   // after the recording is stopped
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Waits for the hung chunk PUT, kills the daemon, and launches a new one.
std::function<void(Sandbox&, TestBackend&)> kill_and_relaunch(bool chunk_stored) {
    return [chunk_stored](Sandbox& box, TestBackend& b) {
        ASSERT_TRUE(b.wait_for([&] { return b.stalled_count() == 1; }, kLong)) << box.log();
        EXPECT_EQ(complete_sessions(b), chunk_stored ? 1u : 0u);
        EXPECT_TRUE(completions(b).empty()) << "reported complete before the upload was confirmed";
        box.kill_daemon();
        b.release_stalled();
        launch_online(box, b);
    };
}

class E2eCloudFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(E2eCloudFaults, UploadCompletesWithMatchingCrc) {
    TestBackend backend;
    Sandbox box(EnvMap{{"KRV_RECORDING_REAPER", "false"}});
    go_online(box, backend);
    if (GetParam().before) GetParam().before(backend);
    launch_online(box, backend);

    auto run = box.producer({"wait-daemon 5000", "start robo 4 dataset=ds-4", "data robo 4 JOINT_POSITIONS count=300 size=120",
                             "drain", "sleep 300", "stop robo 4", "flush robo 4"});
    ASSERT_EQ(run.status, 0) << run.describe();
    ASSERT_TRUE(box.wait_traces_final(1, 1, kLong)) << box.log();
    if (GetParam().during) GetParam().during(box, backend);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(backend.wait_for([&] { return complete_sessions(backend) >= 1 && completions(backend).size() == 1; },
                                 kLong))
        << box.log();
    ASSERT_TRUE(wait_until([&] { return settled(box, 1); }, kLong)) << box.log();
    EXPECT_EQ(backend.scripts_pending(), 0u) << "the daemon gave up before the faults were used";

    auto rows = box.traces(1);
    ASSERT_EQ(rows.size(), 1u);
    const std::string rid = box.recordings().at(0).text("recording_id");
    expect_uploaded_identical(box, backend, rows[0], rid);
    EXPECT_EQ(completions(backend)[rows[0].text("trace_id")], 1);
    EXPECT_TRUE(box.daemon_alive());
    auto st = box.stop();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, E2eCloudFaults,
    ::testing::Values(
        FaultCase{"register_503_burst",
                  [](TestBackend& b) { b.script(Endpoint::BatchRegister, Reply::status(503), 3); }, nullptr},
        FaultCase{"chunk_put_503_burst", [](TestBackend& b) { b.script(Endpoint::Upload, Reply::status(503), 3); },
                  nullptr},
        // The chunk PUT hangs and the daemon is killed while it waits; a new
        // daemon finishes the upload. Either the chunk was never stored...
        FaultCase{"sigkill_before_chunk_stored",
                  [](TestBackend& b) { b.script(Endpoint::Upload, Reply::status(503).stall()); },
                  kill_and_relaunch(false)},
        // ...or it was stored and only its reply lost.
        FaultCase{"sigkill_after_chunk_stored",
                  [](TestBackend& b) { b.script(Endpoint::Upload, Reply::normal().stall()); },
                  kill_and_relaunch(true)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

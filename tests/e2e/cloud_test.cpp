// The cloud road through real processes: a daemon launched online against the
// loopback test backend, producers recording over the messaging layer, and
// the backend's view (notices, registrations, uploaded objects, reports)
// checked against the daemon's recordings directory and state database.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <thread>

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
        "wait-daemon 30000",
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
    auto run = box.producer({"wait-daemon 30000", "start robo 2 dataset=ds-2", "data robo 2 JOINT_POSITIONS count=40", "drain"});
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

// The files of the trace uploaded complete, by path below the recording,
// with their content types.
std::map<std::string, std::string> uploaded_files(const TestBackend& backend, const Row& trace) {
    std::map<std::string, std::string> out;
    for (const auto& s : backend.sessions())
        if (s.trace_id == trace.text("trace_id") && s.complete) out[s.filepath] = s.content_type;
    return out;
}

const Row* find_row(const std::vector<Row>& rows, const std::string& data_type) {
    for (const auto& r : rows)
        if (r.text("data_type") == data_type) return &r;
    return nullptr;
}

// The recording state the daemon reports for a source, as the producer tool
// prints it.
std::string recording_state(Sandbox& box, const std::string& robot, int instance) {
    auto run = box.producer({"query-state " + robot + " " + std::to_string(instance)});
    return run.status == 0 ? run.out : run.describe();
}

// The backend starts a recording for a source through the notification
// stream and later stops it: the producer never sends a start or stop, yet
// exactly what it published inside that window is recorded, under the
// backend's recording id, and uploaded.
TEST(E2eCloud, RecordingStartedAndStoppedFromTheStreamIsRecordedAndUploaded) {
    TestBackend backend;
    Sandbox box(EnvMap{{"KRV_RECORDING_REAPER", "false"},
                       {"VESSARD_LOG", "info,vessard::pipeline::dispatcher=debug"}});
    go_online(box, backend);
    launch_online(box, backend);
    ASSERT_TRUE(backend.wait_for_stream(kLong)) << box.log();
    auto streams = backend.requests_to(Endpoint::NotificationStream);
    ASSERT_FALSE(streams.empty());
    EXPECT_EQ(streams.back().path, "/api/stream/org/org-1/recording/notifications");
    EXPECT_EQ(streams.back().header("accept"), "text/event-stream");

    // Before the backend's start: released from the holdback with no window
    // to take it, and dropped.
    auto run = box.producer({"wait-daemon 30000", "data robo 5 JOINT_POSITIONS count=1 size=70", "drain"});
    ASSERT_EQ(run.status, 0) << run.describe();
    ASSERT_TRUE(wait_until([&] { return box.log().find("dropped datum outside any recording window") !=
                                        std::string::npos; },
                           kLong))
        << box.log();

    // The backend's start, announced for the source (no window yet).
    const std::string rid = "cloud-rec-from-stream";
    const std::int64_t start_ns = wall_ns();
    backend.push_frame(Json{{"type", "START"},
                            {"payload",
                             {{"recording_id", rid},
                              {"robot_id", "robo"},
                              {"instance", 5},
                              {"dataset_ids", {"ds-stream"}},
                              {"start_time", static_cast<double>(start_ns) / 1e9}}}}
                           .dump());
    ASSERT_TRUE(wait_until(
        [&] { return recording_state(box, "robo", 5).find("recording_id=Some(\"" + rid + "\")") != std::string::npos; },
        kLong))
        << recording_state(box, "robo", 5) << box.log();

    // Inside the window: the first released datum opens it.
    run = box.producer({"data robo 5 JOINT_POSITIONS count=40 size=80", "drain"});
    ASSERT_EQ(run.status, 0) << run.describe();
    ASSERT_TRUE(wait_until([&] { return box.recordings().size() == 1; }, kLong)) << box.log();

    // The backend's stop closes it; what follows is outside.
    backend.push_frame(R"({"type":"STOP","payload":{"recording_id":")" + rid + R"("}})");
    ASSERT_TRUE(wait_until([&] { return !box.recordings().at(0).is_null("stopped_at"); }, kLong)) << box.log();
    run = box.producer({"data robo 5 JOINT_POSITIONS count=10 size=90", "drain", "flush robo 5"});
    ASSERT_EQ(run.status, 0) << run.describe();

    ASSERT_TRUE(box.wait_traces_final(1, 1, kLong)) << box.log();
    ASSERT_TRUE(backend.wait_for([&] { return completions(backend).size() == 1; }, kLong)) << box.log();
    ASSERT_TRUE(wait_until([&] { return settled(box, 1); }, kLong)) << box.log();

    // The daemon's books: the backend's id, source, dataset and start time;
    // stopped at the moment the stop was read.
    auto recs = box.recordings();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text("recording_id"), rid);
    EXPECT_EQ(recs[0].text("robot_id"), "robo");
    EXPECT_EQ(recs[0].num("robot_instance"), 5);
    EXPECT_EQ(recs[0].text("dataset_id"), "ds-stream");
    EXPECT_NEAR(static_cast<double>(recs[0].num("start_timestamp_ns")), static_cast<double>(start_ns), 1e3);
    EXPECT_GT(recs[0].num("stop_timestamp_ns"), start_ns);
    EXPECT_TRUE(recs[0].is_null("cancelled_at"));

    // Exactly the datums published inside the window.
    auto rows = box.traces(1);
    ASSERT_EQ(rows.size(), 1u);
    const auto trace = Json::parse(read_file(box.trace_dir(rows[0]) / "trace.json"));
    EXPECT_EQ(seqs(trace, 80), iota_seq(40));
    EXPECT_EQ(trace.size(), 40u);

    // The backend was not told of a start it made itself; the trace was
    // registered and uploaded under its id and reported complete once.
    EXPECT_EQ(backend.count(Endpoint::RecordingStart), 0u);
    EXPECT_EQ(registered(backend), std::set<std::string>{rows[0].text("trace_id")});
    for (const auto& r : backend.requests_to(Endpoint::BatchRegister)) {
        const auto body = r.json();
        for (const auto& t : body["traces"]) EXPECT_EQ(t.value("recording_id", ""), rid) << r.body;
    }
    expect_uploaded_identical(box, backend, rows[0], rid);
    EXPECT_EQ(completions(backend)[rows[0].text("trace_id")], 1);
    EXPECT_TRUE(box.log().find("closing a recording the backend reported stopped") != std::string::npos);

    auto st = box.stop();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, 0);
}

// The daemon's peak resident memory (VmHWM), in KiB; none when unknown.
std::optional<long> peak_rss_kib(pid_t pid) {
    const std::string status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
    const auto at = status.find("VmHWM:");
    if (at == std::string::npos) return std::nullopt;
    return std::stol(status.substr(at + 6));
}

// config.json as a named pipe, then as a link to an endless device: the
// daemon launches online without waiting on it (start-up, the org watcher's
// seed and its polls all read it), takes it as no org id and no token, keeps
// its memory, picks up a real file put in its place, and stops on SIGTERM.
TEST(E2eCloud, ConfigJsonAsAPipeOrAnEndlessDeviceNeitherHangsNorExhaustsTheDaemon) {
    TestBackend backend;
    Sandbox box;
    go_online(box, backend);
    const fs::path config = box.home() / ".korvalith" / "config.json";
    const std::string valid = read_file(config);
    fs::remove(config);
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);

    launch_online(box, backend);
    auto health = box.producer({"wait-daemon 30000", "health"});
    ASSERT_EQ(health.status, 0) << health.describe() << box.log();

    // A few of the watcher's polls (one a second) on /dev/zero.
    fs::remove(config);
    fs::create_symlink("/dev/zero", config);
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(box.daemon_alive()) << box.log();
    const auto peak = peak_rss_kib(box.daemon_pid());
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak, 512L * 1024) << "peak resident memory " << *peak << " KiB";
    EXPECT_EQ(backend.streams_opened(), 0u);  // no org id yet

    // A real file in its place: the org id and the token are picked up.
    write_file(box.dir() / "config.json.new", valid);
    fs::rename(box.dir() / "config.json.new", config);
    ASSERT_TRUE(backend.wait_for_stream(kLong)) << box.log();
    EXPECT_EQ(backend.requests_to(Endpoint::NotificationStream).back().path,
              "/api/stream/org/org-1/recording/notifications");

    auto stopped = box.terminate();
    ASSERT_TRUE(stopped) << stopped.error() << box.log();
    EXPECT_EQ(*stopped, 0) << box.log();
}

// Video online: the mp4 files of each video trace (the lossless one where
// the data type's codec makes one) are registered and uploaded byte for byte
// as they lie in the recordings directory, beside an ordinary trace.
TEST(E2eCloud, VideoTracesAreUploadedByteIdentical) {
    TestBackend backend;
    Sandbox box(EnvMap{{"KRV_RECORDING_REAPER", "false"}});
    go_online(box, backend);
    launch_online(box, backend);

    auto run = box.producer({
        "wait-daemon 30000",
        "start cam 3 dataset=ds-video",
        "video-active cam 3",
        "video cam 3 RGB_IMAGES name=front chunks=3 frames=6 width=64 height=48 fps=50",
        "video cam 3 DEPTH_IMAGES name=depth chunks=2 frames=4 width=64 height=48 fps=50",
        "data cam 3 JOINT_POSITIONS count=50 size=80",
        "drain",
        "sleep 300",
        "stop cam 3",
        "flush cam 3",
    });
    ASSERT_EQ(run.status, 0) << run.describe();
    ASSERT_TRUE(box.wait_traces_final(1, 3, kLong)) << box.log();
    ASSERT_TRUE(backend.wait_for([&] { return completions(backend).size() == 3; }, kLong)) << box.log();
    ASSERT_TRUE(wait_until([&] { return settled(box, 1); }, kLong)) << box.log();

    const std::string rid = box.recordings().at(0).text("recording_id");
    ASSERT_FALSE(rid.empty());
    auto rows = box.traces(1);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& t : rows) {
        EXPECT_EQ(t.text("write_status"), "written") << t.text("data_type");
        expect_uploaded_identical(box, backend, t, rid);
        EXPECT_EQ(completions(backend)[t.text("trace_id")], 1) << t.text("data_type");
    }

    const Row* rgb = find_row(rows, "RGB_IMAGES");
    const Row* depth = find_row(rows, "DEPTH_IMAGES");
    const Row* joints = find_row(rows, "JOINT_POSITIONS");
    ASSERT_TRUE(rgb && depth && joints);
    // Colour is encoded lossy only by default; depth keeps a lossless copy.
    using Files = std::map<std::string, std::string>;
    EXPECT_EQ(uploaded_files(backend, *rgb), (Files{{"RGB_IMAGES/front/lossy.mp4", "video/mp4"},
                                                    {"RGB_IMAGES/front/trace.json", "application/json"}}));
    EXPECT_EQ(uploaded_files(backend, *depth), (Files{{"DEPTH_IMAGES/depth/lossless.mp4", "video/mp4"},
                                                      {"DEPTH_IMAGES/depth/lossy.mp4", "video/mp4"},
                                                      {"DEPTH_IMAGES/depth/trace.json", "application/json"}}));
    EXPECT_EQ(uploaded_files(backend, *joints), (Files{{"JOINT_POSITIONS/_/trace.json", "application/json"}}));
    // What was uploaded is whole video: every frame decodes.
    EXPECT_EQ(video_frames(box.trace_dir(*rgb) / "lossy.mp4"), 18);
    EXPECT_EQ(video_frames(box.trace_dir(*depth) / "lossy.mp4"), 8);
    EXPECT_EQ(video_frames(box.trace_dir(*depth) / "lossless.mp4"), 8);
    EXPECT_FALSE(fs::exists(box.trace_dir(*rgb) / "lossless.mp4"));

    auto st = box.stop();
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

    auto run = box.producer({"wait-daemon 30000", "start robo 4 dataset=ds-4", "data robo 4 JOINT_POSITIONS count=300 size=120",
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
        // The chunk PUT (after the session's status query) hangs and the
        // daemon is killed while it waits; a new daemon finishes the upload.
        // Either the chunk was never stored...
        FaultCase{"sigkill_before_chunk_stored",
                  [](TestBackend& b) {
                      b.script(Endpoint::Upload, Reply::normal());
                      b.script(Endpoint::Upload, Reply::status(503).stall());
                  },
                  kill_and_relaunch(false)},
        // ...or it was stored and only its reply lost.
        FaultCase{"sigkill_after_chunk_stored",
                  [](TestBackend& b) {
                      b.script(Endpoint::Upload, Reply::normal());
                      b.script(Endpoint::Upload, Reply::normal().stall());
                  },
                  kill_and_relaunch(true)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Recordings through real processes: producers publish over the messaging
// layer, the daemon writes trace files and video, and the recordings directory
// and the state database are read back.
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/harness.hpp"

namespace {

using namespace e2e;
namespace ipc = vessard_shared::ipc;

// The trace row of (data_type, data_type_name); fails the test when missing.
const Row* find_trace(const std::vector<Row>& rows, const std::string& type, std::optional<std::string> name) {
    for (const auto& r : rows) {
        if (r.text("data_type") != type) continue;
        // With a name, a row whose data_type_name is null or different is skipped; without one,
        // any row that has a name is skipped, so a lookup for unnamed JOINT_POSITIONS never
        // returns a named JOINT_POSITIONS trace.
        if (name ? (r.is_null("data_type_name") || r.text("data_type_name") != *name) : !r.is_null("data_type_name"))
            continue;
        return &r;
    }
    // ADD_FAILURE is non-fatal, so the test goes on; callers wrap each lookup in `if (auto t =
    // ...)`, which skips the checks of a trace that was never found.
    ADD_FAILURE() << "no trace " << type << "/" << name.value_or("(none)");
    return nullptr;
}

// The size of a trace's final files: trace.json, lossy.mp4 and lossless.mp4.
std::uint64_t artefact_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    // Only the files that exist count: the error_code overload of file_size sets ec for a missing
    // file (adding nothing) and clears it on success, so a trace without lossless.mp4 adds 0 for
    // it.
    for (const char* f : {"trace.json", "lossy.mp4", "lossless.mp4"}) {
        auto n = fs::file_size(dir / f, ec);
        if (!ec) total += n;
    }
    return total;
}

// A trace written in full: status, no error, sizes that match its files.
void expect_written(const Sandbox& box, const Row& t) {
    SCOPED_TRACE(t.text("data_type") + "/" + t.text("data_type_name"));
    EXPECT_EQ(t.text("write_status"), "written");
    EXPECT_TRUE(t.is_null("error_code")) << t.text("error_code");
    // A freshly written trace is expected to be neither registered nor uploaded yet.
    EXPECT_EQ(t.text("registration_status"), "pending");
    EXPECT_EQ(t.text("upload_status"), "pending");
    auto dir = box.trace_dir(t);
    ASSERT_TRUE(fs::is_regular_file(dir / "trace.json")) << dir;
    // total_bytes must equal the three final files alone, so anything else in the directory, such
    // as the chunks entry, is outside this sum.
    EXPECT_EQ(static_cast<std::uint64_t>(t.num("total_bytes")), artefact_bytes(dir));
    // bytes_written equal to total_bytes means the daemon counts the trace as fully written.
    EXPECT_EQ(t.num("bytes_written"), t.num("total_bytes"));
    // No encode working files are left beside the final files.
    for (const auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        // The only names allowed in a trace directory; "chunks" may stay, any other leftover file
        // fails the test and is printed.
        EXPECT_TRUE(name == "trace.json" || name == "lossy.mp4" || name == "lossless.mp4" || name == "chunks") << name;
    }
}

Json trace_json(const Sandbox& box, const Row& t) {
    auto text = read_file(box.trace_dir(t) / "trace.json");
    // Parsing with no callback and exceptions off gives a discarded value for bad text instead of
    // throwing, so the failure shows the first 200 characters of the file.
    auto j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "trace.json is not JSON: " << text.substr(0, 200);
    // On bad JSON the discarded value is still returned, and the callers' checks on it then fail.
    return j;
}

// A video trace: one element per frame with its index, and the mp4 files with
// the right number of frames.
void expect_video(const Sandbox& box, const Row& t, std::int64_t frames, bool lossless) {
    SCOPED_TRACE(t.text("data_type") + "/" + t.text("data_type_name"));
    auto j = trace_json(box, t);
    // These ASSERTs return only from expect_video, not from the calling test.
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(static_cast<std::int64_t>(j.size()), frames);
    for (std::size_t i = 0; i < j.size(); ++i) {
        // frame_idx runs across all chunks: three chunks of six frames give indices 0 to 17.
        EXPECT_EQ(j[i]["frame_idx"], i);
        EXPECT_EQ(j[i]["width"], 64);
        EXPECT_EQ(j[i]["height"], 48);
        EXPECT_TRUE(j[i]["timestamp"].is_number());
    }
    auto dir = box.trace_dir(t);
    EXPECT_EQ(video_frames(dir / "lossy.mp4"), frames);
    // lossless.mp4 must exist exactly when the case expects a lossless encode; otherwise it must
    // be absent.
    if (lossless) EXPECT_EQ(video_frames(dir / "lossless.mp4"), frames);
    else EXPECT_FALSE(fs::exists(dir / "lossless.mp4"));
}

// No chunk file is left in the producers' spool.
void expect_spool_empty(const Sandbox& box) {
    // Each path from tree is joined back onto the spool directory; directories may remain, but any
    // file left there is a failure.
    for (const auto& p : tree(box.recordings_root() / ".rgb_spool")) {
        EXPECT_TRUE(fs::is_directory(box.recordings_root() / ".rgb_spool" / p)) << "left in the spool: " << p;
    }
}

// One codec case: name becomes the test name, codec, when set, goes into KRV_VIDEO_CODEC, and
// rgb_lossless says whether the RGB trace must also have lossless.mp4.
struct CodecCase {
    const char* name;
    std::optional<std::string> codec;
    bool rgb_lossless;
};

// Lets googletest print a parameter by its name instead of its bytes.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class E2eRecording : public ::testing::TestWithParam<CodecCase> {};

TEST_P(E2eRecording, SeveralDataTypesAndTwoVideoTracesAreWrittenInFull) {
    EnvMap extra;
    // With no codec the variable is left unset, so the daemon runs with its default.
    if (GetParam().codec) extra["KRV_VIDEO_CODEC"] = *GetParam().codec;
    Sandbox box(extra);
    ASSERT_TRUE(box.launch());

    auto run = box.producer({
        "wait-daemon 30000",
        "start robo 7 dataset=ds-1",
        "video-active robo 7",
        "data robo 7 JOINT_POSITIONS count=200 size=80",
        "data robo 7 JOINT_TORQUES name=left count=40",
        "data robo 7 RAW_BYTES count=3 payload=not-json",
        "data robo 7 SCALARS count=2 payload=42",
        "batch robo 7 JOINT_VELOCITIES name=arm items=5 count=30 size=70",
        "video robo 7 RGB_IMAGES name=front chunks=3 frames=6 width=64 height=48 fps=50",
        "video robo 7 DEPTH_IMAGES name=depth chunks=2 frames=4 width=64 height=48 fps=50",
        "drain",
        "sleep 300",
        "stop robo 7",
        "flush robo 7",
    });
    ASSERT_EQ(run.status, 0) << run.describe();
    // Seven traces are expected in recording 1: JOINT_POSITIONS, JOINT_TORQUES/left, RAW_BYTES,
    // SCALARS, JOINT_VELOCITIES/arm, RGB_IMAGES/front and DEPTH_IMAGES/depth.
    ASSERT_TRUE(box.wait_traces_final(1, 7)) << box.log();

    auto recs = box.recordings();
    ASSERT_EQ(recs.size(), 1u);
    const Row& rec = recs[0];
    EXPECT_EQ(rec.text("robot_id"), "robo");
    EXPECT_EQ(rec.num("robot_instance"), 7);
    EXPECT_EQ(rec.text("dataset_id"), "ds-1");
    EXPECT_FALSE(rec.is_null("stopped_at"));
    EXPECT_TRUE(rec.is_null("cancelled_at"));
    EXPECT_GT(rec.num("start_timestamp_ns"), 0);
    EXPECT_GE(rec.num("stop_timestamp_ns"), rec.num("start_timestamp_ns"));

    auto rows = box.traces(1);
    for (const auto& t : rows) expect_written(box, t);

    if (auto t = find_trace(rows, "JOINT_POSITIONS", std::nullopt)) {
        auto j = trace_json(box, *t);
        // The 80 passed to seqs is the same value as size=80 on the producer's line for this
        // trace.
        EXPECT_EQ(seqs(j, 80), iota_seq(200));
        EXPECT_EQ(j.size(), 200u);
    }
    if (auto t = find_trace(rows, "JOINT_TORQUES", "left")) { EXPECT_EQ(seqs(trace_json(box, *t)), iota_seq(40)); }
    // A batch of items=5 sent count=30 times gives 5 × 30 = 150 sequence numbers.
    if (auto t = find_trace(rows, "JOINT_VELOCITIES", "arm")) { EXPECT_EQ(seqs(trace_json(box, *t), 70), iota_seq(150)); }
    // SCALARS payload 42 sent twice is stored as raw JSON values, so the file is exactly
    // "[42,42]".
    if (auto t = find_trace(rows, "SCALARS", std::nullopt)) { EXPECT_EQ(read_file(box.trace_dir(*t) / "trace.json"), "[42,42]"); }
    if (auto t = find_trace(rows, "RAW_BYTES", std::nullopt)) {
        // Not a JSON value: stored as its length with the datum's timestamp.
        auto j = trace_json(box, *t);
        ASSERT_EQ(j.size(), 3u);
        for (const auto& e : j) {
            // The payload "not-json" is 8 bytes long.
            EXPECT_EQ(e["payload_len"], 8);
            EXPECT_GE(e["timestamp_ns"].get<std::int64_t>(), rec.num("start_timestamp_ns"));
        }
    }
    // RGB: 3 chunks × 6 frames = 18 frames; DEPTH below: 2 × 4 = 8, and depth is expected lossless
    // in both codec cases.
    if (auto t = find_trace(rows, "RGB_IMAGES", "front")) expect_video(box, *t, 18, GetParam().rgb_lossless);
    if (auto t = find_trace(rows, "DEPTH_IMAGES", "depth")) expect_video(box, *t, 8, true);
    expect_spool_empty(box);

    auto stopped = box.stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 0);
}

// Two runs: the default codec, where RGB has no lossless file, and h264_lossless, where it has
// one.
INSTANTIATE_TEST_SUITE_P(Codecs, E2eRecording,
                         ::testing::Values(CodecCase{"default_medium", std::nullopt, false},
                                           CodecCase{"lossless", "h264_lossless", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(E2eCancel, CancelledRecordingLeavesNothingWrittenAndTheSourceRecordsAgain) {
    Sandbox box;
    ASSERT_TRUE(box.launch());

    auto cancelled = box.producer({
        "wait-daemon 30000",
        "start c 1",
        "video-active c 1",
        "data c 1 JOINT_POSITIONS count=100",
        "batch c 1 JOINT_VELOCITIES count=10",
        "video c 1 RGB_IMAGES chunks=2 frames=4 width=64 height=48 fps=50",
        "drain",
        "sleep 300",
        "cancel c 1",
        // Published after the cancel: belongs to no recording.
        "data c 1 JOINT_POSITIONS count=10",
        "drain",
    });
    ASSERT_EQ(cancelled.status, 0) << cancelled.describe();
    // The cancel is only visible once cancelled_at is set on the single recording, so the test
    // polls for it.
    ASSERT_TRUE(wait_until([&] {
        auto r = box.recordings();
        return r.size() == 1 && !r[0].is_null("cancelled_at");
    })) << box.log();
    auto state = box.producer({"wait-daemon 30000", "query-state c 1"});
    // After the cancel the source has no recording in progress, which is why the next start is
    // allowed.
    EXPECT_NE(state.out.find("recording_state robot_id=c robot_instance=1 empty"), std::string::npos) << state.out;

    auto again = box.producer({"wait-daemon 30000", "start c 1", "data c 1 JOINT_POSITIONS count=20", "drain",
                               "sleep 100", "stop c 1", "flush c 1"});
    ASSERT_EQ(again.status, 0) << again.describe();
    // The new recording gets index 2 and holds one trace.
    ASSERT_TRUE(box.wait_traces_final(2, 1)) << box.log();
    // Stopping flushes whatever the daemon still holds of the cancelled recording.
    auto stopped = box.stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 0);

    auto recs = box.recordings();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_FALSE(recs[0].is_null("cancelled_at"));
    EXPECT_TRUE(recs[0].is_null("stopped_at"));
    for (const auto& t : box.traces(1)) {
        EXPECT_EQ(t.text("write_status"), "failed") << t.text("data_type");
        EXPECT_EQ(t.text("error_code"), "recording_cancelled") << t.text("data_type");
    }
    // Nothing finished remains of it: no video file, no complete trace file
    // (encode working files may stay behind).
    for (const auto& p : tree(box.recordings_root() / "1")) {
        fs::path f = box.recordings_root() / "1" / p;
        EXPECT_NE(f.filename(), "lossy.mp4") << p;
        EXPECT_NE(f.filename(), "lossless.mp4") << p;
        if (f.filename() == "trace.json") {
            auto j = Json::parse(read_file(f), nullptr, false);
            // A trace.json left behind must be either unparseable or an empty array; any recorded
            // element fails the test.
            EXPECT_TRUE(j.is_discarded() || (j.is_array() && j.empty())) << p << ": " << read_file(f).substr(0, 100);
        }
    }
    expect_spool_empty(box);

    // The next recording of the source holds exactly its own data.
    ASSERT_TRUE(recs[1].is_null("cancelled_at"));
    auto t = box.traces(2);
    ASSERT_EQ(t.size(), 1u);
    expect_written(box, t[0]);
    EXPECT_EQ(seqs(trace_json(box, t[0])), iota_seq(20));
}

TEST(E2eConcurrency, SeveralProducersAndSourcesAtOnce) {
    Sandbox box;
    ASSERT_TRUE(box.launch());
    const auto tmpl = video_template(64, 48, 5, 25);

    // This process opens the three recordings and produces their video.
    InProcessProducer self("e2e-video");
    ASSERT_TRUE(self.client().wait_for_daemon(30s));
    // Three sources, each started with the same wall-clock time for both timestamps.
    for (auto [robot, instance] : {std::pair{"a", 1}, {"a", 2}, {"b", 1}}) {
        auto now = wall_ns();
        self.publish(ipc::StartRecording{robot, instance, std::nullopt, std::nullopt, std::nullopt, now, now});
    }
    // Only a/1 and b/1 get a video producer; a/2 records no video.
    self.publish(ipc::VideoProducerActive{"a", 1, wall_ns(), static_cast<std::uint32_t>(::getpid())});
    self.publish(ipc::VideoProducerActive{"b", 1, wall_ns(), static_cast<std::uint32_t>(::getpid())});
    ASSERT_TRUE(self.drain());

    // Three producer processes, two of them writing into the same trace.
    std::vector<Process> producers;
    // Two processes write JOINTS name=shared into a/1; their size= values, 60 and 90, tell their
    // items apart later.
    producers.push_back(box.spawn_producer({"wait-daemon 30000", "data a 1 JOINTS name=shared count=400 size=60 rate=4000",
                                            "batch a 1 VELOCITIES items=4 count=50"}));
    producers.push_back(box.spawn_producer({"wait-daemon 30000", "data a 1 JOINTS name=shared count=400 size=90 rate=4000"}));
    producers.push_back(
        box.spawn_producer({"wait-daemon 30000", "data a 2 JOINTS count=300 rate=3000", "data b 1 JOINTS count=300"}));
    // a/1 receives 3 chunks of 5 frames (15), b/1 only 2 (10), 30 ms apart.
    for (int i = 0; i < 3; ++i) {
        self.video_chunk(box.recordings_root(), "a", 1, "RGB_IMAGES", std::nullopt, tmpl, 5, 64, 48);
        if (i < 2) self.video_chunk(box.recordings_root(), "b", 1, "DEPTH_IMAGES", "d", tmpl, 5, 64, 48);
        std::this_thread::sleep_for(30ms);
    }
    for (auto& p : producers) {
        auto r = p.wait();
        ASSERT_EQ(r.status, 0) << r.describe();
    }
    std::this_thread::sleep_for(50ms);
    for (auto [robot, instance] : {std::pair{"a", 1}, {"a", 2}, {"b", 1}}) {
        auto now = wall_ns();
        // Each source is stopped and then flushed; the tests that wait for final traces always
        // send the flush after the stop.
        self.publish(ipc::StopRecording{robot, instance, now, now});
        self.publish(ipc::SourceFlushed{robot, instance, wall_ns(), static_cast<std::uint32_t>(::getpid())});
    }
    ASSERT_TRUE(self.drain());

    ASSERT_TRUE(wait_until([&] { return box.recordings().size() == 3; })) << box.log();
    auto recs = box.recordings();
    std::map<std::string, std::int64_t> index;
    // Keyed by "robot/instance" because the test does not rely on the order of recording rows.
    for (const auto& r : recs) index[r.text("robot_id") + "/" + r.text("robot_instance")] = r.num("recording_index");
    ASSERT_EQ(index.size(), 3u);
    // Expected trace counts: a/1 has JOINTS/shared, VELOCITIES and RGB_IMAGES; a/2 has JOINTS; b/1
    // has JOINTS and DEPTH_IMAGES/d.
    ASSERT_TRUE(box.wait_traces_final(index["a/1"], 3)) << box.log();
    ASSERT_TRUE(box.wait_traces_final(index["a/2"], 1)) << box.log();
    ASSERT_TRUE(box.wait_traces_final(index["b/1"], 2)) << box.log();
    for (const auto& r : box.recordings()) EXPECT_FALSE(r.is_null("stopped_at")) << r.text("robot_id");
    for (const auto& t : box.traces()) expect_written(box, t);

    auto a1 = box.traces(index["a/1"]);
    if (auto t = find_trace(a1, "JOINTS", "shared")) {
        // Both producers' items, each producer's in its own order.
        auto j = trace_json(box, *t);
        // 400 items from each of the two producers: 800.
        EXPECT_EQ(j.size(), 800u);
        EXPECT_EQ(seqs(j, 60), iota_seq(400));
        EXPECT_EQ(seqs(j, 90), iota_seq(400));
    }
    // items=4 × count=50 = 200.
    if (auto t = find_trace(a1, "VELOCITIES", std::nullopt)) { EXPECT_EQ(seqs(trace_json(box, *t)), iota_seq(200)); }
    if (auto t = find_trace(a1, "RGB_IMAGES", std::nullopt)) expect_video(box, *t, 15, false);
    auto a2 = box.traces(index["a/2"]);
    if (auto t = find_trace(a2, "JOINTS", std::nullopt)) {
        EXPECT_EQ(seqs(trace_json(box, *t)), iota_seq(300));
    }
    auto b1 = box.traces(index["b/1"]);
    if (auto t = find_trace(b1, "JOINTS", std::nullopt)) { EXPECT_EQ(seqs(trace_json(box, *t)), iota_seq(300)); }
    if (auto t = find_trace(b1, "DEPTH_IMAGES", "d")) expect_video(box, *t, 10, true);
    expect_spool_empty(box);

    auto stopped = box.stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 0);
}

TEST(E2eShutdown, StopMidRecordingKeepsEveryAcceptedEnvelope) {
    Sandbox box;
    ASSERT_TRUE(box.launch());
    const auto tmpl = video_template(64, 48, 5, 25);

    // A producer that keeps streaming while the daemon is stopped.
    auto streamer = box.spawn_producer({"wait-daemon 30000", "start s 2", "data s 2 STREAM count=30000 rate=20000"},
                                       {"--drain-timeout", "1000"});

    InProcessProducer self("e2e-stop");
    ASSERT_TRUE(self.client().wait_for_daemon(30s));
    auto now = wall_ns();
    self.publish(ipc::StartRecording{"s", 1, std::nullopt, std::nullopt, std::nullopt, now, now});
    self.publish(ipc::VideoProducerActive{"s", 1, wall_ns(), static_cast<std::uint32_t>(::getpid())});
    self.video_chunk(box.recordings_root(), "s", 1, "RGB_IMAGES", std::nullopt, tmpl, 5, 64, 48);
    // 3000 single data and one batch for every sixth i (0, 6, ..., 2994), i.e. 500 batches.
    for (int i = 0; i < 3000; ++i) {
        auto ts = wall_ns();
        std::string p = "{\"seq\":" + std::to_string(i) + "}";
        // Three timestamps from one reading; the last is the nanosecond value in seconds as a
        // double.
        self.publish(ipc::Data{"s", 1, "SINGLE", std::nullopt, ts, ts, ts / 1e9, ipc::Bytes(p.begin(), p.end())});
        if (i % 6 == 0) {
            ipc::BatchedData b{"s", 1, "BATCHED", ts, ts, ts / 1e9, {}};
            for (int k = 0; k < 4; ++k) {
                // Batch numbers continue without gaps: i = 6 gives 6/6*4 = 4, so items 4 to 7; 500
                // batches × 4 = 2000 numbers.
                std::string q = "{\"seq\":" + std::to_string(i / 6 * 4 + k) + "}";
                b.items.push_back({std::nullopt, ipc::Bytes(q.begin(), q.end())});
            }
            self.publish(b);
        }
    }
    self.video_chunk(box.recordings_root(), "s", 1, "RGB_IMAGES", std::nullopt, tmpl, 5, 64, 48);
    // Everything this producer sent has been taken by the daemon: it must all reach the disk.
    ASSERT_TRUE(self.drain());

    auto stopped = box.stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 0) << box.log();
    auto streamed = streamer.wait();

    auto recs = box.recordings();
    // Two recordings: s/1 from this process and s/2 from the streamer.
    ASSERT_EQ(recs.size(), 2u) << streamed.describe();
    std::map<std::string, std::int64_t> index;
    for (const auto& r : recs) index[r.text("robot_id") + "/" + r.text("robot_instance")] = r.num("recording_index");
    auto rows = box.traces(index["s/1"]);
    // SINGLE, BATCHED and RGB_IMAGES; the video has 2 chunks × 5 frames = 10 frames.
    ASSERT_EQ(rows.size(), 3u) << box.log();
    for (const auto& t : rows) expect_written(box, t);
    if (auto t = find_trace(rows, "SINGLE", std::nullopt)) { EXPECT_EQ(seqs(trace_json(box, *t)), iota_seq(3000)); }
    if (auto t = find_trace(rows, "BATCHED", std::nullopt)) { EXPECT_EQ(seqs(trace_json(box, *t)), iota_seq(2000)); }
    if (auto t = find_trace(rows, "RGB_IMAGES", std::nullopt)) expect_video(box, *t, 10, false);

    // The interrupted stream: a gap-free prefix of what was sent.
    auto stream_rows = box.traces(index["s/2"]);
    ASSERT_EQ(stream_rows.size(), 1u);
    expect_written(box, stream_rows[0]);
    auto got = seqs(trace_json(box, stream_rows[0]));
    EXPECT_FALSE(got.empty());
    // Equal to 0..n-1 for its own length n: nothing inside the kept part is missing or out of
    // order.
    EXPECT_EQ(got, iota_seq(static_cast<std::int64_t>(got.size())));

    // Written recordings survive the next start.
    ASSERT_TRUE(box.launch());
    // After the restart the sweep purges neither recording, and every trace file is still on disk.
    EXPECT_NE(box.log().find("partial-recording sweep completed purged=0 preserved=2"), std::string::npos) << box.log();
    for (const auto& t : box.traces()) EXPECT_TRUE(fs::exists(box.trace_dir(t) / "trace.json"));
}

}  // namespace

// The vessard-producer tool against a stand-in daemon built on the real
// transport: what it publishes, spools and asks, and what it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/messaging/support.hpp"
#include "tests/support/child.hpp"
#include "vessard/src/ipc/transport.hpp"
#include "vessard_shared/src/ipc_messages.hpp"

namespace {

namespace ipc = vessard_shared::ipc;
using namespace vessard::ipc;

// Reinterprets the same memory as uint8_t; no copy, so the result must not outlive the span it
// came from.
ipc::ByteSpan as_bytes(std::span<const std::byte> b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

// Answers every pending request on one server and returns when receive fails or nothing is
// pending. A request that fails to decode, or whose response loan fails, gets no answer.
template <typename Req, typename Reply, typename Make>
void serve(tidepool::Server& server, Make make) {
    for (;;) {
        auto r = server.receive();
        if (!r || !*r) return;
        auto req = Req::decode(as_bytes((*r)->payload()));
        if (!req) continue;  // dropped without an answer
        auto bytes = Reply::encode(make(*req));
        // The response is loaned at the encoded reply's exact size, so the copy below fills it
        // completely.
        auto out = (*r)->loan_response(bytes->size());
        if (!out) continue;
        std::memcpy(out->payload().data(), bytes->data(), bytes->size());
        (void)std::move(*out).send();
    }
}

// Runs the daemon's side until stopped, collecting decoded envelopes.
struct StandIn {
    IpcTransport t;
    std::vector<ipc::Envelope> envelopes;
    // Set by finish(). The thread checks it only between passes, so stopping can take up to one
    // full pass plus the 200 µs sleep.
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit StandIn(IpcTransport transport) : t(std::move(transport)) {
        // Each pass first drains every pending command sample into envelopes, then answers the
        // three query servers, then sleeps briefly.
        thread = std::thread([this] {
            while (!stop) {
                for (;;) {
                    auto s = t.commands.receive();
                    if (!s || !*s) break;
                    auto e = ipc::Envelope::decode(as_bytes((*s)->payload()));
                    EXPECT_TRUE(e) << e.error().display();
                    // Only the thread writes envelopes. The test reads them only after finish()
                    // has joined it.
                    if (e) envelopes.push_back(std::move(*e));
                }
                serve<ipc::HealthRequest, ipc::HealthReply>(t.health, [](const ipc::HealthRequest& q) {
                    // Replies with this test process's pid and echoes request_id; the test looks
                    // for both in the tool's output.
                    return ipc::HealthReply{static_cast<uint32_t>(getpid()), q.request_id};
                });
                serve<ipc::VersionRequest, ipc::VersionReply>(t.version, [](const ipc::VersionRequest& q) {
                    return ipc::VersionReply{q.request_id, "17.0.2-alpha.96"};
                });
                serve<ipc::RecordingStateQuery, ipc::RecordingStateReply>(t.recording_state, [](const ipc::RecordingStateQuery& q) {
                    // Only robot "r1" has a record: index 7, no id, start -1. The tool prints
                    // these as Some(7), None and Some(-1). Any other robot gets the empty reply.
                    if (q.robot_id != "r1") return ipc::RecordingStateReply::empty();
                    return ipc::RecordingStateReply{ipc::RecordingStateReply::Record{7, std::nullopt, -1}};
                });
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // The joinable check makes a second call harmless, so an explicit finish() followed by the
    // destructor joins once.
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    ~StandIn() { finish(); }
};

std::string run_tool(const std::vector<std::string>& args, int& status) {
    // The tool path comes from a build-time macro. Each argument is wrapped in single quotes so
    // the shell passes it through as one word.
    std::string cmd = VESSARD_BINARY_DIR "/tools/vessard-producer/vessard-producer";
    for (const auto& a : args) cmd += " '" + a + "'";
    return testkit::shell_capture(cmd, &status);
}

TEST(ProducerTool, PlaysAScriptIntoTheDaemonAndReportsWhatItSent) {
    tptest::IsolatedRoot root;
    auto recordings = root.dir() / "recordings";
    // Opened in the test process, so the daemon's node carries this process's pid.
    auto transport = open_ipc_transport();
    ASSERT_TRUE(transport) << transport.error().display();
    StandIn daemon(std::move(*transport));

    auto script = root.dir() / "script.txt";
    std::ofstream(script) << "# a short recording\n"
                             "wait-daemon 20000\n"
                             "start r1 0 dataset=ds-1\n"
                             "video-active r1 0\n"
                             "data r1 0 imu count=20 size=100 rate=2000\n"
                             "batch r1 0 lidar items=3 count=2 name=top\n"
                             "video r1 0 rgb name=front chunks=2 frames=3 width=64 height=48 fps=10\n"
                             "stop r1 0\n"
                             "flush r1 0\n"
                             "refresh-config\n"
                             "cancel r2 -3\n";
    int status = -1;
    // The -e queries produce request_id 1 for health and 2 for version in the expected output;
    // they send no envelopes.
    auto out = run_tool({"--script", script.string(), "--recordings-root", recordings.string(), "-e", "health", "-e",
                         "version", "-e", "query-state r1 0", "-e", "query-state r9 1"},
                        status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("health pid=" + std::to_string(getpid()) + " request_id=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("version request_id=2 version=17.0.2-alpha.96\n"), std::string::npos) << out;
    EXPECT_NE(out.find("recording_state robot_id=r1 robot_instance=0 recording_index=Some(7) recording_id=None "
                       "start_timestamp_ns=Some(-1)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("recording_state robot_id=r9 robot_instance=1 empty\n"), std::string::npos) << out;
    // The tally follows the script: data=20 from count=20, batched_data=2 from count=2,
    // video_chunk_ready=2 from chunks=2, and one of each other command.
    EXPECT_NE(out.find("sent start_recording=1 stop_recording=1 cancel_recording=1 data=20 batched_data=2 "
                       "video_chunk_ready=2 refresh_config=1 source_flushed=1 video_producer_active=1 undelivered=0 bytes="),
              std::string::npos)
        << out;

    // The tool waited for the daemon to take everything before it exited.
    daemon.finish();
    std::vector<std::string> kinds;
    for (const auto& e : daemon.envelopes) kinds.emplace_back(e.kind());
    // 1 start + 1 active + 20 data + 2 batches + 2 chunks + stop + flush + refresh + cancel = 30.
    // That puts data at 2..21, batches at 22..23 and chunks at 24..25.
    ASSERT_EQ(kinds.size(), 30u);
    EXPECT_EQ(kinds.front(), "start_recording");
    EXPECT_EQ(kinds[1], "video_producer_active");
    EXPECT_EQ(kinds.back(), "cancel_recording");

    const auto& start = std::get<ipc::StartRecording>(daemon.envelopes[0]);
    EXPECT_EQ(start.dataset_id, std::optional<std::string>("ds-1"));
    const auto& datum = std::get<ipc::Data>(daemon.envelopes[2]);
    EXPECT_EQ(datum.data_type, "imu");
    EXPECT_EQ(datum.payload.size(), 100u);
    // The generated data payload is 100 bytes and begins with a JSON object whose first field is
    // seq 0.
    EXPECT_EQ(std::string(datum.payload.begin(), datum.payload.begin() + 9), "{\"seq\":0,");
    const auto& batch = std::get<ipc::BatchedData>(daemon.envelopes[22]);
    EXPECT_EQ(batch.items.size(), 3u);
    EXPECT_EQ(batch.items[0].data_type_name, std::optional<std::string>("top"));
    const auto& cancel = std::get<ipc::CancelRecording>(daemon.envelopes.back());
    EXPECT_EQ(cancel.robot_instance, -3);

    // Indices 24 and 25 are the two video chunks. Their producer pid must match the
    // video_producer_active envelope at index 1.
    for (int i = 24; i < 26; ++i) {
        const auto& v = std::get<ipc::VideoChunkReady>(daemon.envelopes[static_cast<size_t>(i)]);
        EXPECT_EQ(v.producer_pid, std::get<ipc::VideoProducerActive>(daemon.envelopes[1]).producer_pid);
        EXPECT_EQ(v.frame_count, 3u);
        EXPECT_EQ(v.frame_timestamps.size(), 3u);
        // At fps=10, three frames are published 100000 µs apart.
        EXPECT_EQ(v.frame_publish_offsets_us, (std::vector<uint32_t>{0, 100000, 200000}));
        // Spooled chunks land under .rgb_spool/<robot>/<instance>/<type>/<name>/, named after the
        // publish and chunk timestamps.
        auto path = recordings / ".rgb_spool" / "r1" / "0" / "rgb" / "front" /
                    ("chunk_" + std::to_string(v.publish_timestamp_ns) + "_" + std::to_string(v.chunk_timestamp_ns) + ".nut");
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(std::filesystem::file_size(path), v.chunk_bytes);
        // Both sides are 25 bytes and include the trailing NUL, because the std::string length
        // constructor keeps embedded zeros.
        std::string head(25, '\0');
        std::ifstream(path, std::ios::binary).read(head.data(), 25);
        EXPECT_EQ(head, std::string("nut/multimedia container\0", 25));
    }
}

TEST(ProducerTool, WithoutADaemonNothingIsDeliveredAndAFailedQueryEndsTheScript) {
    tptest::IsolatedRoot root;
    int status = -1;
    auto out = run_tool({"--query-timeout", "100", "-e", "start r1 0", "-e", "health", "-e", "stop r1 0"}, status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("sent start_recording=1 stop_recording=0 cancel_recording=0 data=0 batched_data=0 "
                       "video_chunk_ready=0 refresh_config=0 source_flushed=0 video_producer_active=0 undelivered=1 bytes="),
              std::string::npos)
        << out;
}

}  // namespace

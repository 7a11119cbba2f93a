// What producers cannot make the dispatcher do: touch files outside the
// recordings root, read through planted links, leave dropped chunks behind,
// or leave a cancelled recording's trace row unfinished.
#include "support.hpp"

#include "vessard/src/pipeline/trace_actor.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard_shared/src/log.hpp"

namespace dispatch_test {
namespace {

namespace log = vessard_shared::log;
using namespace std::string_literals;

// Hostile names are recorded as the opaque texts they are, and the daemon's
// real trace actors write everything below the recordings root; only video
// chunks, whose spool path the names would form, are refused.
TEST(HostileNames, NeverCreateOrTouchAFileOutsideTheRecordingsRoot) {
    log::ScopedCapture cap;
    HarnessOptions options;
    options.recorded_actors = false;
    Harness h(options);
    const fs::path victim = h.dir() / "victim";
    write_file(victim / "0" / "RGB_IMAGES" / "chunk_10_20.nut", "SECRET");
    write_file(victim / "chunk_10_20.nut", "SECRET");
    const auto before = tree(h.dir() / "victim");

    h.run([&]() -> Task<void> {
        std::uint64_t expected_rejections = 0;
        for (const std::string& robot : {"../../victim"s, "/etc"s, "a/b"s, "a\0b"s, ".."s, ""s}) {
            SEND(h, start_env(robot, 0, 0));
            SEND(h, data_env(robot, "JSON", std::nullopt, 10));
            ipc::Envelope chunk = chunk_env(robot, "RGB_IMAGES", std::nullopt, 10, 20, 7, {}, {0.0});
            SEND(h, std::move(chunk));
            SEND(h, stop_env(robot, 30, 30));
            expected_rejections += 1;
        }
        SEND(h, start_env("bot", 0, 0));
        for (const std::string& type : {"../../../victim"s, "/tmp"s, "x/../../.."s, ".."s}) {
            SEND(h, data_env("bot", type, std::nullopt, 10));
            ipc::Envelope chunk = chunk_env("bot", type, std::nullopt, 10, 20, 7, {}, {0.0});
            SEND(h, std::move(chunk));
            expected_rejections += 1;
        }
        for (const std::string& name : {"../../../../victim"s, "/etc"s, "a\0"s, ""s}) {
            ipc::Envelope chunk = chunk_env("bot", "RGB_IMAGES", name, 10, 20, 7, {}, {0.0});
            SEND(h, std::move(chunk));
            expected_rejections += 1;
        }
        SEND(h, stop_env("bot", 30, 30));
        co_await h.run_for(1s);

        EXPECT_EQ(h.d().rejected_envelopes, expected_rejections);
        auto warn = cap.log().find("envelope field is not a safe path component; dropping the envelope");
        CO_ASSERT_TRUE(warn);
        EXPECT_EQ(warn->field("envelope"), "video_chunk_ready");
        EXPECT_EQ(warn->field("field"), "robot_id");
        auto rows = co_await h.store().list_recordings();
        CO_ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), 7u) << "every source recorded";
    });
    // Everything the actors wrote lies below the root.
    EXPECT_EQ(tree(victim), before);
    EXPECT_EQ(read_file(victim / "0" / "RGB_IMAGES" / "chunk_10_20.nut"), "SECRET");
    EXPECT_EQ(read_file(victim / "chunk_10_20.nut"), "SECRET");
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(h.dir())) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"recordings", "state.db", "state.db-shm", "state.db-wal", "victim"}));
}

// What intake does with each kind of text: robot ids, data types and names
// are opaque, absent and empty names are two streams, a video chunk is
// refused (its spool file removed) where a field would not be one safe
// component of its spool path, and data whose data type or name is longer
// than one path component can hold is refused before any trace is made.
TEST(Intake, RefusesEnvelopesWhoseFieldsCannotBecomeTheirPathComponents) {
    enum class Kind { Data, Batch, Video };
    struct Case {
        const char* what;
        std::string robot;
        std::string data_type;
        std::optional<std::string> name;
        Kind kind;
        bool refused;
    };
    const std::string long_text(300, 'r');
    const std::string longest(255, 'n');
    const std::string too_long(256, 'n');
    const Case cases[] = {
        {"robot id with a slash", "fleet/r1", "JSON", std::nullopt, Kind::Data, false},
        {"robot id with a control byte", "bot\x01", "JSON", std::nullopt, Kind::Data, false},
        // The robot id names no file of a data trace.
        {"robot id over 255 bytes", long_text, "JSON", std::nullopt, Kind::Data, false},
        {"data type with a slash", "bot", "a/b", std::nullopt, Kind::Data, false},
        {"data type of 255 bytes", "bot", longest, std::nullopt, Kind::Data, false},
        {"data type of 256 bytes", "bot", too_long, std::nullopt, Kind::Data, true},
        {"data type of 300 bytes", "bot", long_text, std::nullopt, Kind::Data, true},
        {"absent name", "bot", "JSON", std::nullopt, Kind::Data, false},
        {"empty name", "bot", "JSON", "", Kind::Data, false},
        {"name with slashes", "bot", "JSON", "/camera/front", Kind::Data, false},
        {"name of 255 bytes", "bot", "JSON", longest, Kind::Data, false},
        {"name of 256 bytes", "bot", "JSON", too_long, Kind::Data, true},
        {"name of 300 bytes", "bot", "JSON", long_text, Kind::Data, true},
        {"batch", "bot", "JSON", "front", Kind::Batch, false},
        {"batch data type of 256 bytes", "bot", too_long, "front", Kind::Batch, true},
        {"batch item name of 256 bytes", "bot", "JSON", too_long, Kind::Batch, true},
        {"video", "cam", "RGB_IMAGES", std::nullopt, Kind::Video, false},
        {"video with a name", "cam", "RGB_IMAGES", "front", Kind::Video, false},
        {"video robot id with a slash", "fleet/r1", "RGB_IMAGES", std::nullopt, Kind::Video, true},
        {"video robot id over 255 bytes", long_text, "RGB_IMAGES", std::nullopt, Kind::Video, true},
        {"video data type with a slash", "cam", "RGB/x", std::nullopt, Kind::Video, true},
        {"video data type of 256 bytes", "cam", too_long, std::nullopt, Kind::Video, true},
        {"video empty name", "cam", "RGB_IMAGES", "", Kind::Video, true},
        {"video name with a control byte", "cam", "RGB_IMAGES", "front\x01", Kind::Video, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::ScopedCapture cap;
        Harness h;
        const bool video = c.kind == Kind::Video;
        const fs::path spool = h.spool_path(c.robot, c.data_type, c.name, 10, 20);
        std::error_code ec;
        if (video && fs::create_directories(spool.parent_path(), ec)) write_file(spool, "NUT");
        const bool spooled = fs::exists(spool, ec);
        h.run([&]() -> Task<void> {
            SEND(h, start_env(c.robot, 0, 0));
            if (video) {
                ipc::Envelope chunk = chunk_env(c.robot, c.data_type, c.name, 10, 20, 7, {}, {0.0});
                SEND(h, std::move(chunk));
            } else if (c.kind == Kind::Batch) {
                ipc::BatchedData batch{c.robot, 0, c.data_type, 10, 10, std::nullopt,
                                       {ipc::BatchedDataItem{c.name, {'{', '}'}}}};
                SEND(h, ipc::Envelope(std::move(batch)));
            } else {
                SEND(h, data_env(c.robot, c.data_type, c.name, 10, "{}"));
            }
            co_await h.run_for(600ms);
            EXPECT_EQ(h.d().rejected_envelopes, c.refused ? 1u : 0u);
            auto rows = co_await h.store().list_recordings();
            CO_ASSERT_TRUE(rows);
            EXPECT_EQ(rows->size(), 1u) << "the start is never refused";
            CO_ASSERT_FALSE(rows->empty());
            auto traces = co_await h.traces(rows->front().recording_index);
            if (c.refused) {
                auto warn = cap.log().find("envelope field is not a safe path component; dropping the envelope");
                EXPECT_TRUE(warn);
                EXPECT_TRUE(h.recorder.actors.empty());
                EXPECT_TRUE(traces.empty()) << "no trace row for refused data";
                EXPECT_FALSE(fs::exists(fs::symlink_status(spool, ec))) << "the refused chunk's file is removed";
                co_return;
            }
            EXPECT_EQ(traces.size(), 1u);
            CO_ASSERT_EQ(h.recorder.actors.size(), 1u);
            const auto& actor = *h.recorder.actors[0];
            EXPECT_EQ(actor.data_type, c.data_type);
            EXPECT_EQ(actor.data_type_name, c.name);
            EXPECT_EQ(video ? actor.chunks().size() : actor.data().size(), 1u);
        });
        if (video && !c.refused) {
            EXPECT_TRUE(spooled);
        }
    }

    // Absent and empty names of one data type: two traces.
    Harness h;
    h.run([&]() -> Task<void> {
        SEND(h, start_env("bot", 0, 0));
        SEND(h, data_env("bot", "JSON", std::nullopt, 10));
        SEND(h, data_env("bot", "JSON", "", 11));
        co_await h.run_for(600ms);
        CO_ASSERT_EQ(h.recorder.actors.size(), 2u);
        EXPECT_EQ(h.recorder.actors[0]->data_type_name, std::nullopt);
        EXPECT_EQ(h.recorder.actors[1]->data_type_name, std::optional<std::string>(""));
    });
}

// A producer may own the spool, but a link in it never takes the daemon
// outside the root: nothing is read, linked, copied or removed through it.
TEST(SpoolLinks, ALinkedSpoolDirectoryOrChunkIsNeverFollowed) {
    struct Case {
        const char* what;
        bool link_directory;  // else the chunk file itself is the link
    };
    for (const Case c : {Case{"linked robot directory", true}, Case{"linked chunk file", false}}) {
        SCOPED_TRACE(c.what);
        log::ScopedCapture cap;
        Harness h;
        const fs::path outside = h.dir() / "outside";
        write_file(outside / "0" / "RGB_IMAGES" / "chunk_10_20.nut", "SECRET");
        write_file(outside / "secret.txt", "SECRET");
        const fs::path spool = h.spool_path("bot", "RGB_IMAGES", std::nullopt, 10, 20);
        if (c.link_directory) {
            fs::create_directories(h.root() / dsp::kSpoolDir);
            fs::create_directory_symlink(outside, h.root() / dsp::kSpoolDir / "bot");
        } else {
            fs::create_directories(spool.parent_path());
            fs::create_symlink(outside / "secret.txt", spool);
        }
        const auto before = tree(outside);

        h.run([&]() -> Task<void> {
            SEND(h, start_env("bot", 0, 0));
            SEND(h, start_env("bot", 15, 15));
            // Frames at 10 and 10010 ns: one share per window, so a claim
            // would be linked next to the spool file.
            ipc::Envelope chunk = chunk_env("bot", "RGB_IMAGES", std::nullopt, 10, 20, 7, {0, 10}, {0.0, 0.1});
            SEND(h, std::move(chunk));
            co_await h.run_for(500ms);
            EXPECT_TRUE(cap.log().find("spool chunk is not a regular file inside the spool; dropping it"));
            EXPECT_EQ(h.d().dropped_data, 1u);
            for (const auto& a : h.recorder.actors) EXPECT_TRUE(a->chunks().empty());
        });
        EXPECT_EQ(tree(outside), before);
        EXPECT_EQ(read_file(outside / "0" / "RGB_IMAGES" / "chunk_10_20.nut"), "SECRET");
        EXPECT_EQ(read_file(outside / "secret.txt"), "SECRET");
        if (!c.link_directory) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(spool))) << "the planted link is removed";
        }
    }
}

TEST(DroppedChunks, LeaveNoSpoolFileBehind) {
    log::ScopedCapture cap;
    Harness h;
    h.run([&]() -> Task<void> {
        // No recording: no share.
        const fs::path orphan = h.spool_path("bot", "RGB_IMAGES", std::nullopt, 5, 1);
        write_file(orphan, "NUT");
        ipc::Envelope early = chunk_env("bot", "RGB_IMAGES", std::nullopt, 5, 1, 7, {}, {0.0});
        SEND(h, std::move(early));
        co_await h.run_for(500ms);
        EXPECT_FALSE(fs::exists(orphan));
        EXPECT_TRUE(cap.log().find("video chunk has no frame published inside any window; dropping it"));

        // Held when its recording is cancelled.
        SEND(h, start_env("bot", 100, 100));
        const fs::path held = h.spool_path("bot", "RGB_IMAGES", std::nullopt, 150, 2);
        write_file(held, "NUT");
        ipc::Envelope cancelled = chunk_env("bot", "RGB_IMAGES", std::nullopt, 150, 2, 7, {}, {0.0});
        SEND(h, std::move(cancelled));
        SEND(h, cancel_env("bot", 160));
        co_await h.run_for(500ms);
        EXPECT_FALSE(fs::exists(held));

        // Its actor's inbox is closed.
        SEND(h, start_env("bot", 200, 200));
        const fs::path first = h.spool_path("bot", "RGB_IMAGES", std::nullopt, 250, 3);
        write_file(first, "NUT");
        ipc::Envelope c1 = chunk_env("bot", "RGB_IMAGES", std::nullopt, 250, 3, 7, {}, {0.0});
        SEND(h, std::move(c1));
        co_await h.run_for(500ms);
        CO_ASSERT_EQ(h.recorder.actors.size(), 1u);
        EXPECT_TRUE(fs::exists(first)) << "accepted: the actor owns it";
        h.recorder.actors[0]->inbox = pipeline::TraceActorInbox();  // the actor has gone
        const fs::path second = h.spool_path("bot", "RGB_IMAGES", std::nullopt, 260, 4);
        write_file(second, "NUT");
        ipc::Envelope c2 = chunk_env("bot", "RGB_IMAGES", std::nullopt, 260, 4, 7, {}, {0.0});
        SEND(h, std::move(c2));
        co_await h.run_for(500ms);
        EXPECT_TRUE(cap.log().find("video trace actor inbox closed; dropping chunk"));
        EXPECT_FALSE(fs::exists(second));
    });
}

// The dispatcher queues a trace's row before its actor runs, so a cancel
// handled before the actor's first step discards it with the recording's
// other pending events, and no row of the cancelled recording is left
// unfinished ("initializing" or "writing") by the late actor.
TEST(TraceCreation, ACancelBeforeTheActorRunsLeavesNoUnfinishedRow) {
    auto gate = std::make_shared<runtime::Notify>();
    HarnessOptions options;
    options.spawner = [gate](dsp::TraceActorSpawn s) {
        return runtime::spawn([gate, s = std::move(s)]() mutable -> Task<void> {
            co_await gate->notified();  // the actor task is scheduled late
            co_await pipeline::run_trace_actor(std::move(s.trace_id), std::move(s.data_type),
                                               std::move(s.data_type_name), s.recording_index, std::move(s.context),
                                               std::move(s.inbox));
        });
    };
    // Nothing is stored before the cancel: the trace's creation is still
    // pending in the writer when the cancel discards it.
    options.writer_tick = std::chrono::hours(1);
    Harness h(options);
    h.run([&]() -> Task<void> {
        SEND(h, start_env("bot", 0, 0));
        const std::int64_t index = *h.current_index("bot");
        SEND(h, data_env("bot", "JSON", "imu", 10));
        co_await h.run_for(500ms);
        CO_ASSERT_EQ(h.d().actor_tasks.size(), 1u);
        SEND(h, cancel_env("bot", 20));
        gate->notify_one();
        auto joined = co_await h.d().actor_tasks[0].join();
        EXPECT_TRUE(joined.has_value());
        auto rows = co_await h.traces(index);
        for (const auto& r : rows) {
            // A row that exists belongs to a cancelled recording: failed.
            EXPECT_EQ(state::as_str(r.write_status), "failed") << r.trace_id;
        }
        h.d().actor_tasks.clear();
    });
}

}  // namespace
}  // namespace dispatch_test

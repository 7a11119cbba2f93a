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

TEST(HostileNames, NeverCreateOrTouchAFileOutsideTheRecordingsRoot) {
    log::ScopedCapture cap;
    Harness h;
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
            expected_rejections += 4;
        }
        SEND(h, start_env("bot", 0, 0));
        for (const std::string& type : {"../../../victim"s, "/tmp"s, "x/../../.."s}) {
            SEND(h, data_env("bot", type, std::nullopt, 10));
            ipc::Envelope chunk = chunk_env("bot", type, std::nullopt, 10, 20, 7, {}, {0.0});
            SEND(h, std::move(chunk));
            expected_rejections += 2;
        }
        for (const std::string& name : {"../../../../victim"s, "/etc"s, "a\0"s, ""s}) {
            ipc::Envelope chunk = chunk_env("bot", "RGB_IMAGES", name, 10, 20, 7, {}, {0.0});
            SEND(h, std::move(chunk));
            expected_rejections += 1;
        }
        co_await h.run_for(1s);

        EXPECT_EQ(h.d().rejected_envelopes, expected_rejections);
        auto warn = cap.log().find("envelope field is not a safe path component; dropping the envelope");
        CO_ASSERT_TRUE(warn);
        EXPECT_EQ(warn->field("envelope"), "start_recording");
        EXPECT_EQ(warn->field("field"), "robot_id");
        EXPECT_TRUE(h.recorder.actors.empty());
        auto rows = co_await h.store().list_recordings();
        CO_ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), 1u) << "only the safe source recorded";
    });
    EXPECT_EQ(tree(victim), before);
    EXPECT_EQ(read_file(victim / "0" / "RGB_IMAGES" / "chunk_10_20.nut"), "SECRET");
    EXPECT_EQ(read_file(victim / "chunk_10_20.nut"), "SECRET");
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

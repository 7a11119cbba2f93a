// The trace actor with real parts: a real SQLite store behind the real
// trace-event database writer, the real "json-trace-writer" thread, real
// files, and a storage budget with chosen figures. Where the exact sequence
// of reports matters, the trace-event writer's queue is read directly.
#include "vessard/src/pipeline/trace_actor.hpp"

#include "tests/pipeline/support.hpp"
#include "vessard/src/pipeline/json_writer.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"
#include "vessard/src/storage/budget.hpp"
#include "vessard_shared/src/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

#include <limits>
#include <string>
#include <vector>

using namespace vessard::pipeline;
using vessard::runtime::Runtime;
using vessard::runtime::Task;
namespace fs = std::filesystem;
namespace vlog = vessard_shared::log;
namespace state = vessard::state;
namespace storage = vessard::storage;
namespace mpsc = vessard::runtime::mpsc;
using test_support::bytes;
using test_support::read_file;
using test_support::TempDir;

namespace {

// The default free figure of budget_with, so free space alone never refuses a datum.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kTraceId = "0b7c2a5e-5d1f-4c8e-9a43-2f6d1e8b9c70";

// Builds a budget from the given figures with a 33,554,432-byte (32 MiB) free-space minimum; the
// refusals these tests expect follow from these figures, e.g. free 1,000,000 is under the minimum
// and gives FilesystemFull.
std::shared_ptr<storage::StorageBudget> budget_with(std::optional<std::uint64_t> limit, std::uint64_t free = kMax,
                                                    std::uint64_t used = 0) {
    return std::make_shared<storage::StorageBudget>(
        "/nonexistent", storage::StorageBudgetSettings{.limit = limit, .refresh_interval = {}, .min_free = 33'554'432},
        used, free);
}

// Everything one actor needs, with the trace events captured from the
// writer's queue instead of a database.
struct CapturedHarness {
    TempDir tmp;
    Runtime rt{2};
    // Members initialise in declaration order, so `spawned` must stay above the two references
    // bound into it.
    std::pair<JsonWriterSender, std::thread> spawned = spawn_json_trace_writer();
    JsonWriterSender& json_tx = spawned.first;
    std::thread& json_thread = spawned.second;
    // The receiving end of the trace-event writer's queue; events() drains it, so the exact report
    // sequence is visible without a database.
    mpsc::Receiver<state::TraceWriterMessage> trace_rx;
    std::shared_ptr<storage::StorageBudget> budget;
    std::shared_ptr<const TraceActorContext> ctx;

    explicit CapturedHarness(std::shared_ptr<storage::StorageBudget> b = budget_with(std::nullopt)) : budget(b) {
        auto [ttx, trx] = mpsc::unbounded_channel<state::TraceWriterMessage>();
        trace_rx = std::move(trx);
        ctx = std::make_shared<const TraceActorContext>(
            build_trace_actor_context(tmp.path(), budget, "ffmpeg", state::TraceEventWriter(ttx), json_tx));
    }
    // Drops the context first, then the harness's own sender, and joins the writer thread last,
    // only when it is joinable.
    ~CapturedHarness() {
        ctx.reset();
        json_tx.release();
        if (json_thread.joinable()) json_thread.join();
    }

    // Runs one actor over `messages` (the inbox is closed after them when
    // `close` is set, else left open until the actor ends).
    void run(std::vector<TraceActorMessage> messages, std::string data_type = "JOINT_POSITIONS",
             std::shared_ptr<const TraceActorContext> context = nullptr) {
        // A null context means the harness's own; passing one lets a test swap a single part such
        // as the JSON writer queue.
        if (!context) context = ctx;
        rt.block_on([&]() -> Task<void> {
            // As the dispatcher does: the row is queued before the actor exists.
            state::send_trace_created(context->trace_events, kTraceId, 12, data_type, std::string("arm"));
            // The inbox is bounded at the actor's capacity, so an awaited send suspends while it
            // is full and the test never outruns the actor.
            auto [tx, rx] = mpsc::channel<TraceActorMessage>(kTraceActorInboxCapacity);
            auto actor = vessard::runtime::spawn(
                [context, data_type, rx = std::move(rx)]() mutable -> Task<void> {
                    return run_trace_actor(kTraceId, data_type, std::string("arm"), 12, context, std::move(rx));
                });
            // Send results are ignored: once the actor has handled Finish or Cancel, later
            // messages may go undelivered, which several tests rely on.
            for (auto& m : messages) (void)co_await tx.send(std::move(m));
            // Releasing the sender closes the inbox; for message lists without Finish or Cancel
            // this is what ends the actor.
            tx.release();
            auto joined = co_await actor.join();
            EXPECT_TRUE(joined.has_value());
        });
    }

    // The events the actor sent, in order.
    std::vector<state::TraceEvent> events() {
        std::vector<state::TraceEvent> out;
        // try_recv takes only what is already queued, without waiting; writer messages other than
        // events are skipped.
        while (auto m = trace_rx.try_recv()) {
            if (auto* ev = std::get_if<state::TraceWriterMessage::Event>(&m->value)) out.push_back(ev->event);
        }
        return out;
    }

    // Fixed to recording 12 and JOINT_POSITIONS; tests with other data types build their path by
    // hand.
    fs::path dir() const { return tmp.path() / "12" / "JOINT_POSITIONS" / kTraceId; }
};

// A Data message holding the payload's bytes and the given timestamp.
TraceActorMessage data(std::string_view payload, std::int64_t ts = 0) { return TraceData{bytes(payload), ts}; }

// A compact rendering of a report for comparisons.
std::string describe(const state::TraceEvent& e) {
    // Appends whichever parts are set: created(index,type,name) with "-" for a missing type or
    // name, then status, bytes, total and code. A progress report has no status, so it reads "
    // bytes=320" with a leading space; a final one reads "written bytes=1101 total=1101".
    std::string s;
    if (e.new_trace) s += "created(" + std::to_string(e.new_trace->recording_index) + "," +
                           e.new_trace->data_type.value_or("-") + "," + e.new_trace->data_type_name.value_or("-") + ")";
    if (e.write_status) s += std::string(state::as_str(*e.write_status));
    if (e.bytes_written) s += " bytes=" + std::to_string(*e.bytes_written);
    if (e.total_bytes) s += " total=" + std::to_string(*e.total_bytes);
    if (e.error_code) s += " code=" + std::string(state::as_str(*e.error_code));
    return s;
}

std::vector<std::string> describe_all(const std::vector<state::TraceEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        // Besides rendering, every report must belong to kTraceId.
        EXPECT_EQ(e.trace_id, kTraceId);
        out.push_back(describe(e));
    }
    return out;
}

}  // namespace

// One hundred 10-byte payloads: progress reports count payload bytes after the first frame and
// after frames 32, 64 and 96 (320, 640, 960), while the final report carries the file's size.
TEST(TraceActorReports, BytesWithTheFirstFrameThenEveryThirtySecondAndTheFileSizeWhenWritten) {
    vlog::ScopedCapture cap;
    CapturedHarness h;
    std::vector<TraceActorMessage> msgs;
    for (int i = 0; i < 100; ++i) msgs.push_back(data("1234567890", i));  // 10-byte JSON numbers
    msgs.push_back(TraceFinish{});
    h.run(std::move(msgs));

    // One opening bracket, 100 payloads of 10 bytes, 99 commas and one closing bracket: 1 + 1000 +
    // 99 + 1 = 1101.
    const std::uint64_t file_size = 1 + 100 * 10 + 99 + 1;
    EXPECT_EQ(read_file(h.dir() / "trace.json").size(), file_size);
    const std::vector<std::string> expected = {
        "created(12,JOINT_POSITIONS,arm)", "writing", " bytes=10", " bytes=320", " bytes=640", " bytes=960",
        "written bytes=1101 total=1101",
    };
    EXPECT_EQ(describe_all(h.events()), expected);
    EXPECT_EQ(h.budget->used(), 1000u);  // payload bytes stay reserved for the written file

    auto done = cap.log().find("trace finalised");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->target, "vessard::pipeline::trace_actor");
    EXPECT_EQ(done->field("frame_count"), "100");
    EXPECT_EQ(done->field("total_bytes"), "1101");
    EXPECT_EQ(done->field("dropped_over_budget"), "0");
    EXPECT_EQ(done->field("recording_index"), "12");
}

// An empty payload is written as a placeholder object with its timestamp and a zero length; the
// second frame is neither the first nor a 32nd, so no progress report appears. The 39-byte file is
// reported as both bytes and total.
TEST(TraceActorReports, EmptyFirstPayloadCountsAsAFrameWithoutABytesReport) {
    vlog::ScopedCapture cap;
    CapturedHarness h;
    h.run({data("", 5), data("[]", 6), TraceFinish{}});
    const std::string content = "[{\"timestamp_ns\":5,\"payload_len\":0},[]]";
    EXPECT_EQ(read_file(h.dir() / "trace.json"), content);
    const std::vector<std::string> expected = {"created(12,JOINT_POSITIONS,arm)", "writing",
                                               "written bytes=" + std::to_string(content.size()) +
                                                   " total=" + std::to_string(content.size())};
    EXPECT_EQ(describe_all(h.events()), expected);
}

// With Finish first no frame is ever written: there is no writing report and the file is the two
// bytes "[]".
TEST(TraceActorReports, TraceWithoutDataIsWrittenAsAnEmptyArray) {
    CapturedHarness h;
    h.run({TraceFinish{}, data("1")});  // messages behind Finish are never handled
    EXPECT_EQ(read_file(h.dir() / "trace.json"), "[]");
    const std::vector<std::string> expected = {"created(12,JOINT_POSITIONS,arm)", "written bytes=2 total=2"};
    EXPECT_EQ(describe_all(h.events()), expected);
}

// A 50-byte limit admits five 10-byte payloads; each of the other 595 is refused with used 50 and
// limit 50. Warnings come at drop counts 1, 256 and 512; the next one, 768, is never reached.
TEST(TraceActorBudget, RefusalsDropDataAndWarnAtTheFirstAndEvery256th) {
    vlog::ScopedCapture cap;
    CapturedHarness h(budget_with(50));
    std::vector<TraceActorMessage> msgs;
    for (int i = 0; i < 600; ++i) msgs.push_back(data("1234567890", i));  // 5 fit the limit
    msgs.push_back(TraceFinish{});
    h.run(std::move(msgs));

    std::vector<std::pair<std::string, std::string>> warned;
    for (const auto& ev : cap.log().events()) {
        if (ev.message != "storage budget refused frame; dropping") continue;
        EXPECT_EQ(ev.level, vlog::Level::Warn);
        EXPECT_EQ(ev.target, "vessard::pipeline::trace_actor");
        EXPECT_EQ(ev.field("trace_id"), kTraceId);
        warned.emplace_back(*ev.field("dropped"), *ev.field("check"));
    }
    const std::string check = "StorageLimitExceeded { requested: 10, used: 50, limit: 50 }";
    const std::vector<std::pair<std::string, std::string>> expected = {{"1", check}, {"256", check}, {"512", check}};
    EXPECT_EQ(warned, expected);

    EXPECT_EQ(read_file(h.dir() / "trace.json"), "[1234567890,1234567890,1234567890,1234567890,1234567890]");
    auto done = cap.log().find("trace finalised");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->field("dropped_over_budget"), "595");
    EXPECT_EQ(done->field("frame_count"), "5");
    // Only the five accepted payloads stay reserved.
    EXPECT_EQ(h.budget->used(), 50u);
}

// With a limit of 5 the 10-byte datum is refused and reports nothing; the 2-byte one is accepted,
// becomes the first frame and only then opens the trace, so the file is "[12]", 4 bytes.
TEST(TraceActorBudget, FirstRefusedDatumLeavesTheTraceUnopenedUntilOneIsAccepted) {
    CapturedHarness h(budget_with(5));
    h.run({data("1234567890", 1), data("12", 2), TraceFinish{}});
    EXPECT_EQ(read_file(h.dir() / "trace.json"), "[12]");
    const std::vector<std::string> expected = {"created(12,JOINT_POSITIONS,arm)", "writing", " bytes=2",
                                               "written bytes=4 total=4"};
    EXPECT_EQ(describe_all(h.events()), expected);
}

TEST(TraceActorBudget, EveryDatumRefusedIsAFailedDiskFullTraceWithoutAFile) {
    vlog::ScopedCapture cap;
    // Free space below the 32 MiB minimum: FilesystemFull for every datum.
    CapturedHarness h(budget_with(std::nullopt, /*free=*/1'000'000));
    std::vector<TraceActorMessage> msgs;
    for (int i = 0; i < 3; ++i) msgs.push_back(data("{}", i));
    msgs.push_back(TraceFinish{});
    h.run(std::move(msgs));

    EXPECT_FALSE(fs::exists(h.dir() / "trace.json"));
    const std::vector<std::string> expected = {"created(12,JOINT_POSITIONS,arm)", "failed bytes=0 code=disk_full"};
    EXPECT_EQ(describe_all(h.events()), expected);
    auto warn = cap.log().find("storage budget refused frame; dropping");
    ASSERT_TRUE(warn.has_value());
    // requested: 2 is the length of "{}"; with no datum accepted the trace is not finalised but
    // reported failed with zero bytes and the disk_full code.
    EXPECT_EQ(warn->field("check"), "FilesystemFull { requested: 2, free: 1000000, min_free: 33554432 }");
    EXPECT_FALSE(cap.log().contains("trace finalised"));
    EXPECT_TRUE(cap.log().contains("storage budget refused every datum; marking trace failed"));
}

// Fifty 100-byte payloads give progress at frame 1 (100) and frame 32 (3200); frame 64 is never
// reached, so 3200 is the last report before the cancel.
TEST(TraceActorEnding, CancelDiscardsTheFileReleasesTheBudgetAndReportsNothing) {
    vlog::ScopedCapture cap;
    CapturedHarness h;
    std::vector<TraceActorMessage> msgs;
    for (int i = 0; i < 50; ++i) msgs.push_back(data(std::string(100, '7'), i));  // 5,000 bytes
    msgs.push_back(TraceCancel{});
    msgs.push_back(TraceFinish{});  // never handled
    h.run(std::move(msgs));

    // The cancel returns every reservation, so nothing stays counted.
    EXPECT_EQ(h.budget->used(), 0u);
    EXPECT_TRUE(cap.log().contains("cancel received by actor"));
    const auto events = describe_all(h.events());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), " bytes=3200");  // the last progress report (frame 32); nothing after the cancel
    // The writer thread forgot the trace; the unflushed file stays empty.
    EXPECT_EQ(read_file(h.dir() / "trace.json"), "");
    // A separate one-thread runtime asks the writer thread to finish the cancelled id; the answer
    // is a success holding 0.
    Runtime rt(1);
    auto r = rt.block_on([&]() -> Task<JsonFinishResult> { co_return co_await finish_json_trace(h.json_tx, kTraceId); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
}

// Seven 100-byte payloads: the reports are writing, bytes=100 for the first frame, then failed
// with all 700 bytes once the released inbox closes.
TEST(TraceActorEnding, ClosedInboxReportsFailedWithTheBytesCountedSoFar) {
    CapturedHarness h;
    std::vector<TraceActorMessage> msgs;
    for (int i = 0; i < 7; ++i) msgs.push_back(data(std::string(100, '1'), i));
    h.run(std::move(msgs));  // no Finish, no Cancel: the inbox closes
    const auto events = describe_all(h.events());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "failed bytes=700");
    EXPECT_EQ(h.budget->used(), 0u);  // nothing will ever be written for it
}

// Both 1-byte payloads are accepted and the first is reported; the failure shows only in the final
// report, which carries the 2 bytes counted.
TEST(TraceActorEnding, FinalisationFailureReportsFailedAndReleasesTheBudget) {
    vlog::ScopedCapture cap;
    CapturedHarness h;
    // A context whose JSON writer queue has no thread behind it.
    auto [dead_tx, dead_rx] = mpsc::unbounded_channel<JsonWriterCommand>();
    // Closing the receiver leaves the sender with nowhere to deliver.
    dead_rx.close();
    // A copy of the harness context with only the writer swapped; h.ctx itself is untouched.
    TraceActorContext copy = *h.ctx;
    copy.json_writer = dead_tx;
    h.run({data("1", 0), data("2", 1), TraceFinish{}}, "JOINT_POSITIONS",
          std::make_shared<const TraceActorContext>(std::move(copy)));

    const std::vector<std::string> expected = {"created(12,JOINT_POSITIONS,arm)", "writing", " bytes=1",
                                               "failed bytes=2"};
    EXPECT_EQ(describe_all(h.events()), expected);
    auto warn = cap.log().find("failed to finalise trace artefacts");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->field("error"), "failed to write trace file <json-trace-writer>: json trace writer thread stopped");
    EXPECT_EQ(h.budget->used(), 0u);
}

// A link planted where a directory of the trace's path is expected never
// takes the trace's files elsewhere: the trace fails and the warning says why.
TEST(TraceActorPaths, ALinkWhereADirectoryIsExpectedFailsTheTrace) {
    struct Case {
        const char* data_type;  // JOINT_POSITIONS: a JSON trace; RGB_IMAGES: a video trace
        bool link_recording;    // the link stands for <root>/12, else for <root>/12/<data_type>
    };
    // Each data type is tried with the link at the recording level and at the data-type level.
    for (const Case c : {Case{"JOINT_POSITIONS", true}, Case{"JOINT_POSITIONS", false}, Case{"RGB_IMAGES", true},
                         Case{"RGB_IMAGES", false}}) {
        SCOPED_TRACE(std::string(c.data_type) + (c.link_recording ? " recording link" : " data type link"));
        vlog::ScopedCapture cap;
        CapturedHarness h;
        const fs::path outside = h.tmp.path() / "outside";
        fs::create_directories(outside);
        const fs::path link = c.link_recording ? h.tmp.path() / "12" : h.tmp.path() / "12" / c.data_type;
        fs::create_directories(link.parent_path());
        // The link points at a real, empty directory, so anything written through it would show up
        // in `outside`.
        fs::create_directory_symlink(outside, link);

        std::vector<TraceActorMessage> msgs;
        if (std::string_view(c.data_type) == "RGB_IMAGES") {
            TraceVideoChunk vc;
            vc.chunk_path = h.tmp.path() / ".rgb_spool" / "c0.nut";
            // The chunk only needs to exist; its content is no video.
            test_support::write_file(vc.chunk_path, "chunk");
            vc.frame_timestamps = {0.0};
            vc.width = 16;
            vc.height = 16;
            vc.kept = 1;
            msgs.push_back(std::move(vc));
        } else {
            msgs.push_back(data("{\"a\":1}"));
        }
        msgs.push_back(TraceFinish{});
        h.run(std::move(msgs), c.data_type);

        EXPECT_TRUE(fs::is_empty(outside)) << "nothing written through the link";
        const auto events = describe_all(h.events());
        ASSERT_FALSE(events.empty());
        // rfind from position 0 checks that the last report starts with "failed".
        EXPECT_EQ(events.back().rfind("failed", 0), 0u) << events.back();
        auto warn = cap.log().find("failed to finalise trace artefacts");
        ASSERT_TRUE(warn.has_value());
        // The error names the exact link path that was refused.
        EXPECT_NE(warn->field("error")->find(link.string() +
                                             " is a symbolic link where a directory is expected (not followed)"),
                  std::string::npos)
            << *warn->field("error");
    }
}

// The first message is Data, which makes this a JSON trace even though the data type is
// RGB_IMAGES; the later chunk is not moved, no chunks directory is made, and the file is the
// 9-byte "[{"a":1}]".
TEST(TraceActorKinds, ChunksOfAJsonTraceAreDroppedSilently) {
    vlog::ScopedCapture cap;
    CapturedHarness h;
    const fs::path chunk = h.tmp.path() / "spool" / "c0.nut";
    test_support::write_file(chunk, "not a video");
    TraceVideoChunk vc;
    vc.chunk_path = chunk;
    vc.frame_timestamps = {0.0, 0.1};
    vc.width = 16;
    vc.height = 16;
    vc.kept = 2;
    h.run({data("{\"a\":1}"), vc, TraceFinish{}}, "RGB_IMAGES");
    EXPECT_TRUE(fs::exists(chunk));  // left where it was
    EXPECT_EQ(read_file(h.tmp.path() / "12" / "RGB_IMAGES" / kTraceId / "trace.json"), "[{\"a\":1}]");
    EXPECT_FALSE(fs::exists(h.tmp.path() / "12" / "RGB_IMAGES" / kTraceId / "chunks"));
    const auto events = describe_all(h.events());
    EXPECT_EQ(events.back(), "written bytes=9 total=9");
}

// Here the chunk comes first and makes it a video trace, so the later Data is ignored with a
// warning; chunk_bytes 26 is the length of the file's text. With the datum's reservation returned
// and the trace failed, nothing stays reserved under the 1000-byte limit.
TEST(TraceActorKinds, DataForAVideoTraceIsIgnoredAndItsReservationReturned) {
    vlog::ScopedCapture cap;
    CapturedHarness h(budget_with(1000));
    const fs::path chunk = h.tmp.path() / "spool" / "c0.nut";
    test_support::write_file(chunk, "not a NUT container at all");
    TraceVideoChunk vc;
    vc.chunk_path = chunk;
    vc.frame_timestamps = {0.0, 0.1};
    vc.chunk_bytes = 26;
    vc.width = 16;
    vc.height = 16;
    vc.kept = 2;
    h.run({vc, data("{\"a\":1}"), TraceFinish{}}, "DEPTH_IMAGES");

    auto warn = cap.log().find("video trace received standalone Data; ignoring");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->field("trace_id"), kTraceId);
    EXPECT_EQ(h.budget->used(), 0u);
    const auto events = describe_all(h.events());
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], "writing");  // the first chunk made it a video trace
    // The chunk is no video: its encode failed, and with it the trace.
    EXPECT_EQ(events.back().rfind("failed", 0), 0u) << events.back();
    auto fin = cap.log().find("failed to finalise trace artefacts");
    ASSERT_TRUE(fin.has_value());
    EXPECT_NE(fin->field("error")->find("is not a NUT container"), std::string::npos) << *fin->field("error");
}

namespace {

// A raw-video NUT chunk of `frames` test-pattern frames made by ffmpeg.
fs::path make_nut_chunk(const fs::path& dest, int frames) {
    fs::create_directories(dest.parent_path());
    // Runs ffmpeg through the shell to write a 64x48, 30 fps test pattern as raw rgb24 frames in a
    // NUT file, with input from /dev/null and all output discarded; a nonzero exit gives an empty
    // path, which callers assert against.
    const std::string cmd = "ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=64x48:rate=30 -frames:v " +
                            std::to_string(frames) + " -c:v rawvideo -pix_fmt rgb24 -f nut '" + dest.string() +
                            "' < /dev/null > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return dest;
}

}  // namespace

TEST(TraceActorKinds, VideoChunksBecomeAFinalisedVideoTraceInTheConfiguredMode) {
    vlog::ScopedCapture cap;
    CapturedHarness h;
    std::vector<TraceActorMessage> msgs;
    for (std::uint32_t i = 0; i < 2; ++i) {
        TraceVideoChunk vc;
        vc.chunk_path = make_nut_chunk(h.tmp.path() / ".rgb_spool" / ("c" + std::to_string(i) + ".nut"), 5);
        ASSERT_FALSE(vc.chunk_path.empty()) << "ffmpeg could not make a test chunk";
        // Timestamps continue across chunks at 30 fps: chunk i starts at i × 5/30 s, so the ten
        // frames run 0, 1/30, …, 9/30.
        for (int f = 0; f < 5; ++f) vc.frame_timestamps.push_back(i * (5 / 30.0) + f / 30.0);
        // chunk_bytes is the real size of the file ffmpeg wrote.
        vc.chunk_bytes = fs::file_size(vc.chunk_path);
        vc.chunk_index = i;
        vc.width = 64;
        vc.height = 48;
        vc.kept = 5;
        msgs.push_back(std::move(vc));
    }
    msgs.push_back(TraceFinish{});

    vessard_shared::config::DaemonConfig cfg;
    cfg.video_codec = "h264_fast";
    auto [cfg_tx, cfg_rx] = vessard::runtime::watch::channel(cfg);
    auto bus = state::events::new_event_bus();
    auto sub = state::events::subscribe_event_bus(bus);
    // A copy of the harness context gains the event bus, then a config cell already holding
    // h264_fast.
    auto ctx = std::make_shared<const TraceActorContext>(with_config(with_events(TraceActorContext(*h.ctx), bus), cfg_rx));
    h.run(std::move(msgs), "RGB_IMAGES", ctx);

    const fs::path dir = h.tmp.path() / "12" / "RGB_IMAGES" / kTraceId;
    // On failure the message lists every path under the temp directory.
    ASSERT_TRUE(fs::exists(dir / "lossy.mp4")) << "files: " << [&] {
        std::string names;
        for (auto& e : fs::recursive_directory_iterator(h.tmp.path())) names += e.path().string() + " ";
        return names;
    }();
    EXPECT_FALSE(fs::exists(dir / "lossless.mp4"));  // fast mode writes the lossy file only
    const auto json = nlohmann::json::parse(read_file(dir / "trace.json"));
    ASSERT_EQ(json.size(), 10u);
    EXPECT_EQ(json[9]["frame_idx"], 9);
    EXPECT_EQ(json[0]["width"], 64);

    // The final report counts the video file and the trace file together, as both bytes and total.
    const std::uint64_t total = fs::file_size(dir / "lossy.mp4") + fs::file_size(dir / "trace.json");
    const auto events = describe_all(h.events());
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], "writing");
    EXPECT_EQ(events.back(), "written bytes=" + std::to_string(total) + " total=" + std::to_string(total));
    auto done = cap.log().find("trace finalised");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->field("frame_count"), "10");
    auto ev = sub.try_recv();
    ASSERT_TRUE(ev.has_value());
    // A successful finish also publishes TraceWritten on the bus.
    EXPECT_NE(std::get_if<state::events::TraceWritten>(&*ev), nullptr);
}

namespace {

// Switches the perf-event trail on into `path` for one scope.
struct PerfTrail {
    fs::path path;
    // Sets the two environment variables for the object's lifetime; the destructor removes them
    // again.
    explicit PerfTrail(fs::path p) : path(std::move(p)) {
        ::setenv("KRV_PERF_METRICS", "1", 1);
        ::setenv("KRV_PERF_EVENTS_PATH", path.c_str(), 1);
    }
    ~PerfTrail() {
        ::unsetenv("KRV_PERF_METRICS");
        ::unsetenv("KRV_PERF_EVENTS_PATH");
    }
    // One JSON object per line of the trail file, each keeping its keys in file order.
    std::vector<nlohmann::ordered_json> records() const {
        std::vector<nlohmann::ordered_json> out;
        std::istringstream in(read_file(path));
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
        return out;
    }
};

// ordered_json keeps keys in insertion order, so this list shows the order the details were
// written in.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace

// A good run of two 1-byte payloads writes "[1,2]", 5 bytes; a second run over a closed writer
// queue fails. That gives four records: started and completed, then started and failed. Only
// completed carries elapsed_ms here, and the failed details hold no frame_count.
TEST(TraceActorPerfEvents, FinalisationStartedCompletedAndFailedWithTheirDetails) {
    CapturedHarness h;
    PerfTrail trail(h.tmp.path() / "perf.jsonl");
    h.run({data("1"), data("2"), TraceFinish{}});
    auto [dead_tx, dead_rx] = mpsc::unbounded_channel<JsonWriterCommand>();
    dead_rx.close();
    TraceActorContext broken = *h.ctx;
    broken.json_writer = dead_tx;
    h.run({data("3"), TraceFinish{}}, "JOINT_POSITIONS", std::make_shared<const TraceActorContext>(std::move(broken)));

    const auto records = trail.records();
    ASSERT_EQ(records.size(), 4u);
    using Keys = std::vector<std::string>;
    EXPECT_EQ(records[0]["phase"], "trace_finalization");
    EXPECT_EQ(records[0]["event"], "started");
    EXPECT_EQ(keys_of(records[0]["details"]), (Keys{"data_type", "frame_count"}));
    EXPECT_EQ(records[0]["details"]["frame_count"], 2);
    EXPECT_FALSE(records[0].contains("elapsed_ms"));
    EXPECT_EQ(records[0]["trace_id"], kTraceId);
    EXPECT_EQ(records[0]["recording_index"], 12);

    EXPECT_EQ(records[1]["event"], "completed");
    EXPECT_EQ(keys_of(records[1]["details"]), (Keys{"data_type", "frame_count", "total_bytes", "outcome"}));
    EXPECT_EQ(records[1]["details"]["total_bytes"], 5);
    EXPECT_EQ(records[1]["details"]["outcome"], "ok");
    EXPECT_TRUE(records[1].contains("elapsed_ms"));

    EXPECT_EQ(records[2]["event"], "started");
    EXPECT_EQ(records[3]["event"], "failed");
    EXPECT_EQ(keys_of(records[3]["details"]), (Keys{"data_type", "outcome", "error_kind"}));
    EXPECT_EQ(records[3]["details"]["error_kind"],
              "failed to write trace file <json-trace-writer>: json trace writer thread stopped");
}

// --- with the real store and trace-event database writer ------------------------------

namespace {

// A real SQLite store in the temp directory with one recording, and the trace-event database
// writer spawned over it; store, writer and handle are optional because they come into being
// inside the constructor.
struct StoreHarness {
    TempDir tmp;
    Runtime rt{2};
    std::optional<state::SqliteStateStore> store;
    std::optional<state::TraceEventWriter> writer;
    std::optional<state::TraceWriterHandle> handle;
    std::pair<JsonWriterSender, std::thread> spawned = spawn_json_trace_writer();
    JsonWriterSender& json_tx = spawned.first;
    std::thread& json_thread = spawned.second;
    std::shared_ptr<storage::StorageBudget> budget = budget_with(std::nullopt);
    std::int64_t recording_index = 0;

    StoreHarness() {
        auto opened = state::SqliteStateStore::open_blocking(tmp.path() / "state.db");
        EXPECT_TRUE(opened.has_value());
        store.emplace(std::move(*opened));
        rt.block_on([&]() -> Task<void> {
            // Arguments of a co_await'ed call are named: GCC 12 may destroy
            // temporaries of a co_await expression twice.
            std::optional<std::string> robot = "robot";
            std::optional<std::int64_t> instance = 0;
            std::optional<std::string> dataset;
            // The store assigns the recording index, which every run then uses.
            auto rec = co_await store->create_recording(robot, instance, dataset, 1);
            EXPECT_TRUE(rec.has_value());
            recording_index = rec->recording_index;
            auto [w, h] = state::spawn_trace_event_database_writer(*store);
            writer.emplace(std::move(w));
            handle.emplace(std::move(h));
        });
    }
    // In one runtime pass the writer is dropped, the writer task shut down through its handle and
    // the store closed, in that order; the JSON writer thread is joined after.
    ~StoreHarness() {
        rt.block_on([&]() -> Task<void> {
            writer.reset();
            co_await std::move(*handle).shutdown();
            co_await store->close();
        });
        json_tx.release();
        if (json_thread.joinable()) json_thread.join();
    }

    // Reads `budget` at call time, so a budget assigned to the harness reaches only contexts built
    // afterwards.
    std::shared_ptr<const TraceActorContext> context(std::optional<state::events::EventBus> bus = std::nullopt) {
        auto ctx = build_trace_actor_context(tmp.path() / "recordings", budget, "ffmpeg", *writer, json_tx);
        if (bus) ctx = with_events(std::move(ctx), *bus);
        return std::make_shared<const TraceActorContext>(std::move(ctx));
    }

    void run_actor(const std::string& trace_id, std::vector<TraceActorMessage> messages,
                   std::shared_ptr<const TraceActorContext> ctx) {
        rt.block_on([&]() -> Task<void> {
            // Every run here is JOINT_POSITIONS with no data type name, which the row test checks
            // as nullopt.
            state::send_trace_created(ctx->trace_events, trace_id, recording_index, "JOINT_POSITIONS", std::nullopt);
            auto [tx, rx] = mpsc::channel<TraceActorMessage>(kTraceActorInboxCapacity);
            auto actor = vessard::runtime::spawn([=, this, rx = std::move(rx)]() mutable -> Task<void> {
                return run_trace_actor(trace_id, "JOINT_POSITIONS", std::nullopt, recording_index, ctx, std::move(rx));
            });
            for (auto& m : messages) (void)co_await tx.send(std::move(m));
            tx.release();
            (void)co_await actor.join();
            // Waits for the database writer to apply the queued events, so row() sees the actor's
            // final status.
            co_await state::request_flush(*writer);
        });
    }

    // Gives nullopt both for a missing row and for a failed lookup; the latter also fails the
    // EXPECT.
    std::optional<state::TraceRow> row(const std::string& trace_id) {
        return rt.block_on([&]() -> Task<std::optional<state::TraceRow>> {
            auto r = co_await store->get_trace(trace_id);
            EXPECT_TRUE(r.has_value());
            co_return r ? *r : std::nullopt;
        });
    }
};

}  // namespace

TEST(TraceActorWithStore, CreatesTheRowAndStoresTheWrittenSizeOnceAndForAll) {
    StoreHarness h;
    auto bus = state::events::new_event_bus();
    auto sub = state::events::subscribe_event_bus(bus);
    const std::string id = "11111111-2222-4333-8444-555555555555";
    // Two 7-byte objects in brackets with one comma: 1 + 7 + 1 + 7 + 1 = 17 bytes, stored as both
    // bytes_written and total_bytes.
    h.run_actor(id, {data("{\"x\":1}", 1), data("{\"x\":2}", 2), TraceFinish{}}, h.context(bus));

    auto row = h.row(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->recording_index, h.recording_index);
    EXPECT_EQ(row->data_type, std::optional<std::string>("JOINT_POSITIONS"));
    EXPECT_EQ(row->data_type_name, std::nullopt);
    EXPECT_EQ(row->write_status, state::TraceWriteStatus::Written);
    EXPECT_EQ(row->bytes_written, 17);
    EXPECT_EQ(row->total_bytes, 17);
    EXPECT_EQ(fs::file_size(h.tmp.path() / "recordings" / std::to_string(h.recording_index) / "JOINT_POSITIONS" / id /
                            "trace.json"),
              17u);

    auto ev = sub.try_recv();
    ASSERT_TRUE(ev.has_value());
    auto* written = std::get_if<state::events::TraceWritten>(&*ev);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->trace_id, id);
    EXPECT_EQ(written->recording_index, h.recording_index);

    // A later failed status does not replace written.
    state::send_trace_failed(*h.writer, id, 99);
    h.rt.block_on([&]() -> Task<void> { co_await state::request_flush(*h.writer); });
    EXPECT_EQ(h.row(id)->write_status, state::TraceWriteStatus::Written);
    EXPECT_EQ(h.row(id)->bytes_written, 17);
}

TEST(TraceActorWithStore, FailedTracesStayFailedAndCancelledOnesAreLeftToTheStore) {
    StoreHarness h;
    const std::string closed = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string cancelled = "aaaaaaaa-0000-4000-8000-000000000002";
    const std::string refused = "aaaaaaaa-0000-4000-8000-000000000003";
    auto ctx = h.context();
    // "1" and "22" are accepted, so the closed trace fails with 3 bytes.
    h.run_actor(closed, {data("1"), data("22")}, ctx);  // inbox closes without Finish
    h.run_actor(cancelled, {data("1"), TraceCancel{}}, ctx);

    auto row = h.row(closed);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->write_status, state::TraceWriteStatus::Failed);
    EXPECT_EQ(row->bytes_written, 3);
    // A written status sent afterwards does not replace failed.
    state::TraceEvent late;
    late.trace_id = closed;
    late.write_status = state::TraceWriteStatus::Written;
    late.total_bytes = 3;
    state::send_trace_event(*h.writer, late);
    h.rt.block_on([&]() -> Task<void> { co_await state::request_flush(*h.writer); });
    EXPECT_EQ(h.row(closed)->write_status, state::TraceWriteStatus::Failed);

    // Cancel sends no report: the row stays as the actor left it (writing).
    EXPECT_EQ(h.row(cancelled)->write_status, state::TraceWriteStatus::Writing);

    // Zero free bytes is below the minimum, so the one datum is refused; a new context is built so
    // the run uses this budget.
    h.budget = budget_with(std::nullopt, /*free=*/0);
    h.run_actor(refused, {data("1"), TraceFinish{}}, h.context());
    auto r = h.row(refused);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->write_status, state::TraceWriteStatus::Failed);
    EXPECT_EQ(r->error_code, std::optional(state::TraceErrorCode::DiskFull));
}

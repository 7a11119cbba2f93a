// A video trace end to end: chunks queued, encoded under the permit pool,
// collected, finalised into lossy.mp4 / lossless.mp4 and trace.json.
#include "vessard/src/encoding/video_trace.hpp"

#include "tests/encoding/support.hpp"
#include "vessard/src/pipeline/json_writer.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace vessard::encoding;
using namespace enc_test;
namespace rt = vessard::runtime;
namespace vlog = vessard_shared::log;
using vessard::pipeline::VideoCodec;

using FinaliseResult = std::expected<VideoFinalised, vessard::pipeline::TraceActorError>;

// refs() hands these fields to collect_encode_results, and the test later reads frame_count back,
// so the collected totals land in this struct.
struct Counters {
    std::uint64_t frame_count = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t reported_bytes = 0;
    TraceCounters refs() { return TraceCounters{frame_count, bytes_written, reported_bytes}; }
};

// One video trace below a temporary recordings root.
struct Fixture {
    TempDir tmp;
    std::shared_ptr<rt::Semaphore> permits;
    std::size_t permit_count;
    fs::path trace_dir;
    std::string ffmpeg = "ffmpeg";

    // One semaphore of n permits is shared by every trace started from this fixture; trace_dir is
    // recordings root/7/RGB_IMAGES/<trace id>, matching the id and the 7 that start() passes.
    explicit Fixture(std::size_t n = 2) : permits(rt::Semaphore::create(n)), permit_count(n) {
        trace_dir = tmp.path() / "7" / "RGB_IMAGES" / "3f0c8a0e-0000-4000-8000-000000000001";
    }

    // The width and height given here are the resolution every later chunk must match, as
    // ResolutionMismatchIsRefusedAndRemoved relies on.
    VideoTraceState start(VideoCodec codec, std::uint32_t width = 64, std::uint32_t height = 48) {
        return VideoTraceState(VideoTraceSetup{ffmpeg, "3f0c8a0e-0000-4000-8000-000000000001", 7, trace_dir, tmp.path(), permits,
                                               permit_count, 2, codec, width, height});
    }

    // A chunk share as the dispatcher hands it over: a file of its own.
    VideoChunkArgs chunk(std::uint32_t index, int frames, double start, int width = 64, int height = 48) {
        // Each chunk is a real NUT file in the .rgb_spool directory with no skipped frames, so
        // kept equals frames.
        VideoChunkArgs c;
        c.chunk_path =
            make_chunk(tmp.path() / ".rgb_spool" / ("chunk_" + std::to_string(index) + ".nut"), frames, width, height);
        c.frame_timestamps = timestamps(start, frames);
        c.chunk_bytes = fs::file_size(c.chunk_path);
        c.chunk_index = index;
        c.width = static_cast<std::uint32_t>(width);
        c.height = static_cast<std::uint32_t>(height);
        c.kept = static_cast<std::uint32_t>(frames);
        return c;
    }
};

// The trace.json of a finalised video trace.
nlohmann::json trace_json(const fs::path& dir) { return nlohmann::json::parse(read_file(dir / "trace.json")); }

// Checks cond before each 5 ms sleep, up to 6000 times (about 30 s); on timeout it returns
// silently, so callers must verify the condition with their own EXPECTs afterwards.
rt::Task<void> wait_until(std::function<bool()> cond) {
    for (int i = 0; i < 6000 && !cond(); ++i) co_await rt::sleep_for(std::chrono::milliseconds(5));
}

struct Scenario {
    const char* name;
    VideoCodec codec;
    bool hold_permits;           // queue everything while no permit is free
    std::vector<double> starts;  // first timestamp of each chunk
    int frames_per_chunk;
    // Segments present just before finalisation, one per encoded batch.
    std::size_t want_segments;
};

TEST(VideoTrace, EncodesAndFinalises) {
    const std::vector<Scenario> scenarios = {
        {"one chunk, medium", VideoCodec::H264Medium, false, {0.0}, 5, 1},
        {"batch of eight, fast", VideoCodec::H264Fast, true, {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, 3, 1},
        {"gap above 30 s splits the batch, lossless", VideoCodec::H264Lossless, true, {0.0, 0.1, 31.0, 31.1}, 3, 2},
    };
    for (const auto& s : scenarios) {
        Fixture f;
        Counters counters;
        std::size_t segments_before_finish = 0;
        // Starts as an error so that a coroutine which never reaches finalisation fails the ASSERT
        // below instead of passing.
        FinaliseResult result = std::unexpected(vessard::pipeline::PermitPoolClosed{});
        // The writer thread produces trace.json during finalisation through json_tx; it is
        // detached since nothing here joins it.
        auto [json_tx, json_thread] = vessard::pipeline::spawn_json_trace_writer();
        json_thread.detach();
        {
            // The runtime lives in its own scope, so every task has ended before the results are
            // checked.
            rt::Runtime runtime(3);
            runtime.block_on([&]() -> rt::Task<void> {
                VideoTraceState v = f.start(s.codec);
                std::vector<rt::SemaphorePermit> held;
                if (s.hold_permits) {
                    // Taking every permit blocks all workers, so each enqueued chunk stays in the
                    // queue.
                    for (std::size_t i = 0; i < f.permit_count; ++i) held.push_back(*f.permits->try_acquire());
                }
                for (std::size_t i = 0; i < s.starts.size(); ++i) {
                    // Collecting before each enqueue mirrors how a dispatcher handles each new
                    // chunk: finished work is gathered first.
                    auto r = collect_encode_results(v, counters.refs());
                    EXPECT_FALSE(r.failed);
                    EXPECT_EQ(
                        enqueue_video_chunk(v, f.chunk(static_cast<std::uint32_t>(i), s.frames_per_chunk, s.starts[i])),
                        ChunkAdmission::Queued);
                }
                // Every enqueued chunk is counted here, and the count must be back to zero once
                // all of them are encoded.
                EXPECT_EQ(v.queued_chunks->load(), s.starts.size());
                // Dropping the held permits lets workers start on the queued chunks.
                held.clear();
                // Collect the workers as further chunks would, until all are in.
                co_await wait_until([&] {
                    EXPECT_FALSE(collect_encode_results(v, counters.refs()).failed);
                    return v.encode_tasks.empty();
                });
                // No worker is left waiting once every chunk is encoded.
                EXPECT_TRUE(v.encode_tasks.empty()) << s.name;
                EXPECT_EQ(v.queued_chunks->load(), 0u);
                // Read before the state is moved into finalise_video_trace, after which v can no
                // longer be used.
                segments_before_finish = v.segments.size();
                result = co_await finalise_video_trace(std::move(v), json_tx);
            });
        }
        ASSERT_TRUE(result) << s.name << ": " << result.error().display();
        const long total_frames = static_cast<long>(s.starts.size()) * s.frames_per_chunk;
        EXPECT_EQ(segments_before_finish, s.want_segments) << s.name;
        EXPECT_EQ(counters.frame_count, static_cast<std::uint64_t>(total_frames)) << s.name;
        EXPECT_EQ(result->frame_count, static_cast<std::uint64_t>(total_frames)) << s.name;

        // Final files: lossy.mp4 always, lossless.mp4 in lossless mode only.
        const fs::path lossy = f.trace_dir / "lossy.mp4";
        const fs::path lossless = f.trace_dir / "lossless.mp4";
        Probe p = ffprobe(lossy);
        EXPECT_EQ(p.frames, total_frames) << s.name;
        EXPECT_EQ(p.width, 64);
        EXPECT_EQ(p.height, 48);
        // The video lasts from the first frame to the last one, gaps included.
        const double last_frame = s.starts.back() + (s.frames_per_chunk - 1) / 30.0;
        EXPECT_GE(p.duration, last_frame - 0.05) << s.name;
        EXPECT_LE(p.duration, last_frame + 0.2) << s.name;
        // The reported total covers lossy.mp4 and trace.json, plus lossless.mp4 in lossless mode.
        std::uint64_t want_total = fs::file_size(lossy) + fs::file_size(f.trace_dir / "trace.json");
        if (s.codec == VideoCodec::H264Lossless) {
            Probe pl = ffprobe(lossless);
            EXPECT_EQ(pl.frames, total_frames) << s.name;
            EXPECT_GE(pl.duration, last_frame - 0.05) << s.name;
            want_total += fs::file_size(lossless);
        } else {
            EXPECT_FALSE(fs::exists(lossless)) << s.name;
        }
        EXPECT_EQ(result->total_bytes, want_total) << s.name;

        // trace.json: one entry per frame, in order.
        auto j = trace_json(f.trace_dir);
        ASSERT_EQ(j.size(), static_cast<std::size_t>(total_frames)) << s.name;
        std::size_t k = 0;
        for (double start : s.starts) {
            for (int i = 0; i < s.frames_per_chunk; ++i, ++k) {
                // Frame i of each chunk sits i/30 s after the chunk's start; frame_idx runs on
                // across chunks, frame is null, and no dtype key is written.
                EXPECT_DOUBLE_EQ(j[k]["timestamp"].get<double>(), start + i / 30.0);
                EXPECT_EQ(j[k]["width"], 64);
                EXPECT_EQ(j[k]["height"], 48);
                EXPECT_TRUE(j[k]["frame"].is_null());
                EXPECT_EQ(j[k]["frame_idx"], k);
                EXPECT_FALSE(j[k].contains("dtype"));
            }
        }
        // Working files are gone: chunks emptied, no segments, no lists.
        EXPECT_TRUE(fs::is_empty(f.trace_dir / "chunks")) << s.name;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(f.trace_dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        // Exactly these entries may remain, so any leftover segment or concat list fails the
        // comparison.
        std::vector<std::string> want = {"chunks", "lossy.mp4", "trace.json"};
        if (s.codec == VideoCodec::H264Lossless) want = {"chunks", "lossless.mp4", "lossy.mp4", "trace.json"};
        EXPECT_EQ(names, want) << s.name;
        EXPECT_TRUE(fs::is_empty(f.tmp.path() / ".rgb_spool")) << s.name;
    }
}

TEST(VideoTrace, ChunksArrivingDuringAnEncodeGoOutTogether) {
    // Permits to spare: a chunk that arrives while its trace encodes waits for
    // a full batch instead of starting an ffmpeg run of its own, and what is
    // left goes out once that encode ends (or the trace finishes).
    Fixture f(4);
    Counters counters;
    std::vector<std::uint32_t> keys;
    FinaliseResult result = std::unexpected(vessard::pipeline::PermitPoolClosed{});
    auto [json_tx, json_thread] = vessard::pipeline::spawn_json_trace_writer();
    json_thread.detach();
    {
        rt::Runtime runtime(3);
        runtime.block_on([&]() -> rt::Task<void> {
            VideoTraceState v = f.start(VideoCodec::H264Fast);
            std::vector<VideoChunkArgs> later;
            for (std::uint32_t i = 1; i <= 10; ++i) later.push_back(f.chunk(i, 5, i / 6.0));
            EXPECT_EQ(enqueue_video_chunk(v, f.chunk(0, 5, 0.0)), ChunkAdmission::Queued);
            // An empty queue means chunk 0's worker has taken it, so the ten later chunks arrive
            // while that encode runs.
            co_await wait_until([&] { return v.encode_queue->size() == 0; });
            // Chunk 0's ffmpeg run has just started; ten more arrive meanwhile.
            for (auto& c : later) EXPECT_EQ(enqueue_video_chunk(v, std::move(c)), ChunkAdmission::Queued);
            co_await wait_until([&] {
                EXPECT_FALSE(collect_encode_results(v, counters.refs()).failed);
                return v.encode_tasks.empty();
            });
            for (const auto& [k, _] : v.segments) keys.push_back(k);
            result = co_await finalise_video_trace(std::move(v), json_tx);
        });
    }
    // Segments are keyed by their first chunk index: chunk 0 alone, then chunks 1 to 8, then 9 and
    // 10.
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{0, 1, 9})) << "batches [0], [1..8], [9, 10]";
    ASSERT_TRUE(result) << result.error().display();
    // Eleven chunks of five frames each.
    EXPECT_EQ(result->frame_count, 55u);
    EXPECT_EQ(ffprobe(f.trace_dir / "lossy.mp4").frames, 55);
    auto j = trace_json(f.trace_dir);
    ASSERT_EQ(j.size(), 55u);
    for (std::size_t k = 0; k < j.size(); ++k) {
        // Chunk k/5 starts at (k/5)/6 s and frame k%5 adds (k%5)/30 s; e.g. k = 12 is chunk 2,
        // frame 2, giving 2/6 + 2/30 = 0.4 s.
        EXPECT_DOUBLE_EQ(j[k]["timestamp"].get<double>(), static_cast<double>(k / 5) / 6.0 + (k % 5) / 30.0) << k;
    }
}

TEST(VideoTrace, NoSegmentsGivesAnEmptyTraceJson) {
    Fixture f;
    auto [json_tx, json_thread] = vessard::pipeline::spawn_json_trace_writer();
    json_thread.detach();
    FinaliseResult result = std::unexpected(vessard::pipeline::PermitPoolClosed{});
    {
        rt::Runtime runtime(2);
        runtime.block_on([&]() -> rt::Task<void> {
            VideoTraceState v = f.start(VideoCodec::H264Medium);
            result = co_await finalise_video_trace(std::move(v), json_tx);
        });
    }
    ASSERT_TRUE(result) << result.error().display();
    // The only file written is trace.json holding "[]", two bytes, and no lossy.mp4 is made.
    EXPECT_EQ(result->total_bytes, 2u);
    EXPECT_EQ(result->frame_count, 0u);
    EXPECT_EQ(read_file(f.trace_dir / "trace.json"), "[]");
    EXPECT_FALSE(fs::exists(f.trace_dir / "lossy.mp4"));
}

TEST(VideoTrace, FailingFfmpegFailsTheTrace) {
    Fixture f;
    TempDir bin;
    write_script(bin.path() / "ffmpeg", std::string(kAnswerProbe) +
                                            "head -c 6000 /dev/zero | tr '\\0' '#' >&2\n"
                                            "echo 'Unknown encoder libx264' >&2\nexit 1\n");
    PathPrefix path(bin.path());
    auto [json_tx, json_thread] = vessard::pipeline::spawn_json_trace_writer();
    json_thread.detach();
    vlog::ScopedCapture cap;
    Counters counters;
    CollectReport late;
    FinaliseResult result = std::unexpected(vessard::pipeline::PermitPoolClosed{});
    {
        rt::Runtime runtime(2);
        runtime.block_on([&]() -> rt::Task<void> {
            VideoTraceState v = f.start(VideoCodec::H264Fast);
            enqueue_video_chunk(v, f.chunk(0, 3, 0.0));
            // The next chunk's arrival collects the failure: the trace is failed.
            co_await wait_until([&] {
                late = collect_encode_results(v, counters.refs());
                return late.failed;
            });
            enqueue_video_chunk(v, f.chunk(1, 3, 0.1));
            result = co_await finalise_video_trace(std::move(v), json_tx);
        });
    }
    // An exit code of 1 appears as wait status 256, the code shifted left by eight bits.
    const std::string prefix = "`ffmpeg` exited with status ExitStatus(unix_wait_status(256)): ";
    EXPECT_TRUE(late.failed);
    // A failed collection reports no byte count.
    EXPECT_FALSE(late.bytes_report.has_value());
    auto warn = cap.log().find("failed to encode video chunk batch");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->target, "vessard::pipeline::trace_actor");
    EXPECT_EQ(warn->field("chunk_index"), "0");
    ASSERT_TRUE(warn->field("error").has_value());
    EXPECT_TRUE(warn->field("error")->starts_with(prefix)) << *warn->field("error");
    // The logged error keeps the tail of stderr, ending with the final error line.
    EXPECT_TRUE(warn->field("error")->ends_with("##Unknown encoder libx264\n"));

    // Finalisation fails with the later batch's error; nothing final is written.
    ASSERT_FALSE(result);
    const std::string text = result.error().display();
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    // The finalisation error carries exactly 4096 characters of stderr after the prefix, even
    // though the script wrote more than 6000.
    EXPECT_EQ(text.size(), prefix.size() + 4096);
    EXPECT_FALSE(fs::exists(f.trace_dir / "lossy.mp4"));
    EXPECT_FALSE(fs::exists(f.trace_dir / "trace.json"));
    // The sources stay after a failed encode.
    EXPECT_TRUE(fs::exists(f.trace_dir / "chunks" / "chunk_0001.nut"));
}

TEST(VideoTrace, ResolutionMismatchIsRefusedAndRemoved) {
    Fixture f;
    vlog::ScopedCapture cap;
    fs::path refused;
    ChunkAdmission admission = ChunkAdmission::Queued;
    std::uint64_t queued = 0;
    {
        rt::Runtime runtime(2);
        runtime.block_on([&]() -> rt::Task<void> {
            VideoTraceState v = f.start(VideoCodec::H264Fast, 64, 48);
            // A 32x24 chunk against the stored 64x48 must be refused, left uncounted and have its
            // spool file deleted.
            auto c = f.chunk(3, 2, 0.0, 32, 24);
            refused = c.chunk_path;
            admission = enqueue_video_chunk(v, std::move(c));
            queued = v.queued_chunks->load();
            // Cancelling ends the trace without writing any final files.
            co_await cancel_video_trace(std::move(v));
        });
    }
    EXPECT_EQ(admission, ChunkAdmission::ResolutionMismatch);
    EXPECT_EQ(queued, 0u);
    EXPECT_FALSE(fs::exists(refused));
    auto warn = cap.log().find("video chunk resolution disagrees with first-chunk resolution");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->level, vlog::Level::Warn);
    EXPECT_EQ(warn->field("stored"), "(64, 48)");
    EXPECT_EQ(warn->field("arrived"), "(32, 24)");
    EXPECT_EQ(warn->field("chunk_index"), "3");
}

TEST(VideoTrace, NeverMoreChildrenThanPermits) {
    // Every ffmpeg child registers itself in a directory while it runs; each
    // start records how many were registered at that moment.
    Fixture f(2);
    TempDir bin;
    fs::create_directories(bin.path() / "live");
    // The wrapper registers its pid, appends the number of live entries to counts, sleeps 50 ms so
    // that overlapping runs are seen, runs the real ffmpeg, then unregisters and passes on its
    // exit code.
    write_script(bin.path() / "ffmpeg",
                 std::string(kAnswerProbe) + "live='" + (bin.path() / "live").string() + "'\n" +
                     "touch \"$live/$$\"\nls \"$live\" | wc -l >> '" + (bin.path() / "counts").string() + "'\n" +
                     "sleep 0.05\n/usr/bin/ffmpeg \"$@\"\nrc=$?\nrm -f \"$live/$$\"\nexit $rc\n");
    PathPrefix path(bin.path());
    auto [json_tx, json_thread] = vessard::pipeline::spawn_json_trace_writer();
    json_thread.detach();
    FinaliseResult result = std::unexpected(vessard::pipeline::PermitPoolClosed{});
    const int chunks = 40;
    Counters counters;
    {
        rt::Runtime runtime(4);
        runtime.block_on([&]() -> rt::Task<void> {
            // Two traces share the pool, like two cameras of one recording.
            VideoTraceState a = f.start(VideoCodec::H264Fast);
            Fixture other_dir;
            // A second trace in its own directory shares f's two-permit pool, so both traces
            // compete for the same permits.
            VideoTraceState b(VideoTraceSetup{"ffmpeg", "other", 7, other_dir.trace_dir, other_dir.tmp.path(), f.permits, f.permit_count, 2,
                                              VideoCodec::H264Fast, 64, 48});
            for (int i = 0; i < chunks; ++i) {
                auto ra = collect_encode_results(a, counters.refs());
                EXPECT_FALSE(ra.failed);
                enqueue_video_chunk(a, f.chunk(static_cast<std::uint32_t>(i), 2, i * 0.1));
                enqueue_video_chunk(b, other_dir.chunk(static_cast<std::uint32_t>(i), 2, i * 0.1));
                // Every fifth iteration yields for 10 ms so workers get to run between arrivals.
                if (i % 5 == 0) co_await rt::sleep_for(std::chrono::milliseconds(10));
            }
            // Trace b is finalised first, then a; both must drain through the shared pool.
            auto rb = co_await finalise_video_trace(std::move(b), json_tx);
            EXPECT_TRUE(rb) << (rb ? "" : rb.error().display());
            result = co_await finalise_video_trace(std::move(a), json_tx);
        });
    }
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->frame_count, static_cast<std::uint64_t>(chunks * 2));
    EXPECT_EQ(ffprobe(f.trace_dir / "lossy.mp4").frames, chunks * 2);
    std::istringstream counts(read_file(bin.path() / "counts"));
    int n = 0;
    int max_seen = 0;
    int starts = 0;
    while (counts >> n) {
        max_seen = std::max(max_seen, n);
        ++starts;
    }
    EXPECT_GT(starts, 2);  // several encodes and the joins
    EXPECT_GE(max_seen, 1);
    // Each count includes the child that recorded it, so the largest value seen is the peak number
    // of concurrent children and must not exceed the two permits.
    EXPECT_LE(max_seen, 2) << "more ffmpeg children alive than permits";
    // After both traces finish, every permit is back in the pool.
    EXPECT_EQ(f.permits->available_permits(), 2u);
}

TEST(VideoTrace, CancelKillsChildrenBeforeReleasingPermits) {
    Fixture f(1);
    TempDir bin;
    const fs::path pid_file = bin.path() / "pid";
    // The pid is written to a temporary file and renamed, so the poll below never reads a partly
    // written file; exec keeps that pid for the sleeping process.
    write_script(bin.path() / "ffmpeg", std::string(kAnswerProbe) + "echo $$ > '" + pid_file.string() + ".tmp'\nmv '" +
                                            pid_file.string() + ".tmp' '" + pid_file.string() + "'\nexec sleep 30\n");
    PathPrefix path(bin.path());
    pid_t child = 0;
    bool gone_when_permit_returned = false;
    std::size_t available_after = 0;
    {
        rt::Runtime runtime(3);
        runtime.block_on([&]() -> rt::Task<void> {
            VideoTraceState v = f.start(VideoCodec::H264Medium);
            enqueue_video_chunk(v, f.chunk(0, 3, 0.0));
            // With only one permit, chunk 1 stays queued behind chunk 0's running encode.
            enqueue_video_chunk(v, f.chunk(1, 3, 5.0));
            co_await wait_until([&] { return fs::exists(pid_file); });
            child = std::stoi(read_file(pid_file));
            // Someone else waiting for the only permit sees the child gone
            // by the time the permit reaches it.
            auto waiter = rt::spawn([&]() -> rt::Task<void> {
                auto permit = co_await f.permits->acquire();
                // A null signal failing with ESRCH means the process no longer exists even as a
                // zombie, so the child was killed and reaped before this permit was granted.
                gone_when_permit_returned = ::kill(child, 0) != 0 && errno == ESRCH;
            });
            co_await cancel_video_trace(std::move(v));
            co_await waiter.join();
            available_after = f.permits->available_permits();
        });
    }
    EXPECT_GT(child, 0);
    EXPECT_TRUE(gone_when_permit_returned);
    // The waiter's permit is released when its task ends, leaving the single permit available
    // again.
    EXPECT_EQ(available_after, 1u);
    // The chunk no worker took is removed from the spool; the one being
    // encoded stays behind as a working file.
    EXPECT_FALSE(fs::exists(f.tmp.path() / ".rgb_spool" / "chunk_1.nut"));
    EXPECT_TRUE(fs::exists(f.trace_dir / "chunks" / "chunk_0000.nut"));
}

TEST(VideoTrace, DroppingTheStateAbortsTheEncodes) {
    Fixture f(1);
    TempDir bin;
    const fs::path pid_file = bin.path() / "pid";
    write_script(bin.path() / "ffmpeg", std::string(kAnswerProbe) + "echo $$ > '" + pid_file.string() + ".tmp'\nmv '" +
                                            pid_file.string() + ".tmp' '" + pid_file.string() + "'\nexec sleep 30\n");
    PathPrefix path(bin.path());
    pid_t child = 0;
    {
        rt::Runtime runtime(2);
        runtime.block_on([&]() -> rt::Task<void> {
            {
                VideoTraceState v = f.start(VideoCodec::H264Medium);
                enqueue_video_chunk(v, f.chunk(0, 3, 0.0));
                co_await wait_until([&] { return fs::exists(pid_file); });
                child = std::stoi(read_file(pid_file));
            }  // dropped: the worker is aborted
            // The single permit is granted only once the aborted worker gives it back, and the
            // child must already be gone by then.
            auto permit = co_await f.permits->acquire();
            EXPECT_TRUE(::kill(child, 0) != 0 && errno == ESRCH);
        });
    }
    EXPECT_GT(child, 0);
}

}  // namespace

// Frames per second through the video encode path (chunks queued on a video
// trace, batch encodes under the daemon's permit pool, finalisation into
// lossy.mp4 / lossless.mp4) for 640x480 chunks in each codec mode, beside one
// plain ffmpeg run with the same output settings over the same frames.
//
// Input: 12 raw rgb24 NUT chunks of 10 frames each (120 frames), generated
// once with ffmpeg's test source. Copying the chunks into the spool before
// each run is not timed.
#include "vessard/src/encoding/ffmpeg_runner.hpp"
#include "vessard/src/encoding/video_encoder.hpp"
#include "vessard/src/encoding/video_trace.hpp"
#include "vessard/src/pipeline/json_writer.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard_shared/src/ffmpeg.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace enc = vessard::encoding;
namespace rt = vessard::runtime;
using vessard::pipeline::VideoCodec;

namespace {

// Twelve chunks of ten frames give 120 frames per run. The fps counters and the frame count passed
// to the plain run are both this product.
constexpr int kChunks = 12;
constexpr int kFramesPerChunk = 10;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
// The frame rate drives both the test source and the timestamps: frame f of chunk c sits at
// (c*10+f)/30 s, so chunk 2 frame 3 lands at 23/30 ≈ 0.767 s.
constexpr double kFps = 30.0;

// Owns the temporary directory that holds the source chunks. Its destructor removes the whole
// tree, including the run_N and plain output directories later made under it, and ignores errors
// through the error_code.
struct Input {
    fs::path dir;
    std::vector<fs::path> chunks;
    ~Input() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// The chunk files, made once per process.
const Input& input() {
    // A function-local static is built on the first call only and destroyed at process exit, which
    // is when the directory is removed.
    static const Input in = [] {
        Input i;
        std::string tmpl = (fs::temp_directory_path() / "vessard-bench-enc-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer. A
        // failure aborts because no benchmark can run without input.
        char* d = ::mkdtemp(tmpl.data());
        if (d == nullptr) std::abort();
        i.dir = d;
        for (int c = 0; c < kChunks; ++c) {
            fs::path out = i.dir / ("source_" + std::to_string(c) + ".nut");
            // Each chunk continues the moving test pattern where the last ended.
            std::string cmd =
                "ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" +
                std::to_string(kHeight) + ":rate=30 -ss " + std::to_string(c * kFramesPerChunk / kFps) + " -frames:v " +
                std::to_string(kFramesPerChunk) + " -c:v rawvideo -pix_fmt rgb24 -f nut '" + out.string() + "'";
            // Any nonzero exit from ffmpeg aborts the process. Chunk c seeks to c*10/30 s, so
            // chunk 3 starts at 1.000000 s.
            if (std::system(cmd.c_str()) != 0) std::abort();
            i.chunks.push_back(out);
        }
        return i;
    }();
    return in;
}

// Timestamps run on across chunks and match the -ss offsets, so the first timestamp of chunk c
// equals its seek time.
std::vector<double> chunk_timestamps(int chunk) {
    std::vector<double> ts;
    for (int f = 0; f < kFramesPerChunk; ++f) ts.push_back((chunk * kFramesPerChunk + f) / kFps);
    return ts;
}

void encode_path(benchmark::State& state, VideoCodec codec) {
    const Input& in = input();
    // cpus falls back to 1 when parallelism is unknown. The permit count is computed from the raw
    // optional, so the empty case is left to encode_permit_count.
    const std::size_t cpus = vessard::pipeline::available_parallelism().value_or(1);
    const std::size_t permits = vessard::pipeline::encode_permit_count(vessard::pipeline::available_parallelism());
    // One permit pool is shared by every iteration.
    auto pool = rt::Semaphore::create(permits);
    auto [json_tx, json_thread] = vessard::pipeline::spawn_json_trace_writer();
    // The writer thread is detached and never joined.
    json_thread.detach();
    // One runtime is built here and reused by each iteration's block_on.
    rt::Runtime runtime(0);
    int run = 0;
    for (auto _ : state) {
        // Spool setup is left out of the timing. Each iteration gets a fresh run_N root, so
        // copy_file, which fails when the target exists, never meets an earlier iteration's files.
        state.PauseTiming();
        const fs::path root = in.dir / ("run_" + std::to_string(run++));
        const fs::path spool = root / ".rgb_spool";
        fs::create_directories(spool);
        std::vector<fs::path> shares;
        for (int c = 0; c < kChunks; ++c) {
            shares.push_back(spool / ("chunk_" + std::to_string(c) + ".nut"));
            fs::copy_file(in.chunks[c], shares.back());
        }
        state.ResumeTiming();

        bool ok = runtime.block_on([&]() -> rt::Task<bool> {
            // The trace state lives inside the coroutine and is moved into finalise_video_trace,
            // so each iteration starts from a new trace.
            enc::VideoTraceState v(enc::VideoTraceSetup{"ffmpeg", "bench-trace", 0, root / "0" / "RGB_IMAGES" / "t",
                                                        root, pool, permits, cpus, codec, kWidth, kHeight});
            std::uint64_t frames = 0, bytes = 0, reported = 0;
            for (int c = 0; c < kChunks; ++c) {
                // Finished batch results are collected before each enqueue. A failure reported
                // there ends the coroutine with false, and the trace is never finalised.
                if (enc::collect_encode_results(v, enc::TraceCounters{frames, bytes, reported}).failed) co_return false;
                enc::VideoChunkArgs a;
                a.chunk_path = shares[c];
                a.frame_timestamps = chunk_timestamps(c);
                a.chunk_bytes = fs::file_size(shares[c]);
                a.chunk_index = static_cast<std::uint32_t>(c);
                a.width = kWidth;
                a.height = kHeight;
                // All ten frames of every chunk are marked kept.
                a.kept = kFramesPerChunk;
                enc::enqueue_video_chunk(v, std::move(a));
            }
            // finalise_video_trace takes the sender by move, so it gets a copy and json_tx stays
            // usable for later iterations.
            auto tx = json_tx;
            auto r = co_await enc::finalise_video_trace(std::move(v), std::move(tx));
            if (!r) std::fprintf(stderr, "encode path failed: %s\n", r.error().display().c_str());
            co_return r.has_value();
        });

        // Cleanup is untimed and happens before a failure is reported, so a failed run still
        // leaves no files behind.
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(root, ec);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("encode path failed");
            break;
        }
    }
    // kIsIterationInvariantRate multiplies 120 by the iteration count and divides by the elapsed
    // time, which is wall time under UseRealTime. For example, 3 iterations in 6 s report 60 fps.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(kChunks * kFramesPerChunk),
                                               benchmark::Counter::kIsIterationInvariantRate);
    state.counters["permits"] = static_cast<double>(permits);
}

// One ffmpeg run over all frames (the same chunk files through one concat
// list) with the same output settings, every processor for its threads.
void plain_ffmpeg(benchmark::State& state, VideoCodec codec) {
    const Input& in = input();
    const std::size_t cpus = vessard::pipeline::available_parallelism().value_or(1);
    // All iterations write to one shared output directory; the -y flag lets each run overwrite the
    // previous one's files.
    const fs::path out_dir = in.dir / "plain";
    fs::create_directories(out_dir);
    const fs::path list = out_dir / "all.concat.txt";
    std::vector<enc::ConcatListEntry> entries;
    for (int c = 0; c < kChunks; ++c) {
        std::optional<std::int64_t> d;
        // Every chunk except the last gets a duration of ten frames scaled by 1,000,000, which is
        // 10,000,000/30 truncated to 333333. The last chunk has no duration, so its own length
        // applies.
        if (c + 1 < kChunks) d = static_cast<std::int64_t>(kFramesPerChunk * 1'000'000 / kFps);
        entries.push_back({in.chunks[c], d});
    }
    if (!enc::write_concat_list(list, entries)) {
        state.SkipWithError("concat list");
        return;
    }
    const std::string sync(vessard_shared::ffmpeg::passthrough_frame_sync_arg("ffmpeg"));
    std::vector<std::string> args{"-y", "-hide_banner", "-nostdin", "-loglevel", "error", "-fflags",    "+genpts",
                                  "-f", "concat",       "-safe",    "0",         "-i",    list.string()};
    enc::append_encode_outputs(args, codec, cpus, sync, kChunks * kFramesPerChunk, 0, out_dir / "lossy.mp4",
                               out_dir / "lossless.mp4");
    std::string cmd = "ffmpeg";
    // Each argument is wrapped in single quotes so the shell passes paths and option values whole.
    for (const auto& a : args) cmd += " '" + a + "'";
    // Only the ffmpeg process is timed; the concat list and the command are built once, before the
    // loop.
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(kChunks * kFramesPerChunk),
                                               benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EncodePath_Lossless(benchmark::State& s) { encode_path(s, VideoCodec::H264Lossless); }
void BM_PlainFfmpeg_Lossless(benchmark::State& s) { plain_ffmpeg(s, VideoCodec::H264Lossless); }
void BM_EncodePath_Medium(benchmark::State& s) { encode_path(s, VideoCodec::H264Medium); }
void BM_PlainFfmpeg_Medium(benchmark::State& s) { plain_ffmpeg(s, VideoCodec::H264Medium); }
void BM_EncodePath_Fast(benchmark::State& s) { encode_path(s, VideoCodec::H264Fast); }
void BM_PlainFfmpeg_Fast(benchmark::State& s) { plain_ffmpeg(s, VideoCodec::H264Fast); }

}  // namespace

// Every benchmark runs exactly 3 iterations and reports milliseconds of wall time. Each encode
// path run is registered next to its plain ffmpeg counterpart for the same codec.
BENCHMARK(BM_EncodePath_Lossless)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainFfmpeg_Lossless)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EncodePath_Medium)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainFfmpeg_Medium)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EncodePath_Fast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainFfmpeg_Fast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();

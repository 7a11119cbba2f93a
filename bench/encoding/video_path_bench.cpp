// Video through the encode path beside one plain ffmpeg run over the same
// frames, in wall time and CPU time.
//
//   bench_video_path [rounds] [chunks] [frames-per-chunk] [width] [height] [arrival-ms] [codec]
//   (defaults: 3 rounds, 96 chunks of 10 frames, 640x480, a chunk every 10 ms, h264_medium)
//
// The encode path is what a video trace actor drives: every chunk is queued
// as it arrives (one encode worker each, batches under the process-wide
// permit pool sized as the daemon sizes it), then the trace is finalised into
// lossy.mp4 (and lossless.mp4 in lossless mode) and trace.json. Its CPU time
// is this process's own (runtime, blocking pool, JSON writer) plus that of
// every ffmpeg child it reaped. The reference is one ffmpeg run over all
// chunk files through one concat list, with the same output settings and as
// many threads as there are available processors, and its CPU time is the
// child's. A third side runs the same plain ffmpeg with the malloc tunables
// the encode path gives its children, to show what they are worth alone.
// Rounds alternate the sides; the medians are compared.
//
// The chunks are cut once from ffmpeg's moving test source (raw rgb24 NUT,
// each chunk starting at time 0, as a producer writes them). Linking them into
// the spool before each run is not timed. BENCH_VERBOSE=1 prints the
// performance event of every batch encode.
#include "vessard/src/encoding/ffmpeg_runner.hpp"
#include "vessard/src/encoding/video_encoder.hpp"
#include "vessard/src/encoding/video_trace.hpp"
#include "vessard/src/pipeline/json_writer.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/child_process.hpp"
#include "vessard_shared/src/ffmpeg.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace enc = vessard::encoding;
namespace rt = vessard::runtime;
namespace proc = vessard_shared::process;
using vessard::pipeline::VideoCodec;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
    int rounds = 3;
    int chunks = 96;
    int frames = 10;
    int width = 640;
    int height = 480;
    int arrival_ms = 10;
    VideoCodec codec = VideoCodec::H264Medium;
    double fps = 30.0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User plus system seconds of this process, and of its reaped children.
struct Cpu {
    double self = 0;
    double children = 0;
    static Cpu now() {
        rusage self{}, children{};
        ::getrusage(RUSAGE_SELF, &self);
        ::getrusage(RUSAGE_CHILDREN, &children);
        return {seconds(self.ru_utime) + seconds(self.ru_stime), seconds(children.ru_utime) + seconds(children.ru_stime)};
    }
};

struct Figures {
    double wall = 0;
    double cpu_self = 0;
    double cpu_children = 0;
    int ffmpeg_encodes = 0;  // batch encodes (the path) or 1 (plain)
    std::map<std::size_t, int> threads;  // encode thread count -> encodes
    double cpu() const { return cpu_self + cpu_children; }
};

fs::path make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "vessard-bench-video-XXXXXX").string();
    char* d = ::mkdtemp(tmpl.data());
    if (d == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return d;
}

// Runs ffmpeg with `args`; exits the benchmark when it fails.
void run_ffmpeg_or_exit(const std::vector<std::string>& args) {
    auto pid = proc::spawn("ffmpeg", args, proc::SpawnOptions{});
    auto status = pid ? proc::wait(*pid) : std::unexpected(pid.error());
    if (!status || *status != 0) {
        fmt::print(stderr, "ffmpeg failed: {}\n", fmt::join(args, " "));
        std::exit(1);
    }
}

// chunk_0000.nut ... cut from one run of the test source.
std::vector<fs::path> make_chunks(const Settings& s, const fs::path& dir) {
    run_ffmpeg_or_exit({"-y", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        fmt::format("testsrc2=size={}x{}:rate={}", s.width, s.height, s.fps), "-frames:v",
                        std::to_string(s.chunks * s.frames), "-c:v", "rawvideo", "-pix_fmt", "rgb24", "-f", "segment",
                        "-segment_format", "nut", "-segment_time", fmt::format("{:.6f}", s.frames / s.fps),
                        "-reset_timestamps", "1", (dir / "chunk_%04d.nut").string()});
    std::vector<fs::path> out;
    for (int c = 0; c < s.chunks; ++c) {
        fs::path p = dir / fmt::format("chunk_{:04}.nut", c);
        if (!fs::exists(p)) {
            fmt::print(stderr, "missing chunk {}\n", p.string());
            std::exit(1);
        }
        out.push_back(p);
    }
    return out;
}

std::vector<double> chunk_timestamps(const Settings& s, int chunk) {
    std::vector<double> ts;
    for (int f = 0; f < s.frames; ++f) ts.push_back((chunk * s.frames + f) / s.fps);
    return ts;
}

// The batch encodes recorded in the perf-event trail.
void read_batch_events(const fs::path& trail, Figures& f) {
    std::ifstream in(trail);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || j.value("phase", "") != "video_encoding" || j.value("event", "") != "completed") continue;
        const auto& d = j["details"];
        if (!d.is_object() || d.value("scope", "") != "chunk_batch") continue;
        ++f.ffmpeg_encodes;
        if (std::getenv("BENCH_VERBOSE") != nullptr) fmt::print("  {}\n", line);
        ++f.threads[d.value("encode_threads", std::size_t{0})];
    }
}

Figures run_path(const Settings& s, const std::vector<fs::path>& chunks, const fs::path& work, int round,
                 rt::Runtime& runtime, const vessard::pipeline::JsonWriterSender& json_tx) {
    const std::size_t cpus = vessard::pipeline::available_parallelism().value_or(1);
    const std::size_t permits = vessard::pipeline::encode_permit_count(vessard::pipeline::available_parallelism());
    auto pool = rt::Semaphore::create(permits);
    const fs::path root = work / fmt::format("path_{}", round);
    const fs::path spool = root / ".rgb_spool";
    fs::create_directories(spool);
    std::vector<fs::path> shares;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        shares.push_back(spool / chunks[c].filename());
        fs::create_hard_link(chunks[c], shares.back());
    }
    const fs::path trail = work / fmt::format("perf_{}.jsonl", round);
    ::setenv("KRV_PERF_EVENTS_PATH", trail.c_str(), 1);

    const Cpu cpu0 = Cpu::now();
    const auto t0 = Clock::now();
    bool ok = runtime.block_on([&]() -> rt::Task<bool> {
        enc::VideoTraceState v(enc::VideoTraceSetup{"ffmpeg", "bench-trace", 0, root / "0" / "RGB_IMAGES" / "t", root,
                                                    pool, permits, cpus, s.codec, static_cast<std::uint32_t>(s.width),
                                                    static_cast<std::uint32_t>(s.height)});
        std::uint64_t frames = 0, bytes = 0, reported = 0;
        for (std::size_t c = 0; c < shares.size(); ++c) {
            if (enc::collect_encode_results(v, enc::TraceCounters{frames, bytes, reported}).failed) co_return false;
            enc::VideoChunkArgs a;
            a.chunk_path = shares[c];
            a.frame_timestamps = chunk_timestamps(s, static_cast<int>(c));
            a.chunk_bytes = fs::file_size(shares[c]);
            a.chunk_index = static_cast<std::uint32_t>(c);
            a.width = static_cast<std::uint32_t>(s.width);
            a.height = static_cast<std::uint32_t>(s.height);
            a.kept = static_cast<std::uint32_t>(s.frames);
            enc::enqueue_video_chunk(v, std::move(a));
            if (s.arrival_ms > 0) co_await rt::sleep_for(std::chrono::milliseconds(s.arrival_ms));
        }
        auto tx = json_tx;
        auto r = co_await enc::finalise_video_trace(std::move(v), std::move(tx));
        if (!r) fmt::print(stderr, "encode path failed: {}\n", r.error().display());
        co_return r.has_value();
    });
    const auto t1 = Clock::now();
    const Cpu cpu1 = Cpu::now();
    if (!ok) std::exit(1);

    Figures f;
    f.wall = std::chrono::duration<double>(t1 - t0).count();
    f.cpu_self = cpu1.self - cpu0.self;
    f.cpu_children = cpu1.children - cpu0.children;
    read_batch_events(trail, f);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove(trail, ec);
    return f;
}

// `tuned`: with the malloc tunables the encode path gives its ffmpeg children.
Figures run_plain(const Settings& s, const std::vector<fs::path>& chunks, const fs::path& work, bool tuned) {
    const std::size_t cpus = vessard::pipeline::available_parallelism().value_or(1);
    const fs::path out = work / "plain";
    fs::create_directories(out);
    const fs::path list = out / "all.concat.txt";
    std::vector<enc::ConcatListEntry> entries;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        std::optional<std::int64_t> d;
        if (c + 1 < chunks.size()) d = static_cast<std::int64_t>(s.frames * 1'000'000 / s.fps);
        entries.push_back({chunks[c], d});
    }
    if (!enc::write_concat_list(list, entries)) std::exit(1);
    const std::string sync(vessard_shared::ffmpeg::passthrough_frame_sync_arg("ffmpeg"));
    std::vector<std::string> args{"-y", "-hide_banner", "-nostdin", "-loglevel", "error", "-fflags",    "+genpts",
                                  "-f", "concat",       "-safe",    "0",         "-i",    list.string()};
    enc::append_encode_outputs(args, s.codec, cpus, sync, static_cast<std::uint32_t>(chunks.size() * s.frames), 0,
                               out / "lossy.mp4", out / "lossless.mp4");

    if (tuned) ::setenv("GLIBC_TUNABLES", enc::kChildMallocTunables, 1);
    const Cpu cpu0 = Cpu::now();
    const auto t0 = Clock::now();
    run_ffmpeg_or_exit(args);
    const auto t1 = Clock::now();
    const Cpu cpu1 = Cpu::now();
    if (tuned) ::unsetenv("GLIBC_TUNABLES");
    Figures f;
    f.wall = std::chrono::duration<double>(t1 - t0).count();
    f.cpu_self = cpu1.self - cpu0.self;
    f.cpu_children = cpu1.children - cpu0.children;
    f.ffmpeg_encodes = 1;
    f.threads[cpus] = 1;
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string thread_text(const Figures& f) {
    std::string s;
    for (const auto& [t, n] : f.threads) s += fmt::format("{}{}x{}", s.empty() ? "" : " ", n, t);
    return s;
}

void print_row(const char* side, int round, const Figures& f, int frames) {
    fmt::print("{:<6} {:>5} {:>8.2f} {:>8.1f} {:>9.2f} {:>9.2f} {:>11.2f} {:>8} {}\n", side, round, f.wall,
               frames / f.wall, f.cpu_self, f.cpu_children, 1000.0 * f.cpu() / frames, f.ffmpeg_encodes,
               thread_text(f));
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (argc > 1) s.rounds = std::max(1, std::atoi(argv[1]));
    if (argc > 2) s.chunks = std::max(1, std::atoi(argv[2]));
    if (argc > 3) s.frames = std::max(1, std::atoi(argv[3]));
    if (argc > 4) s.width = std::max(16, std::atoi(argv[4]));
    if (argc > 5) s.height = std::max(16, std::atoi(argv[5]));
    if (argc > 6) s.arrival_ms = std::max(0, std::atoi(argv[6]));
    if (argc > 7) {
        auto codec = vessard::pipeline::video_codec_from_name(argv[7]);
        if (!codec) {
            fmt::print(stderr, "unknown codec {}\n", argv[7]);
            return 2;
        }
        s.codec = *codec;
    }
    const int frames = s.chunks * s.frames;
    const fs::path work = make_temp_dir();
    const std::vector<fs::path> chunks = make_chunks(s, work);
    ::setenv("KRV_PERF_METRICS", "1", 1);
    // The daemon learns the frame-timing option at launch; so does this run.
    (void)vessard_shared::ffmpeg::passthrough_frame_sync_arg("ffmpeg");

    auto [json_tx, json_thread] = vessard::pipeline::spawn_json_trace_writer();
    json_thread.detach();
    rt::Runtime runtime(0);

    const std::size_t cpus = vessard::pipeline::available_parallelism().value_or(1);
    fmt::print("{} chunks x {} frames = {} frames, {}x{}, {}, a chunk every {} ms; {} processors, {} encode permits\n",
               s.chunks, s.frames, frames, s.width, s.height, vessard::pipeline::video_codec_name(s.codec),
               s.arrival_ms, cpus, vessard::pipeline::encode_permit_count(vessard::pipeline::available_parallelism()));
    fmt::print("{:<6} {:>5} {:>8} {:>8} {:>9} {:>9} {:>11} {:>8} {}\n", "side", "round", "wall s", "fps", "cpu own",
               "cpu ffmpeg", "cpu ms/frame", "encodes", "encodes x threads");
    std::vector<double> path_wall, path_cpu, plain_wall, plain_cpu, tuned_wall, tuned_cpu;
    for (int r = 0; r < s.rounds; ++r) {
        Figures p = run_path(s, chunks, work, r, runtime, json_tx);
        print_row("path", r, p, frames);
        path_wall.push_back(p.wall);
        path_cpu.push_back(p.cpu());
        Figures q = run_plain(s, chunks, work, false);
        print_row("plain", r, q, frames);
        plain_wall.push_back(q.wall);
        plain_cpu.push_back(q.cpu());
        Figures t = run_plain(s, chunks, work, true);
        print_row("plain+", r, t, frames);
        tuned_wall.push_back(t.wall);
        tuned_cpu.push_back(t.cpu());
    }
    const double pw = median(path_wall), pc = median(path_cpu), qw = median(plain_wall), qc = median(plain_cpu);
    const double tw = median(tuned_wall), tc = median(tuned_cpu);
    fmt::print("\n(plain+: plain ffmpeg given the same malloc tunables as the encode path's children)\n");
    fmt::print("median  encode path: {:.1f} fps, {:.2f} ms CPU/frame;  plain ffmpeg: {:.1f} fps, {:.2f} ms CPU/frame; "
               "plain+: {:.1f} fps, {:.2f} ms CPU/frame\n",
               frames / pw, 1000.0 * pc / frames, frames / qw, 1000.0 * qc / frames, frames / tw, 1000.0 * tc / frames);
    fmt::print("ratio   encode path / plain ffmpeg: fps {:.2f}, CPU time per frame {:.2f}x\n", qw / pw, pc / qc);
    fmt::print("ratio   encode path / plain+:       fps {:.2f}, CPU time per frame {:.2f}x\n", tw / pw, pc / tc);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}

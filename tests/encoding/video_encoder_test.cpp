// Chunk batch encoding: command lines, NUT checks and real encodes.
#include "vessard/src/encoding/video_encoder.hpp"

#include "tests/encoding/support.hpp"
#include "vessard/src/runtime/task.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vessard::encoding;
using namespace enc_test;
namespace rt = vessard::runtime;
using vessard::pipeline::VideoCodec;

// Joins the arguments with single spaces and no leading or trailing space, so a whole command line
// can be compared as one string; an empty vector gives an empty string, and an argument that
// itself contains a space cannot be told apart from two arguments.
std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) {
        if (!s.empty()) s.push_back(' ');
        s += a;
    }
    return s;
}

// Builds a chunk description without any file behind it; timestamps(start, kept) yields one
// timestamp per kept frame only, so skipped frames get none, and chunk_path is left default
// because only argument building uses these.
PendingChunk pending(std::uint32_t index, std::uint32_t kept, std::uint32_t skipped = 0, double start = 0.0) {
    PendingChunk c;
    c.chunk_index = index;
    c.kept = kept;
    c.skipped = skipped;
    c.frame_timestamps = timestamps(start, static_cast<int>(kept));
    return c;
}

// One chunk with 45 kept and 5 skipped frames: it is read straight from its .nut path, the trim
// drops the first 5 frames before setpts rebases time to zero, and -frames:v 45 caps the output at
// the kept count.
TEST(EncodeArgs, SingleChunkFastWithTrim) {
    std::vector<PendingChunk> batch{pending(0, 45, 5)};
    // Arguments in order: batch, single-chunk input, concat list (empty here), codec, encoder
    // threads, the sync option name, lossy output, lossless output; the sync option name is passed
    // in and always followed by passthrough, and the lossless path does not appear for a fast
    // encode.
    auto args = batch_encode_args(batch, "/t/chunks/chunk_0000.nut", {}, VideoCodec::H264Fast, 4, "-fps_mode",
                                  "/t/chunk_0000_lossy.mp4", "/t/chunk_0000_lossless.mp4");
    EXPECT_EQ(joined(args),
              "-y -hide_banner -nostdin -loglevel error -fflags +genpts -i /t/chunks/chunk_0000.nut -map 0:v "
              "-fps_mode passthrough -enc_time_base 1:1000000 -c:v libx264 -threads 4 -pix_fmt yuv420p -preset "
              "veryfast -crf 23 -video_track_timescale 1000000 -vf trim=start_frame=5,setpts=PTS-STARTPTS -frames:v 45 "
              "/t/chunk_0000_lossy.mp4");
}

// Three chunks go through the concat demuxer, so the list path is the input and "/unused" never
// appears; -frames:v 72 is 30 + 30 + 12 on both outputs.
TEST(EncodeArgs, ConcatBatchLossless) {
    std::vector<PendingChunk> batch{pending(3, 30), pending(4, 30, 0, 1.0), pending(5, 12, 0, 2.0)};
    auto args = batch_encode_args(batch, "/unused", "/t/chunk_0003_lossy.mp4.concat.txt", VideoCodec::H264Lossless, 2,
                                  "-vsync", "/t/chunk_0003_lossy.mp4", "/t/chunk_0003_lossless.mp4");
    // In lossless mode one ffmpeg run writes two outputs: the lossy one is scaled with min(1,
    // 480/ih), so it only ever shrinks to at most 480 lines, and trunc(.../2)*2 keeps both sides
    // even, while the rgb24 output at -qp 0 is left unscaled; the escaped comma keeps min's
    // argument inside the filter expression.
    EXPECT_EQ(joined(args),
              "-y -hide_banner -nostdin -loglevel error -fflags +genpts -f concat -safe 0 -i "
              "/t/chunk_0003_lossy.mp4.concat.txt -map 0:v -vsync passthrough "
              "-vf scale=trunc(iw*min(1\\,480/ih)/2)*2:trunc(ih*min(1\\,480/ih)/2)*2:flags=fast_bilinear "
              "-enc_time_base 1:1000000 -c:v libx264 -threads 2 -pix_fmt yuv420p -preset ultrafast -qp 23 "
              "-video_track_timescale 1000000 -frames:v 72 /t/chunk_0003_lossy.mp4 "
              "-map 0:v -vsync passthrough -enc_time_base 1:1000000 -c:v libx264rgb -threads 2 -pix_fmt rgb24 "
              "-preset ultrafast -qp 0 -video_track_timescale 1000000 -frames:v 72 /t/chunk_0003_lossless.mp4");
}

TEST(EncodeArgs, MediumAndLosslessTrimVariants) {
    std::vector<std::string> medium;
    // Parameters after the codec: threads, sync option name, kept, skipped, lossy path, lossless
    // path; with kept and skipped both zero neither -vf nor -frames:v is emitted, and a medium
    // encode ignores the lossless path.
    append_encode_outputs(medium, VideoCodec::H264Medium, 3, "-fps_mode", 0, 0, "/l.mp4", "/x.mp4");
    EXPECT_EQ(joined(medium),
              "-map 0:v -fps_mode passthrough -enc_time_base 1:1000000 -c:v libx264 -threads 3 -pix_fmt yuv420p "
              "-preset medium -crf 23 -video_track_timescale 1000000 /l.mp4");

    std::vector<std::string> lossless;
    // With 9 kept and 2 skipped, the lossy output trims before it scales, and the lossless output
    // gets the trim alone followed by -frames:v 9.
    append_encode_outputs(lossless, VideoCodec::H264Lossless, 2, "-fps_mode", 9, 2, "/l.mp4", "/x.mp4");
    const std::string s = joined(lossless);
    EXPECT_NE(s.find("-vf trim=start_frame=2,setpts=PTS-STARTPTS,scale=trunc(iw*min(1\\,480/ih)/2)*2:"),
              std::string::npos)
        << s;
    EXPECT_NE(
        s.find("-qp 0 -video_track_timescale 1000000 -vf trim=start_frame=2,setpts=PTS-STARTPTS -frames:v 9 /x.mp4"),
        std::string::npos)
        << s;
}

TEST(EncodeArgs, ThreadSplitAndNames) {
    // Processors shared among the running encodes (this one included),
    // rounded up so that no processor is left without an encode thread,
    // never fewer than 2.
    struct Case {
        std::size_t processors;
        std::size_t running;
        std::size_t threads;
    };
    // Worked cases: 8 shared by 3 is 2.67, rounded up to 3; 64 by 5 is 12.8, giving 13; 16 by 8 is
    // exactly 2; zero running gives all processors ({5, 0, 5}), and zero processors still gives
    // the floor of 2.
    const std::vector<Case> cases = {
        {8, 1, 8},  {8, 2, 4},  {8, 3, 3},   {8, 4, 2},  {8, 5, 2},   {4, 1, 4},   {4, 2, 2},  {4, 3, 2},
        {6, 4, 2},  {16, 5, 4}, {16, 8, 2},  {16, 3, 6}, {64, 32, 2}, {64, 5, 13}, {1, 1, 2},  {1, 4, 2},
        {2, 1, 2},  {3, 1, 3},  {0, 0, 2},   {0, 3, 2},  {5, 0, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_thread_count(c.processors, c.running), c.threads)
            << c.processors << " processors, " << c.running << " running";
    }

    EncodeWorkerContext ctx;
    ctx.chunks_dir = "/t/chunks";
    // Paths come from chunks_dir and the chunk index, not from the chunk's own file; indices are
    // zero-padded to four digits, and a wider index such as 12345 is written in full rather than
    // cut.
    auto paths = nut_chunk_paths({pending(12345, 1), pending(7, 1)}, ctx);
    EXPECT_EQ(paths, (std::vector<fs::path>{"/t/chunks/chunk_12345.nut", "/t/chunks/chunk_0007.nut"}));
    EXPECT_EQ(lossy_segment_path("/t", 12345), fs::path("/t/chunk_12345_lossy.mp4"));
    EXPECT_EQ(lossless_segment_path("/t", 7), fs::path("/t/chunk_0007_lossless.mp4"));
}

TEST(NutCheck, IdentificationBytes) {
    TempDir dir;
    // A real NUT fixture passes, while an empty file fails with a NotNutContainer error whose
    // display names the offending path.
    EXPECT_TRUE(check_nut_container(nut_fixture(2)));
    write_script(dir.path() / "short", "");
    auto short_file = check_nut_container(dir.path() / "short");
    ASSERT_FALSE(short_file);
    EXPECT_EQ(short_file.error().display(),
              "batch input " + (dir.path() / "short").string() + " is not a NUT container");
    {
        // The leading bytes here differ from the expected identification, so the file must be
        // refused as NotNutContainer even though most of the text lines up.
        std::ofstream f(dir.path() / "almost", std::ios::binary);
        f << "nut/multimedia containeR" << '\0' << "padding padding";
    }
    EXPECT_NE(check_nut_container(dir.path() / "almost").error().as<TranscodeError::NotNutContainer>(), nullptr);
    // A file that cannot be opened is reported as an Io error, kept apart from a readable file of
    // the wrong format.
    EXPECT_NE(check_nut_container(dir.path() / "missing").error().as<TranscodeError::Io>(), nullptr);
}

// A worker context over a fresh trace directory, with a pool of `permits`.
struct Trace {
    // Owns the temporary tree; every path in ctx points inside it, so it must outlive any encode
    // run through this Trace.
    TempDir tmp;
    EncodeWorkerContext ctx;
    // Lays out recordings_root/0/RGB_IMAGES/trace-1 with its chunks directory, and gives the
    // context its own permit pool, queue and counter; permit_count is kept equal to the
    // semaphore's size.
    explicit Trace(VideoCodec codec, std::size_t permits = 2) {
        ctx.ffmpeg_binary = "ffmpeg";
        ctx.trace_id = "trace-1";
        ctx.recordings_root = tmp.path();
        ctx.trace_dir = tmp.path() / "0" / "RGB_IMAGES" / "trace-1";
        ctx.chunks_dir = ctx.trace_dir / "chunks";
        ctx.encode_permits = rt::Semaphore::create(permits);
        ctx.encode_queue = std::make_shared<EncodeQueue>();
        ctx.queued_chunks = std::make_shared<std::atomic<std::uint64_t>>(0);
        ctx.permit_count = permits;
        ctx.cpu_count = 2;
        ctx.codec = codec;
    }
    // Writes a real NUT file of `frames` frames under tmp/spool and describes it; kept is frames
    // minus skipped, so skipped must not exceed frames or the unsigned subtraction wraps, and
    // chunk_bytes is read from the file as written.
    PendingChunk spooled(std::uint32_t index, int frames, double start, std::uint32_t skipped = 0) {
        PendingChunk c;
        c.chunk_path = make_chunk(tmp.path() / "spool" / ("c" + std::to_string(index) + ".nut"), frames);
        c.chunk_index = index;
        c.kept = static_cast<std::uint32_t>(frames) - skipped;
        c.skipped = skipped;
        c.frame_timestamps = timestamps(start, static_cast<int>(c.kept));
        c.chunk_bytes = fs::file_size(c.chunk_path);
        return c;
    }
    // Each call builds a fresh two-thread runtime and blocks until encode_chunk_batch finishes;
    // the batch is captured by reference, which holds because block_on does not return before the
    // coroutine ends.
    EncodeOutcome encode(std::vector<PendingChunk> batch) {
        rt::Runtime runtime(2);
        return runtime.block_on(
            [&]() -> rt::Task<EncodeOutcome> { co_return co_await encode_chunk_batch(batch, ctx); });
    }
};

TEST(EncodeChunkBatch, RealEncodes) {
    struct Case {
        const char* name;
        VideoCodec codec;
        std::vector<std::pair<int, std::uint32_t>> chunks;  // frames, skipped
        // Sum of frames minus skipped over all chunks, e.g. seven chunks of 3 plus one of 2 is 23,
        // and {5, 1} is 4.
        long want_frames;
    };
    const std::vector<Case> cases = {
        {"one chunk, fast", VideoCodec::H264Fast, {{6, 0}}, 6},
        {"one chunk with skipped frames, medium", VideoCodec::H264Medium, {{6, 2}}, 4},
        {"batch of eight, medium",
         VideoCodec::H264Medium,
         {{3, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0}, {2, 0}},
         23},
        {"batch of three, lossless", VideoCodec::H264Lossless, {{4, 0}, {4, 0}, {2, 0}}, 10},
        {"one chunk with skipped frames, lossless", VideoCodec::H264Lossless, {{5, 1}}, 4},
    };
    for (const auto& c : cases) {
        Trace t(c.codec);
        std::vector<PendingChunk> batch;
        double start = 0.0;
        // Each chunk starts where the previous one's full frame count ends at 30 frames per
        // second, skipped frames included, so timestamps never overlap; indices start at 0, so
        // every segment is named after chunk 0.
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            batch.push_back(t.spooled(static_cast<std::uint32_t>(i), c.chunks[i].first, start, c.chunks[i].second));
            start += c.chunks[i].first / 30.0;
        }
        auto outcome = t.encode(batch);
        auto* enc = std::get_if<EncodeEncoded>(&outcome);
        // On any other outcome the message shows the failure's display text, or "empty" for an
        // alternative that is neither encoded nor failed.
        ASSERT_NE(enc, nullptr) << c.name << ": "
                                << (std::holds_alternative<EncodeFailed>(outcome)
                                        ? std::get<EncodeFailed>(outcome).error.display()
                                        : std::string("empty"));
        const EncodedSegment& seg = enc->segment;
        EXPECT_EQ(enc->first_chunk_index, 0u);
        EXPECT_EQ(seg.lossy_path, t.ctx.trace_dir / "chunk_0000_lossy.mp4") << c.name;
        EXPECT_EQ(seg.frame_count, static_cast<std::uint32_t>(c.want_frames)) << c.name;
        EXPECT_EQ(seg.frame_timestamps.size(), static_cast<std::size_t>(c.want_frames)) << c.name;
        EXPECT_EQ(seg.duration_us, batch_span_us(batch)) << c.name;
        Probe lossy = ffprobe(seg.lossy_path);
        EXPECT_EQ(lossy.frames, c.want_frames) << c.name;
        EXPECT_EQ(lossy.codec, "h264");
        EXPECT_EQ(lossy.pix_fmt, "yuv420p");
        std::uint64_t want_total = fs::file_size(seg.lossy_path);
        // total_bytes must equal the lossy file alone, plus the lossless file only in lossless
        // mode.
        if (c.codec == VideoCodec::H264Lossless) {
            Probe lossless = ffprobe(seg.lossless_path);
            EXPECT_EQ(lossless.frames, c.want_frames) << c.name;
            EXPECT_EQ(lossless.pix_fmt, "gbrp") << c.name;  // libx264rgb's rgb24 reads back planar
            // The lossless output is never passed through the 480-line scale, so its width matches
            // the chunk's.
            EXPECT_EQ(lossless.width, 64);
            want_total += fs::file_size(seg.lossless_path);
        } else {
            // Fast and medium encodes leave no lossless file, even though the segment still
            // carries a path for it.
            EXPECT_FALSE(fs::exists(seg.lossless_path)) << c.name;
        }
        EXPECT_EQ(seg.total_bytes, want_total) << c.name;
        // Sources moved in and removed after the encode; no list left behind.
        EXPECT_TRUE(fs::is_empty(t.ctx.chunks_dir)) << c.name;
        EXPECT_TRUE(fs::is_empty(t.tmp.path() / "spool")) << c.name;
        // The concat list lives next to the lossy output and must be gone after a batch encode.
        EXPECT_FALSE(fs::exists(concat_list_path(seg.lossy_path))) << c.name;
    }
}

TEST(EncodeChunkBatch, NonNutSecondChunkFailsBeforeAnyListIsMade) {
    Trace t(VideoCodec::H264Fast);
    std::vector<PendingChunk> batch{t.spooled(0, 3, 0.0), t.spooled(1, 3, 0.1)};
    { std::ofstream(batch[1].chunk_path, std::ios::trunc) << "this is not a nut file at all"; }
    auto outcome = t.encode(batch);
    auto* failed = std::get_if<EncodeFailed>(&outcome);
    ASSERT_NE(failed, nullptr);
    // The failure is reported under the batch's first chunk index while the message names
    // chunk_0001.nut in chunks_dir, showing the sources are moved in before they are checked.
    EXPECT_EQ(failed->chunk_index, 0u);
    EXPECT_EQ(failed->error.display(),
              "batch input " + (t.ctx.chunks_dir / "chunk_0001.nut").string() + " is not a NUT container");
    EXPECT_FALSE(fs::exists(concat_list_path(lossy_segment_path(t.ctx.trace_dir, 0))));
    // The sources stay after a failure.
    EXPECT_TRUE(fs::exists(t.ctx.chunks_dir / "chunk_0000.nut"));
    EXPECT_TRUE(fs::exists(t.ctx.chunks_dir / "chunk_0001.nut"));
}

TEST(EncodeChunkBatch, SingleChunkIsCheckedAsNut) {
    Trace t(VideoCodec::H264Fast);
    // A single chunk skips the concat list but still goes through the same NUT check before ffmpeg
    // runs.
    std::vector<PendingChunk> batch{t.spooled(4, 3, 0.0)};
    { std::ofstream(batch[0].chunk_path, std::ios::trunc) << "GIF89a..."; }
    auto outcome = t.encode(batch);
    auto* failed = std::get_if<EncodeFailed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.display(),
              "batch input " + (t.ctx.chunks_dir / "chunk_0004.nut").string() + " is not a NUT container");
}

TEST(EncodeChunkBatch, MissingSourceFailsTheMove) {
    Trace t(VideoCodec::H264Fast);
    PendingChunk c = t.spooled(0, 3, 0.0);
    // With the spooled file removed, the move into chunks_dir fails; the Io error names the spool
    // path and carries the OS error text.
    fs::remove(c.chunk_path);
    auto outcome = t.encode({c});
    auto* failed = std::get_if<EncodeFailed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.display(),
              "I/O failure during transcode for " + c.chunk_path.string() + ": No such file or directory (os error 2)");
}

}  // namespace

// The trace-actor context: permit pool sizing, the configuration cell, the
// trace directory layout and the choice of a video trace's codec.
#include "vessard/src/pipeline/trace_actor_context.hpp"

#include "tests/pipeline/support.hpp"
#include "vessard/src/pipeline/trace_actor_state.hpp"
#include "vessard/src/pipeline/trace_errors.hpp"
#include "vessard/src/pipeline/video_codec.hpp"
#include "vessard_shared/src/log.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace vessard::pipeline;
namespace fs = std::filesystem;
namespace vlog = vessard_shared::log;
using vessard_shared::config::DaemonConfig;

namespace {

// Builds a context over `root` whose budget has no limit, no free-space minimum, nothing used and
// the largest free figure, so no datum here is refused. The receivers of both queues are locals
// that go out of scope on return; no test in this file reads from them.
TraceActorContext new_context(const fs::path& root) {
    auto [jtx, jrx] = vessard::runtime::mpsc::unbounded_channel<JsonWriterCommand>();
    auto [ttx, trx] = vessard::runtime::mpsc::unbounded_channel<vessard::state::TraceWriterMessage>();
    auto budget = std::make_shared<vessard::storage::StorageBudget>(
        root, vessard::storage::StorageBudgetSettings{.limit = std::nullopt, .refresh_interval = {}, .min_free = 0}, 0,
        std::numeric_limits<std::uint64_t>::max());
    return build_trace_actor_context(root, budget, "ffmpeg", vessard::state::TraceEventWriter(ttx), jtx);
}

}  // namespace

// Integer halving with a floor of 2: 5 gives 2, 6 gives 3, 7 gives 3 and 33 gives 16; an unknown
// processor count also gives 2.
TEST(EncodePermits, HalfTheProcessorsWhenThatIsThreeOrMoreElseTwo) {
    const std::vector<std::pair<std::optional<std::size_t>, std::size_t>> cases = {
        {std::nullopt, 2}, {1, 2}, {2, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {16, 8}, {33, 16},
    };
    for (const auto& [n, permits] : cases) {
        EXPECT_EQ(encode_permit_count(n), permits) << (n ? std::to_string(*n) : "unknown");
    }
}

// A fresh context takes its permit count from the machine's parallelism, starts with every permit
// free, uses 1 as the CPU count when parallelism is unknown, and keeps the given root and binary
// name.
TEST(TraceActorContextBuild, PoolEventsAndConfigurationCell) {
    test_support::TempDir tmp;
    TraceActorContext ctx = new_context(tmp.path());
    EXPECT_EQ(ctx.permit_count, encode_permit_count(available_parallelism()));
    EXPECT_EQ(ctx.encode_permits->available_permits(), ctx.permit_count);
    EXPECT_EQ(ctx.cpu_count, available_parallelism().value_or(1));
    EXPECT_EQ(*ctx.recordings_root, tmp.path());
    EXPECT_EQ(ctx.ffmpeg_binary, "ffmpeg");
    EXPECT_FALSE(ctx.events.has_value());
    // Before with_config every setting is unset and never changes.
    EXPECT_EQ(ctx.config.borrow(), DaemonConfig{});
    // A closed cell means nothing can ever send to it, which is why the defaults above are final.
    EXPECT_TRUE(ctx.config.is_closed());

    DaemonConfig configured;
    configured.video_codec = "h264_fast";
    auto [cfg_tx, cfg_rx] = vessard::runtime::watch::channel(configured);
    // with_config consumes the context and returns one that reads the given watch receiver; values
    // sent later through cfg_tx show on the next borrow without rebuilding the context.
    ctx = with_config(std::move(ctx), cfg_rx);
    EXPECT_EQ(ctx.config.borrow().video_codec, std::optional<std::string>("h264_fast"));
    configured.video_codec = "h264_lossless";
    cfg_tx.send(configured);
    EXPECT_EQ(ctx.config.borrow().video_codec, std::optional<std::string>("h264_lossless"));
}

TEST(TraceDirectoryLayout, RootIndexDataTypeAndTraceId) {
    const fs::path root = "/data/recordings";
    // The path is root, recording index, data type and trace id in that order; a negative index
    // keeps its sign as text, and the TraceDirKey overload takes the index already as a string.
    EXPECT_EQ(trace_dir_path(root, 12, "RGB_IMAGES", "T"), fs::path("/data/recordings/12/RGB_IMAGES/T"));
    EXPECT_EQ(trace_dir_path(root, -3, "IMU", "T"), fs::path("/data/recordings/-3/IMU/T"));
    EXPECT_EQ(trace_dir_path(root, TraceDirKey{"7", "JOINTS", "u"}), fs::path("/data/recordings/7/JOINTS/u"));

    // Producer-given data types never lead out of the recordings root.
    EXPECT_EQ(trace_dir_path(root, 1, "../../etc", "T"), fs::path("/data/recordings/1/.._.._etc/T"));
    // Each slash in the data type becomes an underscore, so "../../etc" stays one component,
    // ".._.._etc", and "/abs" cannot replace the root.
    EXPECT_EQ(trace_dir_path(root, 1, "/abs", "T"), fs::path("/data/recordings/1/_abs/T"));
    // A data type that is exactly "..", "." or empty gains a leading underscore, so it never names
    // the parent, the same directory or an empty level.
    EXPECT_EQ(trace_dir_path(root, 1, "..", "T"), fs::path("/data/recordings/1/_../T"));
    EXPECT_EQ(trace_dir_path(root, 1, ".", "T"), fs::path("/data/recordings/1/_./T"));
    EXPECT_EQ(trace_dir_path(root, 1, "", "T"), fs::path("/data/recordings/1/_/T"));

    test_support::TempDir tmp;
    TraceActorContext ctx = new_context(tmp.path());
    // The two states differ only in trace id and data_type_name; the name plays no part in the
    // directory, so both land side by side under 12/RGB_IMAGES.
    TraceActorState a{.trace_id = "A", .data_type = "RGB_IMAGES", .data_type_name = "left", .recording_index = 12};
    TraceActorState b{.trace_id = "B", .data_type = "RGB_IMAGES", .data_type_name = "right", .recording_index = 12};
    EXPECT_EQ(trace_dir(a, ctx), tmp.path() / "12" / "RGB_IMAGES" / "A");
    EXPECT_EQ(trace_dir(b, ctx), tmp.path() / "12" / "RGB_IMAGES" / "B");
    EXPECT_FALSE(fs::exists(trace_dir(a, ctx)));  // computes only
}

// Only the exact data type RGB_IMAGES reads the setting: unset gives H264Medium, a known name maps
// to its codec, and any other text, even a case or whitespace variant, falls back to H264Medium
// with one warning. Every other data type, lowercase rgb_images included, is H264Lossless without
// a warning, whatever the setting.
TEST(VideoCodecChoice, OnlyColourImagesFollowTheSetting) {
    struct Case {
        const char* data_type;
        std::optional<std::string> configured;
        VideoCodec expected;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"RGB_IMAGES", std::nullopt, VideoCodec::H264Medium, false},
        {"RGB_IMAGES", "h264_fast", VideoCodec::H264Fast, false},
        {"RGB_IMAGES", "h264_medium", VideoCodec::H264Medium, false},
        {"RGB_IMAGES", "h264_lossless", VideoCodec::H264Lossless, false},
        {"RGB_IMAGES", "H264_FAST", VideoCodec::H264Medium, true},
        {"RGB_IMAGES", " h264_fast", VideoCodec::H264Medium, true},
        {"RGB_IMAGES", "", VideoCodec::H264Medium, true},
        {"DEPTH_IMAGES", "h264_fast", VideoCodec::H264Lossless, false},
        {"DEPTH_IMAGES", std::nullopt, VideoCodec::H264Lossless, false},
        {"rgb_images", "h264_fast", VideoCodec::H264Lossless, false},
        {"IMU", "bogus", VideoCodec::H264Lossless, false},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps one case's warning from satisfying the next case's check.
        vlog::ScopedCapture cap;
        EXPECT_EQ(parse_video_codec(c.data_type, c.configured), c.expected)
            << c.data_type << " " << c.configured.value_or("<unset>");
        auto warn = cap.log().find("Ignoring unknown video codec; expected one of: h264_lossless, h264_medium, h264_fast");
        // ASSERT ends the test on a mismatch, so the fields below are read only when the warning's
        // presence was as expected.
        ASSERT_EQ(warn.has_value(), c.warns) << c.data_type << " " << c.configured.value_or("<unset>");
        if (warn) {
            EXPECT_EQ(warn->target, "vessard::encoding::video_encoder");
            // The codec field carries the raw configured text, so the empty and padded values come
            // back unchanged.
            EXPECT_EQ(warn->field("codec"), c.configured);
        }
    }
    EXPECT_EQ(video_codec_name(VideoCodec::H264Lossless), "h264_lossless");
    EXPECT_EQ(video_codec_name(VideoCodec::H264Fast), "h264_fast");
}

TEST(TraceActorErrors, DisplayTexts) {
    // Each error kind renders its own fixed text; an errno-based I/O error adds the system message
    // and "(os error N)", here 2 for ENOENT, while IoError::other shows only its message.
    EXPECT_EQ(TraceActorError(PermitPoolClosed{}).display(), "ffmpeg permit pool closed before transcode could start");
    EXPECT_EQ(TraceActorError(TraceFileError::open("/r/1/X/t", IoError::from_errno(ENOENT))).display(),
              "failed to open trace file /r/1/X/t: No such file or directory (os error 2)");
    EXPECT_EQ(TraceActorError(TraceFileError::serialise("bad utf-8")).display(),
              "failed to serialise trace entry: bad utf-8");
    EXPECT_EQ(TraceActorError(VideoMetadataError::write("/r/1/X/t", IoError::other("metadata flush join failed: x")))
                  .display(),
              "failed to write metadata file /r/1/X/t: metadata flush join failed: x");
    EXPECT_EQ(TraceActorError(VideoMetadataError::serialise("e")).display(), "failed to serialise video metadata: e");
    EXPECT_EQ(TraceActorError(vessard::encoding::TranscodeError::empty_segment_list()).display(),
              "concat_segments called with empty segment list");
}

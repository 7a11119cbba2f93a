// What one trace actor keeps about its trace.
#pragma once

#include "vessard/src/encoding/video_trace.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/pipeline/video_codec.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vessard::pipeline {

// Nothing has been opened yet (the first accepted item decides the kind).
struct WriterUnopened {};
// The JSON writer thread holds an open trace.json for the trace.
struct WriterJson {};
// The trace is a video trace: its encode state (codec, first-chunk
// resolution, segments, encode workers, encode queue), owned by the video
// encoder's type. Dropping it aborts the trace's encode workers.
struct WriterVideo {
    encoding::VideoTraceState video;
};

// Unopened | Json | Video(VideoTraceState).
using TraceWriterState = std::variant<WriterUnopened, WriterJson, WriterVideo>;

struct TraceActorState {
    std::string trace_id;  // lower-case hyphenated v4 UUID
    std::string data_type;
    std::optional<std::string> data_type_name;
    std::int64_t recording_index = 0;
    std::optional<VideoCodec> video_codec;  // fixed at the trace's start, when known
    TraceWriterState writer = WriterUnopened{};
    std::uint64_t frame_count = 0;          // appended data items; for video, frames of encoded segments
    std::uint64_t bytes_written = 0;        // bytes counted for the trace
    std::uint64_t reported_bytes = 0;       // last bytes_written sent to the trace-event writer
    std::uint64_t dropped_over_budget = 0;  // data refused by the storage budget
};

// Saturating u64 addition (all counters of the state use it).
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < a ? UINT64_MAX : s;
}

// The trace's directory below the recordings root; computes the path only.
std::filesystem::path trace_dir(const TraceActorState& state, const TraceActorContext& context);

}  // namespace vessard::pipeline

/*
 * Dispatches on which writer the trace ended with: an unopened writer gets an empty trace.json
 * created and finished on the JSON writer thread, a JSON writer is finished there, and a video
 * writer is handed to the encoder. A video trace's frame count is stored in the actor state only
 * when encoding succeeds.
 */
#include "vessard/src/pipeline/finalise.hpp"

#include "vessard/src/encoding/video_trace.hpp"
#include "vessard/src/pipeline/json_writer.hpp"

#include <utility>

namespace vessard::pipeline {

runtime::Task<FinaliseResult> finalise_empty_trace(const TraceActorState& state, const TraceActorContext& context) {
    open_json_trace(context.json_writer, state.trace_id, *context.recordings_root, trace_dir(state, context));
    auto r = co_await finish_json_trace(context.json_writer, state.trace_id);
    // A failed Open is stored by the writer thread and comes back here as the Finish reply's
    // error.
    if (!r) co_return std::unexpected(TraceActorError(std::move(r.error())));
    co_return *r;
}

runtime::Task<FinaliseResult> finalise_trace(TraceWriterState writer, TraceActorState& state,
                                             const TraceActorContext& context) {
    if (std::holds_alternative<WriterUnopened>(writer)) {
        co_return co_await finalise_empty_trace(state, context);
    }
    if (std::holds_alternative<WriterJson>(writer)) {
        auto r = co_await finish_json_trace(context.json_writer, state.trace_id);
        if (!r) co_return std::unexpected(TraceActorError(std::move(r.error())));
        co_return *r;
    }
    auto& video = std::get<WriterVideo>(writer);
    JsonWriterSender json_writer = context.json_writer;  // no temporaries in a co_await expression (GCC 12)
    auto r = co_await encoding::finalise_video_trace(std::move(video.video), std::move(json_writer));
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Left untouched when the encoder fails.
    state.frame_count = r->frame_count;
    co_return r->total_bytes;
}

}  // namespace vessard::pipeline

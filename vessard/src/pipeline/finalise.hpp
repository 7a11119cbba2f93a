// Trace finalisation: turns what a trace has into its final files and
// returns their total size.
//
// JSON traces finish their trace.json through the writer thread; a trace that
// never opened anything gets a trace.json holding "[]"; a video trace is
// finalised by the video encoder (encoding/video_trace.hpp:
// `finalise_video_trace`).
#pragma once

#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/pipeline/trace_actor_state.hpp"
#include "vessard/src/pipeline/trace_errors.hpp"
#include "vessard/src/runtime/task.hpp"

#include <cstdint>
#include <expected>

namespace vessard::pipeline {

using FinaliseResult = std::expected<std::uint64_t, TraceActorError>;

// The total size in bytes of the trace's final files, or the error that makes
// the trace fail. Consumes the writer state; for a video trace it also sets
// `state.frame_count`.
runtime::Task<FinaliseResult> finalise_trace(TraceWriterState writer, TraceActorState& state,
                                             const TraceActorContext& context);

// Opens and finishes an empty trace.json ("[]") through the writer thread:
// 2, or TraceFile with the writer's error.
runtime::Task<FinaliseResult> finalise_empty_trace(const TraceActorState& state, const TraceActorContext& context);

}  // namespace vessard::pipeline

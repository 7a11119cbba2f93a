// The trace actor: one task per trace (recording window, data type, data-type
// name), started by the dispatcher on the trace's first released item.
//
// It creates the trace's row, checks every datum against the storage budget,
// hands JSON data to the "json-trace-writer" thread and video chunks to the
// video encoder (encoding/video_trace.hpp), reports progress and the final
// status through the trace-event database writer, and on Finish finalises the
// trace and publishes TraceWritten. Cancel discards the trace's output.
//
// Log target: vessard::pipeline::trace_actor.
#pragma once

#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/pipeline/trace_actor_message.hpp"
#include "vessard/src/pipeline/trace_actor_state.hpp"
#include "vessard/src/pipeline/video_codec.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/storage/budget.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vessard::pipeline {

inline constexpr const char* kTraceActorTarget = "vessard::pipeline::trace_actor";

// The actor task. Ends after Finish, after Cancel, or when its inbox is closed
// and empty (then the trace is reported failed). Messages queued behind
// Finish or Cancel are dropped with the inbox. `video_codec` is the encode
// mode the trace was started with (stored with its row); without one the
// configuration is read when the first video chunk arrives.
runtime::Task<void> run_trace_actor(std::string trace_id, std::string data_type,
                                    std::optional<std::string> data_type_name, std::int64_t recording_index,
                                    std::shared_ptr<const TraceActorContext> context, TraceActorInbox inbox,
                                    std::optional<VideoCodec> video_codec = std::nullopt);

// Reserves `requested` bytes for one datum. On a refusal counts it in
// `dropped_over_budget` and, at the 1st and every 256th refusal, warns
// "storage budget refused frame; dropping"; false when the datum must be
// dropped.
bool check_frame_budget(TraceActorState& state, storage::StorageBudget& budget, std::uint64_t requested);

// Appends an accepted datum to the trace (JSON traces); a video trace warns
// "video trace received standalone Data; ignoring" and gives the datum's
// reservation back to the budget.
// `credit` is the datum's reservation in the JSON writer's backlog; it goes
// with the append (and back at once when nothing is appended).
void append_datum(TraceActorState& state, const TraceActorContext& context, std::int64_t timestamp_ns,
                  std::vector<std::uint8_t> payload, JsonBacklogCredit credit = {});

// Throws the trace's output away: Discard to the JSON writer, the writer
// state dropped (a video trace's encode workers aborted and awaited), the
// JSON bytes given back to the budget, the counters reset. Files already on
// disk stay.
runtime::Task<void> discard_trace(TraceActorState& state, const TraceActorContext& context);

}  // namespace vessard::pipeline

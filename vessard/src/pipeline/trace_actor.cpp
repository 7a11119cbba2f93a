/*
 * Runs one trace as a coroutine that reads its inbox in order and picks the writer from the first
 * message that reaches it. A Data opens a JSON trace on the writer thread, and a video chunk sets
 * up a video encode state. All handlers share one TraceActorState, whose bytes_written drives both
 * the progress reports to the trace-event store and the storage-budget bytes given back when a
 * JSON file does not come out whole. Each Data first reserves room in the JSON writer backlog,
 * then passes the storage-budget check, then is appended. Finish reports Written or Failed; cancel
 * or a closed inbox discards the trace and ends the actor.
 */
#include "vessard/src/pipeline/trace_actor.hpp"

#include "vessard/src/encoding/video_trace.hpp"
#include "vessard/src/perf_events/perf_events.hpp"
#include "vessard/src/pipeline/finalise.hpp"
#include "vessard/src/pipeline/json_writer.hpp"
#include "vessard/src/pipeline/video_codec.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/status.hpp"
#include "vessard_shared/src/log.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <type_traits>
#include <utility>

namespace vessard::pipeline {

namespace log = vessard_shared::log;
using Clock = std::chrono::steady_clock;

namespace {

// Every refusal count that logs: the first and every 256th.
constexpr std::uint64_t kRefusalLogEvery = 256;
// Bytes reach the store with the first frame and then at most every 32 frames.
constexpr std::uint64_t kBytesReportEvery = 32;

// Clamps an unsigned count into the signed range the trace events carry. A value above INT64_MAX,
// such as 2^63, becomes INT64_MAX; every smaller value passes through unchanged.
std::int64_t as_i64(std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > max ? max : v);
}

// Marks the trace as Writing without any byte count.
void send_writing_report(const TraceActorState& state, const TraceActorContext& ctx) {
    state::TraceEvent ev;
    ev.trace_id = state.trace_id;
    ev.write_status = state::TraceWriteStatus::Writing;
    state::send_trace_event(ctx.trace_events, std::move(ev));
}

// Records what was sent in reported_bytes, so that later reports can be skipped while
// bytes_written has not moved.
void send_bytes_report(TraceActorState& state, const TraceActorContext& ctx) {
    state::TraceEvent ev;
    ev.trace_id = state.trace_id;
    ev.bytes_written = as_i64(state.bytes_written);
    state::send_trace_event(ctx.trace_events, std::move(ev));
    state.reported_bytes = state.bytes_written;
}

// The final size goes out as both bytes_written and total_bytes.
void send_written_report(const TraceActorState& state, const TraceActorContext& ctx, std::uint64_t total) {
    state::TraceEvent ev;
    ev.trace_id = state.trace_id;
    ev.write_status = state::TraceWriteStatus::Written;
    ev.bytes_written = as_i64(total);
    ev.total_bytes = as_i64(total);
    state::send_trace_event(ctx.trace_events, std::move(ev));
}

// An absent duration stays absent; otherwise it is converted to whole nanoseconds for the perf
// record.
void perf(std::string_view phase, std::string_view event, const TraceActorState& state,
          std::optional<Clock::duration> elapsed, nlohmann::ordered_json details) {
    std::optional<std::chrono::nanoseconds> elapsed_ns;
    if (elapsed) elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*elapsed);
    perf_events::record_perf_event(phase, event, state.recording_index, state.trace_id, elapsed_ns,
                                   std::move(details));
}

// --- Data -------------------------------------------------------------------------

void handle_data(TraceActorState& state, const TraceActorContext& ctx, TraceData data, JsonBacklogCredit credit) {
    // The budget is checked before the file is opened. A trace whose every datum is refused
    // therefore stays WriterUnopened, which handle_finish relies on. On refusal the credit is
    // destroyed here, which gives its backlog bytes back.
    if (!check_frame_budget(state, *ctx.storage_budget, data.payload.size())) return;
    // Open goes onto the same queue before the first Append, so the writer thread sees the file
    // opened before anything is appended to it.
    if (std::holds_alternative<WriterUnopened>(state.writer)) {
        open_json_trace(ctx.json_writer, state.trace_id, *ctx.recordings_root, trace_dir(state, ctx));
        state.bytes_written = 0;
        state.writer = WriterJson{};
    }
    append_datum(state, ctx, data.timestamp_ns, std::move(data.payload), std::move(credit));

    // frame_count counts only accepted data. With the first datum (old 0), Writing is sent and
    // then a byte report if the payload was non-empty. After that, bytes are reported at frames
    // 32, 64, 96 and so on, and only when they changed since the last report.
    const std::uint64_t old = state.frame_count;
    state.frame_count = saturating_add(old, 1);
    if (old == 0) {
        send_writing_report(state, ctx);
        if (state.bytes_written != state.reported_bytes) send_bytes_report(state, ctx);
    } else if (state.frame_count % kBytesReportEvery == 0 && state.bytes_written != state.reported_bytes) {
        send_bytes_report(state, ctx);
    }
}

// --- VideoChunk -------------------------------------------------------------------

void handle_video_chunk(TraceActorState& state, const TraceActorContext& ctx, TraceVideoChunk chunk) {
    // Taken before state.writer is replaced, because the last line of this handler needs it to
    // send Writing only for the first chunk.
    const bool was_unopened = std::holds_alternative<WriterUnopened>(state.writer);
    if (was_unopened) {
        // The codec chosen at the trace's start, else the configuration's now.
        const auto codec = state.video_codec ? *state.video_codec
                                             : parse_video_codec(state.data_type, ctx.config.borrow().video_codec);
        // The video state takes its width and height from the chunk that opens the trace.
        state.writer = WriterVideo{encoding::VideoTraceState(encoding::VideoTraceSetup{
            .ffmpeg_binary = ctx.ffmpeg_binary,
            .trace_id = state.trace_id,
            .recording_index = state.recording_index,
            .trace_dir = trace_dir(state, ctx),
            .recordings_root = *ctx.recordings_root,
            .encode_permits = ctx.encode_permits,
            .permit_count = ctx.permit_count,
            .cpu_count = ctx.cpu_count,
            .codec = codec,
            .width = chunk.width,
            .height = chunk.height,
        })};
    }
    // Null when the first message was a Data, which makes this a JSON trace.
    auto* video = std::get_if<WriterVideo>(&state.writer);
    if (video == nullptr) return;  // a JSON trace: its chunks are dropped silently

    // Gathers the results of encodes that have finished so far. A byte count in the report is
    // forwarded to the store as is.
    auto report = encoding::collect_encode_results(
        video->video, encoding::TraceCounters{state.frame_count, state.bytes_written, state.reported_bytes});
    if (report.bytes_report) {
        state::TraceEvent ev;
        ev.trace_id = state.trace_id;
        ev.bytes_written = as_i64(*report.bytes_report);
        state::send_trace_event(ctx.trace_events, std::move(ev));
    }
    if (report.failed) {
        // A finished encode failed: the trace is failed and this chunk dropped
        // (its file stays where it is).
        state::send_trace_failed(ctx.trace_events, state.trace_id, as_i64(state.bytes_written));
        return;
    }
    // Queued only after no finished encode has failed.
    encoding::enqueue_video_chunk(video->video, encoding::VideoChunkArgs{
                                                    .chunk_path = std::move(chunk.chunk_path),
                                                    .frame_timestamps = std::move(chunk.frame_timestamps),
                                                    .chunk_bytes = chunk.chunk_bytes,
                                                    .chunk_index = chunk.chunk_index,
                                                    .width = chunk.width,
                                                    .height = chunk.height,
                                                    .kept = chunk.kept,
                                                    .skipped = chunk.skipped,
                                                    .pixel_format = chunk.pixel_format,
                                                });
    // Sent after the first chunk is queued, so Writing is never reported for a trace whose setup
    // produced nothing to encode.
    if (was_unopened) send_writing_report(state, ctx);
}

// --- Finish -----------------------------------------------------------------------

runtime::Task<void> handle_finish(TraceActorState& state, const TraceActorContext& ctx) {
    // The start time for the elapsed durations recorded in the perf events below.
    const auto started = Clock::now();
    perf("trace_finalization", "started", state, std::nullopt,
         nlohmann::ordered_json{{"data_type", state.data_type}, {"frame_count", state.frame_count}});

    // An unopened trace with no refusals falls through to finalise_trace with WriterUnopened. Only
    // refusals turn an empty trace into a failure, reported with the DiskFull code and zero bytes.
    if (std::holds_alternative<WriterUnopened>(state.writer) && state.dropped_over_budget > 0) {
        // Every datum was refused and nothing was written: a failed trace, not
        // a written empty one.
        constexpr const char* kMessage = "storage budget refused every datum of the trace";
        log::warn(kTraceActorTarget, "storage budget refused every datum; marking trace failed",
                  {{"trace_id", state.trace_id}, {"dropped_over_budget", state.dropped_over_budget}});
        perf("trace_finalization", "failed", state, Clock::now() - started,
             nlohmann::ordered_json{{"data_type", state.data_type}, {"outcome", "error"}, {"error_kind", kMessage}});
        state::TraceEvent ev;
        ev.trace_id = state.trace_id;
        ev.write_status = state::TraceWriteStatus::Failed;
        ev.bytes_written = 0;
        ev.error_code = state::TraceErrorCode::DiskFull;
        ev.error_message = kMessage;
        state::send_trace_event(ctx.trace_events, std::move(ev));
        co_return;
    }

    // Read before the exchange, because the writer is moved out and state.writer is reset to
    // WriterUnopened.
    const bool was_json = std::holds_alternative<WriterJson>(state.writer);
    TraceWriterState writer = std::exchange(state.writer, WriterUnopened{});
    auto result = co_await finalise_trace(std::move(writer), state, ctx);
    if (result) {
        const std::uint64_t total = *result;
        // From here bytes_written holds the finished file's size, not the sum of the payload
        // sizes.
        state.bytes_written = total;
        send_written_report(state, ctx, total);
        log::info(kTraceActorTarget, "trace finalised",
                  {{"trace_id", state.trace_id},
                   {"recording_index", state.recording_index},
                   {"frame_count", state.frame_count},
                   {"dropped_over_budget", state.dropped_over_budget},
                   {"total_bytes", total}});
        perf("trace_finalization", "completed", state, Clock::now() - started,
             nlohmann::ordered_json{{"data_type", state.data_type},
                                    {"frame_count", state.frame_count},
                                    {"total_bytes", total},
                                    {"outcome", "ok"}});
        // Having no subscriber is not an error.
        state::events::publish_state_event(ctx.events,
                                           state::events::TraceWritten{state.trace_id, state.recording_index});
        co_return;
    }

    // The failure path: the error text goes to the log, the perf event and, through
    // send_trace_failed, the store.
    const std::string error = result.error().display();
    log::warn(kTraceActorTarget, "failed to finalise trace artefacts", {{"error", error}, {"trace_id", state.trace_id}});
    perf("trace_finalization", "failed", state, Clock::now() - started,
         nlohmann::ordered_json{{"data_type", state.data_type}, {"outcome", "error"}, {"error_kind", error}});
    state::send_trace_failed(ctx.trace_events, state.trace_id, as_i64(state.bytes_written));
    // The JSON file did not come out whole: its reservation goes back.
    if (was_json && state.bytes_written != 0) ctx.storage_budget->release(state.bytes_written);
}

// --- inbox closed -----------------------------------------------------------------

void handle_inbox_closed(TraceActorState& state, const TraceActorContext& ctx) {
    // The inbox closed without a Finish or a cancel, so the trace is reported failed whatever
    // state its writer is in.
    state::send_trace_failed(ctx.trace_events, state.trace_id, as_i64(state.bytes_written));
    if (std::holds_alternative<WriterJson>(state.writer)) {
        // No Finish will ever come for this file: let the writer thread close
        // it and give its reservation back.
        discard_json_trace(ctx.json_writer, state.trace_id);
        // Gives back the payload bytes counted for this file in append_datum.
        if (state.bytes_written != 0) ctx.storage_budget->release(state.bytes_written);
    }
}

}  // namespace

// Returns whether the budget accepts `requested` bytes and counts each refusal. Refusal counts 1,
// 256, 512 and so on are logged, so a long run of refusals does not flood the log.
bool check_frame_budget(TraceActorState& state, storage::StorageBudget& budget, std::uint64_t requested) {
    const auto outcome = budget.check(requested);
    if (outcome.is_available()) return true;
    state.dropped_over_budget = saturating_add(state.dropped_over_budget, 1);
    if (state.dropped_over_budget == 1 || state.dropped_over_budget % kRefusalLogEvery == 0) {
        log::warn(kTraceActorTarget, "storage budget refused frame; dropping",
                  {{"trace_id", state.trace_id}, {"dropped", state.dropped_over_budget}, {"check", outcome.debug()}});
    }
    return false;
}

// For a JSON trace, bytes_written grows by the raw payload size, without the brackets, commas or
// wrapping the writer adds. It is the same figure the budget release paths give back later.
void append_datum(TraceActorState& state, const TraceActorContext& ctx, std::int64_t timestamp_ns,
                  std::vector<std::uint8_t> payload, JsonBacklogCredit credit) {
    // The credit travels with the Append command and is returned once the writer thread has
    // handled or dropped it.
    if (std::holds_alternative<WriterJson>(state.writer)) {
        state.bytes_written = saturating_add(state.bytes_written, payload.size());
        append_json_frame(ctx.json_writer, state.trace_id, std::move(payload), timestamp_ns, std::move(credit));
        return;
    }
    if (std::holds_alternative<WriterVideo>(state.writer)) {
        log::warn(kTraceActorTarget, "video trace received standalone Data; ignoring", {{"trace_id", state.trace_id}});
        // Nothing is written for it: its reservation goes back at once.
        ctx.storage_budget->release(payload.size());
    }
}

// Discard is sent whatever the writer state is, and before the state is reset. The byte counters
// are zeroed afterwards so that nothing is reported or released twice.
runtime::Task<void> discard_trace(TraceActorState& state, const TraceActorContext& ctx) {
    discard_json_trace(ctx.json_writer, state.trace_id);
    TraceWriterState old = std::exchange(state.writer, WriterUnopened{});
    if (auto* video = std::get_if<WriterVideo>(&old)) {
        // Aborts the encode workers and waits until their children are gone.
        co_await encoding::cancel_video_trace(std::move(video->video));
    } else if (std::holds_alternative<WriterJson>(old) && state.bytes_written != 0) {
        ctx.storage_budget->release(state.bytes_written);
    }
    state.bytes_written = 0;
    state.reported_bytes = 0;
}

// The trace's fixed details are copied into a fresh state. The context is shared and read-only,
// and the inbox is owned by this task.
runtime::Task<void> run_trace_actor(std::string trace_id, std::string data_type,
                                    std::optional<std::string> data_type_name, std::int64_t recording_index,
                                    std::shared_ptr<const TraceActorContext> context, TraceActorInbox inbox,
                                    std::optional<VideoCodec> video_codec) {
    const TraceActorContext& ctx = *context;
    TraceActorState state;
    state.video_codec = video_codec;
    state.trace_id = std::move(trace_id);
    state.data_type = std::move(data_type);
    state.data_type_name = std::move(data_type_name);
    state.recording_index = recording_index;
    // The trace's row was queued by whoever spawned the actor, before the
    // actor existed (see the dispatcher's trace_actor_for), so a cancel handled
    // before this task first runs can never be followed by a late creation.

    for (;;) {
        // An empty message means every sender is gone.
        auto message = co_await inbox.recv();
        if (!message) {
            handle_inbox_closed(state, ctx);
            co_return;
        }
        if (auto* data = std::get_if<TraceData>(&*message)) {
            // Room in the writer's backlog first: while the writer is behind,
            // this actor waits and its inbox fills up.
            JsonBacklogCredit credit;
            // A video trace never reserves backlog bytes. An unopened trace does reserve, because
            // this Data will open a JSON trace. For example, a 1000-byte payload reserves 1128
            // bytes.
            if (ctx.json_backlog && !std::holds_alternative<WriterVideo>(state.writer)) {
                credit = co_await ctx.json_backlog->reserve(data->payload.size() + JsonWriterBacklog::kAppendOverhead);
            }
            handle_data(state, ctx, std::move(*data), std::move(credit));
        } else if (auto* chunk = std::get_if<TraceVideoChunk>(&*message)) {
            handle_video_chunk(state, ctx, std::move(*chunk));
        } else if (std::holds_alternative<TraceFinish>(*message)) {
            // Finish ends the actor; nothing queued after it is read.
            co_await handle_finish(state, ctx);
            co_return;
        } else {
            // Any message other than Data, VideoChunk or Finish is handled as a cancel.
            log::info(kTraceActorTarget, "cancel received by actor", {{"trace_id", state.trace_id}});
            co_await discard_trace(state, ctx);
            co_return;
        }
    }
}

}  // namespace vessard::pipeline

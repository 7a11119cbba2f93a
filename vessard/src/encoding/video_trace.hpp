// The video half of a trace actor: what `run_trace_actor` and
// `finalise_trace` call for a video trace.
//
//   // first VideoChunk of a trace (writer was Unopened):
//   VideoTraceState v(VideoTraceSetup{ctx.ffmpeg_binary, state.trace_id, state.recording_index,
//                                     trace_dir(state, ctx), *ctx.recordings_root, ctx.encode_permits, ctx.permit_count,
//                                     ctx.cpu_count, codec, chunk.width, chunk.height});
//   // every VideoChunk, once the trace is a video trace:
//   CollectReport r = collect_encode_results(v, TraceCounters{state.frame_count, state.bytes_written,
//                                                             state.reported_bytes});
//   if (r.bytes_report) send a TraceEvent with only bytes_written = *r.bytes_report
//   if (r.failed) { send_trace_failed(trace_id, state.bytes_written); drop the chunk; }
//   else enqueue_video_chunk(v, VideoChunkArgs{...moved from the message...});
//   // Finish (named arguments only: no temporaries inside a co_await, see task.hpp):
//   auto tx = ctx.json_writer;
//   auto r = co_await finalise_video_trace(std::move(v), std::move(tx));
//   if (r) { state.frame_count = r->frame_count; total = r->total_bytes; }
//   // Cancel:
//   co_await cancel_video_trace(std::move(v));   // or just drop v
//
// Every encode worker runs in the trace's `encode_tasks`, holds one permit of
// the process-wide ffmpeg pool while its child runs, and takes the next batch
// of the trace's queue only once it holds the permit. Aborting a worker (drop
// of the state, cancel, runtime shutdown) kills and reaps its ffmpeg child
// before its permit goes back to the pool.
//
// Log events here use the target vessard::pipeline::trace_actor.
#pragma once

#include "vessard/src/encoding/encode_queue.hpp"
#include "vessard/src/encoding/video_encoder.hpp"
#include "vessard/src/pipeline/json_writer.hpp"
#include "vessard/src/pipeline/trace_errors.hpp"
#include "vessard/src/pipeline/video_codec.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/semaphore.hpp"
#include "vessard/src/runtime/task.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vessard::encoding {

// The trace's encode workers: joined one at a time as they finish, all
// aborted when the set is dropped.
class EncodeTaskSet {
public:
    EncodeTaskSet() = default;
    EncodeTaskSet(EncodeTaskSet&&) noexcept = default;
    EncodeTaskSet& operator=(EncodeTaskSet&& o) noexcept;
    EncodeTaskSet(const EncodeTaskSet&) = delete;
    EncodeTaskSet& operator=(const EncodeTaskSet&) = delete;
    ~EncodeTaskSet() { abort_all(); }

    void spawn_worker(EncodeWorkerContext ctx, std::uint32_t chunk_index);

    // The outcome of a worker that has already finished, without waiting;
    // nullopt when none has.
    std::optional<std::expected<EncodeOutcome, runtime::JoinError>> try_join_next();
    // The outcome of the next worker to finish; nullopt when the set is empty.
    runtime::Task<std::optional<std::expected<EncodeOutcome, runtime::JoinError>>> join_next();
    void abort_all();
    // Aborts every worker and waits until all have ended.
    runtime::Task<void> shutdown();

    std::size_t size() const { return handles_.size(); }
    bool empty() const { return handles_.empty(); }

private:
    std::vector<runtime::JoinHandle<EncodeOutcome>> handles_;
    runtime::Waker waker_ = runtime::make_waker();
};

// What a video trace is started with.
struct VideoTraceSetup {
    std::string ffmpeg_binary;
    std::string trace_id;
    std::int64_t recording_index = 0;
    std::filesystem::path trace_dir;
    // The recordings root the trace directory lies below: every directory
    // between them is created and opened without following links.
    std::filesystem::path recordings_root;
    std::shared_ptr<runtime::Semaphore> encode_permits;
    std::size_t permit_count = 0;
    std::size_t cpu_count = 1;
    pipeline::VideoCodec codec = pipeline::VideoCodec::H264Medium;
    std::uint32_t width = 0;  // the first chunk's resolution
    std::uint32_t height = 0;
};

// The `Video` writer state of a trace actor. Dropping it aborts every encode
// worker still running (their children are killed and reaped).
struct VideoTraceState {
    explicit VideoTraceState(VideoTraceSetup setup);
    VideoTraceState(VideoTraceState&&) noexcept = default;
    VideoTraceState& operator=(VideoTraceState&&) noexcept = default;

    VideoTraceSetup setup;
    pipeline::VideoCodec codec;
    std::uint32_t width;
    std::uint32_t height;
    SegmentMap segments;
    EncodeTaskSet encode_tasks;
    std::shared_ptr<EncodeQueue> encode_queue;
    std::shared_ptr<std::atomic<std::uint64_t>> queued_chunks;

    EncodeWorkerContext worker_context() const;
};

// One video chunk share as the actor's `VideoChunk` message carries it.
struct VideoChunkArgs {
    std::filesystem::path chunk_path;
    std::vector<double> frame_timestamps;
    std::uint64_t chunk_bytes = 0;
    std::uint32_t chunk_index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t kept = 0;
    std::uint32_t skipped = 0;
    std::uint8_t pixel_format = 0;
};

enum class ChunkAdmission {
    Queued,              // pushed, counted and a worker started
    ResolutionMismatch,  // WARN "video chunk resolution disagrees with first-chunk resolution"; file removed
};

// Queues a chunk and starts one encode worker for it in `encode_tasks`.
// A chunk whose resolution differs from the first chunk's is refused: its
// WARN (fields trace_id, chunk_index, stored, arrived) is logged and its file
// removed, since a batch of mixed sizes cannot be encoded into one video.
// Must run on the runtime (it spawns).
ChunkAdmission enqueue_video_chunk(VideoTraceState& v, VideoChunkArgs chunk);

// The actor's counters that the collection updates.
struct TraceCounters {
    std::uint64_t& frame_count;
    std::uint64_t& bytes_written;
    std::uint64_t& reported_bytes;
};

struct CollectReport {
    // Send a TraceEvent carrying only trace_id and bytes_written = this value
    // (reported_bytes has been set to it already).
    std::optional<std::uint64_t> bytes_report;
    // A finished worker failed (logged here): send_trace_failed(trace_id,
    // bytes_written) after the bytes report, and drop the chunk in hand.
    bool failed = false;
};

// Harvests the workers that have finished, without waiting: logs failures
// ("video encode task join failed", "failed to encode video chunk batch"),
// files segments under their first chunk index and adds their bytes and
// frames to the counters.
CollectReport collect_encode_results(VideoTraceState& v, TraceCounters counters);

struct VideoFinalised {
    std::uint64_t total_bytes = 0;  // trace.json + lossy.mp4 + lossless.mp4
    std::uint64_t frame_count = 0;  // the actor's new frame_count
};

// Finalisation of a video trace: drains the remaining workers, joins the
// segments into lossy.mp4 (and lossless.mp4 in lossless mode) under one
// permit, removes the segment files and writes trace.json with one entry per
// frame. A trace without any segment gets an empty "[]" trace.json through
// the JSON writer thread (as an unopened trace). Records the
// "video_encoding" and "video_concatenation" perf events.
runtime::Task<std::expected<VideoFinalised, pipeline::TraceActorError>> finalise_video_trace(
    VideoTraceState v, pipeline::JsonWriterSender json_writer);

// Cancel: aborts every worker and waits until each has ended (its child
// killed and reaped, its permit returned), then removes the files of the
// chunks no worker took. The trace's encode working files are left alone.
runtime::Task<void> cancel_video_trace(VideoTraceState v);

}  // namespace vessard::encoding

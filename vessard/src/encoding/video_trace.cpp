/*
 * Holds one trace's video state and drives its encode workers from chunk arrival to the final
 * files. enqueue_video_chunk checks the resolution, pushes the chunk onto the shared EncodeQueue,
 * raises queued_chunks and spawns one worker per chunk into EncodeTaskSet. collect_encode_results
 * takes only workers that have already finished and stores their segments keyed by first chunk
 * index. finalise_video_trace finishes the queue, awaits every worker, joins the segments with
 * concat_segments under one permit, removes the segments and writes the frame metadata on a
 * blocking thread. cancel_video_trace aborts the workers and deletes the chunks that none of them
 * took.
 */
#include "vessard/src/encoding/video_trace.hpp"

#include "vessard/src/encoding/saturating.hpp"
#include "vessard/src/perf_events/perf_events.hpp"
#include "vessard/src/runtime/blocking.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;
namespace vlog = vessard_shared::log;

namespace vessard::encoding {

namespace {

namespace perf = vessard::perf_events;

std::string pair_text(std::uint32_t w, std::uint32_t h) { return fmt::format("({}, {})", w, h); }

}  // namespace

// --- EncodeTaskSet -----------------------------------------------------------------

EncodeTaskSet& EncodeTaskSet::operator=(EncodeTaskSet&& o) noexcept {
    // Tasks already held are aborted before their handles are replaced by the other set's;
    // self-assignment does nothing.
    if (this != &o) {
        abort_all();
        handles_ = std::move(o.handles_);
        waker_ = std::move(o.waker_);
    }
    return *this;
}

void EncodeTaskSet::spawn_worker(EncodeWorkerContext ctx, std::uint32_t chunk_index) {
    // The worker context is moved into the lambda, and the lambda returns the worker coroutine.
    auto h = runtime::spawn([ctx = std::move(ctx), chunk_index]() { return run_encode_worker(ctx, chunk_index); });
    // The set's single waker is added to every task's state, and join_next waits on that one waker
    // for any of them.
    h.state()->add_waker(waker_);
    handles_.push_back(std::move(h));
}

std::optional<std::expected<EncodeOutcome, runtime::JoinError>> EncodeTaskSet::try_join_next() {
    // The scan goes in spawn order and removes and joins the first finished handle; it returns
    // nullopt when none has finished yet.
    for (std::size_t i = 0; i < handles_.size(); ++i) {
        if (handles_[i].is_finished()) {
            auto h = std::move(handles_[i]);
            handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(i));
            return h.join_blocking();  // finished: returns at once
        }
    }
    return std::nullopt;
}

runtime::Task<std::optional<std::expected<EncodeOutcome, runtime::JoinError>>> EncodeTaskSet::join_next() {
    for (;;) {
        // Returns nullopt only once no handles remain; otherwise it waits and rescans after each
        // wake.
        if (handles_.empty()) co_return std::nullopt;
        if (auto r = try_join_next()) co_return r;
        co_await waker_->notified();
    }
}

void EncodeTaskSet::abort_all() {
    for (auto& h : handles_) h.abort();
}

// Aborts every task, then joins all of them so that none remains, discarding their outcomes.
runtime::Task<void> EncodeTaskSet::shutdown() {
    abort_all();
    for (;;) {
        // (Not in a loop condition: GCC 12 miscompiles co_await there.)
        auto joined = co_await join_next();
        if (!joined) break;
    }
}

// --- VideoTraceState ---------------------------------------------------------------

VideoTraceState::VideoTraceState(VideoTraceSetup s)
    : setup(std::move(s)),
      codec(setup.codec),
      width(setup.width),
      height(setup.height),
      encode_queue(std::make_shared<EncodeQueue>()),
      queued_chunks(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Each call builds a fresh context. The queue, counter and permit pool are shared pointers, so
// every worker of the trace sees the same ones.
EncodeWorkerContext VideoTraceState::worker_context() const {
    EncodeWorkerContext ctx;
    ctx.ffmpeg_binary = setup.ffmpeg_binary;
    ctx.trace_id = setup.trace_id;
    ctx.recordings_root = setup.recordings_root;
    ctx.trace_dir = setup.trace_dir;
    ctx.chunks_dir = setup.trace_dir / "chunks";
    ctx.encode_permits = setup.encode_permits;
    ctx.encode_queue = encode_queue;
    ctx.queued_chunks = queued_chunks;
    ctx.permit_count = setup.permit_count;
    ctx.cpu_count = setup.cpu_count;
    ctx.recording_index = setup.recording_index;
    ctx.codec = codec;
    return ctx;
}

// --- per chunk -----------------------------------------------------------------------

ChunkAdmission enqueue_video_chunk(VideoTraceState& v, VideoChunkArgs chunk) {
    // The comparison is against the trace's stored width and height; a mismatching chunk is
    // neither queued nor counted.
    if (chunk.width != v.width || chunk.height != v.height) {
        vlog::warn(kTraceActorTarget, "video chunk resolution disagrees with first-chunk resolution",
                   {{"trace_id", v.setup.trace_id},
                    {"chunk_index", chunk.chunk_index},
                    {"stored", pair_text(v.width, v.height)},
                    {"arrived", pair_text(chunk.width, chunk.height)}});
        // The chunk cannot join this trace's video; nobody else owns its file.
        std::error_code ec;
        // A removal error is ignored; the chunk is rejected either way.
        fs::remove(chunk.chunk_path, ec);
        return ChunkAdmission::ResolutionMismatch;
    }
    // The index is saved before the chunk's fields are moved into the queue.
    const std::uint32_t index = chunk.chunk_index;
    v.encode_queue->push(PendingChunk{std::move(chunk.chunk_path), std::move(chunk.frame_timestamps), chunk.chunk_bytes,
                                      chunk.chunk_index, chunk.kept, chunk.skipped, chunk.pixel_format});
    // The counter rises before the worker is spawned, and each worker's BatchGuard subtracts its
    // whole batch, so queued_chunks counts chunks that are queued or being encoded.
    v.queued_chunks->fetch_add(1);
    // There is one worker per chunk; a worker whose chunk ends up in another worker's batch ends
    // Empty.
    v.encode_tasks.spawn_worker(v.worker_context(), index);
    return ChunkAdmission::Queued;
}

CollectReport collect_encode_results(VideoTraceState& v, TraceCounters counters) {
    CollectReport report;
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
    while (!v.encode_tasks.empty()) {
        auto joined = v.encode_tasks.try_join_next();
        // Running workers are left for a later call; the loop stops at the first pass that finds
        // none finished.
        if (!joined) break;
        if (!*joined) {
            vlog::warn(kTraceActorTarget, "video encode task join failed",
                       {{"join_error", joined->error().display()}, {"trace_id", v.setup.trace_id}});
            // A join error or an EncodeFailed sets failed, and the loop continues, so the other
            // results are still kept.
            report.failed = true;
            continue;
        }
        EncodeOutcome& outcome = **joined;
        if (auto* f = std::get_if<EncodeFailed>(&outcome)) {
            vlog::warn(
                kTraceActorTarget, "failed to encode video chunk batch",
                {{"error", f->error.display()}, {"trace_id", v.setup.trace_id}, {"chunk_index", f->chunk_index}});
            report.failed = true;
        } else if (auto* e = std::get_if<EncodeEncoded>(&outcome)) {
            bytes = sat_add(bytes, e->segment.total_bytes);
            frames = sat_add(frames, e->segment.frame_count);
            // Keyed by first chunk index, so the segments stay in chunk order, and a repeated
            // index replaces the earlier entry.
            v.segments.insert_or_assign(e->first_chunk_index, std::move(e->segment));
        }
    }
    if (bytes != 0 || frames != 0) {
        counters.bytes_written = sat_add(counters.bytes_written, bytes);
        counters.frame_count = sat_add(counters.frame_count, frames);
        // bytes_report is set only when the total changed. Example: reported 5000, previous total
        // 5000 and 2000 new bytes give a report of 7000.
        if (counters.bytes_written != counters.reported_bytes) {
            counters.reported_bytes = counters.bytes_written;
            report.bytes_report = counters.bytes_written;
        }
    }
    return report;
}

// --- finish and cancel -------------------------------------------------------------

runtime::Task<std::expected<VideoFinalised, pipeline::TraceActorError>> finalise_video_trace(
    VideoTraceState v, pipeline::JsonWriterSender json_writer) {
    const std::string& trace_id = v.setup.trace_id;
    const std::int64_t recording_index = v.setup.recording_index;

    // Drain the workers still queued or running; nothing more will arrive, so
    // the chunks gathered so far need not wait for a fuller batch.
    v.encode_queue->finish();
    const auto drain_start = std::chrono::steady_clock::now();
    // The pending count is read once and reported in both the started and the completed event.
    const std::uint64_t pending = v.queued_chunks->load();
    {
        nlohmann::ordered_json details;
        details["scope"] = "post_close_pending_encode_drain";
        details["pending_encode_count"] = pending;
        details["already_completed_chunks"] = v.segments.size();
        perf::record_perf_event("video_encoding", "started", recording_index, trace_id, std::nullopt,
                                std::move(details));
    }
    for (;;) {
        auto joined = co_await v.encode_tasks.join_next();
        if (!joined) break;
        if (!*joined) {
            // A join error ends finalisation as a spawn error labelled ffmpeg.
            co_return std::unexpected(TranscodeError::spawn(
                "ffmpeg", IoError::other(fmt::format("video encode task join failed: {}", joined->error().display()))));
        }
        EncodeOutcome& outcome = **joined;
        // The first EncodeFailed ends finalisation at once with its error.
        if (auto* f = std::get_if<EncodeFailed>(&outcome)) co_return std::unexpected(std::move(f->error));
        if (auto* e = std::get_if<EncodeEncoded>(&outcome)) {
            v.segments.insert_or_assign(e->first_chunk_index, std::move(e->segment));
        }
    }
    std::uint64_t frame_count = 0;
    // The count covers every stored segment, including those collected before finalisation.
    for (const auto& [_, seg] : v.segments) frame_count = sat_add(frame_count, seg.frame_count);
    {
        nlohmann::ordered_json details;
        details["scope"] = "post_close_pending_encode_drain";
        details["pending_encode_count"] = pending;
        details["completed_chunks"] = v.segments.size();
        details["outcome"] = "ok";
        perf::record_perf_event("video_encoding", "completed", recording_index, trace_id,
                                perf::elapsed_since(drain_start), std::move(details));
    }

    // No segment: the trace has no video, only an empty trace.json.
    if (v.segments.empty()) {
        pipeline::open_json_trace(json_writer, trace_id, v.setup.recordings_root, v.setup.trace_dir);
        auto r = co_await pipeline::finish_json_trace(json_writer, trace_id);
        if (!r) co_return std::unexpected(pipeline::TraceActorError(std::move(r.error())));
        co_return VideoFinalised{*r, 0};
    }

    // Every codec except H264Lossless is lossy only, so lossless_list stays empty for them.
    const bool lossy_only = v.codec != pipeline::VideoCodec::H264Lossless;
    const fs::path dir = v.setup.trace_dir;
    const fs::path lossy_output = dir / "lossy.mp4";
    const fs::path lossless_output = dir / "lossless.mp4";
    std::vector<fs::path> lossy_list;
    std::vector<fs::path> lossless_list;
    for (const auto& [_, seg] : v.segments) {
        lossy_list.push_back(seg.lossy_path);
        if (!lossy_only) lossless_list.push_back(seg.lossless_path);
    }
    // segment_durations and both path lists walk the same ordered map, so position i refers to the
    // same segment in each.
    const std::vector<std::int64_t> durations = segment_durations(v.segments);
    std::vector<nlohmann::ordered_json> frames;
    for (const auto& [_, seg] : v.segments) {
        for (double t : seg.frame_timestamps) {
            nlohmann::ordered_json frame;
            frame["timestamp"] = t;
            frame["width"] = v.width;
            frame["height"] = v.height;
            // Pixel format 0 omits dtype, 1 gives float16 and any other value gives float32.
            if (seg.pixel_format != 0) frame["dtype"] = seg.pixel_format == 1 ? "float16" : "float32";
            pipeline::wrap_frame(frames, std::move(frame));
        }
    }

    const auto concat_start = std::chrono::steady_clock::now();
    {
        nlohmann::ordered_json details;
        details["chunks"] = v.segments.size();
        details["lossy_only"] = lossy_only;
        perf::record_perf_event("video_concatenation", "started", recording_index, trace_id, std::nullopt,
                                std::move(details));
    }

    // The joins write into the trace directory: it must still be reached without links.
    if (auto r = ensure_trace_dir(v.setup.recordings_root, dir); !r) co_return std::unexpected(std::move(r.error()));

    std::uint64_t lossy_bytes = 0;
    std::uint64_t lossless_bytes = 0;
    {
        // Both joins run one after the other under one permit.
        runtime::SemaphorePermit permit = co_await v.setup.encode_permits->acquire();
        auto lossy = co_await concat_segments(v.setup.ffmpeg_binary, lossy_list, durations, lossy_output);
        if (!lossy) co_return std::unexpected(std::move(lossy.error()));
        lossy_bytes = *lossy;
        if (!lossy_only) {
            auto lossless = co_await concat_segments(v.setup.ffmpeg_binary, lossless_list, durations, lossless_output);
            if (!lossless) co_return std::unexpected(std::move(lossless.error()));
            lossless_bytes = *lossless;
        }
    }

    // Segments are removed only after every join has succeeded; an earlier failure returns and
    // leaves them on disk.
    auto remove_segment = [&](const fs::path& p) {
        std::error_code ec;
        if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory) {
            vlog::warn(kTraceActorTarget, "failed to remove encoded chunk segment after concat",
                       {{"error", IoError::from_code(ec).display()}, {"trace_id", trace_id}, {"path", path_text(p)}});
        }
    };
    for (const auto& p : lossy_list) remove_segment(p);
    for (const auto& p : lossless_list) remove_segment(p);

    // (A named callable: GCC 12 mishandles lambda temporaries inside co_await.)
    auto write_json = [frames = std::move(frames), root = v.setup.recordings_root, dir]() mutable {
        return pipeline::write_trace_json(std::move(frames), root, dir);
    };
    auto written = co_await runtime::spawn_blocking(std::move(write_json));
    // The outer failure is the blocking task's join and the inner one is the write itself; both
    // end finalisation.
    if (!written) {
        co_return std::unexpected(pipeline::VideoMetadataError::write(
            dir, IoError::other(fmt::format("metadata flush join failed: {}", written.error().display()))));
    }
    if (!*written) co_return std::unexpected(std::move(written->error()));
    const std::uint64_t json_bytes = **written;
    // Metadata and video sizes add with saturation.
    const std::uint64_t total = sat_add(json_bytes, sat_add(lossy_bytes, lossless_bytes));

    {
        nlohmann::ordered_json details;
        details["chunks"] = v.segments.size();
        details["total_bytes"] = total;
        details["outcome"] = "ok";
        perf::record_perf_event("video_concatenation", "completed", recording_index, trace_id,
                                perf::elapsed_since(concat_start), std::move(details));
    }
    vlog::debug(kTraceActorTarget, "video trace concatenated",
                {{"trace_id", trace_id}, {"chunks_encoded", v.segments.size()}});
    co_return VideoFinalised{total, frame_count};
}

runtime::Task<void> cancel_video_trace(VideoTraceState v) {
    // Shutdown comes first, so no worker takes a chunk while the rest are being deleted.
    co_await v.encode_tasks.shutdown();
    // Chunks no worker took are still at the paths the dispatcher gave them
    // in the producers' spool; nobody else owns those files.
    for (;;) {
        // take_batch is called until it returns nothing, so every remaining batch is removed;
        // removal errors are ignored.
        std::vector<PendingChunk> rest = v.encode_queue->take_batch();
        if (rest.empty()) break;
        for (const auto& c : rest) {
            std::error_code ec;
            fs::remove(c.chunk_path, ec);
        }
    }
}

}  // namespace vessard::encoding

/*
 * Turns each batch of queued NUT chunk files into one encoded segment with a single ffmpeg run.
 * run_encode_worker waits on the trace's EncodeQueue, takes a ready batch while holding a permit
 * of the shared semaphore, and hands it to encode_chunk_batch; afterwards its BatchGuard lowers
 * queued_chunks and calls batch_done. encode_chunk_batch first moves the chunks under numbered
 * names into the chunks directory on a blocking thread and checks that each is a NUT file. It then
 * writes a concat list when the batch has several chunks, builds the command line with
 * batch_encode_args and append_encode_outputs, and runs ffmpeg. Finally it deletes the NUT inputs
 * and returns the segment's paths, timestamps and sizes; each failure becomes EncodeFailed
 * carrying the batch's first chunk index.
 */
#include "vessard/src/encoding/video_encoder.hpp"

#include "vessard/src/encoding/saturating.hpp"
#include "vessard/src/perf_events/perf_events.hpp"
#include "vessard/src/runtime/blocking.hpp"
#include "vessard_shared/src/dirs_below.hpp"
#include "vessard_shared/src/ffmpeg.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;
namespace vlog = vessard_shared::log;

namespace vessard::encoding {

namespace {

namespace perf = vessard::perf_events;

// Both outputs use a 1/1000000 encoder time base and track timescale, so the timestamps in them
// count microseconds.
constexpr const char* kTimeBase = "1:1000000";
constexpr const char* kTimescale = "1000000";
// The factor min(1, 480/ih) shrinks only inputs taller than 480 lines, and each dimension is
// halved, truncated and doubled. Example: 1920x1080 gives 1920*480/1080 = 853.3, then 426 after
// halving, so 852, and height 480. The commas are escaped so the filter graph does not split
// there.
constexpr const char* kPreviewScale =
    "scale=trunc(iw*min(1\\,480/ih)/2)*2:trunc(ih*min(1\\,480/ih)/2)*2:flags=fast_bilinear";

// Drops the first k decoded frames and restarts timestamps at zero. Example: k = 3 gives
// "trim=start_frame=3,setpts=PTS-STARTPTS".
std::string trim_filter(std::uint32_t k) { return fmt::format("trim=start_frame={},setpts=PTS-STARTPTS", k); }

std::string_view preset_name(pipeline::VideoCodec codec) {
    // Only H264Fast maps to veryfast; every other codec maps to medium, including lossless, where
    // the name only labels perf events because that branch uses ultrafast.
    return codec == pipeline::VideoCodec::H264Fast ? "veryfast" : "medium";
}

// Adds in 64 bits and clamps to the uint32 maximum, so a very large total cannot wrap the frame
// limit handed to ffmpeg.
std::uint32_t sum_kept(const std::vector<PendingChunk>& batch) {
    std::uint64_t total = 0;
    for (const auto& c : batch) total += c.kept;
    return total > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(total);
}

// Removes the file when the scope ends, ignoring any error.
struct RemoveOnExit {
    std::optional<fs::path> path;
    ~RemoveOnExit() {
        if (path) {
            std::error_code ec;
            fs::remove(*path, ec);
        }
    }
};

// Result of the blocking prepare step: the first source that failed to move together with its
// error, or else the frame-timing option name for ffmpeg.
struct Prepared {
    std::optional<std::pair<fs::path, IoError>> move_error;
    std::string frame_sync_arg;
};

// Copies `source` to the new or truncated file `name` of the directory `dir`
// (mode 0666 before umask), never through a link at `name`.
std::expected<void, IoError> copy_into(const fs::path& source, int dir, const std::string& name) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(IoError::from_errno(errno));
    // O_TRUNC makes a leftover file from an earlier copy start empty, so no stale tail survives a
    // shorter copy.
    const int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        // errno is saved before close can overwrite it.
        const int err = errno;
        ::close(in);
        return std::unexpected(IoError::from_errno(err));
    }
    std::expected<void, IoError> result;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 is end of file and leaves the result successful; a negative result other
        // than EINTR records the error and stops.
        if (got <= 0) {
            if (got < 0) result = std::unexpected(IoError::from_errno(errno));
            break;
        }
        // Short writes advance done until the whole block is written; EINTR retries at the same
        // offset, and a recorded error ends both loops.
        for (ssize_t done = 0; done < got && result;) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) result = std::unexpected(IoError::from_errno(errno));
            else done += put;
        }
        if (!result) break;
    }
    ::close(in);
    // A close error on the output is reported only when the copy itself succeeded, so the earlier
    // error wins; the input's close result is ignored.
    if (::close(out) != 0 && result) result = std::unexpected(IoError::from_errno(errno));
    return result;
}

}  // namespace

std::size_t encode_thread_count(std::size_t cpu_count, std::size_t active_encodes) {
    // Zero arguments count as 1, so the division never divides by zero. Example: 16 CPUs and 3
    // active encodes give (16 + 2) / 3 = 6 threads; 4 CPUs and 4 encodes give 1, which is raised
    // to 2.
    const std::size_t cpus = std::max<std::size_t>(cpu_count, 1);
    const std::size_t active = std::max<std::size_t>(active_encodes, 1);
    // Rounded up, so that the running encodes together cover every processor.
    return std::max<std::size_t>(2, (cpus + active - 1) / active);
}

// Each output's options come before its path and apply only to that output, so the order of
// appends matters. Non-lossless codecs give one libx264 CRF 23 file. Lossless mode gives a
// downscaled ultrafast QP 23 preview at lossy_path and an RGB QP 0 file at lossless_path, both
// from the same mapped video stream.
void append_encode_outputs(std::vector<std::string>& args, pipeline::VideoCodec codec, std::size_t threads,
                           std::string_view frame_sync_arg, std::uint32_t frame_limit, std::uint32_t trim_frames,
                           const fs::path& lossy_path, const fs::path& lossless_path) {
    const std::string t = std::to_string(threads);
    // -map 0:v selects only the video of input 0. frame_sync_arg names the option that gets the
    // value passthrough, so frame timing follows the input instead of a constant rate.
    args.insert(args.end(), {"-map", "0:v", std::string(frame_sync_arg), "passthrough"});
    if (codec != pipeline::VideoCodec::H264Lossless) {
        args.insert(args.end(),
                    {"-enc_time_base", kTimeBase, "-c:v", "libx264", "-threads", t, "-pix_fmt", "yuv420p", "-preset",
                     std::string(preset_name(codec)), "-crf", "23", "-video_track_timescale", kTimescale});
        // frame_limit counts frames after the trim. Example: 2 skipped and 10 kept frames give
        // trim start_frame=2 and -frames:v 10.
        if (trim_frames != 0) args.insert(args.end(), {"-vf", trim_filter(trim_frames)});
        if (frame_limit != 0) args.insert(args.end(), {"-frames:v", std::to_string(frame_limit)});
        args.push_back(lossy_path.string());
        return;
    }
    // Preview: at most 480 lines, never enlarged, even dimensions.
    std::string preview = trim_frames != 0 ? trim_filter(trim_frames) + "," + kPreviewScale : kPreviewScale;
    args.insert(args.end(), {"-vf", preview, "-enc_time_base", kTimeBase, "-c:v", "libx264", "-threads", t, "-pix_fmt",
                             "yuv420p", "-preset", "ultrafast", "-qp", "23", "-video_track_timescale", kTimescale});
    if (frame_limit != 0) args.insert(args.end(), {"-frames:v", std::to_string(frame_limit)});
    args.push_back(lossy_path.string());
    // Lossless output of the same input.
    args.insert(args.end(), {"-map", "0:v", std::string(frame_sync_arg), "passthrough", "-enc_time_base", kTimeBase,
                             "-c:v", "libx264rgb", "-threads", t, "-pix_fmt", "rgb24", "-preset", "ultrafast", "-qp",
                             "0", "-video_track_timescale", kTimescale});
    if (trim_frames != 0) args.insert(args.end(), {"-vf", trim_filter(trim_frames)});
    if (frame_limit != 0) args.insert(args.end(), {"-frames:v", std::to_string(frame_limit)});
    args.push_back(lossless_path.string());
}

std::expected<void, TranscodeError> check_nut_container(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(TranscodeError::io(path, IoError::from_errno(errno)));
    std::array<char, 25> head{};
    std::size_t got = 0;
    bool failed = false;
    // read may return fewer bytes than asked, so the loop keeps reading until all 25 head bytes
    // are filled; a read error is treated like a short file.
    while (got < head.size()) {
        ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed || std::string_view(head.data(), head.size()) != kNutFileId) {
        return std::unexpected(TranscodeError::not_nut_container(path));
    }
    return {};
}

std::vector<fs::path> nut_chunk_paths(const std::vector<PendingChunk>& batch, const EncodeWorkerContext& ctx) {
    std::vector<fs::path> out;
    out.reserve(batch.size());
    // The index is padded to four digits, e.g. index 7 gives chunk_0007.nut; an index of 10000 or
    // more simply widens the name.
    for (const auto& c : batch) out.push_back(ctx.chunks_dir / fmt::format("chunk_{:04}.nut", c.chunk_index));
    return out;
}

fs::path lossy_segment_path(const fs::path& trace_dir, std::uint32_t first_chunk_index) {
    return trace_dir / fmt::format("chunk_{:04}_lossy.mp4", first_chunk_index);
}

fs::path lossless_segment_path(const fs::path& trace_dir, std::uint32_t first_chunk_index) {
    return trace_dir / fmt::format("chunk_{:04}_lossless.mp4", first_chunk_index);
}

// An empty batch returns 0. Every addition saturates at the int64 maximum instead of wrapping.
// Example: gaps of 1000000 and 1000000 between three chunks plus a last-frame offset of 966000
// give 2966000.
std::int64_t batch_span_us(const std::vector<PendingChunk>& batch) {
    std::int64_t span = 0;
    for (std::size_t i = 0; i + 1 < batch.size(); ++i) {
        std::int64_t d = chunk_duration_before(batch[i], batch[i + 1]);
        if (__builtin_add_overflow(span, d, &span)) span = std::numeric_limits<std::int64_t>::max();
    }
    if (!batch.empty()) {
        const std::uint64_t last = last_frame_offset_us(batch.back().frame_timestamps);
        // The unsigned offset is clamped before conversion, so a value above the int64 maximum
        // cannot turn negative.
        const std::int64_t last_i = last > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : static_cast<std::int64_t>(last);
        if (__builtin_add_overflow(span, last_i, &span)) span = std::numeric_limits<std::int64_t>::max();
    }
    return span;
}

std::vector<std::string> batch_encode_args(const std::vector<PendingChunk>& batch, const fs::path& single_input,
                                           const fs::path& concat_list, pipeline::VideoCodec codec, std::size_t threads,
                                           std::string_view frame_sync_arg, const fs::path& lossy_path,
                                           const fs::path& lossless_path) {
    // +genpts has ffmpeg generate presentation timestamps that the input lacks.
    std::vector<std::string> args{"-y", "-hide_banner", "-nostdin", "-loglevel", "error", "-fflags", "+genpts"};
    // A single chunk is read directly, with its kept count as the frame limit and its skipped
    // count as the trim. Several chunks go through the concat demuxer with no trim and the summed
    // kept count as the limit; -safe 0 lets the list hold any paths.
    if (batch.size() == 1) {
        args.insert(args.end(), {"-i", single_input.string()});
        append_encode_outputs(args, codec, threads, frame_sync_arg, batch.front().kept, batch.front().skipped,
                              lossy_path, lossless_path);
    } else {
        args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i", concat_list.string()});
        append_encode_outputs(args, codec, threads, frame_sync_arg, sum_kept(batch), 0, lossy_path, lossless_path);
    }
    return args;
}

std::expected<void, IoError> move_chunk_file(const fs::path& source, const fs::path& root, const fs::path& directory,
                                             const std::string& name) {
    auto dir = vessard_shared::dirs::open_dir_below(root, directory, vessard_shared::dirs::Create::Yes);
    if (!dir) return std::unexpected(IoError::from_walk(dir.error()));
    // rename fails, for example, across file systems. On any failure the file is copied into the
    // opened directory and the source is removed; an error removing the source is ignored, so the
    // call still succeeds and the source may remain.
    if (::renameat(AT_FDCWD, source.c_str(), dir->get(), name.c_str()) == 0) return {};
    if (auto copied = copy_into(source, dir->get(), name); !copied) return copied;
    std::error_code rm_ec;
    fs::remove(source, rm_ec);
    return {};
}

std::expected<void, TranscodeError> ensure_trace_dir(const fs::path& root, const fs::path& trace_dir) {
    // The opened directory is not kept; only whether walking to it and creating it succeeded is
    // reported.
    auto dir = vessard_shared::dirs::open_dir_below(root, trace_dir, vessard_shared::dirs::Create::Yes);
    if (!dir) return std::unexpected(TranscodeError::io(trace_dir, IoError::from_walk(dir.error())));
    return {};
}

runtime::Task<EncodeOutcome> encode_chunk_batch(std::vector<PendingChunk> batch, const EncodeWorkerContext& ctx) {
    // The batch must not be empty. Its first chunk's index names the outputs and identifies
    // failures, and its pixel format stands for the whole segment.
    const std::uint32_t first_index = batch.front().chunk_index;
    const std::uint8_t pixel_format = batch.front().pixel_format;
    const std::vector<fs::path> nut_paths = nut_chunk_paths(batch, ctx);

    // Move the chunk files in under their numbered names (and learn the
    // frame-timing option, which may need a one-time probe) off the runtime.
    std::vector<fs::path> sources;
    sources.reserve(batch.size());
    for (const auto& c : batch) sources.push_back(c.chunk_path);
    // (A named callable: GCC 12 mishandles lambda temporaries inside co_await.)
    auto prepare = [sources = std::move(sources), dests = nut_paths, root = ctx.recordings_root, dir = ctx.chunks_dir,
                    program = ctx.ffmpeg_binary]() {
        Prepared p;
        // The loop stops at the first failed move, and the chunks moved before it stay under their
        // numbered names.
        for (std::size_t i = 0; i < sources.size() && i < dests.size(); ++i) {
            if (auto r = move_chunk_file(sources[i], root, dir, dests[i].filename().string()); !r) {
                p.move_error.emplace(sources[i], r.error());
                return p;
            }
        }
        // The frame-timing option is looked up only after every move has succeeded.
        p.frame_sync_arg = std::string(vessard_shared::ffmpeg::passthrough_frame_sync_arg(program));
        return p;
    };
    auto prepared = co_await runtime::spawn_blocking(std::move(prepare));
    // A failed join of the blocking task becomes a spawn error labelled relink, kept separate from
    // a move failure.
    if (!prepared) {
        co_return EncodeFailed{
            first_index, TranscodeError::spawn("relink", IoError::other(fmt::format("relink task join failed: {}",
                                                                                    prepared.error().display())))};
    }
    if (prepared->move_error) {
        co_return EncodeFailed{first_index,
                               TranscodeError::io(prepared->move_error->first, prepared->move_error->second)};
    }

    const std::int64_t span = batch_span_us(batch);
    const bool lossless = ctx.codec == pipeline::VideoCodec::H264Lossless;
    const fs::path lossy_path = lossy_segment_path(ctx.trace_dir, first_index);
    const fs::path lossless_path = lossless_segment_path(ctx.trace_dir, first_index);

    // active is the number of permits in use. This worker holds one, so it counts itself. Example:
    // 4 permits with 1 available give 3 active. Without a semaphore, available is 0 and active
    // equals permit_count.
    const std::size_t available = ctx.encode_permits ? ctx.encode_permits->available_permits() : 0;
    const std::size_t active = ctx.permit_count > available ? ctx.permit_count - available : 0;
    const std::size_t threads = encode_thread_count(ctx.cpu_count, active);
    const auto started = std::chrono::steady_clock::now();

    const std::string codec_name(pipeline::video_codec_name(ctx.codec));
    // Records a failed perf event with the elapsed time before it wraps the error as the batch's
    // outcome.
    auto failed = [&](TranscodeError e) -> EncodeOutcome {
        nlohmann::ordered_json details;
        details["scope"] = "chunk_batch";
        details["codec"] = codec_name;
        details["preset"] = preset_name(ctx.codec);
        details["chunks"] = batch.size();
        details["outcome"] = "error";
        perf::record_perf_event("video_encoding", "failed", ctx.recording_index, ctx.trace_id,
                                perf::elapsed_since(started), std::move(details));
        return EncodeFailed{first_index, std::move(e)};
    };

    // Every input is checked to be a NUT file before ffmpeg opens it.
    for (const auto& p : nut_paths) {
        if (auto r = check_nut_container(p); !r) co_return failed(r.error());
    }
    // The trace directory is reached or created before ffmpeg writes its outputs there.
    if (auto r = ensure_trace_dir(ctx.recordings_root, ctx.trace_dir); !r) co_return failed(r.error());

    std::expected<OutputSizes, TranscodeError> sizes = OutputSizes{};
    {
        // The concat list exists only for this ffmpeg run. remove_list is destroyed when the block
        // ends, after run_ffmpeg returns or on an early co_return, and its path is set before
        // writing, so a partly written list is removed too.
        RemoveOnExit remove_list;
        fs::path list_path;
        if (batch.size() > 1) {
            list_path = concat_list_path(lossy_path);
            std::vector<ConcatListEntry> entries;
            entries.reserve(batch.size());
            for (std::size_t i = 0; i < batch.size(); ++i) {
                std::optional<std::int64_t> d;
                // Every entry except the last gets the duration up to the next chunk's start; the
                // last gets none.
                if (i + 1 < batch.size()) d = chunk_duration_before(batch[i], batch[i + 1]);
                entries.push_back(ConcatListEntry{nut_paths[i], d});
            }
            remove_list.path = list_path;
            if (auto r = write_concat_list(list_path, entries); !r) co_return failed(r.error());
        }
        FfmpegCommand cmd{ctx.ffmpeg_binary,
                          batch_encode_args(batch, nut_paths.front(), list_path, ctx.codec, threads,
                                            prepared->frame_sync_arg, lossy_path, lossless_path),
                          /*lower_priority=*/true};
        std::optional<fs::path> lossless_output;
        // The lossless path is passed only in lossless mode, since only then does the command
        // write that file.
        if (lossless) lossless_output = lossless_path;
        sizes = co_await run_ffmpeg(std::move(cmd), lossy_path, std::move(lossless_output));
    }
    if (!sizes) co_return failed(sizes.error());

    for (const auto& p : nut_paths) {
        std::error_code ec;
        // A missing file raises no warning. Other removal errors are logged but do not fail the
        // encode, because the segment already exists.
        if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory) {
            vlog::warn(
                kTraceActorTarget, "failed to remove source NUT chunk after encode",
                {{"error", IoError::from_code(ec).display()}, {"trace_id", ctx.trace_id}, {"path", path_text(p)}});
        }
    }

    const std::uint32_t frame_count = sum_kept(batch);
    std::uint64_t chunk_bytes = 0;
    for (const auto& c : batch) chunk_bytes = sat_add(chunk_bytes, c.chunk_bytes);
    {
        nlohmann::ordered_json details;
        details["scope"] = "chunk_batch";
        details["codec"] = codec_name;
        details["preset"] = preset_name(ctx.codec);
        details["encode_threads"] = threads;
        details["active_encodes"] = active;
        details["chunks"] = batch.size();
        details["frame_count"] = frame_count;
        details["lossy_bytes"] = sizes->lossy;
        details["lossless_bytes"] = sizes->lossless;
        details["outcome"] = "ok";
        perf::record_perf_event("video_encoding", "completed", ctx.recording_index, ctx.trace_id,
                                perf::elapsed_since(started), std::move(details));
    }
    vlog::debug(kTraceActorTarget, "video chunk batch encoded",
                {{"trace_id", ctx.trace_id},
                 {"first_chunk_index", first_index},
                 {"batch_len", batch.size()},
                 {"frame_count", frame_count},
                 {"byte_count", chunk_bytes},
                 {"lossy_bytes", sizes->lossy},
                 {"lossless_bytes", sizes->lossless}});

    EncodedSegment segment;
    segment.lossy_path = lossy_path;
    segment.lossless_path = lossless_path;
    // Timestamps are appended in batch order, so the segment's list follows chunk order.
    for (auto& c : batch) {
        segment.frame_timestamps.insert(segment.frame_timestamps.end(), c.frame_timestamps.begin(),
                                        c.frame_timestamps.end());
    }
    // Sizes add with saturation, so a huge pair cannot wrap.
    segment.total_bytes = sat_add(sizes->lossy, sizes->lossless);
    segment.duration_us = span;
    segment.frame_count = frame_count;
    segment.pixel_format = pixel_format;
    co_return EncodeEncoded{first_index, std::move(segment)};
}

runtime::Task<EncodeOutcome> run_encode_worker(EncodeWorkerContext ctx, std::uint32_t /*chunk_index*/) {
    // The kit's semaphore cannot be closed, so waiting for a permit cannot fail
    // (and the worker's own chunk index is never needed for a Failed outcome).
    // A worker holds a permit only while it has a batch to encode: it waits
    // for its trace's next batch to be ready first, and when another worker
    // took the chunks while it waited for the permit, gives the permit back.
    runtime::Waker waker = runtime::make_waker();
    std::optional<runtime::SemaphorePermit> permit;
    std::vector<PendingChunk> batch;
    for (;;) {
        // Any readiness other than Empty or Ready, and a Ready whose batch another worker took,
        // falls through to waiting on the waker that was handed to the queue.
        const EncodeQueue::Readiness readiness = ctx.encode_queue->ready_or_wait(waker);
        if (readiness == EncodeQueue::Readiness::Empty) co_return EncodeEmpty{};
        if (readiness == EncodeQueue::Readiness::Ready) {
            runtime::SemaphorePermit acquired = co_await ctx.encode_permits->acquire();
            // When this returns nothing, acquired is destroyed at the end of the block, so the
            // permit goes back before the worker waits again.
            auto taken = ctx.encode_queue->take_ready_batch(waker);
            if (taken) {
                permit.emplace(std::move(acquired));
                batch = std::move(*taken);
                break;
            }
        }
        co_await waker->notified();
    }
    if (batch.empty()) co_return EncodeEmpty{};
    // The size is captured before the batch is moved into the encode.
    const std::uint64_t taken = batch.size();

    // Ends the batch once its encode has returned, however it returned:
    // subtracts it from `queued_chunks` and lets the trace's next batch go.
    // Declared after the permit so that it runs before the permit goes back.
    struct BatchGuard {
        std::shared_ptr<std::atomic<std::uint64_t>> counter;
        std::shared_ptr<EncodeQueue> queue;
        std::uint64_t n;
        ~BatchGuard() {
            counter->fetch_sub(n);
            queue->batch_done();
        }
    } guard{ctx.queued_chunks, ctx.encode_queue, taken};

    EncodeOutcome outcome = co_await encode_chunk_batch(std::move(batch), ctx);
    co_return outcome;
}

}  // namespace vessard::encoding

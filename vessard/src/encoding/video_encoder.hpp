// Chunk batch encoding: one ffmpeg run turns a batch of 1 to 8 queued NUT
// chunks into one encoded segment (lossy, plus lossless in lossless mode).
//
//   EncodeOutcome o = co_await run_encode_worker(ctx, chunk_index);
//
// A worker waits until its trace's next batch may be cut (see EncodeQueue),
// then for a permit of the process-wide ffmpeg pool, then takes the batch and
// encodes it while holding the permit.
// Driving log and perf events use the target vessard::pipeline::trace_actor;
// the command line is built here (vessard::encoding::video_encoder).
#pragma once

#include "vessard/src/encoding/encode_queue.hpp"
#include "vessard/src/encoding/ffmpeg_runner.hpp"
#include "vessard/src/encoding/transcode_error.hpp"
#include "vessard/src/pipeline/trace_errors.hpp"
#include "vessard/src/pipeline/video_codec.hpp"
#include "vessard/src/runtime/semaphore.hpp"
#include "vessard/src/runtime/task.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vessard::encoding {

inline constexpr const char* kTraceActorTarget = "vessard::pipeline::trace_actor";

// What every encode worker of a trace is given (each owns its copy).
struct EncodeWorkerContext {
    std::string ffmpeg_binary;
    std::string trace_id;
    std::filesystem::path recordings_root;  // trusted; the directories below it are reached without links
    std::filesystem::path trace_dir;
    std::filesystem::path chunks_dir;  // trace_dir / "chunks"
    std::shared_ptr<runtime::Semaphore> encode_permits;
    std::shared_ptr<EncodeQueue> encode_queue;
    std::shared_ptr<std::atomic<std::uint64_t>> queued_chunks;
    std::size_t permit_count = 0;
    std::size_t cpu_count = 1;
    std::int64_t recording_index = 0;
    pipeline::VideoCodec codec = pipeline::VideoCodec::H264Medium;
};

// How an encode worker ended.
struct EncodeEmpty {};  // its chunk went into another worker's batch
struct EncodeEncoded {
    std::uint32_t first_chunk_index = 0;
    EncodedSegment segment;
};
struct EncodeFailed {
    std::uint32_t chunk_index = 0;  // the batch's first chunk, or the worker's own without a permit
    pipeline::TraceActorError error;
};
using EncodeOutcome = std::variant<EncodeEmpty, EncodeEncoded, EncodeFailed>;

// The worker body: waits for the trace's next batch to be ready and for a
// permit, takes the batch, encodes it, subtracts the batch from
// `queued_chunks`, marks it done in the queue, releases the permit. Empty when
// the queue had nothing left for it.
runtime::Task<EncodeOutcome> run_encode_worker(EncodeWorkerContext ctx, std::uint32_t chunk_index);

// Encodes one non-empty batch (the caller holds a permit): Encoded or Failed.
runtime::Task<EncodeOutcome> encode_chunk_batch(std::vector<PendingChunk> batch, const EncodeWorkerContext& ctx);

// ffmpeg threads per encode: the available processors shared among the
// running encodes (this one included), rounded up, never fewer than 2:
// max(2, ceil(max(cpu_count, 1) / max(active, 1))).
std::size_t encode_thread_count(std::size_t cpu_count, std::size_t active_encodes);

// Appends the output part of an encode's command line. `frame_limit` 0 means
// no "-frames:v"; `trim_frames` 0 means no trim filter.
void append_encode_outputs(std::vector<std::string>& args, pipeline::VideoCodec codec, std::size_t threads,
                           std::string_view frame_sync_arg, std::uint32_t frame_limit, std::uint32_t trim_frames,
                           const std::filesystem::path& lossy_path, const std::filesystem::path& lossless_path);

// The 25-byte NUT file identification: "nut/multimedia container" and a NUL.
inline constexpr std::string_view kNutFileId{"nut/multimedia container\0", 25};

// Ok when the file starts with the NUT identification; Io when it cannot be
// opened, NotNutContainer when it is shorter or starts otherwise.
std::expected<void, TranscodeError> check_nut_container(const std::filesystem::path& path);

// chunks_dir / "chunk_{:04}.nut" for every chunk, in batch order.
std::vector<std::filesystem::path> nut_chunk_paths(const std::vector<PendingChunk>& batch,
                                                   const EncodeWorkerContext& ctx);

// "chunk_{:04}_lossy.mp4" / "chunk_{:04}_lossless.mp4" in the trace directory.
std::filesystem::path lossy_segment_path(const std::filesystem::path& trace_dir, std::uint32_t first_chunk_index);
std::filesystem::path lossless_segment_path(const std::filesystem::path& trace_dir, std::uint32_t first_chunk_index);

// The batch's span in microseconds: the durations of every chunk but the last
// plus the offset of the last chunk's last frame.
std::int64_t batch_span_us(const std::vector<PendingChunk>& batch);

// The whole command line of a batch encode (arguments after the program).
// `inputs` are the chunks' NUT paths; a batch of several chunks reads
// `concat_list` instead.
std::vector<std::string> batch_encode_args(const std::vector<PendingChunk>& batch,
                                           const std::filesystem::path& single_input,
                                           const std::filesystem::path& concat_list, pipeline::VideoCodec codec,
                                           std::size_t threads, std::string_view frame_sync_arg,
                                           const std::filesystem::path& lossy_path,
                                           const std::filesystem::path& lossless_path);

// Moves `source` into `directory` as its file `name`: rename, else copy and
// remove the source. `directory` and the directories between it and `root`
// are created and opened one at a time without following links.
std::expected<void, IoError> move_chunk_file(const std::filesystem::path& source, const std::filesystem::path& root,
                                             const std::filesystem::path& directory, const std::string& name);

// The trace directory of an encode, created below the recordings root as
// move_chunk_file creates its directory; Io with the directory on failure.
std::expected<void, TranscodeError> ensure_trace_dir(const std::filesystem::path& root,
                                                     const std::filesystem::path& trace_dir);

}  // namespace vessard::encoding

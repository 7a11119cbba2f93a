// The encode queue of a video trace, its items, the record of an encoded
// segment and the batch-selection and chunk-timing rules.
//
// Times: a timestamp t in seconds becomes microseconds by multiplying by 1e9,
// converting to i64 with saturation (NaN = 0) and dividing by 1000 toward zero
// (`micros_from_seconds`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace vessard::encoding {

// One queued chunk (a window's share of a producer's NUT chunk file).
struct PendingChunk {
    std::filesystem::path chunk_path;
    std::vector<double> frame_timestamps;  // seconds; may be shorter than `kept`, or empty
    std::uint64_t chunk_bytes = 0;
    std::uint32_t chunk_index = 0;
    std::uint32_t kept = 0;
    std::uint32_t skipped = 0;
    std::uint8_t pixel_format = 0;
};

// The result of one successful batch encode.
struct EncodedSegment {
    std::filesystem::path lossy_path;     // <trace_dir>/chunk_{:04}_lossy.mp4
    std::filesystem::path lossless_path;  // <trace_dir>/chunk_{:04}_lossless.mp4 (written in lossless mode only)
    std::vector<double> frame_timestamps;
    std::uint64_t total_bytes = 0;
    std::int64_t duration_us = 0;  // the batch's span
    std::uint32_t frame_count = 0;
    std::uint8_t pixel_format = 0;
};

// Segments by the first chunk index of their batch.
using SegmentMap = std::map<std::uint32_t, EncodedSegment>;

// Unbounded FIFO of chunks behind one lock, shared by the trace actor and the
// trace's encode workers. The lock is held for one push or one batch
// selection only.
class EncodeQueue {
public:
    void push(PendingChunk chunk);
    // Removes and returns the next batch (empty only when the queue is empty).
    std::vector<PendingChunk> take_batch();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<PendingChunk> queue_;
};

inline constexpr std::size_t kMaxBatchChunks = 8;
inline constexpr std::int64_t kMaxBatchGapUs = 30'000'000;

std::int64_t micros_from_seconds(double seconds);

// The offset in microseconds of the last frame on the chunk's corrected,
// strictly increasing timeline (0 for fewer than two frames).
std::uint64_t last_frame_offset_us(std::span<const double> timestamps);

// How long a chunk lasts on the batch timeline: until `next_start`, but at
// least 1 us after its last frame and at most 2,147,483,646 us after it; 1
// for a chunk without timestamps.
std::int64_t chunk_duration_us(std::span<const double> timestamps, double next_start);

// The duration of chunk `cur` given the chunk that follows it (its first
// timestamp as the next start, else cur's own first timestamp).
std::int64_t chunk_duration_before(const PendingChunk& cur, const PendingChunk& next);

// Removes and returns the next batch from the front of `queue`: 1 to 8 chunks
// in queue order; a chunk with leading frames to skip always goes alone; a
// batch ends before a pixel-format change, a chunk that lasts more than 30 s
// or a chunk with frames to skip.
std::vector<PendingChunk> next_encode_batch(std::deque<PendingChunk>& queue);

// Durations of every segment but the last, in key order, by the rule of
// `chunk_duration_us` applied to whole segments with their recorded span.
std::vector<std::int64_t> segment_durations(const SegmentMap& segments);

}  // namespace vessard::encoding

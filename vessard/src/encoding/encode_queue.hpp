// The encode queue of a video trace, its items, the record of an encoded
// segment and the batch-selection and chunk-timing rules.
//
// Times: a timestamp t in seconds becomes microseconds by multiplying by 1e9,
// converting to i64 with saturation (NaN = 0) and dividing by 1000 toward zero
// (`micros_from_seconds`).
#pragma once

#include "vessard/src/runtime/notify.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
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
//
// Every ffmpeg run costs a process start, so a batch that could still grow
// is not cut while another batch of the same trace is being encoded: the
// chunks arriving meanwhile gather and go out together, as a full batch as
// soon as one is complete, or whatever has gathered once no batch of the
// trace is encoding or the trace is finishing. A trace whose chunks arrive
// slower than they encode thus still has each chunk encoded on arrival.
class EncodeQueue {
public:
    // Queues a chunk and wakes the waiting workers.
    void push(PendingChunk chunk);
    // Removes and returns the next batch (empty only when the queue is empty).
    std::vector<PendingChunk> take_batch();

    // Whether a worker may cut the next batch now: Empty when there is nothing
    // to take, Ready when the next batch is complete, no batch taken by
    // `take_ready_batch` is being encoded or the trace is finishing, and
    // otherwise Wait: then `waker` is notified at a later change (a push, an
    // encode's end, the finish).
    enum class Readiness { Empty, Ready, Wait };
    Readiness ready_or_wait(const runtime::Waker& waker);
    // As ready_or_wait, and when not Wait removes and returns the next batch
    // (empty when the queue is). A non-empty batch counts as being encoded
    // until `batch_done`.
    std::optional<std::vector<PendingChunk>> take_ready_batch(const runtime::Waker& waker);
    // The encode of a batch from take_ready_batch has ended (either way).
    void batch_done();
    // The trace is finishing: every batch may be cut from now on, and every
    // waiting worker is woken.
    void finish();

    std::size_t size() const;

private:
    bool ready_locked() const;
    // Wakes the longest-waiting worker, or every one; releases the lock.
    void wake(std::unique_lock<std::mutex>& lock, bool all);

    mutable std::mutex mutex_;
    std::deque<PendingChunk> queue_;
    std::size_t encoding_ = 0;
    bool finishing_ = false;
    std::vector<runtime::Waker> waiters_;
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

// The number of chunks next_encode_batch would take from the front of
// `queue`, and whether that batch is complete: it holds 8 chunks or a rule
// ends it before the queue's end (a batch that stops only because the queue
// ran out could still grow).
struct BatchExtent {
    std::size_t chunks = 0;
    bool complete = false;
    bool operator==(const BatchExtent&) const = default;
};
BatchExtent next_batch_extent(const std::deque<PendingChunk>& queue);

// Durations of every segment but the last, in key order, by the rule of
// `chunk_duration_us` applied to whole segments with their recorded span.
std::vector<std::int64_t> segment_durations(const SegmentMap& segments);

}  // namespace vessard::encoding

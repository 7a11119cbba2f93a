#include "vessard/src/encoding/encode_queue.hpp"

#include "vessard/src/encoding/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vessard::encoding {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kPlausibleStepUs = 100'000;
constexpr std::uint64_t kMinRepeatStepUs = 1'000;
constexpr std::uint64_t kMaxOvershootUs = 2'147'483'646;

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
    return r;
}

std::int64_t to_i64_sat(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
}

// min(max(gap, last + 1), last + 2147483646), all saturating.
std::int64_t bounded_duration(std::int64_t gap, std::uint64_t last) {
    const std::uint64_t lo = sat_add(last, 1);
    const std::uint64_t hi = sat_add(last, kMaxOvershootUs);
    std::uint64_t g = gap < 0 ? 0 : static_cast<std::uint64_t>(gap);
    return to_i64_sat(std::min(std::max(g, lo), hi));
}

}  // namespace

std::int64_t micros_from_seconds(double seconds) {
    const double ns = seconds * 1'000'000'000.0;
    std::int64_t v;
    if (std::isnan(ns)) {
        v = 0;
    } else if (ns >= 9223372036854775808.0) {
        v = kI64Max;
    } else if (ns < -9223372036854775808.0) {
        v = kI64Min;
    } else {
        v = static_cast<std::int64_t>(ns);
    }
    return v / 1000;
}

std::uint64_t last_frame_offset_us(std::span<const double> timestamps) {
    if (timestamps.size() < 2) return 0;
    std::int64_t base = micros_from_seconds(timestamps[0]);
    std::uint64_t prev = 0;
    bool seen = false;
    std::uint64_t step = 0;
    for (std::size_t j = 1; j < timestamps.size(); ++j) {
        const std::int64_t t = micros_from_seconds(timestamps[j]);
        const std::int64_t diff = sat_sub(t, base);
        const std::uint64_t off = diff < 0 ? 0 : static_cast<std::uint64_t>(diff);
        if (off > prev) {
            const std::uint64_t d = off - prev;
            if (d <= kPlausibleStepUs) {
                seen = true;
                step = d;
            }
            prev = off;
        } else {
            // A frame that did not move forward is placed one step after the
            // previous one; later frames are measured from the shifted base.
            const std::uint64_t s = seen ? std::max(step, kMinRepeatStepUs) : kPlausibleStepUs;
            const std::uint64_t next = sat_add(prev, s);
            base = sat_sub(t, to_i64_sat(next));
            prev = next;
        }
    }
    return prev;
}

std::int64_t chunk_duration_us(std::span<const double> timestamps, double next_start) {
    if (timestamps.empty()) return 1;
    const std::uint64_t last = last_frame_offset_us(timestamps);
    const std::int64_t gap = sat_sub(micros_from_seconds(next_start), micros_from_seconds(timestamps[0]));
    return bounded_duration(gap, last);
}

std::int64_t chunk_duration_before(const PendingChunk& cur, const PendingChunk& next) {
    if (cur.frame_timestamps.empty()) return 1;
    const double next_start =
        next.frame_timestamps.empty() ? cur.frame_timestamps.front() : next.frame_timestamps.front();
    return chunk_duration_us(cur.frame_timestamps, next_start);
}

std::vector<PendingChunk> next_encode_batch(std::deque<PendingChunk>& queue) {
    std::vector<PendingChunk> batch;
    if (queue.empty()) return batch;
    batch.push_back(std::move(queue.front()));
    queue.pop_front();
    // A chunk whose leading frames must be trimmed is always encoded alone.
    if (batch.front().skipped != 0) return batch;
    while (batch.size() < kMaxBatchChunks && !queue.empty()) {
        const PendingChunk& q = queue.front();
        const PendingChunk& p = batch.back();
        if (q.pixel_format != batch.front().pixel_format) break;
        if (chunk_duration_before(p, q) > kMaxBatchGapUs) break;
        if (q.skipped != 0) break;
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
    }
    return batch;
}

std::vector<std::int64_t> segment_durations(const SegmentMap& segments) {
    std::vector<std::int64_t> out;
    if (segments.size() < 2) return out;
    out.reserve(segments.size() - 1);
    auto it = segments.begin();
    auto next = std::next(it);
    for (; next != segments.end(); ++it, ++next) {
        const EncodedSegment& cur = it->second;
        const EncodedSegment& nxt = next->second;
        std::int64_t gap = 0;
        if (!cur.frame_timestamps.empty()) {
            const std::int64_t cur_start = micros_from_seconds(cur.frame_timestamps.front());
            const std::int64_t next_start =
                nxt.frame_timestamps.empty() ? cur_start : micros_from_seconds(nxt.frame_timestamps.front());
            gap = std::max<std::int64_t>(0, sat_sub(next_start, cur_start));
        }
        const std::uint64_t span = cur.duration_us < 0 ? 0 : static_cast<std::uint64_t>(cur.duration_us);
        out.push_back(bounded_duration(gap, span));
    }
    return out;
}

void EncodeQueue::push(PendingChunk chunk) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(chunk));
}

std::vector<PendingChunk> EncodeQueue::take_batch() {
    std::lock_guard lock(mutex_);
    return next_encode_batch(queue_);
}

std::size_t EncodeQueue::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace vessard::encoding

/*
 * Implements the batch and timing rules of a trace's encode queue and the locked queue that uses
 * them. Timestamps become microseconds through micros_from_seconds. last_frame_offset_us
 * straightens a chunk's frame times into an increasing timeline, and bounded_duration keeps a
 * duration between 1 us and kMaxOvershootUs past its last frame. next_batch_extent counts the
 * front chunks that form a batch and says whether it is complete. EncodeQueue combines that with
 * its count of batches in encode and its finishing flag to either hand a worker a batch or store
 * the worker's waker for a later wake.
 */
#include "vessard/src/encoding/encode_queue.hpp"

#include "vessard/src/encoding/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vessard::encoding {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// A forward step larger than this is not taken as the frame interval; it is also the step a
// repeated frame gets before any plausible interval has been seen.
constexpr std::uint64_t kPlausibleStepUs = 100'000;
// A repeated frame moves at least 1 ms forward, even when the measured interval is tinier.
constexpr std::uint64_t kMinRepeatStepUs = 1'000;
constexpr std::uint64_t kMaxOvershootUs = 2'147'483'646;

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // On overflow the true result lies past the end opposite b's sign, so subtracting a negative
    // saturates high: sat_sub(kI64Max, -1) gives kI64Max and sat_sub(kI64Min, 1) gives kI64Min.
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
    // A negative gap counts as 0. For example, last = 40,000 with gap = 33,000 yields 40,001,
    // while gap = 50,000 stays 50,000.
    std::uint64_t g = gap < 0 ? 0 : static_cast<std::uint64_t>(gap);
    return to_i64_sat(std::min(std::max(g, lo), hi));
}

}  // namespace

std::int64_t micros_from_seconds(double seconds) {
    // Scaling to nanoseconds first and dividing by 1000 afterwards truncates toward zero:
    // 1.0000015 s becomes about 1,000,001,500 ns and then 1,000,001 us.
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
    // Offsets are measured from the first frame; base shifts whenever a non-advancing frame is
    // moved forward.
    std::int64_t base = micros_from_seconds(timestamps[0]);
    std::uint64_t prev = 0;
    bool seen = false;
    std::uint64_t step = 0;
    for (std::size_t j = 1; j < timestamps.size(); ++j) {
        const std::int64_t t = micros_from_seconds(timestamps[j]);
        const std::int64_t diff = sat_sub(t, base);
        // A frame before base gets offset 0. Since prev is never negative, that always takes the
        // not-forward branch.
        const std::uint64_t off = diff < 0 ? 0 : static_cast<std::uint64_t>(diff);
        if (off > prev) {
            const std::uint64_t d = off - prev;
            // Only steps of at most 100 ms update the remembered interval; a bigger jump still
            // advances prev.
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
            // Example: times 0, 0.033, 0.033 and 0.066 s. The repeat goes to 66,000 us with base =
            // 33,000 − 66,000 = −33,000, so the last frame lands at 66,000 + 33,000 = 99,000 us,
            // which is returned.
            base = sat_sub(t, to_i64_sat(next));
            prev = next;
        }
    }
    return prev;
}

std::int64_t chunk_duration_us(std::span<const double> timestamps, double next_start) {
    if (timestamps.empty()) return 1;
    const std::uint64_t last = last_frame_offset_us(timestamps);
    // The gap runs between first frames, so it is the chunk's whole share of the timeline up to
    // the next chunk's start.
    const std::int64_t gap = sat_sub(micros_from_seconds(next_start), micros_from_seconds(timestamps[0]));
    return bounded_duration(gap, last);
}

std::int64_t chunk_duration_before(const PendingChunk& cur, const PendingChunk& next) {
    if (cur.frame_timestamps.empty()) return 1;
    // With no following timestamp, the gap becomes 0 and the duration falls back to the last frame
    // offset + 1.
    const double next_start =
        next.frame_timestamps.empty() ? cur.frame_timestamps.front() : next.frame_timestamps.front();
    return chunk_duration_us(cur.frame_timestamps, next_start);
}

BatchExtent next_batch_extent(const std::deque<PendingChunk>& queue) {
    if (queue.empty()) return {};
    const PendingChunk& first = queue.front();
    // A chunk whose leading frames must be trimmed is always encoded alone.
    if (first.skipped != 0) return {1, true};
    std::size_t n = 1;
    // Each following chunk is checked against the first chunk's pixel format, the duration of the
    // chunk before it and its own skip count. Any of these ends the batch with complete set, since
    // later pushes cannot move that boundary.
    while (n < kMaxBatchChunks && n < queue.size()) {
        const PendingChunk& q = queue[n];
        const PendingChunk& p = queue[n - 1];
        if (q.pixel_format != first.pixel_format) return {n, true};
        if (chunk_duration_before(p, q) > kMaxBatchGapUs) return {n, true};
        if (q.skipped != 0) return {n, true};
        ++n;
    }
    // Three compatible chunks give {3, false}: the batch stopped only because the queue ran out
    // and could still grow.
    return {n, n == kMaxBatchChunks};
}

std::vector<PendingChunk> next_encode_batch(std::deque<PendingChunk>& queue) {
    // The chunk count comes from next_batch_extent, so readiness checks and cutting always agree
    // on the batch; an empty queue yields an empty vector.
    const std::size_t n = next_batch_extent(queue).chunks;
    std::vector<PendingChunk> batch;
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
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
        // A segment without timestamps keeps gap 0, so its duration is its recorded span + 1.
        if (!cur.frame_timestamps.empty()) {
            const std::int64_t cur_start = micros_from_seconds(cur.frame_timestamps.front());
            const std::int64_t next_start =
                nxt.frame_timestamps.empty() ? cur_start : micros_from_seconds(nxt.frame_timestamps.front());
            // If the next segment starts earlier, the gap is clamped to 0 before bounding.
            gap = std::max<std::int64_t>(0, sat_sub(next_start, cur_start));
        }
        const std::uint64_t span = cur.duration_us < 0 ? 0 : static_cast<std::uint64_t>(cur.duration_us);
        out.push_back(bounded_duration(gap, span));
    }
    return out;
}

// Workers that find their trace's next batch not ready register a waker. A
// change that may make it ready wakes one of them (the finish wakes all); a
// worker that took a batch wakes the next when another one is ready, so one
// ready batch never wakes every waiting worker of the trace.
void EncodeQueue::push(PendingChunk chunk) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(chunk));
    // Only one waiter is woken; once that worker takes a batch, it passes the wake on if another
    // batch is ready.
    wake(lock, false);
}

std::vector<PendingChunk> EncodeQueue::take_batch() {
    // Ignores readiness and does not count the batch as being encoded.
    std::lock_guard lock(mutex_);
    return next_encode_batch(queue_);
}

bool EncodeQueue::ready_locked() const {
    // When nothing of the trace is encoding, even a single incomplete chunk is ready, so chunks
    // that trickle in are never held back.
    return encoding_ == 0 || finishing_ || next_batch_extent(queue_).complete;
}

EncodeQueue::Readiness EncodeQueue::ready_or_wait(const runtime::Waker& waker) {
    std::lock_guard lock(mutex_);
    // Empty is checked first, so a worker with nothing to take is never registered as a waiter.
    if (queue_.empty()) return Readiness::Empty;
    if (ready_locked()) return Readiness::Ready;
    waiters_.push_back(waker);
    return Readiness::Wait;
}

std::optional<std::vector<PendingChunk>> EncodeQueue::take_ready_batch(const runtime::Waker& waker) {
    std::unique_lock lock(mutex_);
    // An empty queue falls through and returns an empty batch without storing the waker.
    if (!queue_.empty() && !ready_locked()) {
        waiters_.push_back(waker);
        return std::nullopt;
    }
    std::vector<PendingChunk> batch = next_encode_batch(queue_);
    if (batch.empty()) return batch;
    // Only a non-empty batch is counted; batch_done undoes the count.
    ++encoding_;
    if (queue_.empty()) {
        // Nothing left for the workers still waiting: they find the queue
        // empty and end (a later chunk brings a worker of its own).
        wake(lock, true);
    } else if (ready_locked()) {
        wake(lock, false);
    }
    return batch;
}

void EncodeQueue::batch_done() {
    std::unique_lock lock(mutex_);
    // A batch_done with no counted batch leaves the count at 0 instead of wrapping it.
    if (encoding_ > 0) --encoding_;
    // The count may have dropped to 0, which makes whatever has gathered ready for one waiter.
    wake(lock, false);
}

void EncodeQueue::finish() {
    std::unique_lock lock(mutex_);
    // Never reset, so once set every later check is ready.
    finishing_ = true;
    wake(lock, true);
}

void EncodeQueue::wake(std::unique_lock<std::mutex>& lock, bool all) {
    std::vector<runtime::Waker> woken;
    if (all) {
        woken.swap(waiters_);
    } else if (!waiters_.empty()) {
        // Waiters are served first in, first out.
        woken.push_back(std::move(waiters_.front()));
        waiters_.erase(waiters_.begin());
    }
    // Notifying after unlocking keeps a woken worker from blocking on mutex_ at once.
    lock.unlock();
    // A waker keeps the wake-up when its worker is not waiting yet.
    for (const auto& w : woken) w->notify_one();
}

std::size_t EncodeQueue::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace vessard::encoding

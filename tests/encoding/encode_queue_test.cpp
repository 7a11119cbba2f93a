// Chunk timing and batch selection rules.
#include "vessard/src/encoding/encode_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

namespace {

using namespace vessard::encoding;

// Builds a queue entry whose kept count always equals the number of timestamps, so a test only
// chooses timestamps, skipped frames and pixel format. The path is derived from the index and is
// never opened here.
PendingChunk chunk(std::uint32_t index, std::vector<double> ts, std::uint32_t skipped = 0,
                   std::uint8_t pixel_format = 0) {
    PendingChunk c;
    c.chunk_path = "/spool/c" + std::to_string(index);
    c.chunk_index = index;
    c.kept = static_cast<std::uint32_t>(ts.size());
    c.frame_timestamps = std::move(ts);
    c.skipped = skipped;
    c.pixel_format = pixel_format;
    return c;
}

// Reduces a batch to its chunk indices in batch order, so expectations can be written as plain
// index lists.
std::vector<std::uint32_t> indices(const std::vector<PendingChunk>& batch) {
    std::vector<std::uint32_t> out;
    for (const auto& c : batch) out.push_back(c.chunk_index);
    return out;
}

// The expected values show three things. Conversion truncates toward zero rather than rounding,
// NaN maps to 0, and out-of-range seconds clamp to the int64 limits divided by 1000 instead of
// overflowing.
TEST(MicrosFromSeconds, TruncatesAndSaturates) {
    EXPECT_EQ(micros_from_seconds(0.04), 40000);
    EXPECT_EQ(micros_from_seconds(1.0000019), 1000001);  // truncated, not rounded
    EXPECT_EQ(micros_from_seconds(-0.0000015), -1);      // toward zero
    EXPECT_EQ(micros_from_seconds(std::nan("")), 0);
    EXPECT_EQ(micros_from_seconds(1e300), std::numeric_limits<std::int64_t>::max() / 1000);
    EXPECT_EQ(micros_from_seconds(-1e300), std::numeric_limits<std::int64_t>::min() / 1000);
}

TEST(ChunkDuration, Table) {
    // NaN is built once so that both a timestamp and the next-chunk time can be NaN. The last case
    // expects both to count as 0, giving an offset of 40000 and a negative gap raised to 1.
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<double> ts;
        double next;
        std::int64_t want;
    };
    // The cases fit one rule: the last frame's offset from the first (see last_frame_offset_us),
    // plus the gap from the last frame to the next chunk, clamped to between 1 and 2147483646 µs.
    // For example, {0, 0.04, 0.08} with next 0.05 gives 80000 + 1 = 80001; no timestamps gives
    // just 1.
    const std::vector<Case> cases = {
        {"no timestamps", {}, 5.0, 1},
        {"single frame, next chunk later", {1.0}, 1.5, 500000},
        {"single frame, next at same time", {1.0}, 1.0, 1},
        {"runs to the next chunk", {0.0, 0.04, 0.08}, 0.12, 120000},
        {"next chunk overlaps: one past the last frame", {0.0, 0.04, 0.08}, 0.05, 80001},
        {"next chunk earlier: gap 0", {1.0, 1.04}, 0.5, 40001},
        {"repeated frame uses the last plausible step", {0.00, 0.04, 0.04, 0.12}, 0.0, 160001},
        {"repeated frame with no plausible step gets 100 ms", {0.00, 0.00}, 0.0, 100001},
        {"a jump above 100 ms is not a step", {0.0, 0.5, 0.5}, 0.0, 600001},
        {"tiny steps are raised to 1 ms on repeats", {0.0, 0.0001, 0.0001}, 0.0, 1101},
        {"capped 2147483646 us after the last frame", {0.0, 0.04}, 10000.0, 40000 + std::int64_t{2147483646}},
        {"NaN counts as time 0", {nan, 0.04}, nan, 40001},
    };
    // The case name is streamed into each failure so the failing row of the table can be found.
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_duration_us(c.ts, c.next), c.want) << c.name;
    }
    // The repeated 0.04 counts as one more plausible 40 ms step, so the last frame sits at 120000
    // + 40000 = 160000. The same offset plus 1 is the 160001 expected in the table.
    EXPECT_EQ(last_frame_offset_us(std::vector<double>{0.00, 0.04, 0.04, 0.12}), 160000u);
    // A single frame is its own start, so its offset is 0 whatever its absolute time.
    EXPECT_EQ(last_frame_offset_us(std::vector<double>{3.0}), 0u);
}

TEST(NextEncodeBatch, SelectionRules) {
    struct Case {
        const char* name;
        std::vector<PendingChunk> queue;
        std::vector<std::vector<std::uint32_t>> batches;
    };
    // Drains a copy of the queue by calling next_encode_batch until it returns an empty batch. The
    // loop only ends because each call removes the chunks it returns from the deque.
    auto run = [](std::vector<PendingChunk> q) {
        std::deque<PendingChunk> dq(std::make_move_iterator(q.begin()), std::make_move_iterator(q.end()));
        std::vector<std::vector<std::uint32_t>> out;
        for (;;) {
            auto b = next_encode_batch(dq);
            if (b.empty()) break;
            out.push_back(indices(b));
        }
        return out;
    };
    std::vector<PendingChunk> nine;
    // Each chunk has two frames and starts 0.2 s after the previous one, so no time, skip or
    // format rule applies and only the limit of eight chunks splits them.
    for (std::uint32_t i = 0; i < 9; ++i) nine.push_back(chunk(i, {0.2 * i, 0.2 * i + 0.1}));

    std::vector<Case> cases;
    cases.push_back({"nine chunks: eight, then one", nine, {{0, 1, 2, 3, 4, 5, 6, 7}, {8}}});
    // A chunk with skipped frames at the front forms a batch of one; the chunks after it batch
    // normally.
    cases.push_back({"front chunk with skipped frames goes alone",
                     {chunk(0, {0.0}, 3), chunk(1, {0.1}), chunk(2, {0.2})},
                     {{0}, {1, 2}}});
    // A later chunk with skipped frames closes the batch before it. It then goes alone as a front
    // chunk, so three chunks give three batches.
    cases.push_back({"a second chunk with skipped frames ends the batch",
                     {chunk(0, {0.0}), chunk(1, {0.1}, 1), chunk(2, {0.2})},
                     {{0}, {1}, {2}}});
    // Chunks batch only while the pixel format stays the same, so the change at chunk 2 starts a
    // new batch.
    cases.push_back({"pixel format change at the third chunk",
                     {chunk(0, {0.0}, 0, 1), chunk(1, {0.1}, 0, 1), chunk(2, {0.2}, 0, 2), chunk(3, {0.3}, 0, 2)},
                     {{0, 1}, {2, 3}}});
    // A 31 s gap between chunks splits them, while the exactly 30 s gap in the next case still
    // batches, so the limit is inclusive.
    cases.push_back({"31 s apart: never one batch", {chunk(0, {0.0}), chunk(1, {31.0})}, {{0}, {1}}});
    cases.push_back({"exactly 30 s apart is allowed", {chunk(0, {0.0}), chunk(1, {30.0})}, {{0, 1}}});
    // Chunks without timestamps count as duration 1 and do not close the batch, even when followed
    // by a chunk at 5 s.
    cases.push_back(
        {"chunks without timestamps batch (duration 1)", {chunk(0, {}), chunk(1, {}), chunk(2, {5.0})}, {{0, 1, 2}}});
    // Batches keep arrival order; chunk_index is neither sorted nor required to be consecutive.
    cases.push_back({"non-consecutive indices in arrival order", {chunk(7, {0.0}), chunk(3, {0.1})}, {{7, 3}}});
    for (auto& c : cases) {
        EXPECT_EQ(run(std::move(c.queue)), c.batches) << c.name;
    }
}

// take_batch applies the same selection as next_encode_batch: ten chunks split into 8 and 2. An
// empty queue returns an empty batch instead of blocking.
TEST(EncodeQueue, TakeBatchUnderLock) {
    EncodeQueue q;
    for (std::uint32_t i = 0; i < 10; ++i) q.push(chunk(i, {0.1 * i}));
    EXPECT_EQ(q.size(), 10u);
    EXPECT_EQ(q.take_batch().size(), 8u);
    EXPECT_EQ(q.take_batch().size(), 2u);
    EXPECT_TRUE(q.take_batch().empty());
}

TEST(NextBatchExtent, CompleteOnlyWhenItCannotGrow) {
    struct Case {
        const char* name;
        std::vector<PendingChunk> queue;
        BatchExtent want;
    };
    std::vector<PendingChunk> nine;
    for (std::uint32_t i = 0; i < 9; ++i) nine.push_back(chunk(i, {0.2 * i}));
    std::vector<PendingChunk> eight(nine.begin(), nine.begin() + 8);
    std::vector<PendingChunk> seven(nine.begin(), nine.begin() + 7);
    // next_batch_extent reports how many front chunks the next batch would take and whether that
    // batch is complete. Complete means it cannot grow: it holds eight chunks, or skipped frames,
    // a format change or a gap above 30 s closed it. Seven unblocked chunks and an empty queue
    // stay incomplete.
    const std::vector<Case> cases = {
        {"empty", {}, {0, false}},
        {"seven chunks could still grow", seven, {7, false}},
        {"eight chunks are a full batch", eight, {8, true}},
        {"nine chunks: the first eight", nine, {8, true}},
        {"a front chunk with skipped frames goes alone", {chunk(0, {0.0}, 2)}, {1, true}},
        {"a later chunk with skipped frames ends it", {chunk(0, {0.0}), chunk(1, {0.1}, 1)}, {1, true}},
        {"a pixel format change ends it", {chunk(0, {0.0}), chunk(1, {0.1}, 0, 1)}, {1, true}},
        {"a gap above 30 s ends it", {chunk(0, {0.0}), chunk(1, {0.1}), chunk(2, {31.0})}, {2, true}},
    };
    for (const auto& c : cases) {
        std::deque<PendingChunk> q(c.queue.begin(), c.queue.end());
        EXPECT_EQ(next_batch_extent(q), c.want) << c.name;
    }
}

// True when the waker was notified (its stored wake-up is consumed).
bool woken(const vessard::runtime::Waker& w) { return w->wait_blocking_until(std::chrono::steady_clock::now()); }

TEST(EncodeQueue, GathersChunksWhileABatchOfTheTraceEncodes) {
    using R = EncodeQueue::Readiness;
    EncodeQueue q;
    auto a = vessard::runtime::make_waker();
    auto b = vessard::runtime::make_waker();
    // A fresh queue with nothing pushed reports Empty.
    EXPECT_EQ(q.ready_or_wait(a), R::Empty);

    // Nothing encodes: a lone chunk goes at once.
    q.push(chunk(0, {0.0}));
    // With no batch in flight, a partial batch counts as ready, so a single chunk goes at once.
    EXPECT_EQ(q.ready_or_wait(a), R::Ready);
    EXPECT_EQ(indices(q.take_ready_batch(a).value()), (std::vector<std::uint32_t>{0}));

    // While it encodes, later chunks gather until a full batch is there.
    for (std::uint32_t i = 1; i <= 3; ++i) q.push(chunk(i, {0.1 * i}));
    // Batch {0} is now in flight and three queued chunks make an incomplete batch, so both workers
    // must wait.
    EXPECT_EQ(q.ready_or_wait(a), R::Wait);
    EXPECT_EQ(q.ready_or_wait(b), R::Wait);
    // Waiting shows as nullopt from take_ready_batch, unlike the engaged empty batch returned at
    // 188 for an empty queue.
    EXPECT_FALSE(q.take_ready_batch(b).has_value());
    // Four chunks still do not fill a batch. The push wakes only a, which registered first at 165,
    // and a then finds Wait again.
    q.push(chunk(4, {0.4}));
    EXPECT_TRUE(woken(a)) << "a push wakes the longest-waiting worker";
    EXPECT_FALSE(woken(b)) << "and only that one";
    EXPECT_EQ(q.ready_or_wait(a), R::Wait);
    // Chunks 5 to 10 bring the queue to ten, so the first eight form a full batch that goes
    // although a batch is in flight; two stay queued.
    for (std::uint32_t i = 5; i <= 10; ++i) q.push(chunk(i, {0.1 * i}));
    EXPECT_EQ(q.ready_or_wait(a), R::Ready);
    EXPECT_EQ(indices(q.take_ready_batch(a).value()), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(q.size(), 2u);
    (void)woken(a);
    (void)woken(b);

    // Two encodes now; the rest waits until one of them ends.
    EXPECT_EQ(q.ready_or_wait(a), R::Wait);
    // Two batches are in flight now. Each batch_done ends one; this first one wakes the waiting
    // worker a, while {9, 10} still waits for the other.
    q.batch_done();
    EXPECT_TRUE(woken(a));
    EXPECT_EQ(q.ready_or_wait(b), R::Wait) << "one batch still encodes";
    q.batch_done();
    // With no batch in flight, the partial batch {9, 10} becomes ready.
    EXPECT_EQ(q.ready_or_wait(b), R::Ready);
    EXPECT_EQ(indices(q.take_ready_batch(b).value()), (std::vector<std::uint32_t>{9, 10}));
    EXPECT_EQ(q.ready_or_wait(b), R::Empty);
    EXPECT_TRUE(q.take_ready_batch(b).value().empty());

    // A batch that a rule closes goes at once, while another still encodes.
    q.push(chunk(11, {0.0}));
    q.push(chunk(12, {31.0}));
    // Chunk 12 is 31 s after chunk 11, which closes and completes the batch {11}. It leaves at
    // once, although {9, 10} has not called batch_done.
    EXPECT_EQ(indices(q.take_ready_batch(b).value()), (std::vector<std::uint32_t>{11}));
    q.push(chunk(13, {31.1}, 2));
    // Chunk 13 has skipped frames, which closes {12} before it; 13 then forms a batch of its own.
    EXPECT_EQ(indices(q.take_ready_batch(b).value()), (std::vector<std::uint32_t>{12}));
    EXPECT_EQ(indices(q.take_ready_batch(b).value()), (std::vector<std::uint32_t>{13}))
        << "a chunk with frames to skip is a batch of its own";

    // Finishing lets a partial batch go and wakes every waiting worker.
    q.push(chunk(14, {32.0}));
    q.push(chunk(15, {32.1}));
    (void)woken(a);
    (void)woken(b);
    // Chunks 14 and 15 make an incomplete batch while batches are in flight, so both workers wait.
    // The woken calls just before clear wake-ups stored by earlier pushes, so the checks after
    // finish see only its own.
    EXPECT_EQ(q.ready_or_wait(a), R::Wait);
    EXPECT_EQ(q.ready_or_wait(b), R::Wait);
    // Unlike push, finish wakes every waiting worker, and it lets the partial batch go without
    // waiting for batch_done.
    q.finish();
    EXPECT_TRUE(woken(a));
    EXPECT_TRUE(woken(b));
    EXPECT_EQ(indices(q.take_ready_batch(a).value()), (std::vector<std::uint32_t>{14, 15}));
}

TEST(SegmentDurations, NeighbourRule) {
    auto seg = [](std::vector<double> ts, std::int64_t span) {
        EncodedSegment s;
        s.frame_timestamps = std::move(ts);
        s.duration_us = span;
        return s;
    };
    SegmentMap m;
    // segment_durations returns one duration per segment except the last, in key order, so zero or
    // one segment gives none.
    EXPECT_TRUE(segment_durations(m).empty());
    m.emplace(0, seg({0.0}, 400000));
    EXPECT_TRUE(segment_durations(m).empty());
    m.emplace(8, seg({0.5}, 400000));
    m.emplace(16, seg({0.9}, 400000));
    // The first entry is the 0.5 s from segment 0's first frame to segment 8's. The second is
    // 400001, one more than segment 8's own 400000 span, rather than the 0.4 s gap to segment 16.
    EXPECT_EQ(segment_durations(m), (std::vector<std::int64_t>{500000, 400001}));

    SegmentMap no_ts;
    no_ts.emplace(0, seg({}, 70000));
    no_ts.emplace(1, seg({3.0}, 0));
    // A segment without timestamps still gets its span plus one (70000 + 1). The last segment's
    // zero span does not matter because it gets no entry.
    EXPECT_EQ(segment_durations(no_ts), (std::vector<std::int64_t>{70001}));
}

}  // namespace

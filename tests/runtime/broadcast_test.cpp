// Broadcast: exact lag counts, continuing from the oldest kept value,
// "closed" after every sender, independent receivers, many threads.
#include "tests/runtime/support.hpp"
#include "vessard/src/runtime/broadcast.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace vessard::runtime;
using namespace std::chrono_literals;
using kit_test::Watchdog;

// Each case sends `sent` values into a ring of `capacity`, and the lag equals sent minus capacity
// when positive. For example, capacity 4 with 10 sent skips 6 and then yields 6 to 9. With 4 sent
// nothing is skipped and reading starts at 0.
TEST(Broadcast, LaggedByTheExactNumberThenOldestKept) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::uint64_t lagged;  // 0: no lag
        int first;             // first value received after the lag
    };
    for (auto c : {Case{4, 10, 6, 6}, Case{4, 4, 0, 0}, Case{4, 5, 1, 1}, Case{1, 3, 2, 2}, Case{256, 300, 44, 44}}) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
        auto [tx, rx] = broadcast::channel<int>(c.capacity);
        // With rx as the only receiver, each successful send reports 1.
        for (int i = 0; i < c.sent; ++i) ASSERT_EQ(tx.send(i).value(), 1u);
        if (c.lagged) {
            auto lag = rx.try_recv();
            ASSERT_FALSE(lag.has_value());
            EXPECT_TRUE(lag.error().is_lagged());
            EXPECT_EQ(lag.error().skipped, c.lagged);
            EXPECT_EQ(lag.error().debug(), "Lagged(" + std::to_string(c.lagged) + ")");
            EXPECT_EQ(lag.error().display(), "channel lagged by " + std::to_string(c.lagged));
        }
        // After the lag, reading continues from the oldest value still kept, c.first.
        for (int i = c.first; i < c.sent; ++i) ASSERT_EQ(rx.try_recv().value(), i);
        auto empty = rx.try_recv();
        EXPECT_TRUE(!empty && empty.error().is_empty());
        // Lagging again later is counted afresh.
        for (int i = 0; i < static_cast<int>(c.capacity) + 2; ++i) (void)tx.send(1000 + i);
        // The receiver is caught up, so capacity + 2 further sends overwrite 1000 and 1001. That
        // gives a fresh lag of exactly 2, followed by 1002.
        auto again = rx.try_recv();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().skipped, 2u);
        EXPECT_EQ(rx.try_recv().value(), 1002);
    }
}

// The channel reports closed only after both tx and its copy tx2 are released and every kept value
// has been read.
TEST(Broadcast, ClosedOnlyAfterEverySenderAndEverythingRead) {
    Watchdog dog("broadcast close");
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = broadcast::channel<int>(2);
        // The copy keeps the channel open after tx.release(), so receives see empty rather than
        // closed.
        auto tx2 = tx;
        (void)tx.send(1);
        (void)tx.send(2);
        (void)tx.send(3);  // 1 is overwritten
        tx.release();
        // Capacity 2 with three sends loses 1, so the first recv is a lag error before 2 and 3.
        auto lagged = co_await rx.recv();
        EXPECT_TRUE(lagged.error().is_lagged());
        auto second = co_await rx.recv();
        EXPECT_EQ(second.value(), 2);
        auto third = co_await rx.recv();
        EXPECT_EQ(third.value(), 3);
        EXPECT_TRUE(rx.try_recv().error().is_empty());  // tx2 is alive
        // The last sender goes while the receiver waits.
        auto dropper = spawn([tx2 = std::move(tx2)]() mutable -> Task<void> {
            co_await sleep_for(1ms);
            (void)tx2.send(4);
            tx2.release();
        });
        auto fourth = co_await rx.recv();
        EXPECT_EQ(fourth.value(), 4);
        auto closed = co_await rx.recv();
        EXPECT_TRUE(!closed && closed.error().is_closed());
        EXPECT_EQ(closed.error().display(), "channel closed");
        EXPECT_TRUE(rx.try_recv().error().is_closed());
        (void)co_await dropper.join();
    });
}

// With no receiver, send fails and hands the value back in its error. A receiver subscribed
// afterwards does not see that value.
TEST(Broadcast, SendWithoutReceiversGivesTheValueBackAndIsNotReplayed) {
    auto [tx, rx] = broadcast::channel<std::string>(4);
    { auto gone = std::move(rx); }
    // Destroying the only receiver drops the count to zero.
    EXPECT_EQ(tx.receiver_count(), 0u);
    auto r = tx.send("lost");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, "lost");
    // A new subscriber starts at the current end, so it sees only later sends.
    auto late = tx.subscribe();
    EXPECT_TRUE(late.try_recv().error().is_empty());
    EXPECT_EQ(tx.send("seen").value(), 1u);
    EXPECT_EQ(late.try_recv().value(), "seen");
}

// The fast receiver reads each value as it is sent. The slow one, with capacity 3 and six sends,
// lags by 3 and resumes at 3.
TEST(Broadcast, ReceiversAreIndependent) {
    auto [tx, slow] = broadcast::channel<int>(3);
    auto fast = tx.subscribe();
    for (int i = 0; i < 6; ++i) {
        (void)tx.send(i);
        EXPECT_EQ(fast.try_recv().value(), i);
    }
    EXPECT_TRUE(fast.try_recv().error().is_empty());
    EXPECT_EQ(slow.try_recv().error().skipped, 3u);
    EXPECT_EQ(slow.try_recv().value(), 3);
    // A copy continues where the original stands; resubscribe starts afresh.
    auto copy = slow;
    auto fresh = slow.resubscribe();
    EXPECT_EQ(slow.try_recv().value(), 4);
    EXPECT_EQ(copy.try_recv().value(), 4);
    EXPECT_TRUE(fresh.try_recv().error().is_empty());
    // The four receivers counted are fast, slow, copy and fresh.
    EXPECT_EQ(tx.receiver_count(), 4u);
}

// Several publishers on plain threads, receivers on tasks: every receiver sees
// each publisher's values in order, and what it received plus what it was told
// it missed is exactly what was sent.
TEST(Broadcast, ConcurrentPublishersAndReceiversAccountForEveryValue) {
    Watchdog dog("broadcast stress");
    Runtime rt(4);
    constexpr int kPublishers = 4, kPerPublisher = 4000, kReceivers = 4;
    // Each value is a pair of publisher index and sequence number.
    auto [tx, first_rx] = broadcast::channel<std::pair<int, int>>(16);
    std::vector<broadcast::Receiver<std::pair<int, int>>> receivers;
    receivers.push_back(std::move(first_rx));
    for (int r = 1; r < kReceivers; ++r) receivers.push_back(tx.subscribe());

    std::vector<JoinHandle<std::uint64_t>> readers;
    for (auto& rx : receivers) {
        // Each reader checks that every publisher's sequence strictly rises, since lags may skip
        // some values. It counts received values plus reported skips and returns the total once
        // the channel is closed.
        readers.push_back(spawn([rx = std::move(rx)]() mutable -> Task<std::uint64_t> {
            std::vector<int> last(kPublishers, -1);
            std::uint64_t accounted = 0;
            for (;;) {
                auto v = co_await rx.recv();
                if (v) {
                    EXPECT_GT(v->second, last[v->first]);
                    last[v->first] = v->second;
                    ++accounted;
                } else if (v.error().is_lagged()) {
                    accounted += v.error().skipped;
                } else {
                    EXPECT_TRUE(v.error().is_closed());
                    co_return accounted;
                }
            }
        }));
    }
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        // Each thread owns a copy of tx, so the channel closes only after the main handle is
        // released and every thread's copy is destroyed.
        publishers.emplace_back([tx, p] {
            for (int i = 0; i < kPerPublisher; ++i) (void)tx.send({p, i});
        });
    }
    tx.release();
    for (auto& t : publishers) t.join();
    // Every reader must account for 4 × 4000 = 16000 values.
    for (auto& h : readers) EXPECT_EQ(h.join_blocking().value(), std::uint64_t{kPublishers * kPerPublisher});
}

// Waiting on the first of several inputs with one shared waker: inputs are
// checked with try_recv in priority order, and no item is ever lost.
#include "tests/runtime/support.hpp"
#include "vessard/src/runtime/broadcast.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard/src/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace vessard::runtime;
using namespace std::chrono_literals;
using kit_test::Watchdog;

// All items are queued before the loop starts, so every input is ready at once and the order of
// the try_recv checks alone decides what is taken first.
TEST(Select, InputsReadyAtOnceAreTakenInPriorityOrder) {
    Watchdog dog("select priority");
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto [high_tx, high] = mpsc::channel<int>(8);
        auto [low_tx, low] = mpsc::unbounded_channel<int>();
        auto [bus_tx, bus] = broadcast::channel<int>(8);
        // Three items go to each input; try_send on the bounded channel succeeds because its
        // capacity of 8 is larger than 3.
        for (int i = 0; i < 3; ++i) {
            (void)low_tx.send(100 + i);
            (void)bus_tx.send(200 + i);
            (void)high_tx.try_send(i);
        }
        // One waker is set on all three receivers, so a send on any of them wakes the single await
        // below.
        auto waker = make_waker();
        high.set_waker(waker);
        low.set_waker(waker);
        bus.set_waker(waker);
        std::vector<int> order;
        // Nine is three inputs times three items; each pass takes at most one item and restarts
        // from `high`, so `high` drains fully before `bus` is read.
        while (order.size() < 9) {
            if (auto v = high.try_recv()) {
                order.push_back(*v);
            } else if (auto b = bus.try_recv()) {
                order.push_back(*b);
            } else if (auto l = low.try_recv()) {
                order.push_back(*l);
            } else {
                // This is reached only when all three inputs were empty.
                co_await waker->notified();
            }
        }
        // The expected order is all of high (0 to 2), then all of bus (200 to 202), then all of
        // low (100 to 102).
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 200, 201, 202, 100, 101, 102}));
    });
}

// Producers on threads and tasks feed four inputs at once while one task
// selects over them; every item arrives exactly once and in its input's order,
// and the loop ends when every input is closed.
TEST(Select, NoItemIsLostWhenSeveralInputsAreReadyAtOnce) {
    Watchdog dog("select stress");
    Runtime rt(4);
    constexpr int kItems = 3000;
    // Capacity 4 keeps the channel full most of the time, so a_thread's send_blocking keeps
    // blocking while the selector drains it.
    auto [a_tx, a] = mpsc::channel<int>(4);
    auto [b_tx, b] = mpsc::unbounded_channel<int>();
    auto [c_tx, c] = broadcast::channel<int>(kItems + 1);  // big enough never to lag
    // The watch starts at 0 and the writer sends 1 to kItems, so every value the selector observes
    // must be larger than the last one.
    auto [w_tx, w] = watch::channel<int>(0);

    auto selector = spawn([a = std::move(a), b = std::move(b), c = std::move(c), w = std::move(w)]() mutable
                          -> Task<std::vector<int>> {
        auto waker = make_waker();
        a.set_waker(waker);
        b.set_waker(waker);
        c.set_waker(waker);
        w.set_waker(waker);
        std::vector<int> counts(4, 0);
        int last_watch = 0;
        bool a_open = true, b_open = true, c_open = true, w_open = true;
        // The loop only ends once each input has reported closed, so every item queued before
        // closing is drained first.
        while (a_open || b_open || c_open || w_open) {
            if (a_open) {
                if (auto v = a.try_recv()) {
                    EXPECT_EQ(*v, counts[0]++);
                    // After any received item, `continue` restarts the checks from `a` instead of
                    // waiting, so nothing still queued on another input is left behind.
                    continue;
                } else if (v.error() == mpsc::TryRecvError::Disconnected) {
                    a_open = false;
                }
            }
            if (b_open) {
                if (auto v = b.try_recv()) {
                    EXPECT_EQ(*v, counts[1]++);
                    continue;
                } else if (v.error() == mpsc::TryRecvError::Disconnected) {
                    b_open = false;
                }
            }
            if (c_open) {
                if (auto v = c.try_recv()) {
                    EXPECT_EQ(*v, counts[2]++);
                    continue;
                } else if (v.error().is_closed()) {
                    c_open = false;
                } else {
                    // The other error here is an empty queue; lagging cannot happen with kItems +
                    // 1 slots.
                    EXPECT_FALSE(v.error().is_lagged());
                }
            }
            if (w_open) {
                // A watch keeps only its latest value, so intermediate values can be skipped;
                // counts[3] counts observations only until it is replaced below.
                if (w.has_changed()) {
                    int v = w.borrow_and_update();
                    EXPECT_GT(v, last_watch);
                    last_watch = v;
                    ++counts[3];
                    continue;
                }
                // Closure is checked only after has_changed was false, so the final value is read
                // before the watch is marked closed.
                if (w.is_closed()) w_open = false;
            }
            // Once every input is closed nothing would notify again, so waiting then would hang.
            if (a_open || b_open || c_open || w_open) co_await waker->notified();
        }
        // Because skipped values are allowed, the watch's count becomes the last value seen;
        // ending on kItems proves the final send arrived.
        counts[3] = last_watch;
        co_return counts;
    });

    // When each producer's callable finishes and is destroyed, the sender it owns goes with it,
    // closing that input and letting the selector's loop end.
    std::thread a_thread([tx = std::move(a_tx)] {
        for (int i = 0; i < kItems; ++i) (void)tx.send_blocking(i);
    });
    std::thread b_thread([tx = std::move(b_tx)] {
        for (int i = 0; i < kItems; ++i) (void)tx.send(i);
    });
    auto c_task = spawn([tx = std::move(c_tx)]() mutable -> Task<void> {
        for (int i = 0; i < kItems; ++i) {
            (void)tx.send(i);
            // A short sleep every 256 sends lets the selector interleave with this producer
            // instead of finding the whole batch queued.
            if (i % 256 == 0) co_await sleep_for(10us);
        }
    });
    auto w_task = spawn([tx = std::move(w_tx)]() mutable -> Task<void> {
        for (int i = 1; i <= kItems; ++i) {
            tx.send(i);
            if (i % 256 == 0) co_await sleep_for(10us);
        }
    });
    a_thread.join();
    b_thread.join();
    EXPECT_TRUE(c_task.join_blocking().has_value());
    EXPECT_TRUE(w_task.join_blocking().has_value());
    // The selector finishes only after all four producers have closed their inputs.
    auto counts = selector.join_blocking().value();
    EXPECT_EQ(counts, (std::vector<int>{kItems, kItems, kItems, kItems}));
}

/*
 * Smoke tests for the runtime's main pieces, each driven from a task under block_on. The first
 * test covers a spawned value coming back through join, a panic turning into a join error that
 * carries its message, and abort on a sleeping task turning into a cancelled error. The second
 * passes values across tasks through an mpsc channel, a broadcast channel, a oneshot channel and
 * spawn_blocking.
 */
#include "vessard/src/runtime/broadcast.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/oneshot.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/panic.hpp"

#include <gtest/gtest.h>

using namespace vessard::runtime;
using namespace std::chrono_literals;

TEST(KitSmoke, SpawnJoinValueAndPanicAndCancel) {
    Runtime rt(2);
    auto r = rt.block_on([]() -> Task<int> {
        auto h = spawn([]() -> Task<int> { co_return 41; });
        auto v = co_await h.join();
        auto p = spawn([]() -> Task<void> {
            panic("boom");
            co_return;
        });
        auto pe = co_await p.join();
        EXPECT_TRUE(!pe && pe.error().is_panic());
        EXPECT_EQ(pe.error().panic_message(), "boom");
        auto c = spawn([]() -> Task<void> { co_await sleep_for(10s); });
        // The short sleep lets the spawned task reach its 10s sleep before abort is called.
        co_await sleep_for(5ms);
        c.abort();
        auto ce = co_await c.join();
        EXPECT_TRUE(!ce && ce.error().is_cancelled());
        // v holds 41 from the first task, so block_on returns 42.
        co_return *v + 1;
    });
    EXPECT_EQ(r, 42);
}

TEST(KitSmoke, ChannelsAcrossTasks) {
    Runtime rt(4);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = mpsc::channel<int>(4);
        // Capacity 4 makes the producer wait on the receiver; the recv loop ends once the
        // producer's captured sender is gone.
        auto prod = spawn([tx = std::move(tx)]() -> Task<void> {
            for (int i = 0; i < 1000; ++i) (void)co_await tx.send(i);
        });
        int expect = 0;
        while (auto v = co_await rx.recv()) {
            EXPECT_EQ(*v, expect++);
        }
        EXPECT_EQ(expect, 1000);
        (void)co_await prod.join();

        // Capacity 2 with five sends keeps only 3 and 4, so the first recv reports 3 skipped and
        // the next gives 3.
        auto [btx, brx] = broadcast::channel<int>(2);
        for (int i = 0; i < 5; ++i) (void)btx.send(i);
        auto lag = co_await brx.recv();
        EXPECT_TRUE(!lag && lag.error().is_lagged());
        EXPECT_EQ(lag.error().skipped, 3u);
        EXPECT_EQ(*(co_await brx.recv()), 3);

        auto [otx, orx] = oneshot::channel<int>();
        auto t = spawn([otx = std::move(otx)]() mutable -> Task<void> {
            co_await sleep_for(2ms);
            (void)otx.send(9);
        });
        EXPECT_EQ(*(co_await orx.recv()), 9);
        (void)co_await t.join();

        auto b = co_await spawn_blocking([] { return 5; });
        EXPECT_EQ(*b, 5);
    });
}

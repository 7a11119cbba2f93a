// The latched shutdown broadcast and the signal keeper, in process.
#include "vessard/src/lifecycle/shutdown.hpp"

#include "tests/runtime/support.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

using namespace vessard::lifecycle::shutdown;
using namespace vessard::runtime;
using namespace std::chrono_literals;

TEST(ShutdownSignal, ValuesAndDebugTexts) {
    EXPECT_EQ(static_cast<int>(ShutdownSignal::Sigterm), 0);
    EXPECT_EQ(static_cast<int>(ShutdownSignal::Sigint), 1);
    EXPECT_EQ(debug(ShutdownSignal::Sigterm), "Sigterm");
    EXPECT_EQ(debug(ShutdownSignal::Sigint), "Sigint");
    EXPECT_EQ(fmt::format("{}", ShutdownSignal::Sigint), "Sigint");
    vessard_shared::log::Field f("signal", ShutdownSignal::Sigterm);
    EXPECT_EQ(f.value, "Sigterm");
    EXPECT_EQ(from_signal_number(SIGTERM), ShutdownSignal::Sigterm);
    EXPECT_EQ(from_signal_number(SIGINT), ShutdownSignal::Sigint);
    EXPECT_EQ(from_signal_number(SIGHUP), std::nullopt);
}

TEST(ShutdownBroadcast, LateSubscriptionSeesTheFirstSignalAtOnceThenLiveOnes) {
    auto [tx, early] = shutdown_channel();
    EXPECT_EQ(tx.latched(), std::nullopt);
    auto before = tx.subscribe();
    EXPECT_TRUE(before.try_recv().error().is_empty());

    EXPECT_EQ(tx.send(ShutdownSignal::Sigint).value(), 2u);
    (void)tx.send(ShutdownSignal::Sigterm);
    EXPECT_EQ(tx.latched(), ShutdownSignal::Sigint);

    // Subscribed before: the signals in send order, each once.
    for (auto* rx : {&early, &before}) {
        EXPECT_EQ(rx->try_recv().value(), ShutdownSignal::Sigint);
        EXPECT_EQ(rx->try_recv().value(), ShutdownSignal::Sigterm);
        EXPECT_TRUE(rx->try_recv().error().is_empty());
    }
    // Subscribed after: the first signal at once, then only what comes next.
    auto late = tx.subscribe();
    auto again = late.resubscribe();
    EXPECT_EQ(late.try_recv().value(), ShutdownSignal::Sigint);
    EXPECT_TRUE(late.try_recv().error().is_empty());
    (void)tx.send(ShutdownSignal::Sigterm);
    EXPECT_EQ(late.try_recv().value(), ShutdownSignal::Sigterm);
    EXPECT_EQ(again.try_recv().value(), ShutdownSignal::Sigint);
    EXPECT_EQ(again.try_recv().value(), ShutdownSignal::Sigterm);

    // A signal sent while nobody listens is latched all the same.
    auto [tx2, rx2] = shutdown_channel();
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send(ShutdownSignal::Sigterm).has_value());
    auto late2 = tx2.subscribe();
    EXPECT_EQ(late2.try_recv().value(), ShutdownSignal::Sigterm);
}

// Subscriptions taken on many threads while the signal is sent: each sees it
// exactly once, either latched or broadcast.
TEST(ShutdownBroadcast, ConcurrentSubscribersSeeTheSignalExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        auto [tx, rx] = shutdown_channel();
        std::vector<std::vector<ShutdownReceiver>> taken(4);
        std::vector<std::thread> threads;
        for (auto& list : taken) {
            threads.emplace_back([&list, tx = tx] {
                for (int i = 0; i < 20; ++i) list.push_back(tx.subscribe());
            });
        }
        (void)tx.send(ShutdownSignal::Sigterm);
        for (auto& t : threads) t.join();
        for (auto& list : taken) {
            for (auto& sub : list) {
                ASSERT_EQ(sub.try_recv().value(), ShutdownSignal::Sigterm) << "round " << round;
                ASSERT_TRUE(sub.try_recv().error().is_empty()) << "round " << round;
            }
        }
    }
}

TEST(ShutdownKeeper, YieldsTheFirstSignalOrSigtermOnLagAndClose) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        {
            // Waiting before the signal.
            auto [tx, rx] = shutdown_channel();
            auto keeper = spawn([k = tx.subscribe()]() mutable { return await_shutdown_signal(std::move(k)); });
            co_await sleep_for(1ms);
            (void)tx.send(ShutdownSignal::Sigint);
            (void)tx.send(ShutdownSignal::Sigterm);
            auto kept = co_await keeper.join();
            EXPECT_EQ(kept.value(), ShutdownSignal::Sigint);
        }
        {
            // Started after the signal (a signal during start-up): yields it at once.
            auto [tx, rx] = shutdown_channel();
            (void)tx.send(ShutdownSignal::Sigint);
            auto late = tx.subscribe();
            auto kept = co_await await_shutdown_signal(std::move(late));
            EXPECT_EQ(kept, ShutdownSignal::Sigint);
        }
        {
            // Lagged: more than eight signals unread.
            auto [tx, rx] = shutdown_channel();
            for (int i = 0; i < 9; ++i) (void)tx.send(ShutdownSignal::Sigint);
            auto kept = co_await await_shutdown_signal(std::move(rx));
            EXPECT_EQ(kept, ShutdownSignal::Sigterm);
        }
        {
            // Closed: every sender gone without a signal.
            auto [tx, rx] = shutdown_channel();
            tx.release();
            auto kept = co_await await_shutdown_signal(std::move(rx));
            EXPECT_EQ(kept, ShutdownSignal::Sigterm);
        }
    });
}

// A task selecting over its work queue and a shutdown subscription taken after
// the signal stops at once, before taking any work.
TEST(ShutdownBroadcast, SelectLoopWithALateSubscriptionStopsAtOnce) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = shutdown_channel();
        (void)tx.send(ShutdownSignal::Sigterm);
        auto [work_tx, work_rx] = mpsc::unbounded_channel<int>();
        (void)work_tx.send(1);
        auto worker = spawn([shutdown = tx.subscribe(),
                             work = std::make_shared<mpsc::Receiver<int>>(std::move(work_rx))]() mutable -> Task<int> {
            auto waker = make_waker();
            shutdown.set_waker(waker);
            work->set_waker(waker);
            int handled = 0;
            for (;;) {
                if (auto s = shutdown.try_recv()) co_return handled;
                if (auto w = work->try_recv()) {
                    ++handled;
                    continue;
                }
                co_await waker->notified();
            }
        });
        auto handled = co_await worker.join();
        EXPECT_EQ(handled.value(), 0);

        // And one subscribed before wakes when the signal comes.
        auto [tx2, rx2] = shutdown_channel();
        auto waiter = spawn([s = tx2.subscribe()]() mutable -> Task<bool> {
            auto waker = make_waker();
            s.set_waker(waker);
            for (;;) {
                if (auto r = s.try_recv()) co_return *r == ShutdownSignal::Sigint;
                co_await waker->notified();
            }
        });
        co_await sleep_for(1ms);
        (void)tx2.send(ShutdownSignal::Sigint);
        auto woke = co_await waiter.join();
        EXPECT_TRUE(woke.value());
    });
}

TEST(SignalStream, RejectsAnInvalidSignalNumber) {
    Runtime rt(1);
    auto s = SignalStream::listen(1000);
    EXPECT_FALSE(s.has_value());
}

// A capture task whose streams have both ended returns, releasing its sender.
TEST(SignalStream, CaptureReturnsOnceBothStreamsEnded) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        // SIGUSR1/SIGUSR2 stand in: nothing sends them, and the streams are closed.
        auto a = SignalStream::listen(SIGUSR1);
        auto b = SignalStream::listen(SIGUSR2);
        CO_ASSERT_TRUE(a && b);
        auto [tx, rx] = shutdown_channel();
        a->close();
        b->close();
        auto capture = spawn([a = std::move(*a), b = std::move(*b), tx = std::move(tx)]() mutable {
            return capture_shutdown_signal(std::move(a), std::move(b), std::move(tx));
        });
        auto r = co_await capture.join();
        EXPECT_TRUE(r.has_value());
        auto closed = co_await rx.recv();  // its sender was the last one
        EXPECT_TRUE(!closed && closed.error().is_closed());
    });
}

// Notify, oneshot, watch, semaphore and task group.
#include "tests/runtime/support.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/oneshot.hpp"
#include "vessard/src/runtime/semaphore.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/task_group.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard/src/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace vessard::runtime;
using namespace std::chrono_literals;
using kit_test::PanicReports;
using kit_test::Watchdog;

// Two notify_one calls should leave a single stored permit.
TEST(Notify, StoresOnePermitAndWakesWaiters) {
    Watchdog dog("notify");
    Runtime rt(4);
    rt.block_on([]() -> Task<void> {
        auto n = make_waker();
        n->notify_one();
        n->notify_one();  // at most one permit is kept
        // The stored permit is consumed at once, so the one-hour limit never runs; notified_for
        // yields false only on timeout.
        auto permit = co_await n->notified_for(1h);
        EXPECT_TRUE(permit);
        // Timing out here shows that the second notify_one added nothing.
        auto second_permit = co_await n->notified_for(1ms);
        EXPECT_FALSE(second_permit);

        // notify_waiters wakes every current waiter and stores nothing.
        std::atomic<int> woken{0};
        std::vector<JoinHandle<void>> waiters;
        for (int i = 0; i < 5; ++i) {
            // The waiters capture `woken` by reference; they are all joined below, before the body
            // ends.
            waiters.push_back(spawn([n, &woken]() -> Task<void> {
                co_await n->notified();
                ++woken;
            }));
        }
        // notify_waiters stores no permit, so a waiter that was not yet waiting when it ran would
        // miss it; repeating until all five have woken covers that race.
        while (woken.load() < 5) {
            n->notify_waiters();
            co_await sleep_for(100us);
        }
        for (auto& w : waiters) (void)co_await w.join();
        EXPECT_EQ(woken.load(), 5);
        // notify_waiters left no permit behind.
        auto leftover = co_await n->notified_for(1ms);
        EXPECT_FALSE(leftover);

        // A Notify that is not held by a shared_ptr works as well.
        Notify plain;
        // The thread may notify before or after the co_await begins; a stored permit covers the
        // earlier case.
        auto t = std::thread([&plain] { plain.notify_one(); });
        co_await plain.notified();
        t.join();
    });
    // Plain-thread waits.
    auto n = make_waker();
    // wait_blocking_until returns false when the deadline passes without a permit.
    EXPECT_FALSE(n->wait_blocking_until(std::chrono::steady_clock::now() + 1ms));
    auto t = std::thread([n] { n->notify_one(); });
    // This blocks the test thread itself; the other thread's notify_one ends it whether it ran
    // first or not.
    n->wait_blocking();
    t.join();
}

// Each of the 1000 rounds uses a fresh Notify and races a notifier thread against the waiter's
// registration; a lost wake-up leaves the join hanging until the Watchdog aborts.
TEST(Notify, NoWakeUpIsLostUnderRacingNotifications) {
    Watchdog dog("notify stress");
    Runtime rt(4);
    rt.block_on([]() -> Task<void> {
        // Each round: a waiter task, a notifier thread; the waiter must wake.
        for (int i = 0; i < 1000; ++i) {
            auto n = make_waker();
            auto waiter = spawn([n]() -> Task<void> { co_await n->notified(); });
            std::thread notifier([n] { n->notify_one(); });
            (void)co_await waiter.join();
            notifier.join();
        }
    });
}

TEST(Oneshot, ValueSenderDroppedAndReceiverGone) {
    Watchdog dog("oneshot");
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        {
            auto [tx, rx] = oneshot::channel<std::string>();
            // send succeeds with an empty value; on failure it hands the value back as its error.
            auto t = std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reply").has_value()); });
            auto reply = co_await rx.recv();
            EXPECT_EQ(reply.value(), "reply");
            t.join();
        }
        {
            auto [tx, rx] = oneshot::channel<int>();
            // Before anything is sent, try_recv reports Empty rather than a dropped sender.
            EXPECT_EQ(rx.try_recv().error().kind, oneshot::RecvError::Kind::Empty);
            // The sender lives only in this task's capture, so when the task ends after 1 ms it is
            // destroyed and the pending recv fails with sender dropped.
            auto dropper = spawn([tx = std::make_shared<oneshot::Sender<int>>(std::move(tx))]() -> Task<void> {
                co_await sleep_for(1ms);
            });
            auto r = co_await rx.recv();
            CO_ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().is_sender_dropped());
            EXPECT_EQ(r.error().display(), "sender dropped");
            (void)co_await dropper.join();
        }
        {
            auto [tx, rx] = oneshot::channel<int>();
            EXPECT_FALSE(tx.is_closed());
            { auto gone = std::move(rx); }
            EXPECT_TRUE(tx.is_closed());
            // Sending on a closed channel returns the value, here 8, inside the error.
            auto back = tx.send(8);
            CO_ASSERT_FALSE(back.has_value());
            EXPECT_EQ(back.error(), 8);
        }
        {
            auto [tx, rx] = oneshot::channel<int>();
            // A timed-out recv does not close the channel: the value sent afterwards is still
            // received.
            auto r = co_await rx.recv_for(1ms);
            EXPECT_EQ(r.error().kind, oneshot::RecvError::Kind::Timeout);
            EXPECT_EQ(r.error().display(), "timed out");
            (void)tx.send(1);
            auto late_value = co_await rx.recv_for(1h);
            EXPECT_EQ(late_value.value(), 1);
        }
    });
    // Outside the runtime, the blocking variants run on the test thread.
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_EQ(rx.recv_blocking_until(std::chrono::steady_clock::now() + 1ms).error().kind,
              oneshot::RecvError::Kind::Timeout);
    { auto gone = std::move(tx); }
    // With the sender gone, recv_blocking returns at once with sender dropped instead of waiting.
    EXPECT_TRUE(rx.recv_blocking().error().is_sender_dropped());
}

TEST(Watch, ReceiversSeeTheLatestValueAndClosed) {
    Watchdog dog("watch");
    Runtime rt(4);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = watch::channel<int>(0);
        EXPECT_FALSE(rx.has_changed());  // the initial value is not a change
        EXPECT_EQ(rx.borrow(), 0);
        tx.send(1);
        tx.send(2);
        EXPECT_TRUE(rx.has_changed());
        // Two sends before any read count as one change, and changed returns at once because it is
        // already pending.
        auto first_change = co_await rx.changed();
        EXPECT_TRUE(first_change);
        EXPECT_EQ(rx.borrow(), 2);  // only the latest value is kept
        EXPECT_FALSE(rx.has_changed());
        // subscribe marks the current value as seen, so the new receiver starts with no change.
        auto late = tx.subscribe();  // a new receiver has seen the current value
        EXPECT_FALSE(late.has_changed());
        EXPECT_EQ(late.borrow_and_update(), 2);
        EXPECT_EQ(tx.receiver_count(), 2u);

        // A writer on another task; the reader only ever sees newer values and
        // ends on the last one, then sees "closed".
        auto writer = spawn([tx = std::move(tx)]() mutable -> Task<void> {
            // The writer owns tx; when it finishes, tx is destroyed and the channel closes, which
            // ends the reader's loop.
            for (int i = 3; i <= 5000; ++i) {
                tx.send(i);
                // Sleeps every 500 sends let the reader run between bursts.
                if (i % 500 == 0) co_await sleep_for(50us);
            }
        });
        int last = 2;
        for (;;) {
            // changed returns false only once the sender is gone and no unseen value remains.
            bool changed = co_await rx.changed();
            if (!changed) break;
            int v = rx.borrow();
            EXPECT_GE(v, last);
            last = v;
        }
        // The last value is reported before closure, so the reader always ends on 5000.
        EXPECT_EQ(last, 5000);
        EXPECT_EQ(rx.borrow(), 5000);
        EXPECT_TRUE(rx.is_closed());
        // `late` has not read since value 2, so it still holds one pending change that it must
        // report before closure.
        EXPECT_TRUE(late.has_changed());
        auto pending_change = co_await late.changed();
        EXPECT_TRUE(pending_change);   // the pending change is still reported
        auto after_close = co_await late.changed();
        EXPECT_FALSE(after_close);  // then closed
        (void)co_await writer.join();
    });
}

TEST(Semaphore, PermitsAreRaiiAndTryAcquireFailsWhenExhausted) {
    auto sem = Semaphore::create(2);
    EXPECT_EQ(sem->total_permits(), 2u);
    {
        auto a = sem->try_acquire();
        auto b = sem->try_acquire();
        ASSERT_TRUE(a && b);
        EXPECT_FALSE(sem->try_acquire().has_value());
        EXPECT_EQ(sem->available_permits(), 0u);
        // Moving a permit transfers it without releasing it; the source becomes invalid.
        SemaphorePermit moved = std::move(*a);
        EXPECT_FALSE(a->valid());
        // Move-assignment first releases the permit `moved` already holds, raising the count from
        // 0 to 1.
        moved = std::move(*b);  // returns the permit `moved` held
        EXPECT_EQ(sem->available_permits(), 1u);
        // The first release raises the count from 1 to 2; the second is a no-op.
        moved.release();
        moved.release();  // only once
        EXPECT_EQ(sem->available_permits(), 2u);
        auto c = sem->try_acquire();
        EXPECT_EQ(sem->available_permits(), 1u);
    }
    // At scope end `c` returns its permit (1 to 2); the moved-from `a` and `b` return nothing.
    EXPECT_EQ(sem->available_permits(), 2u);
}

// 24 tasks each take a permit 100 times from a semaphore of 3.
TEST(Semaphore, AcquireWaitsAndBoundsConcurrency) {
    Watchdog dog("semaphore");
    Runtime rt(4);
    rt.block_on([]() -> Task<void> {
        constexpr std::size_t kPermits = 3;
        auto sem = Semaphore::create(kPermits);
        std::atomic<int> inside{0}, most{0}, done{0};
        TaskGroup<void> group;
        for (int t = 0; t < 24; ++t) {
            group.spawn([&, sem]() -> Task<void> {
                for (int i = 0; i < 100; ++i) {
                    // The permit is released when it is destroyed at the end of each iteration,
                    // after `inside` is decremented.
                    auto permit = co_await sem->acquire();
                    int now = ++inside;
                    int seen = most.load();
                    // This raises `most` to `now` unless another task already stored a larger
                    // value; on failure compare_exchange_weak reloads `seen`.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    // Sleeping while holding the permit on every tenth iteration makes the other
                    // tasks queue in acquire.
                    if (i % 10 == 0) co_await sleep_for(20us);
                    --inside;
                }
                ++done;
            });
        }
        while (auto r = co_await group.join_next()) EXPECT_TRUE(r->has_value());
        EXPECT_EQ(done.load(), 24);
        // More than kPermits tasks were never inside at once.
        EXPECT_LE(most.load(), static_cast<int>(kPermits));
        // All permits came back once every task had ended.
        EXPECT_EQ(sem->available_permits(), kPermits);
    });
}

TEST(TaskGroup, JoinNextYieldsEveryOutcomeThenNothing) {
    Watchdog dog("task group");
    PanicReports hook;
    Runtime rt(4);
    rt.block_on([]() -> Task<void> {
        TaskGroup<int> group;
        for (int i = 0; i < 6; ++i) {
            group.spawn([i]() -> Task<int> {
                // Sleeps of 100*(6-i) microseconds make later spawns finish first (i = 5 after 100
                // µs, i = 0 after 600 µs), so results are compared as a set.
                co_await sleep_for(std::chrono::microseconds(100 * (6 - i)));
                // The exception becomes a panic outcome carrying its message; the hook installed
                // above records the report.
                if (i == 2) throw std::runtime_error("task two failed");
                co_return i;
            });
        }
        EXPECT_EQ(group.size(), 6u);
        std::set<int> values;
        int panics = 0;
        while (auto r = co_await group.join_next()) {
            if (r->has_value()) {
                values.insert(r->value());
            } else {
                EXPECT_TRUE(r->error().is_panic());
                EXPECT_EQ(r->error().panic_message(), "task two failed");
                ++panics;
            }
        }
        EXPECT_EQ(values, (std::set<int>{0, 1, 3, 4, 5}));
        EXPECT_EQ(panics, 1);
        EXPECT_TRUE(group.empty());
        // On an empty group join_next returns an empty optional instead of waiting.
        auto nothing = co_await group.join_next();
        EXPECT_FALSE(nothing.has_value());
    });
}

TEST(TaskGroup, AbortAllShutdownAndDropCancelTheTasks) {
    Watchdog dog("task group abort");
    Runtime rt(4);
    rt.block_on([]() -> Task<void> {
        {
            TaskGroup<void> group;
            for (int i = 0; i < 4; ++i) group.spawn([]() -> Task<void> { co_await sleep_for(1h); });
            // The one-hour sleepers are aborted, and each outcome from join_next is a cancelled
            // error.
            group.abort_all();
            int cancelled = 0;
            while (auto r = co_await group.join_next()) cancelled += (!r->has_value() && r->error().is_cancelled());
            EXPECT_EQ(cancelled, 4);
        }
        {
            TaskGroup<void> group;
            for (int i = 0; i < 4; ++i) group.spawn([]() -> Task<void> { co_await sleep_for(1h); });
            // shutdown aborts the tasks and waits for them, leaving the group empty.
            co_await group.shutdown();
            EXPECT_TRUE(group.empty());
        }
        {
            // Dropping the group aborts its tasks: their captures go.
            auto [tx, rx] = oneshot::channel<int>();
            // The group's task gets a copy of `holder`; resetting the test's copy below leaves
            // that capture as the sender's only owner.
            auto holder = std::make_shared<oneshot::Sender<int>>(std::move(tx));
            {
                TaskGroup<void> group;
                group.spawn([holder]() -> Task<void> { co_await sleep_for(1h); });
                // `moved` takes the sleeping task, leaving `group` empty but still able to spawn
                // and join.
                TaskGroup<void> moved = std::move(group);  // the moved-from group stays usable
                group.spawn([]() -> Task<void> { co_return; });
                // Only the quick task is in `group`, so join_next returns it.
                auto quick = co_await group.join_next();
                EXPECT_TRUE(quick.has_value());
                holder.reset();
            }
            // When `moved` is destroyed it aborts the sleeper, its capture releases the sender,
            // and recv fails with sender dropped; otherwise this would wait an hour and the
            // Watchdog would abort.
            auto r = co_await rx.recv();
            EXPECT_TRUE(!r && r.error().is_sender_dropped());
        }
    });
}

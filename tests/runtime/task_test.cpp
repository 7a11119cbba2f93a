// Tasks and join handles: values, panics against cancellations, aborts at
// every kind of wait, the panic hook, blocking work and plain threads.
#include "tests/runtime/support.hpp"
#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/broadcast.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/oneshot.hpp"
#include "vessard/src/runtime/panic.hpp"
#include "vessard/src/runtime/semaphore.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/task_group.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard/src/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <pthread.h>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

using namespace vessard::runtime;
using namespace std::chrono_literals;
using kit_test::PanicReports;
using kit_test::Watchdog;

namespace {

// gnu::noinline keeps this function as its own stack frame, so its name can show up in the
// backtrace that PanicEndsOnlyItsTaskAndReachesTheHookWithABacktrace searches.
[[gnu::noinline]] void fail_in_budget_check() { panic("budget state"); }

}  // namespace

// Each outcome comes from joining one spawned task: a returned value, a thrown std::runtime_error,
// a thrown int, an abort during a one-hour sleep, and an abort after completion. At the end the
// hook must hold the two panics in order.
TEST(Task, JoinTellsValueFromPanicFromCancellation) {
    Watchdog dog("join outcomes");
    // Collects every report that reaches the panic hook while the test runs. The reports are read
    // back through reports() after block_on returns.
    PanicReports hook;
    Runtime rt(4);
    rt.block_on([]() -> Task<void> {
        auto ok = spawn([]() -> Task<std::string> {
            co_await sleep_for(1ms);
            co_return "value";
        });
        // join() suspends until the task ends and yields an expected-like result. value() is read
        // only on the success path.
        auto r = co_await ok.join();
        EXPECT_EQ(r.value(), "value");

        auto failing = spawn([]() -> Task<int> {
            co_await sleep_for(1ms);
            // A std::exception thrown from a task becomes a panic whose message is its what()
            // text. The quotes stay as they are in the message and in display().
            throw std::runtime_error("disk \"on\" fire");
        });
        auto f = co_await failing.join();
        EXPECT_TRUE(!f && f.error().is_panic() && !f.error().is_cancelled());
        EXPECT_EQ(f.error().panic_message(), "disk \"on\" fire");
        EXPECT_EQ(f.error().display(), "task panicked: disk \"on\" fire");
        // debug() escapes the inner quotes with backslashes, so the C++ literal needs a second
        // layer of escaping.
        EXPECT_EQ(f.error().debug(), "JoinError::Panic(\"disk \\\"on\\\" fire\")");

        auto odd = spawn([]() -> Task<void> {
            co_await sleep_for(1ms);
            // A thrown value that is not an exception still counts as a panic. It has no text to
            // carry, so the message falls back to "unknown panic".
            throw 42;
        });
        auto o = co_await odd.join();
        EXPECT_TRUE(!o && o.error().is_panic());
        EXPECT_EQ(o.error().panic_message(), "unknown panic");

        auto slow = spawn([]() -> Task<int> {
            co_await sleep_for(1h);
            co_return 1;
        });
        // The abort comes long before the hour ends. The join that follows returns Cancelled
        // instead of waiting out the sleep.
        slow.abort();
        auto c = co_await slow.join();
        EXPECT_TRUE(!c && c.error().is_cancelled() && !c.error().is_panic());
        EXPECT_EQ(c.error().display(), "task was cancelled");
        EXPECT_EQ(c.error().debug(), "JoinError::Cancelled");

        // Aborting a finished task changes nothing.
        auto done = spawn([]() -> Task<int> { co_return 5; });
        while (!done.is_finished()) co_await sleep_for(1ms);
        // The task has already produced 5, so this abort is a no-op and the join still delivers
        // the value.
        done.abort();
        auto kept = co_await done.join();
        EXPECT_EQ(kept.value(), 5);
    });
    // Two panics reached the hook; the cancellation did not.
    auto reports = hook.reports();
    // Only the two thrown tasks are reported. Neither abort produces a report.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "disk \"on\" fire");
    EXPECT_EQ(reports[1].message, "unknown panic");
}

// Every kind of wait a task can be in ends with a cancellation when the task
// is aborted, and the task's captures are released.
TEST(Task, AbortEndsEveryKindOfWait) {
    Watchdog dog("abort while waiting");
    PanicReports hook;
    Runtime rt(4);

    // A case pairs a name with a starter. The starter spawns a task that sends on `started` just
    // before entering its wait, and then returns the task's handle.
    struct Case {
        const char* name;
        std::function<JoinHandle<void>(mpsc::UnboundedSender<int> started)> start;
    };
    // Objects the waits refer to outlive the aborted tasks.
    auto notify = make_waker();
    // The single slot is filled at once by try_send(0), so the "mpsc send on a full channel" case
    // has to wait for room.
    auto [full_tx, full_rx] = mpsc::channel<int>(1);
    (void)full_tx.try_send(0);
    auto [idle_tx, idle_rx] = mpsc::channel<int>(4);
    auto [btx, brx] = broadcast::channel<int>(4);
    auto [wtx, wrx] = watch::channel<int>(0);
    // Nothing is ever sent on idle_tx, btx, wtx or otx, and nothing notifies `notify`. Each of
    // those waits can therefore end only through the abort.
    auto [otx, orx] = oneshot::channel<int>();
    // Zero permits, so acquire() can never succeed.
    auto sem = Semaphore::create(0);
    // Shared with the blocking job, which outlives the aborted task (and this test).
    auto release_blocking = std::make_shared<std::atomic<bool>>(false);

    const std::vector<Case> cases = {
        {"notify", [&](auto started) {
             return spawn([n = notify, started]() -> Task<void> {
                 (void)started.send(1);
                 co_await n->notified();
             });
         }},
        {"notify with deadline", [&](auto started) {
             return spawn([n = notify, started]() -> Task<void> {
                 (void)started.send(1);
                 (void)co_await n->notified_for(1h);
             });
         }},
        {"sleep", [&](auto started) {
             return spawn([started]() -> Task<void> {
                 (void)started.send(1);
                 co_await sleep_for(1h);
             });
         }},
        {"mpsc recv", [&](auto started) {
             // idle_rx is moved out of the test scope here, so this starter can run only once. The
             // shared_ptr keeps the capture copyable.
             return spawn([rx = std::make_shared<mpsc::Receiver<int>>(std::move(idle_rx)), started]() -> Task<void> {
                 (void)started.send(1);
                 (void)co_await rx->recv();
             });
         }},
        {"mpsc send on a full channel", [&](auto started) {
             // The task's copy of the sender tries to send into the slot already holding the 0, so
             // the send suspends.
             return spawn([tx = full_tx, started]() -> Task<void> {
                 (void)started.send(1);
                 (void)co_await tx.send(1);
             });
         }},
        {"broadcast recv", [&](auto started) {
             // mutable is needed because recv() is called on the captured subscription, which is
             // const in a non-mutable lambda.
             return spawn([rx = btx.subscribe(), started]() mutable -> Task<void> {
                 (void)started.send(1);
                 (void)co_await rx.recv();
             });
         }},
        {"watch changed", [&](auto started) {
             return spawn([rx = wtx.subscribe(), started]() mutable -> Task<void> {
                 (void)started.send(1);
                 (void)co_await rx.changed();
             });
         }},
        {"oneshot recv", [&](auto started) {
             return spawn([rx = std::make_shared<oneshot::Receiver<int>>(std::move(orx)), started]() -> Task<void> {
                 (void)started.send(1);
                 (void)co_await rx->recv();
             });
         }},
        {"semaphore acquire", [&](auto started) {
             return spawn([sem, started]() -> Task<void> {
                 (void)started.send(1);
                 (void)co_await sem->acquire();
             });
         }},
        {"join of another task", [&](auto started) {
             return spawn([started]() -> Task<void> {
                 // The inner task sleeps for an hour, so the outer join can end only through the
                 // abort.
                 auto inner = spawn([]() -> Task<void> { co_await sleep_for(1h); });
                 (void)started.send(1);
                 (void)co_await inner.join();
             });
         }},
        {"task group join_next", [&](auto started) {
             return spawn([started]() -> Task<void> {
                 // The group lives in the task's frame and has one hour-long member, so
                 // join_next() has nothing to return before the abort.
                 TaskGroup<void> group;
                 group.spawn([]() -> Task<void> { co_await sleep_for(1h); });
                 (void)started.send(1);
                 (void)co_await group.join_next();
             });
         }},
        {"spawn_blocking", [&](auto started) {
             // The flag is captured by both the task and the blocking job. The job spins until the
             // flag is set after block_on returns, so it is still running when its awaiting task
             // is aborted.
             return spawn([started, release_blocking]() -> Task<void> {
                 (void)started.send(1);
                 auto job = spawn_blocking([release_blocking] {
                     while (!*release_blocking) std::this_thread::sleep_for(1ms);
                 });
                 (void)co_await std::move(job);
             });
         }},
        {"check_cancelled in a busy loop", [&](auto started) {
             return spawn([started]() -> Task<void> {
                 (void)started.send(1);
                 // The loop has no exit of its own. Only the abort, noticed by check_cancelled(),
                 // can end it.
                 for (;;) co_await check_cancelled();
             });
         }},
    };

    rt.block_on([&]() -> Task<void> {
        for (const auto& c : cases) {
            // (No SCOPED_TRACE here: gtest keeps traces per thread, and a task
            // may resume on another worker.)
            auto [started_tx, started_rx] = mpsc::unbounded_channel<int>();
            // The starter takes started_tx by value, and release() then drops the test's own
            // sender. After that, the task's captured copy is the only sender left.
            auto handle = c.start(started_tx);
            started_tx.release();
            // This waits until the task has reached its wait, so the abort lands during the wait
            // and not before the task has run.
            auto began = co_await started_rx.recv();
            EXPECT_TRUE(began.has_value()) << c.name;
            handle.abort();
            auto r = co_await handle.join();
            // On failure the message shows either "finished" or the debug text of the unexpected
            // error.
            EXPECT_TRUE(!r && r.error().is_cancelled()) << c.name << ": " << (r ? "finished" : r.error().debug());
            // The aborted task's captures are gone: its copy of `started` too.
            auto after_abort = co_await started_rx.recv();
            // recv() returns empty only once every sender is gone. That proves destroying the
            // aborted task also destroyed its capture of `started`.
            EXPECT_FALSE(after_abort.has_value()) << c.name;
        }
    });
    *release_blocking = true;
    // The cancellations must not produce any panic report.
    EXPECT_TRUE(hook.reports().empty());
}

// An abort requested before the task has run at all (from a plain thread).
TEST(Task, AbortRightAfterSpawnFromPlainThread) {
    Watchdog dog("abort right after spawn");
    Runtime rt(4);
    auto n = make_waker();
    // Repeating 500 times exercises the race between a task's first run and an abort sent right
    // after spawn.
    for (int i = 0; i < 500; ++i) {
        // `n` is never notified, so only the abort can end this task.
        auto h = spawn([n]() -> Task<int> {
            co_await n->notified();
            co_return 1;
        });
        h.abort();
        // join_blocking blocks the plain test thread, which is not inside any task, until the
        // result is ready.
        auto r = h.join_blocking();
        ASSERT_TRUE(!r && r.error().is_cancelled()) << i;
    }
}

// A task aborted while a notification is on its way to it hands the
// notification on: the other waiter still gets the permit.
TEST(Task, AbortedWaiterPassesNotificationOn) {
    Watchdog dog("notification hand-over");
    Runtime rt(4);
    rt.block_on([]() -> Task<void> {
        for (int i = 0; i < 300; ++i) {
            // One permit, taken at once by try_acquire, so both spawned tasks have to queue on
            // acquire().
            auto sem = Semaphore::create(1);
            auto held = sem->try_acquire();
            auto [got_tx, got_rx] = oneshot::channel<int>();
            auto first = spawn([sem]() -> Task<void> { (void)co_await sem->acquire(); });
            // The short sleeps give `first` a chance to queue before `second`, so the released
            // permit normally goes to `first`.
            co_await sleep_for(std::chrono::microseconds(200));
            // The oneshot sender is moved into a shared_ptr so the task can capture it.
            auto second = spawn([sem, tx = std::make_shared<oneshot::Sender<int>>(std::move(got_tx))]() -> Task<void> {
                auto permit = co_await sem->acquire();
                (void)tx->send(1);
            });
            co_await sleep_for(std::chrono::microseconds(200));
            // The permit is returned to `first` while it is being aborted.
            auto releaser = std::thread([p = std::move(held)]() mutable { p.reset(); });
            first.abort();
            releaser.join();
            // The ten-second bound turns a lost permit into a failed expectation instead of a
            // hang.
            auto got = co_await got_rx.recv_for(10s);
            EXPECT_TRUE(got.has_value()) << "iteration " << i << ": permit lost with the aborted waiter";
            // The first lost permit ends the loop, leaving `first` and `second` unjoined.
            if (!got) co_return;
            (void)co_await first.join();
            (void)co_await second.join();
        }
    });
}

// The hook has recorded a panic by the time a joiner sees it, even when the
// hook is slow and the joiner runs on another worker.
TEST(Task, PanicReachesTheHookBeforeTheJoinerSeesIt) {
    Watchdog dog("panic before join");
    std::mutex mutex;
    int recorded = 0;
    // The hook sleeps 40 ms and then counts the report under the mutex. A join that raced ahead of
    // the hook would read a stale count.
    set_panic_hook([&](const PanicInfo&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        std::lock_guard lock(mutex);
        ++recorded;
    });
    Runtime rt(2);
    for (int round = 0; round < 5; ++round) {
        int seen = rt.block_on([&]() -> Task<int> {
            auto failing = spawn([]() -> Task<void> {
                // The throw happens before the first suspension. The unreachable co_return only
                // makes the lambda a coroutine.
                throw std::runtime_error("late hook");
                co_return;
            });
            // Join while the hook is still busy with the report.
            co_await sleep_for(5ms);
            auto r = co_await failing.join();
            EXPECT_TRUE(!r && r.error().is_panic());
            std::lock_guard lock(mutex);
            co_return recorded;
        });
        // Each round adds one report, so round 0 expects 1, round 4 expects 5.
        EXPECT_EQ(seen, round + 1);
    }
    // Clears the hook so the lambda, which refers to this test's locals, is not called by later
    // tests.
    set_panic_hook(nullptr);
}

TEST(Task, PanicEndsOnlyItsTaskAndReachesTheHookWithABacktrace) {
    Watchdog dog("panic hook");
    PanicReports hook;
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = mpsc::unbounded_channel<int>();
        // The sibling sends 20 values, one every 100 µs, while the failing task panics after about
        // 200 µs. The sibling must still reach its co_return of 20.
        auto sibling = spawn([tx]() -> Task<int> {
            for (int i = 0; i < 20; ++i) {
                co_await sleep_for(100us);
                (void)tx.send(i);
            }
            co_return 20;
        });
        auto failing = spawn([]() -> Task<void> {
            co_await sleep_for(200us);
            fail_in_budget_check();
        });
        auto f = co_await failing.join();
        EXPECT_TRUE(!f && f.error().is_panic());
        EXPECT_EQ(f.error().panic_message(), "budget state");
        auto sibling_result = co_await sibling.join();
        EXPECT_EQ(sibling_result.value(), 20);
    });
    auto reports = hook.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "budget state");
    // The backtrace is the one captured where panic() was called.
    EXPECT_NE(reports[0].backtrace.find("fail_in_budget_check"), std::string::npos) << reports[0].backtrace;

    // An exception that is not a Panic still gets a backtrace (the reporter's).
    rt.block_on([]() -> Task<void> {
        // The same runtime is reused for a second root task after the first has finished.
        auto h = spawn([]() -> Task<void> {
            co_await sleep_for(100us);
            throw std::logic_error("broken assumption");
        });
        (void)co_await h.join();
    });
    reports = hook.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].message, "broken assumption");
    EXPECT_FALSE(reports[1].backtrace.empty());
}

TEST(Task, BlockOnReturnsTheValueAndRethrowsARootPanic) {
    PanicReports hook;
    Runtime rt(2);
    // A root task's value is returned from block_on.
    EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }), 7);
    // A root task's exception is rethrown from block_on with its own type, here
    // std::runtime_error.
    EXPECT_THROW(rt.block_on([]() -> Task<void> {
                     co_await sleep_for(100us);
                     throw std::runtime_error("root failed");
                 }),
                 std::runtime_error);
}

TEST(Task, DroppedHandleDetachesTheTask) {
    Watchdog dog("detached task");
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = oneshot::channel<int>();
        // The handle returned by spawn is discarded at once, yet the task still runs and delivers
        // 3.
        spawn([tx = std::make_shared<oneshot::Sender<int>>(std::move(tx))]() -> Task<void> {
            co_await sleep_for(1ms);
            (void)tx->send(3);
        });
        auto sent = co_await rx.recv();
        EXPECT_EQ(sent.value(), 3);
    });
}

TEST(Task, SpawnBlockingGivesTheValueOrAPanic) {
    Watchdog dog("spawn_blocking");
    PanicReports hook;
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto caller = std::this_thread::get_id();
        // The job must run on a different thread from the coroutine that awaits it.
        auto walk = [caller] {
            EXPECT_NE(std::this_thread::get_id(), caller);
            return std::string("walked");
        };
        auto v = co_await spawn_blocking(std::move(walk));
        EXPECT_EQ(v.value(), "walked");

        int side = 0;
        // `side` lives in the coroutine frame and is read only after the job has been awaited.
        auto unit = co_await spawn_blocking([&side] { side = 9; });
        EXPECT_TRUE(unit.has_value());
        EXPECT_EQ(side, 9);

        // A throwing blocking job gives a panic error, not an exception at the await. It also
        // sends exactly one report to the hook.
        auto failed = co_await spawn_blocking([]() -> int { throw std::runtime_error("statvfs failed"); });
        EXPECT_TRUE(!failed && failed.error().is_panic());
        EXPECT_EQ(failed.error().panic_message(), "statvfs failed");
    });
    auto reports = hook.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "statvfs failed");
}

// Blocking jobs that wait on one another all run at once: the pool grows
// instead of starving them.
TEST(Task, SpawnBlockingRunsManyInterdependentJobs) {
    Watchdog dog("blocking pool growth");
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        constexpr int kJobs = 40;
        // Each job blocks in arrive_and_wait until all 40 have arrived. The test therefore
        // finishes only if 40 blocking jobs run at the same time.
        std::latch all_running(kJobs);
        TaskGroup<int> group;
        for (int i = 0; i < kJobs; ++i) {
            group.spawn([&all_running, i]() -> Task<int> {
                auto job = [&all_running, i] {
                    all_running.arrive_and_wait();
                    return i;
                };
                auto r = co_await spawn_blocking(std::move(job));
                co_return r.value();
            });
        }
        int sum = 0;
        while (auto r = co_await group.join_next()) sum += r->value();
        // The jobs return 0 to 39, so the sum is 40 * 39 / 2 = 780.
        EXPECT_EQ(sum, kJobs * (kJobs - 1) / 2);
    });
}

TEST(Task, SpawnThreadReportsItsPanicAndEndsOnlyItself) {
    PanicReports hook;
    std::atomic<int> ran{0};
    auto ok = spawn_thread("json-trace-writer", [&ran] {
        // Sixteen bytes holds 15 name characters plus the terminating nul.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        EXPECT_STREQ(name, "json-trace-writ");  // the system keeps 15 bytes
        ++ran;
    });
    // This overload takes no name. Its panic must reach the hook and end only this thread, so both
    // join() calls still return.
    auto bad = spawn_thread([&ran] {
        ++ran;
        panic("writer broke");
    });
    ok.join();
    bad.join();
    // Both threads ran, including the one that panicked.
    EXPECT_EQ(ran.load(), 2);
    auto reports = hook.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "writer broke");
}

// Tearing the runtime down with tasks still waiting destroys those tasks:
// their captures are released, and the objects they waited on stay usable.
TEST(Task, RuntimeTeardownReleasesWaitingTasks) {
    auto notify = make_waker();
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    auto [btx, brx] = broadcast::channel<int>(4);
    {
        // Destroying rt at the end of this block destroys the three still-waiting tasks.
        Runtime rt(2);
        rt.block_on([&]() -> Task<void> {
            spawn([notify]() -> Task<void> { co_await notify->notified(); });
            spawn([rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx))]() -> Task<void> {
                while (auto v = co_await rx->recv()) {
                }
            });
            spawn([brx = std::move(brx)]() mutable -> Task<void> { (void)co_await brx.recv(); });
            // The 2 ms sleep lets the detached tasks reach their waits before the root task ends.
            co_await sleep_for(2ms);
        });
    }
    // The waiter was destroyed with the runtime, so notifying now must touch nothing that is gone.
    notify->notify_one();
    auto sent = tx.send(5);
    // The only receiver was captured by a destroyed task, so the send fails and gives back the
    // value.
    ASSERT_FALSE(sent.has_value());  // the receiving task is gone
    EXPECT_EQ(sent.error().value, 5);
    // The only subscriber, brx, was moved into a destroyed task, so the broadcast send fails too.
    EXPECT_FALSE(btx.send(1).has_value());
}

// Intervals and their missed-tick behaviours, driven with explicit time points.
#include "tests/runtime/support.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace vessard::runtime;
using namespace std::chrono_literals;

// Each case uses a 10 ms period starting at t0. The first tick is consumed at t0, then poll_tick
// is repeated at `now` until it says no. For example, Burst at t0+35ms fires the ticks of 10, 20
// and 30 ms and leaves 40. Delay fires once and restarts at 35+10=45. Skip fires once and moves to
// the next point on the grid, 40.
TEST(Interval, MissedTicksFollowTheChosenBehavior) {
    // An hour after the clock's epoch, so t0 - 1ms is still a valid time point.
    const auto t0 = Clock::time_point{} + 1h;
    struct Case {
        const char* name;
        MissedTickBehavior behavior;
        Clock::time_point now;  // when the task polls after the first tick
        int due;                // ticks that fire at `now`
        Clock::time_point next;
    };
    const std::vector<Case> cases = {
        {"burst fires every missed tick", MissedTickBehavior::Burst, t0 + 35ms, 3, t0 + 40ms},
        {"delay restarts from the late tick", MissedTickBehavior::Delay, t0 + 35ms, 1, t0 + 45ms},
        {"skip keeps the original schedule", MissedTickBehavior::Skip, t0 + 35ms, 1, t0 + 40ms},
        {"skip exactly on a missed tick", MissedTickBehavior::Skip, t0 + 30ms, 1, t0 + 40ms},
        {"burst exactly on a missed tick", MissedTickBehavior::Burst, t0 + 30ms, 3, t0 + 40ms},
        {"delay on time", MissedTickBehavior::Delay, t0 + 10ms, 1, t0 + 20ms},
        {"skip on time", MissedTickBehavior::Skip, t0 + 10ms, 1, t0 + 20ms},
        {"not due yet", MissedTickBehavior::Skip, t0 + 9ms, 0, t0 + 10ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Interval iv(10ms, c.behavior, t0);
        EXPECT_EQ(iv.deadline(), t0);
        // Before the start nothing is due.
        EXPECT_FALSE(iv.poll_tick(t0 - 1ms));
        EXPECT_TRUE(iv.poll_tick(t0));  // the first tick is due at the start
        EXPECT_EQ(iv.deadline(), t0 + 10ms);
        int fired = 0;
        while (iv.poll_tick(c.now)) ++fired;
        EXPECT_EQ(fired, c.due);
        EXPECT_EQ(iv.deadline(), c.next);
    }
}

TEST(Interval, ResetAndDefaultStart) {
    const auto t0 = Clock::time_point{} + 1h;
    Interval iv(5s, MissedTickBehavior::Delay, t0);
    // A reset starts a new period from the given time: t0 + 1s + 5s = t0 + 6s.
    iv.reset(t0 + 1s);
    EXPECT_EQ(iv.deadline(), t0 + 6s);
    EXPECT_EQ(iv.period(), 5s);
    auto before = Clock::now();
    // Without a start time the first deadline is the current time, so it must fall between the two
    // clock readings.
    Interval now_iv(1s);
    EXPECT_GE(now_iv.deadline(), before);
    EXPECT_LE(now_iv.deadline(), Clock::now());
}

TEST(Interval, TickWaitsForTheDeadline) {
    kit_test::Watchdog dog("interval tick");
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto start = Clock::now();
        // With a 1 ms period the first tick is immediate. The next two need at least 2 ms, as
        // checked below.
        Interval iv(1ms, MissedTickBehavior::Skip, start);
        co_await iv.tick();  // at once
        co_await iv.tick();
        co_await iv.tick();
        EXPECT_GE(Clock::now(), start + 2ms);
        EXPECT_GT(iv.deadline(), start + 2ms);
        // sleep_until takes an absolute time point, not a duration.
        co_await sleep_until(start + 3ms);
        EXPECT_GE(Clock::now(), start + 3ms);
    });
}

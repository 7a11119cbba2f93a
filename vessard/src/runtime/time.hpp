// Timers: sleeps and periodic intervals.
#pragma once

#include "vessard/src/runtime/task.hpp"

#include <chrono>

namespace vessard::runtime {

using Clock = std::chrono::steady_clock;

Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// What an interval does when ticks were missed (the task was busy).
enum class MissedTickBehavior {
    Burst,  // fire the missed ticks at once, keeping the original schedule
    Delay,  // the next tick is one period after the late one
    Skip,   // drop the missed ticks; the next tick is the next one on the original schedule
};

// A periodic tick. The first tick is due at once (or after `first_delay`).
// Use `tick()` to wait, or `deadline()` + `poll_tick(now)` inside a select loop.
class Interval {
public:
    explicit Interval(Clock::duration period, MissedTickBehavior behavior = MissedTickBehavior::Burst);
    Interval(Clock::duration period, MissedTickBehavior behavior, Clock::time_point first);

    Task<void> tick();
    // When the next tick is due.
    Clock::time_point deadline() const { return next_; }
    // True (advancing the schedule) when a tick is due at `now`.
    bool poll_tick(Clock::time_point now = Clock::now());
    // The next tick is one period from now.
    void reset(Clock::time_point now = Clock::now());
    Clock::duration period() const { return period_; }

private:
    void advance(Clock::time_point now);
    Clock::duration period_;
    MissedTickBehavior behavior_;
    Clock::time_point next_;
};

}  // namespace vessard::runtime

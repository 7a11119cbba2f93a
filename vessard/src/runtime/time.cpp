/*
 * Implements sleeps as a one-shot steady timer on the awaiting coroutine's executor, and the
 * Interval schedule. tick() sleeps until the due time and then advances it. poll_tick() advances
 * only when the tick is already due. advance() picks the next due time according to the
 * missed-tick behavior.
 */
#include "vessard/src/runtime/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace vessard::runtime {

Task<void> sleep_until(Clock::time_point t) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration d) { return sleep_until(Clock::now() + d); }

Interval::Interval(Clock::duration period, MissedTickBehavior behavior)
    : Interval(period, behavior, Clock::now()) {}

Interval::Interval(Clock::duration period, MissedTickBehavior behavior, Clock::time_point first)
    : period_(period), behavior_(behavior), next_(first) {}

Task<void> Interval::tick() {
    if (Clock::now() < next_) co_await sleep_until(next_);
    advance(Clock::now());
}

bool Interval::poll_tick(Clock::time_point now) {
    if (now < next_) return false;
    advance(now);
    return true;
}

void Interval::reset(Clock::time_point now) { next_ = now + period_; }

void Interval::advance(Clock::time_point now) {
    switch (behavior_) {
        case MissedTickBehavior::Burst:
            next_ += period_;
            break;
        case MissedTickBehavior::Delay:
            next_ = now + period_;
            break;
        case MissedTickBehavior::Skip: {
            auto late = now - next_;
            // Example: period 10ms, next_ at 100ms, now 125ms gives late 25ms and missed 2, so
            // next_ becomes 130ms. A zero period takes missed as 0 so that nothing is divided by
            // zero.
            auto missed = period_.count() > 0 ? late / period_ : 0;
            next_ += period_ * (missed + 1);
            break;
        }
    }
}

}  // namespace vessard::runtime

// The dispatcher's clocks: the monotonic clock of arrivals, holdback,
// retention and idleness, and the wall clock of force-close stop times.
// The daemon uses the system clocks; tests drive a clock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace vessard::pipeline::dispatcher {

class DispatcherClock {
public:
    virtual ~DispatcherClock() = default;
    // The monotonic clock.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // The wall clock in nanoseconds since the Unix epoch (UTC).
    virtual std::int64_t wall_now_ns() const = 0;
};

// steady_clock and system_clock; a wall time that does not fit in signed
// 64-bit nanoseconds is the largest value, one before the epoch is 0.
std::shared_ptr<const DispatcherClock> system_dispatcher_clock();

}  // namespace vessard::pipeline::dispatcher

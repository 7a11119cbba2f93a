/*
 * Provides the process-wide system clock: steady_clock for the monotonic readings and system_clock
 * converted to signed 64-bit nanoseconds, saturating, for wall times.
 */
#include "vessard/src/pipeline/dispatcher/clock.hpp"

#include <limits>

namespace vessard::pipeline::dispatcher {

namespace {

class SystemClock final : public DispatcherClock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

    std::int64_t wall_now_ns() const override {
        using namespace std::chrono;
        auto since_epoch = system_clock::now().time_since_epoch();
        if (since_epoch.count() < 0) return 0;
        // system_clock counts in nanoseconds here; anything coarser could
        // overflow the conversion, so convert with a saturating check.
        auto secs = duration_cast<seconds>(since_epoch);
        // A seconds count at or above this bound would overflow int64 nanoseconds, so the wall
        // time saturates to the largest value instead.
        constexpr auto kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
        if (secs.count() >= kMaxSecs) return std::numeric_limits<std::int64_t>::max();
        return duration_cast<nanoseconds>(since_epoch).count();
    }
};

}  // namespace

std::shared_ptr<const DispatcherClock> system_dispatcher_clock() {
    // A function-local static: built on the first call, then shared by every caller.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace vessard::pipeline::dispatcher

/*
 * Splits a list of microsecond frame offsets at a nanosecond boundary by scanning from the front.
 * The offsets need not be sorted: the first frame at or after the boundary decides the split.
 */
#include "vessard_shared/src/video_boundary.hpp"

#include <limits>

namespace vessard_shared::video_boundary {

std::size_t frames_before_boundary(std::span<const std::uint32_t> offsets_us, std::int64_t base_ns,
                                   std::int64_t boundary_ns) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < offsets_us.size(); ++i) {
        // At most 4294967295000: the product fits, and only the sum can overflow (upward).
        const std::int64_t offset_ns = static_cast<std::int64_t>(offsets_us[i]) * 1000;
        // With base_ns at the i64 maximum, any offset saturates to max, so that frame counts as at
        // or after every boundary.
        const std::int64_t t = base_ns > max - offset_ns ? max : base_ns + offset_ns;
        if (t >= boundary_ns) return i;
    }
    return offsets_us.size();
}

}  // namespace vessard_shared::video_boundary

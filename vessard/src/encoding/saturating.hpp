// Unsigned sums that stop at the largest value instead of wrapping (byte and
// frame totals, timestamps near the end of the range).
#pragma once

#include <cstdint>
#include <limits>

namespace vessard::encoding {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

}  // namespace vessard::encoding

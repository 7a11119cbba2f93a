/*
 * Checks frames_before_boundary against a table of offsets, base time, boundary and expected
 * count. As the cases show, frame i falls at base + offsets[i] * 1000, that sum saturates at
 * INT64_MAX, and the count stops at the first frame at or past the boundary.
 */
#include "vessard_shared/src/video_boundary.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using vessard_shared::video_boundary::frames_before_boundary;

TEST(FramesBeforeBoundary, CaseTable) {
    struct Case {
        std::vector<std::uint32_t> offsets;
        std::int64_t base;
        std::int64_t boundary;
        std::size_t expected;
    };
    constexpr std::int64_t max = INT64_MAX;
    // Example: offsets {0,10,20} at base 1000 give 1000, 11000 and 21000; boundary 11000 stops at
    // the second frame, so the count is 1.
    const Case cases[] = {
        {{0, 10, 20}, 1000, 11000, 1},
        {{0, 10, 20}, 1000, 30000, 3},
        {{0, 10, 20}, 1000, 21000, 2},   // at the boundary counts as after it
        {{0, 10, 20}, 1000, 1000, 0},
        {{0, 10, 20}, 1000, -5, 0},
        {{}, 0, 0, 0},
        {{}, 0, max, 0},
        {{1}, 9223372036854775800, max, 0},  // the sum saturates
        {{1, 2}, 9223372036854775800, 9223372036854775801, 0},
        {{0, 1}, 9223372036854775800, max, 1},
        {{5, 1}, 0, 3000, 0},   // not assumed sorted: the first qualifying frame wins
        {{1, 5, 2}, 0, 3000, 1},
        {{4294967295u}, 0, 4294967295000, 0},
        {{4294967295u}, 0, 4294967295001, 1},
        {{0, 1}, -2000, -1000, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frames_before_boundary(c.offsets, c.base, c.boundary), c.expected)
            << "base " << c.base << " boundary " << c.boundary << " size " << c.offsets.size();
}

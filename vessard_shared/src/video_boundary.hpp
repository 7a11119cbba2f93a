// Splitting a video chunk's frames at a time boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vessard_shared::video_boundary {

// The index of the first frame published at or after `boundary_ns`, frame i
// being published at base_ns + offsets_us[i] * 1000 (saturating at the
// largest i64); offsets_us.size() when there is none (0 for an empty list).
// Scans from the front; the first qualifying frame wins.
std::size_t frames_before_boundary(std::span<const std::uint32_t> offsets_us, std::int64_t base_ns,
                                   std::int64_t boundary_ns);

}  // namespace vessard_shared::video_boundary

// How many processors this process may run on: the CPU affinity mask, and
// the cgroup CPU quota where one is set (cgroup v2 `cpu.max`, else v1
// `cpu.cfs_quota_us` / `cpu.cfs_period_us`), rounded up. The thread and
// encode counts are sized from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vessard::runtime {

// None when nothing can be learnt (no affinity mask and no processor count).
std::optional<std::size_t> available_parallelism();

namespace detail {
// The quota of a cgroup v2 `cpu.max` text ("max 100000", "150000 100000"),
// rounded up to whole processors; none when unlimited or unreadable.
std::optional<std::size_t> cpu_max_quota(std::string_view text);
// The same from cgroup v1 quota and period texts ("-1" is unlimited).
std::optional<std::size_t> cfs_quota(std::string_view quota_us, std::string_view period_us);
}  // namespace detail

}  // namespace vessard::runtime

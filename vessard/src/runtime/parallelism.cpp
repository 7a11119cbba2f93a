/*
 * Works out how many processors the process may use. The affinity mask is read first, with
 * hardware_concurrency as a fallback. The result is then capped by a cgroup CPU quota. The v2
 * quota is read from the process's own group and each of its parents, taking the tightest limit;
 * if none is found, the v1 quota and period files are used. The text parsers are exposed in
 * detail.
 */
#include "vessard/src/runtime/parallelism.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vessard::runtime {

namespace detail {
namespace {

// Trims trailing newlines and spaces and leading spaces, then requires the whole rest to be one
// integer. So "100000\n" gives 100000, while "12ab" or "" gives none.
std::optional<long long> parse_integer(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Rounds up to whole processors, with a floor of one. For example, 150000 over 100000 gives
// (150000 + 99999) / 100000 = 2. A quota of zero or below, such as the v1 "-1", means no limit.
std::optional<std::size_t> quota_processors(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<std::size_t>(std::max<long long>(1, (quota + period - 1) / period));
}

std::optional<std::string> read_small_file(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The cgroup v2 path of this process ("0::/some/group"), if any.
std::optional<std::string> cgroup_v2_path() {
    auto text = read_small_file("/proc/self/cgroup");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the v2 line starts with "0::". The rest of that line is the group path.
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return std::nullopt;
}

std::optional<std::size_t> cgroup_quota() {
    if (auto rel = cgroup_v2_path()) {
        // The group's own limit, then each parent's: the tightest one holds.
        std::optional<std::size_t> tightest;
        std::string group = *rel;
        for (;;) {
            // Walks from the group up to the root. For "/a/b" it reads /sys/fs/cgroup/a/b/cpu.max,
            // then /sys/fs/cgroup/a/cpu.max, then /sys/fs/cgroup/cpu.max. A slash at position 0,
            // as in "/a", steps straight to "/".
            std::string file = "/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/cpu.max";
            if (auto text = read_small_file(file.c_str())) {
                if (auto q = cpu_max_quota(*text)) tightest = tightest ? std::min(*tightest, *q) : *q;
            }
            if (group.empty() || group == "/") break;
            auto slash = group.find_last_of('/');
            group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
        }
        if (tightest) return tightest;
    }
    // The v1 files are read only when v2 yielded no quota.
    auto quota = read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    auto period = read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    if (quota && period) return cfs_quota(*quota, *period);
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> cpu_max_quota(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    auto space = text.find(' ');
    // A text without a space between quota and period is unreadable and gives none.
    if (space == std::string_view::npos) return std::nullopt;
    auto quota_text = text.substr(0, space);
    if (quota_text == "max") return std::nullopt;
    auto quota = parse_integer(quota_text);
    auto period = parse_integer(text.substr(space + 1));
    if (!quota || !period) return std::nullopt;
    return quota_processors(*quota, *period);
}

std::optional<std::size_t> cfs_quota(std::string_view quota_us, std::string_view period_us) {
    auto quota = parse_integer(quota_us);
    auto period = parse_integer(period_us);
    if (!quota || !period) return std::nullopt;
    return quota_processors(*quota, *period);
}

}  // namespace detail

// The affinity count is used when the call works and reports at least one CPU. Otherwise
// hardware_concurrency is used, where 0 means unknown.
std::optional<std::size_t> available_parallelism() {
    std::optional<std::size_t> n;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) n = static_cast<std::size_t>(count);
    }
    if (!n) {
        const unsigned hw = std::thread::hardware_concurrency();
        if (hw != 0) n = hw;
    }
    // With no processor count at all, the quota alone becomes the answer.
    if (auto quota = detail::cgroup_quota()) n = n ? std::min(*n, *quota) : *quota;
    return n;
}

}  // namespace vessard::runtime

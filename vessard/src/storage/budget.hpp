// Storage budget of the recordings root.
//
// Keeps the recordings within the configured storage limit and a minimum of
// free space on the file system that holds them. Trace actors ask `check`
// before every JSON frame they write and `release` what they hand back when a
// trace's file is discarded; a refresher measures the free space again every
// `refresh_interval`. The budget never deletes anything; it only answers.
//
// Log target: vessard::storage::budget.
#pragma once

#include "vessard/src/runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace vessard::storage {

inline constexpr const char* kBudgetTarget = "vessard::storage::budget";
// The free space that must remain, as the daemon configures it (32 MiB).
inline constexpr std::uint64_t kDefaultMinFree = 33'554'432;
inline constexpr std::chrono::seconds kDefaultRefreshInterval{5};

struct StorageBudgetSettings {
    std::optional<std::uint64_t> limit;         // none = no limit
    std::chrono::nanoseconds refresh_interval;  // zero = no refresher
    std::uint64_t min_free = kDefaultMinFree;

    // The daemon's settings from the effective `storage_limit`: a present,
    // non-negative limit is used, anything else means no limit; 5 s; 32 MiB.
    static StorageBudgetSettings from_storage_limit(std::optional<std::int64_t> storage_limit);
};

// The outcome of one check: Available | StorageLimitExceeded | FilesystemFull.
struct BudgetRefusal {
    enum class Kind { Available, StorageLimitExceeded, FilesystemFull };
    Kind kind = Kind::Available;
    std::uint64_t requested = 0;
    std::uint64_t used = 0;      // StorageLimitExceeded
    std::uint64_t limit = 0;     // StorageLimitExceeded
    std::uint64_t free = 0;      // FilesystemFull
    std::uint64_t min_free = 0;  // FilesystemFull

    bool is_available() const { return kind == Kind::Available; }
    // "Available", "StorageLimitExceeded { requested: 10, used: 20, limit: 25 }",
    // "FilesystemFull { requested: 4096, free: 1000000, min_free: 33554432 }".
    std::string debug() const;
    bool operator==(const BudgetRefusal&) const = default;
};

// A failed free-space query: "failed to query filesystem at {}: {}".
struct FreeSpaceError {
    std::filesystem::path path;
    std::error_code error;
    std::string display() const;
};

// Free bytes (f_bavail * f_frsize, saturating) of the file system holding
// `path`, measured on the nearest existing ancestor when the path itself
// cannot be queried.
std::expected<std::uint64_t, FreeSpaceError> filesystem_free_bytes(const std::filesystem::path& path);

class StorageBudget {
public:
    StorageBudget(std::filesystem::path root, StorageBudgetSettings settings, std::uint64_t used, std::uint64_t free);

    // Reserves `requested` bytes: FilesystemFull when free < requested +
    // min_free, else StorageLimitExceeded when a limit is set and used +
    // requested > limit, else Available (the bytes are added to used). All
    // sums saturate. Does no I/O.
    BudgetRefusal check(std::uint64_t requested);
    // Gives bytes back: used -= bytes, stopping at 0.
    void release(std::uint64_t bytes);
    // Measures again: recounts used (only when a limit is set) and the free
    // space; a failed free-space query keeps the old figure with the warning
    // "statvfs refresh failed; keeping cached free space". Blocking.
    void refresh();

    const std::filesystem::path& root() const { return root_; }
    const StorageBudgetSettings& settings() const { return settings_; }
    std::chrono::steady_clock::time_point created_at() const { return created_at_; }
    std::uint64_t used() const;
    std::uint64_t free() const;

private:
    const std::filesystem::path root_;
    const StorageBudgetSettings settings_;
    const std::chrono::steady_clock::time_point created_at_;
    mutable std::mutex state_;  // "budget state"
    std::uint64_t used_;
    std::uint64_t free_;
};

// A new budget of `root`: used = the bytes of the regular files below it,
// free = its file system's free space (the largest value when that cannot be
// measured). Blocking; never fails.
std::shared_ptr<StorageBudget> storage_budget_new(const std::filesystem::path& root, StorageBudgetSettings settings);

// The refresher task: forever sleeps `refresh_interval`, then runs `refresh`
// on the blocking pool; ends silently when that run fails. The daemon starts
// it (without keeping the handle) when the interval is not zero.
runtime::Task<void> refresh_storage_budget_loop(std::shared_ptr<StorageBudget> budget);

}  // namespace vessard::storage

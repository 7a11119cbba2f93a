/*
 * Tracks the bytes used below the recordings root and a cached figure of its file system's free
 * space, both guarded by one mutex. check tests a request against free space plus min_free and
 * against the optional limit, and reserves the bytes when both tests pass; release gives bytes
 * back. refresh replaces both figures with new measurements, and refresh_storage_budget_loop runs
 * it periodically on the blocking pool. Free space comes from statvfs, which climbs to the nearest
 * ancestor that can be queried. Sums and products saturate at the uint64 maximum instead of
 * wrapping.
 */
#include "vessard/src/storage/budget.hpp"

#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"
#include "vessard_shared/src/paths.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace vessard::storage {

namespace fs = std::filesystem;
namespace log = vessard_shared::log;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// kMax - a < b holds exactly when a + b would exceed kMax; for example, a = kMax - 5 and b = 10
// gives kMax.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return kMax - a < b ? kMax : a + b; }

std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
    // Dividing kMax by a detects overflow without computing the product; a zero a skips the
    // division and yields 0.
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}

// One statvfs query; the free bytes or the errno.
std::expected<std::uint64_t, int> statvfs_free(const fs::path& path) {
    const std::string& native = path.native();
    // c_str would cut the path at an embedded NUL and query a different path, so such a path is
    // refused with EINVAL.
    if (native.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    struct statvfs st {};
    if (::statvfs(native.c_str(), &st) != 0) return std::unexpected(errno);
    // f_bavail counts the blocks available to unprivileged processes, in units of f_frsize.
    return mul_saturating(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize));
}

}  // namespace

StorageBudgetSettings StorageBudgetSettings::from_storage_limit(std::optional<std::int64_t> storage_limit) {
    StorageBudgetSettings s;
    // An absent or negative limit leaves `limit` empty, which means no limit.
    if (storage_limit && *storage_limit >= 0) s.limit = static_cast<std::uint64_t>(*storage_limit);
    s.refresh_interval = kDefaultRefreshInterval;
    s.min_free = kDefaultMinFree;
    return s;
}

std::string BudgetRefusal::debug() const {
    switch (kind) {
        case Kind::Available: return "Available";
        case Kind::StorageLimitExceeded:
            return fmt::format("StorageLimitExceeded {{ requested: {}, used: {}, limit: {} }}", requested, used, limit);
        case Kind::FilesystemFull:
            return fmt::format("FilesystemFull {{ requested: {}, free: {}, min_free: {} }}", requested, free, min_free);
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

std::string FreeSpaceError::display() const {
    return fmt::format("failed to query filesystem at {}: {}", path.string(), error.message());
}

std::expected<std::uint64_t, FreeSpaceError> filesystem_free_bytes(const fs::path& path) {
    // Each failed query moves one level up. The loop ends at the root, whose parent is itself, or
    // at an empty parent of a relative path. The error reported is the last ancestor's errno,
    // paired with the original path.
    fs::path current = path;
    int last_error = 0;
    for (;;) {
        auto r = statvfs_free(current);
        if (r) return *r;
        last_error = r.error();
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) break;
        current = std::move(parent);
    }
    return std::unexpected(FreeSpaceError{path, std::error_code(last_error, std::generic_category())});
}

StorageBudget::StorageBudget(fs::path root, StorageBudgetSettings settings, std::uint64_t used, std::uint64_t free)
    : root_(std::move(root)),
      settings_(settings),
      created_at_(std::chrono::steady_clock::now()),
      used_(used),
      free_(free) {}

BudgetRefusal StorageBudget::check(std::uint64_t requested) {
    // Three short steps under the lock, released in between: concurrent checks
    // may each pass the limit test before any adds its bytes.
    std::uint64_t free_now = 0;
    {
        std::lock_guard lock(state_);
        free_now = free_;
    }
    // Saturating here makes a huge request report FilesystemFull instead of wrapping to a small
    // sum.
    const std::uint64_t needed = add_saturating(requested, settings_.min_free);
    // The free-space test comes first, so a request that fails both tests is reported as
    // FilesystemFull.
    if (free_now < needed) {
        BudgetRefusal r;
        r.kind = BudgetRefusal::Kind::FilesystemFull;
        r.requested = requested;
        r.free = free_now;
        r.min_free = settings_.min_free;
        return r;
    }
    if (settings_.limit) {
        std::uint64_t used_now = 0;
        {
            std::lock_guard lock(state_);
            used_now = used_;
        }
        // The test is strictly greater than: with used 20, requested 5 and limit 25, the request
        // is still Available.
        if (add_saturating(used_now, requested) > *settings_.limit) {
            BudgetRefusal r;
            r.kind = BudgetRefusal::Kind::StorageLimitExceeded;
            r.requested = requested;
            r.used = used_now;
            r.limit = *settings_.limit;
            return r;
        }
    }
    {
        std::lock_guard lock(state_);
        // A reservation never lowers free_; only refresh brings the cached free space down.
        used_ = add_saturating(used_, requested);
    }
    return BudgetRefusal{};
}

void StorageBudget::release(std::uint64_t bytes) {
    std::lock_guard lock(state_);
    used_ = bytes > used_ ? 0 : used_ - bytes;
}

void StorageBudget::refresh() {
    std::optional<std::uint64_t> count;
    // Both measurements are taken before locking, so the blocking directory walk and statvfs never
    // hold the mutex.
    if (settings_.limit) count = vessard_shared::paths::directory_bytes(root_);
    auto measured = filesystem_free_bytes(root_);
    std::lock_guard lock(state_);
    // Without a limit, used_ is never recounted and follows check and release alone.
    if (count) used_ = *count;
    if (measured) {
        free_ = *measured;
    } else {
        log::warn(kBudgetTarget, "statvfs refresh failed; keeping cached free space",
                  {{"error", measured.error().display()}});
    }
}

std::uint64_t StorageBudget::used() const {
    std::lock_guard lock(state_);
    return used_;
}

std::uint64_t StorageBudget::free() const {
    std::lock_guard lock(state_);
    return free_;
}

std::shared_ptr<StorageBudget> storage_budget_new(const fs::path& root, StorageBudgetSettings settings) {
    const std::uint64_t used = vessard_shared::paths::directory_bytes(root);
    auto free = filesystem_free_bytes(root);  // unmeasurable: never refuse until a refresh measures it
    // Using kMax as the free figure makes every free-space test pass until a later refresh
    // measures the real value.
    return std::make_shared<StorageBudget>(root, settings, used, free ? *free : kMax);
}

runtime::Task<void> refresh_storage_budget_loop(std::shared_ptr<StorageBudget> budget) {
    const auto period = budget->settings().refresh_interval;
    for (;;) {
        co_await runtime::sleep_for(period);
        // The job is named: GCC 12 destroys a closure that is a temporary of
        // a co_await expression twice.
        auto job = [budget] { budget->refresh(); };
        // The closure holds its own copy of the shared_ptr, which keeps the budget alive while
        // refresh runs.
        auto r = co_await runtime::spawn_blocking(std::move(job));
        // A failed spawn ends the loop for good; nothing restarts it.
        if (!r) co_return;
    }
}

}  // namespace vessard::storage

// The storage budget: checks at and around the limit and the free-space
// minimum, releases, refreshes and the free-space query on real directories.
#include "vessard/src/storage/budget.hpp"

#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"

#include "tests/pipeline/support.hpp"
#include "vessard_shared/src/log.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace vessard::storage;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Used here both as free space that was never measured and as the ceiling where sums saturate.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 32 MiB, the same free-space reserve that from_storage_limit sets.
constexpr std::uint64_t kMinFree = 33'554'432;

StorageBudgetSettings settings(std::optional<std::uint64_t> limit) {
    return StorageBudgetSettings{.limit = limit, .refresh_interval = std::chrono::seconds(5), .min_free = kMinFree};
}

}  // namespace

TEST(StorageBudgetCheck, RefusesAtItsLimitAndBelowTheFreeSpaceMinimum) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> limit;
        std::uint64_t used;
        std::uint64_t free;
        std::uint64_t requested;
        std::string outcome;    // debug form of the answer
        std::uint64_t used_after;
    };
    // Free space is tested first: requested plus min_free, saturating at kMax, must not exceed
    // free. Then used plus requested, also saturating, must not exceed the limit. Only an
    // Available answer adds requested to used. Example: 0 + 4096 + 33,554,432 = 33,558,528, so
    // free of kMinFree + 4096 passes and one byte less is refused. A request of kMax - 10 plus
    // kMinFree saturates to kMax, which exceeds free of kMax - 1 but fits a free of kMax.
    const std::vector<Case> cases = {
        {"no limit, plenty of space", std::nullopt, 5, kMax, 100, "Available", 105},
        {"limit 0 refuses one byte", 0, 0, kMax, 1, "StorageLimitExceeded { requested: 1, used: 0, limit: 0 }", 0},
        {"limit 0 passes zero bytes", 0, 0, kMax, 0, "Available", 0},
        {"used above limit refuses zero bytes", 10, 11, kMax, 0,
         "StorageLimitExceeded { requested: 0, used: 11, limit: 10 }", 11},
        {"used + requested equal to limit passes", 100, 60, kMax, 40, "Available", 100},
        {"one byte past the limit", 100, 60, kMax, 41, "StorageLimitExceeded { requested: 41, used: 60, limit: 100 }",
         60},
        {"free exactly requested + min_free passes", std::nullopt, 0, kMinFree + 4096, 4096, "Available", 4096},
        {"one byte less free refuses", std::nullopt, 0, kMinFree + 4095, 4096,
         "FilesystemFull { requested: 4096, free: 33558527, min_free: 33554432 }", 0},
        {"free space is tested before the limit", 10, 0, 1'000'000, 4096,
         "FilesystemFull { requested: 4096, free: 1000000, min_free: 33554432 }", 0},
        {"huge request saturates and is refused", std::nullopt, 0, kMax - 1, kMax - 10,
         "FilesystemFull { requested: 18446744073709551605, free: 18446744073709551614, min_free: 33554432 }", 0},
        {"huge request with unmeasured free space passes", std::nullopt, 20, kMax, kMax - 10, "Available", kMax},
        {"saturated used against a limit", kMax - 1, kMax - 1, kMax, 5,
         "StorageLimitExceeded { requested: 5, used: 18446744073709551614, limit: 18446744073709551614 }", kMax - 1},
    };
    for (const auto& c : cases) {
        // The root is never read: used and free are passed in directly, so nothing on disk is
        // measured.
        StorageBudget budget("/nonexistent-root", settings(c.limit), c.used, c.free);
        const BudgetRefusal r = budget.check(c.requested);
        EXPECT_EQ(r.debug(), c.outcome) << c.name;
        EXPECT_EQ(r.is_available(), c.outcome == "Available") << c.name;
        EXPECT_EQ(budget.used(), c.used_after) << c.name;
        EXPECT_EQ(budget.free(), c.free) << c.name << ": a check never lowers free";
    }
}

TEST(StorageBudgetCheck, AcceptedBytesCountUntilTheLimitAndReleasesStopAtZero) {
    StorageBudget budget("/nonexistent-root", settings(1000), 0, kMax);
    // Ten checks of 100 bytes reach exactly the limit of 1000, which still passes because reaching
    // the limit is allowed.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(budget.check(100).is_available()) << i;
    EXPECT_EQ(budget.used(), 1000u);
    // Any further byte is now refused as StorageLimitExceeded; the refused byte is not added to
    // used.
    EXPECT_EQ(budget.check(1).kind, BudgetRefusal::Kind::StorageLimitExceeded);
    budget.release(250);
    EXPECT_EQ(budget.used(), 750u);
    EXPECT_TRUE(budget.check(250).is_available());
    // Releasing more than is used stops at zero instead of wrapping around.
    budget.release(5000);
    EXPECT_EQ(budget.used(), 0u);
}

TEST(StorageBudgetSettingsFromConfig, NegativeOrAbsentLimitMeansNoLimit) {
    EXPECT_EQ(StorageBudgetSettings::from_storage_limit(std::nullopt).limit, std::nullopt);
    EXPECT_EQ(StorageBudgetSettings::from_storage_limit(-1).limit, std::nullopt);
    // A limit of 0 stays a real limit that refuses every nonzero request, unlike a negative limit,
    // which means none.
    EXPECT_EQ(StorageBudgetSettings::from_storage_limit(0).limit, std::optional<std::uint64_t>(0));
    const auto s = StorageBudgetSettings::from_storage_limit(1 << 20);
    EXPECT_EQ(s.limit, std::optional<std::uint64_t>(1 << 20));
    EXPECT_EQ(s.min_free, 33'554'432u);
    EXPECT_EQ(s.refresh_interval, std::chrono::seconds(5));
}

TEST(StorageBudgetMeasure, CreationCountsFilesAndRefreshRecountsOnlyWithALimit) {
    TempDir tmp;
    test_support::write_file(tmp.path() / "1" / "JOINTS" / "a" / "trace.json", std::string(300, 'x'));
    test_support::write_file(tmp.path() / "2" / "IMU" / "b" / "trace.json", std::string(200, 'y'));

    // Both budgets count the sizes of the files under the root at creation: 300 + 200 = 500 bytes.
    auto limited = storage_budget_new(tmp.path(), settings(1'000'000));
    auto unlimited = storage_budget_new(tmp.path(), settings(std::nullopt));
    EXPECT_EQ(limited->used(), 500u);
    EXPECT_EQ(unlimited->used(), 500u);
    EXPECT_LT(limited->free(), kMax);  // a real file system was measured
    EXPECT_GT(limited->free(), 0u);

    ASSERT_TRUE(limited->check(50).is_available());
    ASSERT_TRUE(unlimited->check(50).is_available());
    test_support::write_file(tmp.path() / "3" / "IMU" / "c" / "trace.json", std::string(1000, 'z'));
    // With a limit, refresh replaces used with a fresh disk count, 500 + 1000 = 1500, dropping the
    // 50 bytes its check added; without a limit used stays at its own tally of 500 + 50.
    limited->refresh();
    unlimited->refresh();
    EXPECT_EQ(limited->used(), 1500u);   // recounted from disk
    EXPECT_EQ(unlimited->used(), 550u);  // only its own checks and releases
}

TEST(StorageBudgetMeasure, FreeSpaceOfAMissingPathComesFromItsNearestParent) {
    TempDir tmp;
    auto direct = filesystem_free_bytes(tmp.path());
    // The nested path does not exist yet, so its free space is taken from the nearest existing
    // ancestor.
    auto nested = filesystem_free_bytes(tmp.path() / "not" / "yet" / "there");
    ASSERT_TRUE(direct.has_value());
    ASSERT_TRUE(nested.has_value());
    EXPECT_GT(*nested, 0u);

    // A missing root counts zero used bytes yet still gets a measured free figure.
    auto budget = storage_budget_new(tmp.path() / "missing-root", settings(std::nullopt));
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_LT(budget->free(), kMax);
}

TEST(StorageBudgetMeasure, UnmeasurableRootNeverRefusesAndRefreshKeepsTheFigure) {
    vessard_shared::log::ScopedCapture cap;
    // Thirteen bytes: the name, an embedded NUL and x; because of the NUL the filesystem query
    // fails, giving an error instead of a figure.
    const std::string with_nul = std::string("no-such-dir\0x", 13);
    auto err = filesystem_free_bytes(fs::path(with_nul));
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().display().rfind("failed to query filesystem at ", 0), 0u) << err.error().display();

    StorageBudget budget(fs::path(with_nul), settings(std::nullopt), 0, 12345);
    // The failed query keeps the free value given to the constructor and logs a warning that
    // carries the error as a field.
    budget.refresh();
    EXPECT_EQ(budget.free(), 12345u);
    auto warn = cap.log().find("statvfs refresh failed; keeping cached free space");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->level, vessard_shared::log::Level::Warn);
    EXPECT_EQ(warn->target, "vessard::storage::budget");
    EXPECT_TRUE(warn->field("error").has_value());
}

TEST(StorageBudgetRefresher, MeasuresAgainEveryInterval) {
    TempDir tmp;
    auto budget = storage_budget_new(
        tmp.path(), StorageBudgetSettings{.limit = 1'000'000, .refresh_interval = std::chrono::milliseconds(10),
                                          .min_free = kMinFree});
    ASSERT_EQ(budget->used(), 0u);
    vessard::runtime::Runtime rt(2);
    const bool recounted = rt.block_on([&]() -> vessard::runtime::Task<bool> {
        // The lambda takes its own copy of the budget handle, so the loop keeps a reference while
        // it runs on the runtime.
        auto refresher = vessard::runtime::spawn([budget]() { return refresh_storage_budget_loop(budget); });
        test_support::write_file(tmp.path() / "1" / "X" / "t" / "trace.json", std::string(4096, 'q'));
        // Wait (bounded) for a refresh to pick the new file up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (budget->used() != 4096 && std::chrono::steady_clock::now() < deadline) {
            co_await vessard::runtime::sleep_for(std::chrono::milliseconds(5));
        }
        // After abort, join reports a cancellation error rather than a value, which the next line
        // checks.
        refresher.abort();
        auto joined = co_await refresher.join();
        EXPECT_TRUE(!joined && joined.error().is_cancelled());
        // True only if some refresh counted the 4096-byte file before the ten-second deadline.
        co_return budget->used() == 4096;
    });
    EXPECT_TRUE(recounted);
}

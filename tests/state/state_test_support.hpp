// Shared helpers of the state tests: a temporary directory, a runtime, and
// direct SQL for seeding and inspecting rows.
#pragma once

#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/sqlite.hpp"
#include "vessard/src/state/store.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace state_test {

namespace fs = std::filesystem;
using namespace vessard::state;

using testkit::TempDir;

// A store in a fresh temporary directory, with a runtime to drive it.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        db_path = dir.path() / "state.db";
        auto s = SqliteStateStore::open_blocking(db_path, options());
        ASSERT_TRUE(s.has_value()) << s.error().display();
        store.emplace(std::move(*s));
        auto d = sqlite::Database::open(db_path, sqlite::OpenOptions{});
        ASSERT_TRUE(d.has_value()) << d.error().display();
        raw = std::move(*d);
    }
    void TearDown() override {
        raw.reset();
        store.reset();
    }
    virtual StoreOptions options() { return {}; }

    // Runs a task to completion on the fixture's runtime.
    template <typename F>
    auto run(F f) {
        return rt.block_on(std::move(f));
    }

    // Executes SQL on a separate connection (seeding, inspection).
    void sql(const std::string& text) {
        auto r = raw->exec(text);
        ASSERT_TRUE(r.has_value()) << r.error().display() << "\n" << text;
    }
    std::optional<std::string> scalar_text(const std::string& query) {
        auto st = raw->prepare(query);
        EXPECT_TRUE(st.has_value());
        if (!st) return std::nullopt;
        auto row = st->step();
        if (!row || !*row || st->column_is_null(0)) return std::nullopt;
        return st->column_text(0);
    }
    std::int64_t scalar_int(const std::string& query) {
        auto st = raw->prepare(query);
        EXPECT_TRUE(st.has_value()) << query;
        auto row = st->step();
        EXPECT_TRUE(row.has_value() && *row) << query;
        return st->column_int64(0);
    }

    // A trace row as trace actors leave it (statuses given as stored texts).
    void seed_trace(const std::string& id, std::int64_t recording_index, const std::string& write = "pending",
                    const std::string& registration = "pending", const std::string& upload = "pending",
                    const std::string& last_updated = "2020-01-01 00:00:00") {
        sql("INSERT INTO traces (trace_id, recording_index, write_status, registration_status, upload_status, "
            "created_at, last_updated) VALUES ('" +
            id + "', " + std::to_string(recording_index) + ", '" + write + "', '" + registration + "', '" + upload +
            "', '" + last_updated + "', '" + last_updated + "')");
    }

    TempDir dir;
    fs::path db_path;
    vessard::runtime::Runtime rt{2};
    std::optional<SqliteStateStore> store;
    std::unique_ptr<sqlite::Database> raw;
};

// A timestamp text `secs` seconds before now.
inline std::string seconds_ago(std::int64_t secs) {
    return format_timestamp(utc_now() - std::chrono::seconds(secs));
}

}  // namespace state_test

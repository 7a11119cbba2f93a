// The organisation watcher on the runtime with a real config.json: its seed,
// the change it publishes, and its fallback when the file goes bad.
#include "vessard/src/cloud/watchers/org_watcher.hpp"

#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard_shared/src/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace log = vessard_shared::log;
namespace rt = vessard::runtime;
namespace shutdown = vessard::lifecycle::shutdown;
namespace watchers = vessard::cloud::watchers;
using rt::Task;
using watchers::OrgId;

constexpr std::string_view kChanged = "config change picked up; updating current org_id";
constexpr std::string_view kBroken = "failed to parse config.json; ignoring org_id until it is valid";

// Replaces the file in one step, as an editor saving it would, so that no
// tick reads it half-written.
void replace_file(const fs::path& path, const std::string& content) {
    const fs::path tmp = path.string() + ".tmp";
    testkit::write_file(tmp, content);
    fs::rename(tmp, path);
}

std::string org_json(const std::string& org) { return R"({"api_key":"k","current_org_id":")" + org + R"("})"; }

// Waits (bounded, against a hang) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::size_t count(const log::CapturedLog& cap, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : cap.events()) n += e.message == message;
    return n;
}

bool mentions(const log::CapturedLog& cap, std::string_view text) {
    for (const auto& e : cap.events()) {
        if (e.message.find(text) != std::string::npos) return true;
        for (const auto& f : e.fields)
            if (f.value.find(text) != std::string::npos) return true;
    }
    return false;
}

class OrgWatcher : public ::testing::Test {
protected:
    // The loop ticking every 5 ms over a cell seeded with `seed`.
    void start_loop(OrgId seed, OrgId fallback) {
        auto [cell, reader] = rt::watch::channel<OrgId>(std::move(seed));
        cell_rx = std::move(reader);
        handle = runtime.block_on([&, cell = std::move(cell)]() mutable -> Task<rt::JoinHandle<void>> {
            co_return rt::spawn([cell = std::move(cell), path = path, fallback = fallback,
                                 rx = shutdown_tx.subscribe()]() mutable {
                return watchers::org_watcher_loop(std::move(cell), std::move(path), std::move(fallback),
                                                  std::move(rx), 5ms);
            });
        });
    }
    void stop() {
        ASSERT_TRUE(shutdown_tx.send(shutdown::ShutdownSignal::Sigterm).has_value());
        auto joined = runtime.block_on([&]() -> Task<std::expected<void, rt::JoinError>> { co_return co_await handle.join(); });
        EXPECT_TRUE(joined.has_value());
    }
    OrgId current() const { return cell_rx.borrow(); }

    rt::Runtime runtime{2};
    testkit::TempDir dir;
    fs::path path = dir.path() / "config.json";
    std::pair<shutdown::ShutdownSender, shutdown::ShutdownReceiver> channel = shutdown::shutdown_channel();
    shutdown::ShutdownSender& shutdown_tx = channel.first;
    rt::JoinHandle<void> handle;
    watchers::OrgIdWatch cell_rx;
};

TEST_F(OrgWatcher, SeedTakesTheFileOverTheConfiguredId) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        OrgId configured;
        OrgId seed;
        bool warns;
    };
    const Case cases[] = {
        {"file over configuration", org_json("A"), "C", "A", false},
        {"no file", std::nullopt, "C", "C", false},
        {"file without the member", R"({"api_key":"k"})", "C", "C", false},
        {"broken file", "{not json", "C", "C", true},
        {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        testkit::TempDir here;
        const fs::path file = here.path() / "config.json";
        if (c.file) testkit::write_file(file, *c.file);
        log::ScopedCapture cap;
        auto [tx, first_rx] = shutdown::shutdown_channel();
        auto [task, reader] = runtime.block_on([&]() -> Task<std::pair<rt::JoinHandle<void>, watchers::OrgIdWatch>> {
            co_return watchers::spawn_org_watcher(file, c.configured, tx.subscribe());
        });
        // Seeded before the loop's first tick could have run.
        EXPECT_EQ(reader.borrow(), c.seed) << c.name;
        // The immediate first tick reads the same value again: nothing to publish.
        if (c.warns) {
            EXPECT_TRUE(eventually([&] { return count(cap.log(), kBroken) >= 2; })) << c.name;
        }
        ASSERT_TRUE(tx.send(shutdown::ShutdownSignal::Sigint).has_value());
        auto joined = runtime.block_on([&]() -> Task<std::expected<void, rt::JoinError>> { co_return co_await task.join(); });
        EXPECT_TRUE(joined.has_value()) << c.name;
        EXPECT_EQ(reader.borrow(), c.seed) << c.name;
        EXPECT_EQ(count(cap.log(), kChanged), 0u) << c.name;
        auto bye = cap.log().find("org watcher shutting down");
        ASSERT_TRUE(bye.has_value()) << c.name;
        EXPECT_EQ(bye->target, "vessard::cloud::watchers::org_watcher");
        EXPECT_EQ(bye->field("signal"), "Ok(Sigint)");
    }
}

TEST_F(OrgWatcher, PublishesEachChangeOnceAndFallsBackWhileTheFileIsBad) {
    log::ScopedCapture cap(log::Filter(log::Level::Debug));
    replace_file(path, org_json("A"));
    start_loop("A", "C");

    // A new id: one INFO naming it; later ticks read it again silently.
    replace_file(path, org_json("B"));
    ASSERT_TRUE(eventually([&] { return current() == OrgId("B"); }));
    std::this_thread::sleep_for(60ms);  // a dozen more ticks
    ASSERT_EQ(count(cap.log(), kChanged), 1u);
    auto info = cap.log().find(kChanged);
    EXPECT_EQ(info->level, log::Level::Info);
    EXPECT_EQ(info->target, "vessard::cloud::watchers::org_watcher");
    EXPECT_EQ(info->field("org_id"), "Some(B)");

    // A broken file (holding a secret): the configured id, and a warning
    // every tick that never quotes the file.
    replace_file(path, R"({"api_key": "SECRET-KEY-4711", "access_token": "SECRET-TOKEN)");
    ASSERT_TRUE(eventually([&] { return current() == OrgId("C"); }));
    ASSERT_TRUE(eventually([&] { return count(cap.log(), kBroken) >= 3; }));
    EXPECT_EQ(count(cap.log(), kChanged), 2u);
    auto warning = cap.log().find(kBroken);
    EXPECT_EQ(warning->target, "vessard::cloud");
    EXPECT_EQ(warning->field("path"), path.string());
    EXPECT_TRUE(warning->field("error").has_value());
    EXPECT_FALSE(mentions(cap.log(), "SECRET"));

    // Mended, then removed: back to the file's id, then to the configured one.
    replace_file(path, org_json("B"));
    ASSERT_TRUE(eventually([&] { return current() == OrgId("B"); }));
    fs::remove(path);
    ASSERT_TRUE(eventually([&] { return current() == OrgId("C"); }));
    // A directory in the file's place cannot be read: still the configured id.
    fs::create_directories(path);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(current(), OrgId("C"));
    EXPECT_EQ(count(cap.log(), kChanged), 4u);

    stop();
    auto bye = cap.log().find("org watcher shutting down");
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->field("signal"), "Ok(Sigterm)");
}

TEST_F(OrgWatcher, WithoutAnyIdTheCellStaysEmptyUntilAFileNamesOne) {
    log::ScopedCapture cap;
    start_loop(std::nullopt, std::nullopt);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(current(), std::nullopt);
    EXPECT_EQ(count(cap.log(), kChanged), 0u);
    EXPECT_FALSE(cell_rx.has_changed());

    replace_file(path, org_json("org-9"));
    ASSERT_TRUE(eventually([&] { return cell_rx.has_changed(); }));
    EXPECT_EQ(cell_rx.borrow_and_update(), OrgId("org-9"));
    stop();
}

}  // namespace

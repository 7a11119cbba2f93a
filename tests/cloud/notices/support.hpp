// Fixture of the notices suite: a runtime, a real store in a temporary
// directory, the loopback test backend with a client whose retry back-off
// does not wait, the org-id cell, the event bus, the shutdown broadcast and a
// captured log.
#pragma once

#include "tests/support/fixed_token.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_backend.hpp"
#include "vessard/src/api/auth.hpp"
#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/watchers/org_watcher.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/watch.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard_shared/src/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace notices_test {

namespace api = vessard::api;
namespace ev = vessard::state::events;
namespace fs = std::filesystem;
namespace lg = vessard_shared::log;
namespace shutdown = vessard::lifecycle::shutdown;
namespace state = vessard::state;
namespace watchers = vessard::cloud::watchers;
using vessard::runtime::Runtime;
using vessard::runtime::Task;
using vessard::testing::Endpoint;
using vessard::testing::Outage;
using vessard::testing::RecordedRequest;
using vessard::testing::Reply;
using vessard::testing::TestBackend;
using namespace std::chrono_literals;

using testkit::FixedTokenProvider;

// Counts the events whose message equals `message` exactly, adding each comparison's bool as 0 or
// 1; for messages "a", "b", "a" and `message` "a" it returns 2.
inline std::size_t count_messages(const std::vector<lg::CapturedLog::Event>& events, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.message == message;
    return n;
}

// Each test gets a fresh fixture, so the store, backend, client and captured log never carry over
// between tests; the org watch and shutdown channel are built by the private constructors below.
class NoticesTest : public ::testing::Test {
protected:
    Runtime rt{4};
    lg::ScopedCapture capture;
    testkit::TempDir dir{"vessard-notices"};
    // The store sits in an optional because it is opened in SetUp, where a failed open can stop
    // the test with ASSERT_TRUE; TearDown empties it so the database is closed before the fixture
    // is destroyed.
    std::optional<state::SqliteStateStore> store_slot;
    TestBackend backend;
    std::shared_ptr<api::ApiClient> client;
    vessard::runtime::watch::Sender<watchers::OrgId> org_tx;
    watchers::OrgIdWatch org_rx;
    ev::EventBus bus = ev::new_event_bus();
    shutdown::ShutdownSender shutdown_tx;
    shutdown::ShutdownReceiver shutdown_rx;

    // The org watch starts holding "org-1", and each half of the pair goes to its own member.
    NoticesTest() : NoticesTest(vessard::runtime::watch::channel<watchers::OrgId>(std::string("org-1"))) {}

    // Setup runs here rather than in the constructor because ASSERT_TRUE can only return from a
    // void function, and a failed step must end the test before anything uses `store()` or
    // `client`.
    void SetUp() override {
        auto opened = state::SqliteStateStore::open_blocking(dir.path() / "state.db");
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        store_slot.emplace(std::move(*opened));
        api::ApiClientConfig config;
        config.base_url = backend.base_url();
        config.request_timeout = 10s;
        auto made = api::ApiClient::create(std::move(config), std::make_shared<FixedTokenProvider>(backend.access_token()));
        ASSERT_TRUE(made.has_value()) << made.error().display();
        client = *made;
        // Retries go out at once: a 5xx costs three quick requests.
        client->set_sleeper_for_tests([](std::chrono::milliseconds) -> Task<void> { co_return; });
    }
    void TearDown() override { store_slot.reset(); }

    // Valid only after SetUp has opened the store and before TearDown resets it.
    state::SqliteStateStore& store() { return *store_slot; }

    template <typename F>
    auto run(F f) {
        // Blocks the test thread until the task made by `f` has finished on the runtime and
        // returns its result.
        return rt.block_on(std::move(f));
    }

    // --- rows ---------------------------------------------------------------
    void sql(const std::string& text) {
        // Runs the text through the store's writer; on failure the message carries the statement
        // as well as the error.
        auto done = store().with_writer_blocking([&](state::sqlite::Database& db) { return db.exec(text); });
        ASSERT_TRUE(done.has_value()) << done.error().display() << "\n" << text;
    }
    // A recording as the dispatcher creates it: robot, dataset, start time.
    std::int64_t recording(std::int64_t start_ns = 1'000'000'000) {
        auto made = store().with_writer_blocking([&](state::sqlite::Database& db) {
            return state::ops::create_recording(db, std::string("robot-1"), 3, std::string("ds-1"), start_ns);
        });
        EXPECT_TRUE(made.has_value());
        return made->recording_index;
    }
    // `assignments` is pasted into the statement verbatim: set_columns(3, "x = 1") runs "UPDATE
    // recordings SET x = 1 WHERE recording_index = 3".
    void set_columns(std::int64_t index, const std::string& assignments) {
        sql("UPDATE recordings SET " + assignments + " WHERE recording_index = " + std::to_string(index));
    }
    // With both defaults the recording runs from 1,000,000,000 ns to 2,500,000,000 ns, so it lasts
    // 1.5 s.
    void stop(std::int64_t index, std::int64_t stop_ns = 2'500'000'000) {
        auto done = store().with_writer_blocking(
            [&](state::sqlite::Database& db) { return state::ops::mark_recording_stopped(db, index, stop_ns); });
        ASSERT_TRUE(done.has_value());
    }
    // Cancels at the same fixed time that `stop` uses by default.
    void cancel(std::int64_t index) {
        auto done = store().with_writer_blocking(
            [&](state::sqlite::Database& db) { return state::ops::mark_recording_cancelled(db, index, 2'500'000'000); });
        ASSERT_TRUE(done.has_value());
    }
    void assign_cloud_id(std::int64_t index, const std::string& id) {
        auto done = store().with_writer_blocking(
            [&](state::sqlite::Database& db) { return state::ops::set_recording_id(db, index, id); });
        ASSERT_TRUE(done.has_value());
    }
    // A read error or a missing row is recorded as a failure, and a default-constructed row is
    // returned so the test can go on.
    state::RecordingRow row(std::int64_t index) {
        auto got = store().with_reader_blocking(
            [&](state::sqlite::Database& db) { return state::ops::get_recording(db, index); });
        EXPECT_TRUE(got.has_value() && got->has_value());
        return got && *got ? **got : state::RecordingRow{};
    }
    // Inserts the row directly, so registration_status is always 'registered' and created_at and
    // last_updated both take `last_updated`; the strings are quoted into the SQL verbatim.
    void trace(const std::string& id, std::int64_t index, const std::string& write = "written",
               const std::string& upload = "pending", std::int64_t total_bytes = 100,
               const std::string& last_updated = "2020-01-01 00:00:00") {
        sql("INSERT INTO traces (trace_id, recording_index, write_status, registration_status, upload_status, "
            "total_bytes, created_at, last_updated) VALUES ('" +
            id + "', " + std::to_string(index) + ", '" + write + "', 'registered', '" + upload + "', " +
            std::to_string(total_bytes) + ", '" + last_updated + "', '" + last_updated + "')");
    }
    state::TraceRow trace_row(const std::string& id) {
        auto got = store().with_reader_blocking(
            [&](state::sqlite::Database& db) { return state::ops::get_trace(db, id); });
        EXPECT_TRUE(got.has_value() && got->has_value()) << id;
        return got && *got ? **got : state::TraceRow{};
    }

    // --- waiting --------------------------------------------------------------
    // Polls `done` (bounded, against a hang).
    static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Each check is followed by a 2 ms pause, so the default 20 s limit allows roughly ten
            // thousand checks.
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Looks at the log captured by `capture` since the fixture was created.
    bool logged(std::string_view message) { return capture.log().contains(message); }
    std::size_t log_count(std::string_view message) { return count_messages(capture.log().events(), message); }
    // Returns false if the message is still missing after `eventually`'s default 20 s.
    bool wait_for_log(std::string_view message) {
        return eventually([&] { return logged(message); });
    }

private:
    // `channel` and `shutdown_channel` each return a pair, so the pair is made once here and both
    // halves are moved into the members in the constructor below.
    explicit NoticesTest(std::pair<vessard::runtime::watch::Sender<watchers::OrgId>, watchers::OrgIdWatch> org)
        : NoticesTest(std::move(org), shutdown::shutdown_channel()) {}
    NoticesTest(std::pair<vessard::runtime::watch::Sender<watchers::OrgId>, watchers::OrgIdWatch> org,
                std::pair<shutdown::ShutdownSender, shutdown::ShutdownReceiver> down)
        : org_tx(std::move(org.first)), org_rx(std::move(org.second)), shutdown_tx(std::move(down.first)),
          shutdown_rx(std::move(down.second)) {}
};

}  // namespace notices_test

// The recording-notification stream task against the loopback backend:
// frames split across writes arrive in order, a refused subscription is
// retried after its back-off, and an org change re-subscribes for the new org.
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_backend.hpp"
#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/watchers/recording_notifications.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace rt = vessard::runtime;
namespace api = vessard::api;
namespace cw = vessard::cloud::watchers;
namespace dsp = vessard::pipeline::dispatcher;
using vessard::testing::Endpoint;
using vessard::testing::Reply;
using vessard::testing::TestBackend;
using namespace std::chrono_literals;

std::string recording_of(const dsp::RecordingNotification& n) {
    if (auto* s = std::get_if<dsp::RecordingStartNotification>(&n)) return "start " + s->recording_id;
    return "stop " + std::get<dsp::RecordingStopNotification>(n).recording_id;
}

TEST(NotificationStream, FramesInOrderRetryAfterRefusalAndResubscribeOnOrgChange) {
    TestBackend backend;
    rt::Runtime runtime(2);
    testkit::TempDir dir;
    const auto config = dir.path() / "config.json";
    std::ofstream(config) << R"({"access_token":")" << backend.access_token() << R"("})";
    auto client = api::build_api_client(backend.base_url(), config);
    ASSERT_TRUE(client.has_value()) << client.error();

    // The first subscription is refused; the retry comes after the back-off.
    backend.script(Endpoint::NotificationStream, Reply::status(503, "busy"));

    auto [shutdown_tx, unused] = vessard::lifecycle::shutdown::shutdown_channel();
    auto [org_tx, org_rx] = rt::watch::channel<cw::OrgId>(std::string("org-1"));
    cw::RecordingNotificationSettings settings;
    settings.initial_backoff = 10ms;
    settings.max_backoff = 40ms;

    std::vector<std::string> seen = runtime.block_on([&]() -> rt::Task<std::vector<std::string>> {
        auto [task, notifications] =
            cw::spawn_recording_notifications(*client, org_rx, shutdown_tx.subscribe(), settings);
        std::vector<std::string> got;
        if (!backend.wait_for_stream(60s)) co_return got;
        // One START and one STOP frame, cut across writes at odd places and
        // mixing line endings.
        backend.push_pieces({R"(data: {"type":"START","payload":{"recording_id":"r-1","robot_id":"bot","instance":2,)",
                             R"("dataset_ids":["d"],"start_time":1700000000}})" "\r\n",
                             "\r\n: keep-alive\n\ndata: {\"type\":\"STO",
                             R"(P","payload":{"recording_id":"r-1"}})" "\n\n"});
        for (int i = 0; i < 2; ++i) {
            auto item = co_await notifications.recv();
            if (!item) break;
            got.push_back(recording_of(*item));
        }
        // A new org: the stream is opened again, for the new org.
        org_tx.send(std::string("org 2"));
        const bool reopened = backend.wait_for(
            [&] {
                for (const auto& r : backend.requests_to(Endpoint::NotificationStream))
                    if (r.path.find("/org/org%202/") != std::string::npos) return true;
                return false;
            },
            60s);
        if (reopened && backend.wait_for_stream(60s)) {
            backend.push_frame(R"({"type":"STOP","payload":{"recording_id":"r-2"}})");
            auto item = co_await notifications.recv();
            if (item) got.push_back(recording_of(*item));
        }
        shutdown_tx.send(vessard::lifecycle::shutdown::ShutdownSignal::Sigterm);
        auto joined = co_await task.join();
        if (!joined) got.push_back("join failed");
        co_return got;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"start r-1", "stop r-1", "stop r-2"}));
    const auto opened = backend.requests_to(Endpoint::NotificationStream);
    ASSERT_GE(opened.size(), 3u);  // refused, then org-1, then "org 2"
    EXPECT_EQ(opened[0].header("accept"), "text/event-stream");
    EXPECT_EQ(opened[1].bearer(), backend.access_token());
}

}  // namespace

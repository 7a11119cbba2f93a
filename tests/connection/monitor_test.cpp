// The connection monitor probing the loopback test backend: what counts as
// reachable, what is announced (bus and cell) and logged, and when.
#include "tests/support/test_backend.hpp"
#include "tests/support/wait.hpp"
#include "vessard/src/api/auth.hpp"
#include "vessard/src/api/client.hpp"
#include "vessard/src/connection/monitor.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard_shared/src/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace api = vessard::api;
namespace conn = vessard::connection;
namespace ev = vessard::state::events;
namespace log = vessard_shared::log;
namespace rt = vessard::runtime;
namespace shutdown = vessard::lifecycle::shutdown;
using vessard::runtime::Task;
using vessard::testing::Endpoint;
using vessard::testing::Outage;
using vessard::testing::Reply;
using vessard::testing::TestBackend;
using namespace std::chrono_literals;
using testkit::wait_until;

// An auth provider that hands out a fixed token and whose reload succeeds without doing anything;
// the first test checks that the health probe never carries this token as an Authorization header.
class NoToken final : public api::AuthProvider {
public:
    Task<api::AuthResult<std::string>> access_token() override { co_return std::string("never-sent"); }
    Task<api::AuthResult<void>> reload() override { co_return api::AuthResult<void>{}; }
};

class MonitorTest : public ::testing::Test {
public:
    // Builds a real ApiClient for the given base URL; a failed creation is only recorded as a test
    // failure, so later steps keep running.
    std::shared_ptr<api::ApiClient> client(std::string base_url) {
        api::ApiClientConfig config;
        config.base_url = std::move(base_url);
        auto made = api::ApiClient::create(std::move(config), std::make_shared<NoToken>());
        EXPECT_TRUE(made.has_value());
        return *made;
    }

    // Starts the loop with probes every `period`.
    void start(std::chrono::milliseconds period, std::string base_url = {}) {
        // The sender goes into the loop, and the receiver stays in `cell` so a test can still read
        // the last published Connectivity after `stop` has joined the loop.
        auto [tx, rx] = conn::connectivity_cell();
        cell = std::move(rx);
        // An empty `base_url` means the backend's own URL; the trailing-slash test passes a
        // changed one.
        auto made = client(base_url.empty() ? backend.base_url() : base_url);
        // The spawn runs inside `block_on`, and the handle is kept in `task` for `stop`. The
        // shutdown subscription is taken here, before `stop` can send, so the loop cannot miss the
        // signal.
        task = runtime.block_on([&, made, tx = std::move(tx)]() mutable -> Task<rt::JoinHandle<void>> {
            co_return rt::spawn([made, bus = bus, tx = std::move(tx), sd = shutdown_tx.subscribe(), period]() mutable {
                return conn::connection_monitor_loop(std::move(made), std::move(bus), std::move(tx), std::move(sd),
                                                     period);
            });
        });
    }
    // Sends Sigint, ignoring whether the send succeeds, then requires that the join returns a
    // value rather than an error.
    void stop() {
        (void)shutdown_tx.send(shutdown::ShutdownSignal::Sigint);
        EXPECT_TRUE(task.join_blocking().has_value());
    }

    // ConnectionChanged flags published so far (true: unreachable).
    std::vector<bool> announced() {
        while (auto e = subscription.try_recv()) flags.push_back(std::get<ev::ConnectionChanged>(*e).disconnected);
        return flags;
    }
    // Counts captured events whose message matches exactly, not as a substring.
    std::size_t logged(std::string_view message) {
        std::size_t n = 0;
        for (const auto& e : capture.log().events()) n += e.message == message;
        return n;
    }

    rt::Runtime runtime{2};
    TestBackend backend;
    // Debug is the lowest level captured, so debug-level monitor lines are counted too.
    log::ScopedCapture capture{log::Filter(log::Level::Debug)};
    ev::EventBus bus = ev::new_event_bus();
    // Subscribed at construction, before `start`, so even the loop's first announcement is
    // received.
    ev::EventReceiver subscription = ev::subscribe_event_bus(bus);
    shutdown::ShutdownSender shutdown_tx = shutdown::shutdown_channel().first;
    std::optional<conn::ConnectivityWatch> cell;
    rt::JoinHandle<void> task;
    std::vector<bool> flags;
};

// The loop first announces unreachable (true) before any probe, then the first probe finds the
// backend and flips the flag to false.
TEST_F(MonitorTest, AnnouncesUnreachableAtOnceThenTheFirstProbe) {
    // A period long enough that only the immediate first tick probes.
    start(1h);
    ASSERT_TRUE(wait_until([&] { return announced().size() == 2; }));
    EXPECT_EQ(announced(), (std::vector<bool>{true, false}));
    EXPECT_EQ(cell->borrow(), conn::Connectivity::Reachable);
    // The first move from unreachable to reachable logs "restored" once.
    EXPECT_EQ(logged("backend connection restored"), 1u);

    const auto probes = backend.requests_to(Endpoint::Health);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, "HEAD");
    EXPECT_EQ(probes[0].path, "/api/status/health");
    // The probe is sent without authentication, even though the client has a token provider.
    EXPECT_FALSE(probes[0].header("Authorization").has_value());
    stop();
    EXPECT_EQ(logged("connection monitor shutting down"), 1u);
}

TEST_F(MonitorTest, StatusesBelow500AreReachable) {
    struct Case {
        int status;
        conn::Connectivity expected;
    };
    // The boundary is at 500: 401, 404 and 499 still count as reachable because the backend
    // answered, while 500 and above count as unreachable.
    for (const auto& c : std::vector<Case>{{200, conn::Connectivity::Reachable},
                                           {204, conn::Connectivity::Reachable},
                                           {401, conn::Connectivity::Reachable},
                                           {404, conn::Connectivity::Reachable},
                                           {499, conn::Connectivity::Reachable},
                                           {500, conn::Connectivity::Unreachable},
                                           {503, conn::Connectivity::Unreachable}}) {
        SCOPED_TRACE(c.status);
        // Each case scripts the next health reply and probes once through a fresh client.
        backend.script(Endpoint::Health, Reply::status(c.status));
        const auto got = runtime.block_on([&]() -> Task<conn::Connectivity> {
            auto api = client(backend.base_url());
            auto probed = co_await conn::probe_backend(*api);
            co_return probed;
        });
        EXPECT_EQ(got, c.expected);
    }
    // A refused connection has no status at all and still counts as Unreachable.
    backend.go_down(Outage::Refuse);
    const auto refused = runtime.block_on([&]() -> Task<conn::Connectivity> {
        auto api = client(backend.base_url());
        auto probed = co_await conn::probe_backend(*api);
        co_return probed;
    });
    EXPECT_EQ(refused, conn::Connectivity::Unreachable);
}

TEST_F(MonitorTest, OnlyChangesAreAnnouncedAndLogged) {
    // reachable, reachable, unreachable, unreachable, reachable, then reachable on.
    backend.script(Endpoint::Health, Reply::status(200), 2);
    // Traced: the start announces true; 200 flips it to false; the second 200 changes nothing; 503
    // flips it to true; the second 503 changes nothing; the later reachable replies flip it to
    // false. That gives {true, false, true, false}, two "restored" lines and one "lost" line.
    backend.script(Endpoint::Health, Reply::status(503), 2);
    start(10ms);
    // Six probes guarantee at least one reply after the two 503s, so the final flip to reachable
    // has happened.
    ASSERT_TRUE(wait_until([&] { return backend.count(Endpoint::Health) >= 6; }));
    stop();
    EXPECT_EQ(announced(), (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(logged("backend connection restored"), 2u);
    EXPECT_EQ(logged("backend connection lost"), 1u);
    EXPECT_EQ(cell->borrow(), conn::Connectivity::Reachable);
}

TEST_F(MonitorTest, AnUnreachableBackendIsAnnouncedOnlyOnce) {
    backend.go_down(Outage::Refuse);
    start(10ms);
    // About ten probe periods pass, each finding the backend down.
    std::this_thread::sleep_for(100ms);
    stop();
    EXPECT_EQ(announced(), (std::vector<bool>{true}));
    // The state never leaves the initial unreachable, so no change is ever logged as "lost".
    EXPECT_EQ(logged("backend connection lost"), 0u);
    EXPECT_EQ(cell->borrow(), conn::Connectivity::Unreachable);
}

TEST_F(MonitorTest, BaseUrlWithTrailingSlashProbesOnePath) {
    start(1h, backend.base_url() + "/");
    ASSERT_TRUE(wait_until([&] { return backend.count(Endpoint::Health) == 1; }));
    // The trailing slash does not yield a doubled slash in the probed path.
    EXPECT_EQ(backend.requests_to(Endpoint::Health).at(0).path, "/api/status/health");
    stop();
}

}  // namespace

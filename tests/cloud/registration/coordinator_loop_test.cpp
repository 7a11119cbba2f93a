// The coordinator's task: what wakes a drain (the first tick, TraceWritten,
// a lagged subscription) and how shutdown ends it.
#include "support.hpp"

#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard_shared/src/log.hpp"

#include <thread>

namespace registration_test {
namespace {

namespace log = vessard_shared::log;
namespace shutdown = vessard::lifecycle::shutdown;

// Adds a shutdown channel to the registration fixture, so these tests drive the coordinator's
// whole task instead of calling its steps one by one.
class RegistrationLoop : public Registration {
protected:
    // The loop with its own subscription, ticking at `period` (the first tick at once).
    vessard::runtime::JoinHandle<void> spawn_loop(std::chrono::nanoseconds period) {
        return run([&]() -> Task<vessard::runtime::JoinHandle<void>> {
            // The subscription exists before spawn_loop returns, so every event a test publishes
            // afterwards reaches this loop.
            auto events = ev::subscribe_event_bus(bus);
            coord::RegistrationCoordinator coordinator(*store, bus, client, org_rx, config_rx, pacing);
            // The lambda is mutable because it moves the captured coordinator, subscription and
            // shutdown receiver into registration_loop, and the spawned task then owns them.
            co_return vessard::runtime::spawn([coordinator = std::move(coordinator), events = std::move(events),
                                               rx = shutdown_tx.subscribe(), period]() mutable {
                return coord::registration_loop(std::move(coordinator), std::move(events), std::move(rx), period);
            });
        });
    }
    bool requests_reach(std::size_t n) {
        // Polls for up to 20s until at least n batch-register requests have arrived, and returns
        // false on timeout so callers can ASSERT on it.
        return backend.wait_for([&] { return backend.count(Endpoint::BatchRegister) >= n; }, 20s);
    }
    void stop(vessard::runtime::JoinHandle<void>& handle) {
        // Sending succeeds here because spawn_loop subscribed a receiver to this sender.
        ASSERT_TRUE(shutdown_tx.send(shutdown::ShutdownSignal::Sigterm).has_value());
        run([&]() -> Task<void> { co_await coord::join_registration_coordinator(std::move(handle)); });
    }

    // The receiver in this pair is not handed out; each spawned loop subscribes its own receiver
    // from the sender.
    std::pair<shutdown::ShutdownSender, shutdown::ShutdownReceiver> shutdown_pair = shutdown::shutdown_channel();
    // Declared after shutdown_pair, so it binds to an already initialised member.
    shutdown::ShutdownSender& shutdown_tx = shutdown_pair.first;
};

TEST_F(RegistrationLoop, TheFirstTickDrainsAtOnceThenTraceWrittenDoes) {
    const auto rec = recording("cloud-l");
    trace("early", rec, "IMU", std::nullopt);
    // With an hour-long period, only the immediate first tick comes from the timer, so any later
    // drain must come from an event.
    auto handle = spawn_loop(1h);  // no second tick during the test
    ASSERT_TRUE(requests_reach(1));

    trace("late", rec, "IMU", "b");
    ev::publish_state_event(bus, ev::RecordingStarted{rec});
    ev::publish_state_event(bus, ev::TraceUploadFinished{"early", rec});
    // Gives the loop time to react; a count still at 1 shows RecordingStarted and
    // TraceUploadFinished started no drain.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(backend.count(Endpoint::BatchRegister), 1u) << "other events start no drain";

    ev::publish_state_event(bus, ev::TraceWritten{"late", rec});
    ASSERT_TRUE(requests_reach(2));
    // The second request carries "late" first, because "early" was already registered by the first
    // tick.
    EXPECT_EQ(registered_bodies().at(1).at(0)["trace_id"], "late");
    stop(handle);
}

TEST_F(RegistrationLoop, ALaggedSubscriptionLogsTheLossAndDrains) {
    log::ScopedCapture cap;
    const auto rec = recording("cloud-g");
    trace("first", rec, "IMU", std::nullopt, std::nullopt, "writing");
    // The stalled reply holds the first drain inside its request, so the loop stops reading the
    // bus while events pile up.
    backend.script(Endpoint::BatchRegister, Reply::normal().stall());
    auto handle = spawn_loop(1h);
    ASSERT_TRUE(backend.wait_for([&] { return backend.stalled_count() == 1; }, 20s));

    // While the drain waits for the backend the bus overflows the
    // subscription: 300 events, and the drain's own TraceRegistered.
    trace("second", rec, "IMU", "b");
    // These 300 events plus the drain's TraceRegistered overflow the subscription; the warning is
    // expected to report 45 skipped.
    for (int i = 0; i < 300; ++i) ev::publish_state_event(bus, ev::RecordingStarted{rec});
    backend.release_stalled();

    // No TraceWritten is published, so this second request can only come from the drain that
    // follows the lag.
    ASSERT_TRUE(requests_reach(2));
    EXPECT_EQ(registered_bodies().at(1).at(0)["trace_id"], "second");
    auto warning = cap.log().find("registration coordinator missed bus events; falling back to a drain");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->level, log::Level::Warn);
    EXPECT_EQ(warning->field("skipped"), "45");
    stop(handle);
}

TEST_F(RegistrationLoop, ShutdownEndsTheTaskOnceTheDrainUnderWayIsDone) {
    log::ScopedCapture cap(log::Filter(log::Level::Debug));
    const auto rec = recording("cloud-d");
    trace("in-flight", rec, "IMU", std::nullopt);
    backend.script(Endpoint::BatchRegister, Reply::normal().stall());
    // Uses the production spawn function, with its own subscription and period, instead of
    // spawn_loop.
    auto handle = run([&]() -> Task<vessard::runtime::JoinHandle<void>> {
        co_return coord::spawn_registration_coordinator(*store, bus, client, org_rx, config_rx, pacing,
                                                        shutdown_tx.subscribe());
    });
    ASSERT_TRUE(backend.wait_for([&] { return backend.stalled_count() == 1; }, 20s));

    // Shutdown, and work that would start another drain, both arrive during the request.
    ASSERT_TRUE(shutdown_tx.send(shutdown::ShutdownSignal::Sigterm).has_value());
    trace("next", rec, "IMU", "b");
    // This would start another drain if the loop read the bus before checking for shutdown.
    ev::publish_state_event(bus, ev::TraceWritten{"next", rec});
    std::this_thread::sleep_for(50ms);
    // The task is still blocked on the stalled request.
    EXPECT_FALSE(handle.is_finished()) << "the drain under way is finished first";

    backend.release_stalled();
    run([&]() -> Task<void> { co_await coord::join_registration_coordinator(std::move(handle)); });
    EXPECT_EQ(col("in-flight", "registration_status"), "registered");
    EXPECT_EQ(col("next", "registration_status"), "pending") << "shutdown is looked at before the bus";
    EXPECT_EQ(backend.count(Endpoint::BatchRegister), 1u);
    auto bye = cap.log().find("registration coordinator shutting down");
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->level, log::Level::Debug);
    EXPECT_EQ(bye->target, "vessard::cloud::coordinators::registration");
    // The signal field records the receive result, so a delivered Sigterm logs as Ok(Sigterm).
    EXPECT_EQ(bye->field("signal"), "Ok(Sigterm)");
    EXPECT_FALSE(cap.log().contains("registration coordinator join failed"));
}

}  // namespace
}  // namespace registration_test

// The dispatcher task on the real clock: its inputs, its timer, config
// refresh requests and its shutdown.
#include "support.hpp"

#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

namespace dispatch_test {
namespace {

namespace log = vessard_shared::log;
namespace shutdown = vessard::lifecycle::shutdown;

std::vector<std::string> messages(log::CapturedLog& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.events()) out.push_back(e.message);
    return out;
}

// A clean shutdown loses nothing the listener accepted: after the signal the
// dispatcher keeps taking envelopes until its inbox closes, then releases
// every held item before any actor is told to finish.
TEST(DispatcherTask, ShutdownKeepsEveryAcceptedEnvelope) {
    log::ScopedCapture cap;
    Harness h;
    h.run([&]() -> Task<void> {
        auto channel = shutdown::shutdown_channel();
        auto& shutdown_tx = channel.first;
        auto spawned = h.spawn_loop(std::move(channel.second), 10s);
        auto& inbox = spawned.first;
        auto& task = spawned.second;
        shutdown_tx.send(shutdown::ShutdownSignal::Sigterm);
        ipc::Envelope start = start_env("bot", 0, 0);
        co_await inbox.send(std::move(start));
        for (int i = 0; i < 50; ++i) {
            ipc::Envelope data = data_env("bot", "JSON", std::nullopt, 10 + i, std::to_string(i));
            co_await inbox.send(std::move(data));
        }
        inbox.release();
        co_await dsp::join_dispatcher(std::move(task));
    });
    EXPECT_FALSE(cap.log().find("dispatcher task join failed during shutdown"));
    h.recorder.drain(h.now());
    ASSERT_EQ(h.recorder.actors.size(), 1u);
    const auto& actor = *h.recorder.actors[0];
    auto data = actor.data();
    ASSERT_EQ(data.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(std::string(data[i].payload.begin(), data[i].payload.end()), std::to_string(i));
    ASSERT_FALSE(actor.received.empty());
    EXPECT_TRUE(std::holds_alternative<pipeline::TraceFinish>(actor.received.back()));

    auto shutting = cap.log().find("dispatcher shutting down");
    ASSERT_TRUE(shutting);
    EXPECT_EQ(shutting->field("signal"), "Ok(Sigterm)");
    auto seen = messages(cap.log());
    auto at = [&](std::string_view m) { return std::find(seen.begin(), seen.end(), m) - seen.begin(); };
    EXPECT_LT(at("dispatcher started"), at("dispatcher shutting down"));
    EXPECT_LT(at("recording started"), at("dispatcher inbox closed; exiting"));
    EXPECT_LT(at("dispatcher inbox closed; exiting"), at("dispatcher stopped"));
    EXPECT_EQ(seen.back(), "dispatcher stopped");
}

TEST(DispatcherTask, ReleasesHeldItemsOnItsTimerAndOutlivesTheNotificationStream) {
    log::ScopedCapture cap;
    Harness h;
    h.run([&]() -> Task<void> {
        auto channel = shutdown::shutdown_channel();
        auto notifications = dsp::recording_notification_channel();
        auto spawned = h.spawn_loop(std::move(channel.second), 50ms, std::nullopt, std::move(notifications.second));
        auto& inbox = spawned.first;
        auto& task = spawned.second;
        notifications.first.release();  // the stream has ended

        ipc::Envelope start = start_env("bot", 0, 0);
        co_await inbox.send(std::move(start));
        ipc::Envelope data = data_env("bot", "JSON", std::nullopt, 10);
        co_await inbox.send(std::move(data));

        // The datum is released by the timer while the inbox stays open: its
        // trace row appears (the dispatcher queues it when the actor starts).
        std::size_t rows = 0;
        for (int i = 0; i < 400 && rows == 0; ++i) {
            co_await runtime::sleep_for(25ms);
            auto list = co_await h.store().list_recordings();
            if (list && !list->empty()) {
                auto traces = co_await h.store().list_traces_for_recording(list->front().recording_index);
                rows = traces ? traces->size() : 0;
            }
        }
        EXPECT_EQ(rows, 1u);
        EXPECT_TRUE(cap.log().find("recording notification stream closed"));
        inbox.release();
        auto joined = co_await task.join();
        EXPECT_TRUE(joined.has_value());
    });
}

// The holdback queue is bounded in bytes: at its bound the loop leaves the
// rest of the data in the inbox (which then back-pressures the listener) and
// takes more once held items have been released; nothing is lost or
// reordered. A start never waits behind that data: one that arrives while the
// bound holds, after data it should capture, is applied at once.
TEST(DispatcherTask, AFullHoldbackQueueLeavesDataButNoStartInTheInbox) {
    for (const bool late_start : {false, true}) {
        SCOPED_TRACE(late_start ? "start after the data" : "start before the data");
        Harness h;
        auto clock = std::make_shared<ManualClock>();
        h.run([&]() -> Task<void> {
            auto channel = shutdown::shutdown_channel();
            dsp::DispatcherOptions o;
            o.holdback = std::chrono::duration_cast<dsp::Duration>(std::chrono::seconds(1));
            o.clock = clock;
            o.spawn_actor = h.recorder.spawner();
            o.held_bytes_limit = 1000;  // two data of 400 bytes (plus their overhead) reach it
            auto spawned = dsp::spawn_dispatcher(h.store(), h.context(), h.announcements, std::nullopt, std::nullopt,
                                                 std::nullopt, std::move(channel.second), std::move(o));
            auto& inbox = spawned.first;
            auto& task = spawned.second;
            ipc::Envelope start = start_env("bot", 5, 5);
            if (!late_start) co_await inbox.send(std::move(start));
            for (int i = 0; i < 10; ++i) {
                std::string payload = "\"" + std::string(398, static_cast<char>('a' + i)) + "\"";
                ipc::Envelope data = data_env("bot", "JSON", std::nullopt, 10 + i, payload);
                co_await inbox.send(std::move(data));
            }
            // The held clock stands still: the loop keeps 2 and leaves 8.
            for (int i = 0; i < 400 && inbox.len() > 8; ++i) co_await runtime::sleep_for(5ms);
            CO_ASSERT_EQ(inbox.len(), 8u);
            if (late_start) {
                co_await inbox.send(std::move(start));
                for (int i = 0; i < 400 && h.announcements.is_empty(); ++i) co_await runtime::sleep_for(5ms);
                EXPECT_FALSE(h.announcements.is_empty()) << "the start waits behind the held data";
            }
            co_await runtime::sleep_for(60ms);
            EXPECT_EQ(inbox.len(), 8u) << "no more data is taken while the bound is reached";

            // Time moves on: the held items go out, the rest follows.
            inbox.release();
            for (int i = 0; i < 400 && !task.is_finished(); ++i) {
                clock->advance(std::chrono::seconds(2));
                co_await runtime::sleep_for(10ms);
            }
            auto joined = co_await task.join();
            EXPECT_TRUE(joined.has_value());
        });
        h.recorder.drain(clock->now());
        ASSERT_EQ(h.recorder.actors.size(), 1u);
        auto data = h.recorder.actors[0]->data();
        ASSERT_EQ(data.size(), 10u) << "data dropped";
        for (int i = 0; i < 10; ++i) EXPECT_EQ(data[static_cast<std::size_t>(i)].payload[1], 'a' + i);
    }
}

TEST(ConfigRefresh, AsksTheWatcherAndWaitsABoundedTime) {
    struct Case {
        const char* what;
        enum { NoQueue, WatcherGone, Answers, NeverAnswers } watcher;
        const char* expected_log;  // nullptr: nothing logged
    };
    const Case cases[] = {
        {"no refresh queue", Case::NoQueue, nullptr},
        {"watcher gone", Case::WatcherGone, "config watcher gone; ignoring RefreshConfig"},
        {"watcher answers", Case::Answers, nullptr},
        {"watcher never answers", Case::NeverAnswers, "config refresh ack timed out; proceeding (poll will catch up)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        log::ScopedCapture cap;
        std::optional<dsp::ConfigRefreshReceiver> kept;
        runtime::JoinHandle<void> watcher;
        if (c.watcher != Case::NoQueue) {
            auto [tx, rx] = dsp::config_refresh_channel();
            h.d().config_refresh = std::move(tx);
            if (c.watcher == Case::NeverAnswers) kept = std::move(rx);
            if (c.watcher == Case::Answers) {
                h.run([&]() -> Task<void> {
                    watcher = runtime::spawn([rx = std::move(rx)]() mutable -> Task<void> {
                        while (auto ack = co_await rx.recv()) ack->send(std::monostate{});
                    });
                    co_return;
                });
            }
        }
        h.run([&]() -> Task<void> {
            SEND(h, ipc::RefreshConfig{});
            SEND(h, ipc::RefreshConfig{});
            co_return;
        });
        const auto logged = messages(cap.log());
        if (c.expected_log) {
            EXPECT_EQ(std::count(logged.begin(), logged.end(), c.expected_log), 2) << "one per request";
        } else {
            EXPECT_TRUE(logged.empty());
        }
        if (c.watcher == Case::NeverAnswers) {
            EXPECT_EQ(kept->len(), 2u);
        }
        h.d().config_refresh.reset();
    }
}

}  // namespace
}  // namespace dispatch_test

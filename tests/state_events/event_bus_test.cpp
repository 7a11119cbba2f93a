/*
 * Tests the state event bus, a broadcast channel where each subscriber gets the events published
 * after it subscribed, all in one shared send order. An event published with no subscriber is
 * dropped, and publishing through an empty optional bus does nothing. A receiver that falls behind
 * by more than 256 events gets one lag error counting the skipped events, then resumes at the
 * oldest kept event. recv reports closed only after every bus handle is released and the held
 * events are read. The last test fixes the variant order and the debug text of each event.
 */
#include "vessard/src/state/events.hpp"

#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace vessard::state::events;
using namespace vessard::runtime;
using namespace std::chrono_literals;

namespace {
// Wraps a number in RecordingStopped so that number_of can read it back and the order tests can
// compare positions.
StateEvent numbered(std::int64_t i) { return RecordingStopped{i}; }
std::int64_t number_of(const StateEvent& e) { return std::get<RecordingStopped>(e).recording_index; }
}  // namespace

TEST(EventBus, EventsWithoutSubscriberAreDroppedAndNotReplayed) {
    auto bus = new_event_bus();
    EXPECT_EQ(bus.receiver_count(), 0u);
    publish_state_event(bus, RecordingStarted{1});
    auto rx = subscribe_event_bus(bus);
    // Nothing published before subscribing was kept for the new receiver.
    EXPECT_TRUE(rx.try_recv().error().is_empty());
    publish_state_event(bus, RecordingStarted{2});
    EXPECT_EQ(rx.try_recv().value(), StateEvent(RecordingStarted{2}));
    EXPECT_TRUE(rx.try_recv().error().is_empty());

    std::optional<EventBus> none;
    publish_state_event(none, RecordingStarted{3});  // a publisher built without a bus
    std::optional<EventBus> some = bus;
    publish_state_event(some, RecordingStarted{4});
    EXPECT_EQ(rx.try_recv().value(), StateEvent(RecordingStarted{4}));
}

// Of 300 events the slow receiver keeps the newest 256, so it first gets a lag error with 300 -
// 256 = 44 skipped, then events 44 to 299.
TEST(EventBus, SlowReceiverLagsBy44After300ThenGetsTheNewest256) {
    auto bus = new_event_bus();
    auto slow = subscribe_event_bus(bus);
    auto fast = subscribe_event_bus(bus);
    for (int i = 0; i < 300; ++i) {
        publish_state_event(bus, numbered(i));
        EXPECT_EQ(number_of(fast.try_recv().value()), i);  // one lagging does not touch the other
    }
    auto lag = slow.try_recv();
    ASSERT_FALSE(lag.has_value());
    EXPECT_TRUE(lag.error().is_lagged());
    EXPECT_EQ(lag.error().skipped, 44u);
    for (int i = 44; i < 300; ++i) ASSERT_EQ(number_of(slow.try_recv().value()), i);
    EXPECT_TRUE(slow.try_recv().error().is_empty());
    EXPECT_TRUE(fast.try_recv().error().is_empty());
}

TEST(EventBus, ReceiversSeeOneSendOrderAcrossConcurrentPublishers) {
    auto bus = new_event_bus();
    auto a = subscribe_event_bus(bus);
    auto b = subscribe_event_bus(bus);
    // 240 stays under the 256 a receiver holds, so neither receiver lags.
    constexpr int kPublishers = 4, kEach = 60;  // 240 events: nobody lags
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([bus, p] {
            for (int i = 0; i < kEach; ++i) {
                publish_state_event(bus, TraceWritten{"trace-" + std::to_string(p), i});
            }
        });
    }
    for (auto& t : publishers) t.join();
    std::vector<StateEvent> seen_a, seen_b;
    while (auto e = a.try_recv()) seen_a.push_back(*e);
    while (auto e = b.try_recv()) seen_b.push_back(*e);
    ASSERT_EQ(seen_a.size(), std::size_t{kPublishers * kEach});
    // Both receivers see the very same interleaving of the four publishers.
    EXPECT_EQ(seen_a, seen_b);
    std::vector<std::int64_t> next(kPublishers, 0);
    for (const auto& e : seen_a) {
        const auto& w = std::get<TraceWritten>(e);
        // The last character of the trace id is the publisher's digit, 0 to 3; within each
        // publisher, recording_index must count 0 to 59 in order.
        int p = w.trace_id.back() - '0';
        EXPECT_EQ(w.recording_index, next[p]++);
    }
}

TEST(EventBus, ReceiverGetsWhatIsHeldThenClosedOnceEveryHandleIsGone) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto bus = new_event_bus();
        auto rx = subscribe_event_bus(bus);
        auto second_handle = bus;
        publish_state_event(bus, ConnectionChanged{true});
        publish_state_event(second_handle, UploadProgress{"t", 2, 10, 20});
        // Releasing one handle is not enough: closed comes only after the spawned task releases
        // the second one.
        bus.release();
        auto closer = spawn([h = std::move(second_handle)]() mutable -> Task<void> {
            co_await sleep_for(1ms);
            h.release();
        });
        auto held_first = co_await rx.recv();
        EXPECT_EQ(held_first.value(), StateEvent(ConnectionChanged{true}));
        auto held_second = co_await rx.recv();
        EXPECT_EQ(held_second.value(), StateEvent(UploadProgress{"t", 2, 10, 20}));
        auto end = co_await rx.recv();
        // The receiver does not keep the bus open; once both handles are gone and the held events
        // are read, recv reports closed.
        EXPECT_TRUE(!end && end.error().is_closed());
        (void)co_await closer.join();
    });
}

TEST(EventBus, VariantsInDeclaredOrderWithTheirDebugForms) {
    struct Case {
        StateEvent event;
        std::size_t index;
        const char* debug;
    };
    // UploadProgress appears twice, with and without total_bytes, so 11 cases cover the 10
    // variants. The optional prints as Some or None, and quotes inside strings are escaped.
    const std::vector<Case> cases = {
        {RecordingStarted{7}, 0, "RecordingStarted { recording_index: 7 }"},
        {RecordingIdAssigned{-1}, 1, "RecordingIdAssigned { recording_index: -1 }"},
        {TraceWritten{"t-1", 4}, 2, "TraceWritten { trace_id: \"t-1\", recording_index: 4 }"},
        {TraceRegistered{"t\"2", 4}, 3, "TraceRegistered { trace_id: \"t\\\"2\", recording_index: 4 }"},
        {TraceQueuedForUpload{"t3", 5}, 4, "TraceQueuedForUpload { trace_id: \"t3\", recording_index: 5 }"},
        {TraceUploadFinished{"t4", 6}, 5, "TraceUploadFinished { trace_id: \"t4\", recording_index: 6 }"},
        {UploadProgress{"t5", 6, 16777216, 33554432}, 6,
         "UploadProgress { trace_id: \"t5\", recording_index: 6, bytes_uploaded: 16777216, total_bytes: Some(33554432) }"},
        {UploadProgress{"t5", 6, 0, std::nullopt}, 6,
         "UploadProgress { trace_id: \"t5\", recording_index: 6, bytes_uploaded: 0, total_bytes: None }"},
        {RecordingStopped{8}, 7, "RecordingStopped { recording_index: 8 }"},
        {RecordingCancelled{9}, 8, "RecordingCancelled { recording_index: 9 }"},
        {ConnectionChanged{true}, 9, "ConnectionChanged { disconnected: true }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.index(), c.index);
        EXPECT_EQ(debug(c.event), c.debug);
    }
    EXPECT_EQ(std::variant_size_v<StateEvent>, 10u);
}

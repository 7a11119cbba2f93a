// The state event bus: hints that the state store (or the backend's
// reachability) changed, so long-lived tasks act at once instead of at their
// next timer.
//
// One broadcast channel holding the 256 most recent events. Publishing never
// waits: without any subscriber the event is dropped, and when the bus is
// full the oldest held event is overwritten. A subscriber sees every event
// sent after it subscribed, in the single send order; one that fell behind
// receives `Lagged(n)` (n events lost) and continues with the oldest event
// still held; once every bus handle is gone it reads what is left and then
// receives "closed". Events name what changed, never its state: consumers
// re-read the store, and recover from a lag with their own sweep.
#pragma once

#include "vessard/src/runtime/broadcast.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vessard::state::events {

// A recordings row was created for a start that named no cloud recording id.
struct RecordingStarted {
    std::int64_t recording_index = 0;
    bool operator==(const RecordingStarted&) const = default;
};
// The cloud recording id of the recording was stored.
struct RecordingIdAssigned {
    std::int64_t recording_index = 0;
    bool operator==(const RecordingIdAssigned&) const = default;
};
// The trace was finalised with write status written.
struct TraceWritten {
    std::string trace_id;
    std::int64_t recording_index = 0;
    bool operator==(const TraceWritten&) const = default;
};
// The backend registered the trace.
struct TraceRegistered {
    std::string trace_id;
    std::int64_t recording_index = 0;
    bool operator==(const TraceRegistered&) const = default;
};
// The trace's upload status became queued.
struct TraceQueuedForUpload {
    std::string trace_id;
    std::int64_t recording_index = 0;
    bool operator==(const TraceQueuedForUpload&) const = default;
};
// The trace's upload ended, as uploaded or as failed.
struct TraceUploadFinished {
    std::string trace_id;
    std::int64_t recording_index = 0;
    bool operator==(const TraceUploadFinished&) const = default;
};
// Bytes of the trace transferred so far, with the trace's total size.
struct UploadProgress {
    std::string trace_id;
    std::int64_t recording_index = 0;
    std::uint64_t bytes_uploaded = 0;
    std::optional<std::uint64_t> total_bytes;
    bool operator==(const UploadProgress&) const = default;
};
// The recording was stopped.
struct RecordingStopped {
    std::int64_t recording_index = 0;
    bool operator==(const RecordingStopped&) const = default;
};
// The recording was cancelled.
struct RecordingCancelled {
    std::int64_t recording_index = 0;
    bool operator==(const RecordingCancelled&) const = default;
};
// The backend's reachability changed; true means unreachable.
struct ConnectionChanged {
    bool disconnected = false;
    bool operator==(const ConnectionChanged&) const = default;
};

// The variants in their declared order (the variant index is that order).
using StateEvent = std::variant<RecordingStarted, RecordingIdAssigned, TraceWritten, TraceRegistered,
                                TraceQueuedForUpload, TraceUploadFinished, UploadProgress, RecordingStopped,
                                RecordingCancelled, ConnectionChanged>;

inline constexpr std::size_t EVENT_BUS_CAPACITY = 256;

// The sending handle; cheap to copy. Receivers are made from it.
using EventBus = runtime::broadcast::Sender<StateEvent>;
// One subscription. `co_await rx.recv()` yields the next event, or an error
// that is lagged (`is_lagged()`, `skipped`) or closed (`is_closed()`);
// `try_recv()` and `set_waker()` serve select loops.
using EventReceiver = runtime::broadcast::Receiver<StateEvent>;
using EventRecvError = runtime::broadcast::RecvError;

// A bus with room for EVENT_BUS_CAPACITY events and, as yet, no subscriber.
EventBus new_event_bus();

// A receiver that sees every event published after this call, and none before.
EventReceiver subscribe_event_bus(const EventBus& bus);

// Sends one event without waiting; dropped when nobody subscribes.
void publish_state_event(const EventBus& bus, StateEvent event);
// For publishers built without a bus: publishes nothing then.
void publish_state_event(const std::optional<EventBus>& bus, StateEvent event);

// The variant's name, e.g. "TraceWritten".
std::string_view event_name(const StateEvent& event);
// The structural form, e.g. `TraceWritten { trace_id: "t-1", recording_index: 4 }`.
std::string debug(const StateEvent& event);

}  // namespace vessard::state::events

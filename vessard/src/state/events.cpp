/*
 * Creates the state event bus as a broadcast sender, publishes events on it without waiting, and
 * gives each event variant a name and a structural debug text. debug() takes the name from
 * event_name(), so the two always agree. It formats each variant's fields in declaration order,
 * with trace ids quoted.
 */
#include "vessard/src/state/events.hpp"

#include "vessard_shared/src/config/text.hpp"

#include <fmt/format.h>

#include <utility>

namespace vessard::state::events {

namespace {

// Overloaded merges several lambdas into one visitor, so std::visit can send each StateEvent
// alternative to its own lambda. The deduction guide that follows lets it be built from lambdas
// without template arguments.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string quoted(const std::string& s) { return vessard_shared::config::text::debug_quoted(s); }

// Renders an absent size as None and a present one as Some(n), e.g. Some(4096).
std::string optional_bytes(const std::optional<std::uint64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

EventBus new_event_bus() {
    auto [tx, rx] = runtime::broadcast::channel<StateEvent>(EVENT_BUS_CAPACITY);
    // The first receiver is dropped at once: the bus has receivers only while
    // some component holds a subscription.
    return std::move(tx);
}

EventReceiver subscribe_event_bus(const EventBus& bus) { return bus.subscribe(); }

void publish_state_event(const EventBus& bus, StateEvent event) {
    (void)bus.send(std::move(event));  // no receiver: the event is simply gone
}

void publish_state_event(const std::optional<EventBus>& bus, StateEvent event) {
    if (bus) publish_state_event(*bus, std::move(event));
}

std::string_view event_name(const StateEvent& event) {
    // Every alternative has its own lambda, so adding a variant to StateEvent without a branch
    // here fails to compile.
    return std::visit(Overloaded{
                          [](const RecordingStarted&) { return std::string_view("RecordingStarted"); },
                          [](const RecordingIdAssigned&) { return std::string_view("RecordingIdAssigned"); },
                          [](const TraceWritten&) { return std::string_view("TraceWritten"); },
                          [](const TraceRegistered&) { return std::string_view("TraceRegistered"); },
                          [](const TraceQueuedForUpload&) { return std::string_view("TraceQueuedForUpload"); },
                          [](const TraceUploadFinished&) { return std::string_view("TraceUploadFinished"); },
                          [](const UploadProgress&) { return std::string_view("UploadProgress"); },
                          [](const RecordingStopped&) { return std::string_view("RecordingStopped"); },
                          [](const RecordingCancelled&) { return std::string_view("RecordingCancelled"); },
                          [](const ConnectionChanged&) { return std::string_view("ConnectionChanged"); },
                      },
                      event);
}

std::string debug(const StateEvent& event) {
    const std::string_view name = event_name(event);
    return std::visit(
        Overloaded{
            [&](const RecordingStarted& e) { return fmt::format("{} {{ recording_index: {} }}", name, e.recording_index); },
            [&](const RecordingIdAssigned& e) {
                return fmt::format("{} {{ recording_index: {} }}", name, e.recording_index);
            },
            [&](const RecordingStopped& e) { return fmt::format("{} {{ recording_index: {} }}", name, e.recording_index); },
            [&](const RecordingCancelled& e) {
                return fmt::format("{} {{ recording_index: {} }}", name, e.recording_index);
            },
            [&](const UploadProgress& e) {
                // For example, trace t-1 of recording 4 with 512 bytes sent and an unknown total
                // gives UploadProgress { trace_id: "t-1", recording_index: 4, bytes_uploaded: 512,
                // total_bytes: None }.
                return fmt::format("{} {{ trace_id: {}, recording_index: {}, bytes_uploaded: {}, total_bytes: {} }}",
                                   name, quoted(e.trace_id), e.recording_index, e.bytes_uploaded,
                                   optional_bytes(e.total_bytes));
            },
            [&](const ConnectionChanged& e) { return fmt::format("{} {{ disconnected: {} }}", name, e.disconnected); },
            [&](const auto& e) {  // the four trace events
                return fmt::format("{} {{ trace_id: {}, recording_index: {} }}", name, quoted(e.trace_id),
                                   e.recording_index);
            },
        },
        event);
}

}  // namespace vessard::state::events

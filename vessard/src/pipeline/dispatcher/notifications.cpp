// Config-refresh requests and the backend's recording notifications.
#include "vessard/src/pipeline/dispatcher/dispatcher.hpp"

#include "vessard_shared/src/log.hpp"

#include <chrono>
#include <utility>
#include <variant>

namespace vessard::pipeline::dispatcher {

namespace log = vessard_shared::log;

// Does nothing without a refresh channel; otherwise it hands the watcher a reply slot and waits
// until a fixed steady-clock deadline for the answer.
Task<void> handle_refresh_config(Dispatcher& d) {
    if (!d.config_refresh) co_return;
    auto [ack, answer] = runtime::oneshot::channel<std::monostate>();
    auto sent = co_await d.config_refresh->send(std::move(ack));
    // A failed send means the watcher's queue is closed, so there is nobody to wait for.
    if (!sent) {
        log::debug(kTarget, "config watcher gone; ignoring RefreshConfig");
        co_return;
    }
    auto deadline = std::chrono::steady_clock::now() + d.refresh_ack_timeout;
    auto reply = co_await answer.recv_until(deadline);
    // An answer, or a slot dropped unanswered, ends the wait silently.
    if (!reply && reply.error().kind == runtime::oneshot::RecvError::Kind::Timeout) {
        log::warn(kTarget, "config refresh ack timed out; proceeding (poll will catch up)");
    }
}

// A start announces the recording for its source. A stop is mapped back to a source and closed
// through handle_stop_recording.
Task<void> handle_recording_notification(Dispatcher& d, RecordingNotification notification, Instant now) {
    if (auto* start = std::get_if<RecordingStartNotification>(&notification)) {
        SourceKey source{std::move(start->robot_id), start->instance};
        std::optional<std::string> cloud_id = std::move(start->recording_id);
        co_await announce_recording(d, std::move(source), std::move(start->dataset_id), std::move(cloud_id),
                                    start->start_time, start->start_time);
        co_return;
    }
    // The start alternative returned above, so this is the stop.
    auto& stop = std::get<RecordingStopNotification>(notification);

    std::optional<SourceKey> source = d.announcements.find_by_recording_id(stop.recording_id);
    if (!source) {
        std::string cloud_id = stop.recording_id;
        // Fallback for an id never announced here: the store maps the cloud id to a recording
        // index. A lookup error and no match both leave the source unknown.
        auto found = co_await d.store.find_recording_by_cloud_id(std::move(cloud_id));
        if (found && *found) {
            for (const auto& [key, state] : d.sources) {
                // Only open windows are matched; an already retained recording is not stopped
                // again.
                if (state.current && state.current->recording_index == **found) {
                    source = key;
                    break;
                }
            }
        }
    }
    if (!source) {
        log::debug(kTarget, "notification names no recording open here; ignoring",
                   {{"recording_id", stop.recording_id}});
        co_return;
    }
    log::info(kTarget, "closing a recording the backend reported stopped",
              {{"recording_id", stop.recording_id}, {"robot_id", source->robot_id}});
    co_await handle_stop_recording(d, std::move(*source), stop.stop_time, stop.stop_time, now);
}

}  // namespace vessard::pipeline::dispatcher

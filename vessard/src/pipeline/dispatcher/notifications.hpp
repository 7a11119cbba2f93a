// The dispatcher's two queues from the rest of the daemon:
//
// - backend recording notifications (bounded, 64), filled by the
//   recording-notification stream: a backend start announces a recording for
//   a producer source with its cloud recording id, a backend stop closes the
//   recording the backend names;
// - config-refresh requests (bounded, 8) to the configuration watcher, each a
//   one-shot slot that the watcher answers after one re-resolve.
#pragma once

#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/oneshot.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vessard::pipeline::dispatcher {

inline constexpr std::size_t RECORDING_NOTIFICATION_CAPACITY = 64;
inline constexpr std::size_t CONFIG_REFRESH_CAPACITY = 8;

// The backend started a recording for a producer source.
struct RecordingStartNotification {
    std::string recording_id;  // cloud recording id
    std::string robot_id;
    std::int64_t instance = 0;  // the producer's robot_instance
    std::optional<std::string> dataset_id;
    // Backend start time in nanoseconds since the Unix epoch; used as both the
    // announcement's publish time and its start time.
    std::int64_t start_time = 0;
    bool operator==(const RecordingStartNotification&) const = default;
};

// The backend ended a recording.
struct RecordingStopNotification {
    std::string recording_id;
    // The daemon's wall clock when the stream read the stop, in nanoseconds
    // since the Unix epoch; the stop's publish time and stop time.
    std::int64_t stop_time = 0;
    bool operator==(const RecordingStopNotification&) const = default;
};

using RecordingNotification = std::variant<RecordingStartNotification, RecordingStopNotification>;

using RecordingNotificationSender = runtime::mpsc::Sender<RecordingNotification>;
using RecordingNotificationReceiver = runtime::mpsc::Receiver<RecordingNotification>;

inline std::pair<RecordingNotificationSender, RecordingNotificationReceiver> recording_notification_channel() {
    return runtime::mpsc::channel<RecordingNotification>(RECORDING_NOTIFICATION_CAPACITY);
}

// The answering half of a refresh request's reply slot (no value).
using ConfigRefreshAck = runtime::oneshot::Sender<std::monostate>;
using ConfigRefreshAckReceiver = runtime::oneshot::Receiver<std::monostate>;
using ConfigRefreshSender = runtime::mpsc::Sender<ConfigRefreshAck>;
using ConfigRefreshReceiver = runtime::mpsc::Receiver<ConfigRefreshAck>;

inline std::pair<ConfigRefreshSender, ConfigRefreshReceiver> config_refresh_channel() {
    return runtime::mpsc::channel<ConfigRefreshAck>(CONFIG_REFRESH_CAPACITY);
}

}  // namespace vessard::pipeline::dispatcher

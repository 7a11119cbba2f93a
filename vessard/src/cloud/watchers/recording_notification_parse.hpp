// The pure half of the recording-notification stream: cutting the
// server-sent-events body into frames, taking the data text of each frame,
// and turning one data text (a JSON notification) into the dispatcher's
// start and stop items.
//
//   SseFrameSplitter frames;
//   for (auto& data : frames.feed(chunk))
//       for (auto& item : parse_recording_notification(data)) co_await queue.send(std::move(item));
//   if (auto error = frames.incomplete_frame_error()) ...  // fail the session
//
// Log target: vessard::cloud::watchers::recording_notifications.
#pragma once

#include "vessard/src/api/records.hpp"
#include "vessard/src/pipeline/dispatcher/notifications.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessard::cloud::watchers {

inline constexpr const char* kRecordingNotificationsTarget = "vessard::cloud::watchers::recording_notifications";
// The largest incomplete frame the receive buffer may hold.
inline constexpr std::size_t kMaxIncompleteFrameBytes = 262144;

// The notification queue's item, as the dispatcher takes it: a start
// (`start_time` in nanoseconds since the epoch) or a stop (`stop_time`: when
// the frame was decoded, in nanoseconds since the epoch).
using pipeline::dispatcher::RecordingNotification;
using pipeline::dispatcher::RecordingStartNotification;
using pipeline::dispatcher::RecordingStopNotification;

// Removes every complete frame from the front of `buffer` and returns the
// data text of each frame that has one, in order; an incomplete rest stays.
// A frame ends at its first blank line: the earliest LF followed by LF or by
// CR LF, so a stream that mixes LF and CR LF line endings never merges two
// frames. A frame that is not UTF-8 is dropped. Of its lines (split at LF,
// one trailing CR removed) only "data:" lines count: their values (after one
// optional space) are joined with LF. A frame without data yields nothing.
std::vector<std::string> parse_sse_frame(std::string& buffer);

// The stream's receive buffer: `feed` appends a chunk of the body and
// returns the data texts of the frames it completed. It does not search the
// bytes it already searched again, so a large frame arriving in many small
// chunks costs linear time.
class SseFrameSplitter {
public:
    std::vector<std::string> feed(std::string_view chunk);
    // After the frames of the last feed were handled: "notification frame
    // exceeded 262144 bytes" when the incomplete frame left is over the limit.
    std::optional<std::string> incomplete_frame_error() const;
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
    std::size_t searched_ = 0;  // bytes at the front known to hold no frame end
};

// One data text to zero or more items: "START" (one StartPayload) and "INIT"
// (a list of them, all or nothing) give starts; "STOP", "EXPIRED" and
// "DISCARDED" give one stop stamped `received_at_ns`; any other type nothing.
// A text that is not a notification logs DEBUG "ignoring unparsable
// recording notification" (`error`) and gives nothing; a payload of the
// wrong shape gives nothing silently.
std::vector<RecordingNotification> parse_recording_notification(std::string_view data, std::int64_t received_at_ns);
// The same, stamped with the system clock.
std::vector<RecordingNotification> parse_recording_notification(std::string_view data);

RecordingStartNotification start_notification_from_payload(const api::StartPayload& payload);

// Seconds since the epoch as whole nanoseconds: cut toward zero, saturated
// at the ends of the signed 64-bit range, NaN as 0.
std::int64_t start_time_ns(double seconds);

// The system clock in nanoseconds since the epoch; 0 before the epoch.
std::int64_t system_time_ns();

}  // namespace vessard::cloud::watchers

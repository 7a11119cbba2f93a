/*
 * Splits a server-sent-events byte stream into frames and turns each frame's data text into
 * dispatcher notifications. take_frames is the shared core: it finds each terminator with
 * find_frame_end, pulls the data text with frame_data, and reports the bytes consumed.
 * parse_sse_frame runs it over a whole buffer from the start, while SseFrameSplitter resumes the
 * search at searched_ in its own buffer. parse_recording_notification decodes one text through the
 * api decoders and maps START and INIT to starts and STOP, EXPIRED and DISCARDED to stops stamped
 * with the receive time.
 */
#include "vessard/src/cloud/watchers/recording_notification_parse.hpp"

#include "vessard_shared/src/config/text.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace vessard::cloud::watchers {

namespace log = vessard_shared::log;

namespace {

// Matched case-sensitively at the very start of a line.
constexpr std::string_view kDataField = "data:";

struct FrameEnd {
    std::size_t frame_end;  // the frame is the bytes before this
    std::size_t next;       // first byte after the terminator
};

// The first blank line at or after `from`: an LF followed by LF or CR LF.
std::optional<FrameEnd> find_frame_end(std::string_view buffer, std::size_t from) {
    // Only LF bytes are candidates. For example, "a\r\n\r\nb" has an LF at index 2 followed by CR
    // LF, giving {2, 5}; the frame "a\r" loses its CR later in frame_data.
    for (std::size_t i = buffer.find('\n', from); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
        // An LF in the last byte, or an LF CR in the last two, cannot be decided yet, so the
        // search moves on and may return none.
        if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return FrameEnd{i, i + 2};
        if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return FrameEnd{i, i + 3};
    }
    return std::nullopt;
}

// The data text of one frame, or none.
std::optional<std::string> frame_data(std::string_view frame) {
    // The whole frame is checked first, so a single invalid byte drops every data line in it.
    if (!vessard_shared::config::text::valid_utf8(frame)) return std::nullopt;
    std::string data;
    while (true) {
        // The frame stops before the terminator's LF, so its last line always ends with lf ==
        // npos.
        const std::size_t lf = frame.find('\n');
        std::string_view line = frame.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(kDataField)) {
            std::string_view value = line.substr(kDataField.size());
            // Only one space is removed: "data:  x" gives " x".
            if (value.starts_with(' ')) value.remove_prefix(1);
            // Several data lines are joined with LF: "data: a\ndata: b" gives "a\nb".
            if (!data.empty()) data += '\n';
            data += value;
        }
        if (lf == std::string_view::npos) break;
        frame.remove_prefix(lf + 1);
    }
    // A frame whose data lines are all empty, or that has none, yields nothing.
    if (data.empty()) return std::nullopt;
    return data;
}

// Takes the frames that end at or after `search_from`; returns the bytes consumed.
std::size_t take_frames(std::string_view buffer, std::size_t search_from, std::vector<std::string>& out) {
    std::size_t start = 0;
    // Frames still begin at `start`, but the search skips bytes already known to hold no
    // terminator.
    while (auto end = find_frame_end(buffer, std::max(start, search_from))) {
        if (auto data = frame_data(buffer.substr(start, end->frame_end - start))) out.push_back(std::move(*data));
        start = end->next;
    }
    // Every complete frame is consumed, including frames that frame_data dropped.
    return start;
}

}  // namespace

std::vector<std::string> parse_sse_frame(std::string& buffer) {
    std::vector<std::string> frames;
    buffer.erase(0, take_frames(buffer, 0, frames));
    return frames;
}

std::vector<std::string> SseFrameSplitter::feed(std::string_view chunk) {
    buffer_.append(chunk);
    std::vector<std::string> frames;
    // searched_ was set relative to the buffer as it stood after the previous erase, so it still
    // holds here.
    const std::size_t consumed = take_frames(buffer_, searched_, frames);
    buffer_.erase(0, consumed);
    // An LF among the last two bytes may yet start a terminator.
    searched_ = buffer_.size() > 2 ? buffer_.size() - 2 : 0;
    return frames;
}

std::optional<std::string> SseFrameSplitter::incomplete_frame_error() const {
    // Measured after the complete frames are removed; exactly 262144 bytes still passes.
    if (buffer_.size() <= kMaxIncompleteFrameBytes) return std::nullopt;
    return fmt::format("notification frame exceeded {} bytes", kMaxIncompleteFrameBytes);
}

std::int64_t start_time_ns(double seconds) {
    // The product is a double: today's values near 1.7e18 ns lie between 2^60 and 2^61, so they
    // are rounded to multiples of 256 ns.
    const double ns = seconds * 1e9;
    // NaN fails every comparison below, so it must be caught before the cast. Infinities saturate:
    // +inf ≥ kLimit gives max.
    if (std::isnan(ns)) return 0;
    // 2^63 exactly; every double below it and at or above -2^63 converts.
    constexpr double kLimit = 9223372036854775808.0;
    if (ns >= kLimit) return std::numeric_limits<std::int64_t>::max();
    // A strict < keeps -2^63 itself, which converts exactly.
    if (ns < -kLimit) return std::numeric_limits<std::int64_t>::min();
    // The cast cuts toward zero: -1.7 ns gives -1.
    return static_cast<std::int64_t>(ns);
}

std::int64_t system_time_ns() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

RecordingStartNotification start_notification_from_payload(const api::StartPayload& payload) {
    RecordingStartNotification start;
    start.recording_id = payload.recording_id;
    start.robot_id = payload.robot_id;
    start.instance = payload.instance;
    // Only the first dataset id is kept; with an empty list dataset_id keeps its default.
    if (!payload.dataset_ids.empty()) start.dataset_id = payload.dataset_ids.front();
    start.start_time = start_time_ns(payload.start_time);
    return start;
}

std::vector<RecordingNotification> parse_recording_notification(std::string_view data, std::int64_t received_at_ns) {
    auto notification = api::decode_notification(data);
    if (!notification) {
        log::debug(kRecordingNotificationsTarget, "ignoring unparsable recording notification",
                   {{"error", notification.error().display()}});
        return {};
    }
    std::vector<RecordingNotification> items;
    const std::string& type = notification->type;
    // Types are compared exactly, case included.
    if (type == "START") {
        if (auto payload = api::decode_start_payload(notification->payload)) {
            items.emplace_back(start_notification_from_payload(*payload));
        }
    } else if (type == "INIT") {
        if (auto payloads = api::decode_start_payload_list(notification->payload)) {
            items.reserve(payloads->size());
            for (const auto& payload : *payloads) items.emplace_back(start_notification_from_payload(payload));
        }
    } else if (type == "STOP" || type == "EXPIRED" || type == "DISCARDED") {
        if (auto payload = api::decode_stop_payload(notification->payload)) {
            // stop_time comes from the receive stamp, never from the payload.
            items.emplace_back(RecordingStopNotification{std::move(payload->recording_id), received_at_ns});
        }
    }
    return items;
}

std::vector<RecordingNotification> parse_recording_notification(std::string_view data) {
    // The clock is read before decoding, once per data text, so every item from one text shares
    // the same stamp.
    return parse_recording_notification(data, system_time_ns());
}

}  // namespace vessard::cloud::watchers

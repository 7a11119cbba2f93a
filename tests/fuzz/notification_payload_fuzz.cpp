// Fuzz target: one data text of the notification stream to the dispatcher's
// start and stop items. Whatever the text, the items must be the ones its
// notification type and payload call for: a stop carries the stream's
// receive stamp, a start the payload's ids, and nothing comes of a text that
// does not decode or of a type the daemon does not act on.
#include "tests/fuzz/fuzz_input.hpp"
#include "vessard/src/cloud/watchers/recording_notification_parse.hpp"

#include <cmath>
#include <variant>

namespace api = vessard::api;
namespace watchers = vessard::cloud::watchers;
using fuzz_support::require;

namespace {

constexpr std::int64_t kReceivedAt = 1'765'000'000'123'456'789;

void check_start(const watchers::RecordingNotification& item, const api::StartPayload& payload) {
    const auto* start = std::get_if<watchers::RecordingStartNotification>(&item);
    require(start != nullptr);
    require(*start == watchers::start_notification_from_payload(payload));
    require(start->recording_id == payload.recording_id && start->robot_id == payload.robot_id);
    require(start->instance == payload.instance);
    require(start->dataset_id.has_value() == !payload.dataset_ids.empty());
    const double seconds = payload.start_time;
    if (std::isnan(seconds)) require(start->start_time == 0);
    else if (seconds > 0) require(start->start_time >= 0);
    else if (seconds < 0) require(start->start_time <= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_support::FuzzInput(data, size).rest();
    const std::vector<watchers::RecordingNotification> items = watchers::parse_recording_notification(text, kReceivedAt);

    const auto notification = api::decode_notification(text);
    if (!notification) {
        require(items.empty());
        return 0;
    }
    const std::string& type = notification->type;
    if (type == "START") {
        const auto payload = api::decode_start_payload(notification->payload);
        require(items.size() == (payload ? 1u : 0u));
        if (payload) check_start(items.front(), *payload);
    } else if (type == "INIT") {
        const auto payloads = api::decode_start_payload_list(notification->payload);
        require(items.size() == (payloads ? payloads->size() : 0u));
        for (std::size_t i = 0; i < items.size(); ++i) check_start(items[i], (*payloads)[i]);
    } else if (type == "STOP" || type == "EXPIRED" || type == "DISCARDED") {
        const auto payload = api::decode_stop_payload(notification->payload);
        require(items.size() == (payload ? 1u : 0u));
        if (payload) {
            const auto* stop = std::get_if<watchers::RecordingStopNotification>(&items.front());
            require(stop != nullptr && stop->recording_id == payload->recording_id);
            require(stop->stop_time == kReceivedAt);
        }
    } else {
        require(items.empty());
    }
    return 0;
}

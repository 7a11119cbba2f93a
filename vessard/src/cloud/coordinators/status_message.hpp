// The item of the status-update channel: upload progress and the end of a
// trace's upload, sent by the upload side to the status updater.
#pragma once

#include "vessard/src/runtime/mpsc.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vessard::cloud::coordinators {

struct StatusUpdateMessage {
    std::optional<std::int64_t> total_bytes;  // read only when `terminal`
    std::string trace_id;
    std::int64_t recording_index = 0;
    std::int64_t uploaded_bytes = 0;
    bool terminal = false;
    // With `terminal`: whether the upload ended in success. A failed upload
    // reports its byte counts only and is never reported complete.
    bool succeeded = true;
};

using StatusUpdateSender = runtime::mpsc::UnboundedSender<StatusUpdateMessage>;
using StatusUpdateReceiver = runtime::mpsc::Receiver<StatusUpdateMessage>;

}  // namespace vessard::cloud::coordinators

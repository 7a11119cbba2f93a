// The upload of one trace: reads its row and its per-file session URIs,
// waits for the recording's cloud id, marks it `uploading`, transfers its
// files one after another from the trace directory, keeps renewed session
// URIs in the row (also when a transfer then fails), and settles the trace:
// `uploaded` with the total, back to `retrying` after a failed transfer, or
// `failed`. A settled trace is announced with TraceUploadFinished and a
// terminal status update (`succeeded` false for a failed trace, with the
// bytes the backend confirmed).
//
// Log target: vessard::cloud::coordinators::uploader.
#pragma once

#include "vessard/src/cloud/coordinators/upload_transfer.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/rows.hpp"
#include "vessard/src/state/store.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessard::cloud::coordinators {

inline constexpr const char* kUploaderTarget = "vessard::cloud::coordinators::uploader";

using SharedPath = std::shared_ptr<const std::filesystem::path>;

// Everything one upload works with; cloned into every upload task.
struct UploadHandles {
    state::SqliteStateStore store;
    SharedPath recordings_root;
    TransferHandles transfer;
};

// (registered file path, session URI) pairs, in the decoded map's order.
using ArtefactList = std::vector<std::pair<std::string, std::string>>;

// How an upload attempt left its trace.
enum class UploadAttempt {
    Settled,       // uploaded, failed for good, or no row to upload
    LeftForRetry,  // still `queued` or `retrying`: another attempt is due
};

// Uploads one trace and settles it; never fails to its caller. Cancelling
// it leaves the trace as its last store change left it.
runtime::Task<UploadAttempt> upload_trace(std::string trace_id, const UploadHandles& handles);

// The row's session URIs; none (with a WARN) when the column is NULL or not
// a JSON object of texts.
std::optional<ArtefactList> decode_session_uris(const state::TraceRow& row);

// "video/mp4" for a path ending in ".mp4", else "application/json".
std::string_view artefact_content_type(std::string_view file_path);

// The part of a registered path after its last '/'.
std::string artefact_file_name(std::string_view file_path);

}  // namespace vessard::cloud::coordinators

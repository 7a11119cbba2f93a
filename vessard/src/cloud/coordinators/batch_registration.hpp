// Batch registration's pure part: what one recording's registration request
// lists for each claimed trace, and what the backend's reply means for each
// of them. The coordinator (registration.hpp) sends the request and applies
// the outcomes to the store.
//
//   auto items = build_registration_items(rows, recording_id, config.video_codec);
//   auto reply = index_registration_reply(response);
//   for (const auto& item : items) auto outcome = registration_outcome(item, reply);
#pragma once

#include "vessard/src/api/records.hpp"
#include "vessard/src/state/rows.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessard::cloud::coordinators {

// The artefacts of a trace, in upload order: for "RGB_IMAGES" and
// "DEPTH_IMAGES", lossy.mp4, then lossless.mp4 unless `lossy_only`, then
// trace.json; for every other data type trace.json alone. Each path is
// "<data type>/<data-type name or _>/<file>" (an absent data type is the
// empty text).
std::vector<api::CloudFile> trace_file_layout(const std::optional<std::string>& data_type,
                                              const std::optional<std::string>& data_type_name, bool lossy_only);

// True when the trace's data type and data-type name (where present) may
// form its artefact paths: each is a name the intake would accept as a path
// component (1 to 255 bytes, not "." or "..", no '/', no control byte).
bool has_safe_artefact_names(const state::TraceRow& row);

// The item registering one trace. A video trace ("RGB_IMAGES" or
// "DEPTH_IMAGES", exact bytes) carries the codec stored with its row, or for
// an older row the one `configured_codec` gives; its layout has lossless.mp4
// only when that codec is lossless. Other traces carry no codec.
api::TraceRegistration build_registration_item(const state::TraceRow& row, const std::string& recording_id,
                                               const std::optional<std::string>& configured_codec);
// One item per row, in row order.
std::vector<api::TraceRegistration> build_registration_items(const std::vector<state::TraceRow>& rows,
                                                             const std::string& recording_id,
                                                             const std::optional<std::string>& configured_codec);

// The reply indexed by trace id; for an id listed twice in one list the
// later entry counts.
struct RegistrationReplyIndex {
    std::map<std::string, api::UploadSessionUris> registered;
    std::map<std::string, std::optional<std::string>> failed;
};
RegistrationReplyIndex index_registration_reply(const api::BatchRegisterResponse& reply);

// What the reply means for one trace that was sent.
struct RegistrationOutcome {
    enum class Kind { Registered, Setback };
    Kind kind = Kind::Setback;
    api::UploadSessionUris uris;               // Registered: one session per artefact
    std::string reason;                        // Setback: for the log and the performance event
    std::optional<std::string> error_message;  // Setback: stored when the budget runs out
};

// A trace registered with a session for exactly each artefact it listed is
// registered. Anything else is a setback: registered without sessions, with
// sessions for other files than its own (one missing or one extra), rejected
// (listed as failed only), or not mentioned. An id that is both registered
// and failed counts as registered.
RegistrationOutcome registration_outcome(const api::TraceRegistration& sent, const RegistrationReplyIndex& reply);

}  // namespace vessard::cloud::coordinators

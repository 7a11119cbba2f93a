// The start notice: announces a recording created without a cloud identity,
// stores the id the backend returns as its cloud recording_id and publishes
// RecordingIdAssigned, which the later backend calls about the recording
// wait for. A recording cancelled before it was announced is not announced.
//
// Log target: vessard::cloud::notifiers::recording_start_notifier.
#pragma once

#include "vessard/src/cloud/notifiers/notifier.hpp"

#include <cstdint>
#include <memory>

namespace vessard::cloud::notifiers {

inline constexpr const char* kStartNotifierTarget = "vessard::cloud::notifiers::recording_start_notifier";

// The "recording-start" notifier: pending = recordings without a cloud id,
// not yet notified and not cancelled; trigger = RecordingStarted.
std::shared_ptr<const RecordingNotifier> make_recording_start_notifier();

runtime::Task<void> notify_recording_start(const NoticeContext& ctx, std::int64_t recording_index);

NotifierHandle spawn_recording_start_notifier(state::SqliteStateStore store, state::events::EventBus bus,
                                              std::shared_ptr<const api::ApiClient> api, watchers::OrgIdWatch org_id,
                                              lifecycle::shutdown::ShutdownReceiver shutdown,
                                              NotifierSettings settings = {});

}  // namespace vessard::cloud::notifiers

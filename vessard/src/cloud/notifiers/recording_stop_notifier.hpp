// The stop and cancel notices: tell the backend that a recording it knows by
// its cloud recording_id ended normally or was cancelled, and stamp the
// recording as notified. One operation for both kinds; a 2xx answer and a
// 404 both count as delivered. This file also holds the "recording-stop"
// notifier; the cancel notifier (recording_cancel_notifier.hpp) adds the
// local settlement of recordings cancelled before they got a cloud id.
//
// Log target: vessard::cloud::notifiers::notifier.
#pragma once

#include "vessard/src/cloud/notifiers/notifier.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace vessard::cloud::notifiers {

enum class RecordingEndKind { Stop, Cancel };

// "stop" / "cancel": the request path's last segment and the word in every
// message of the notice.
std::string_view kind_text(RecordingEndKind kind);

// Stamps backend_stop_notified_at or backend_cancel_notified_at (an earlier
// stamp stays).
runtime::Task<state::StoreResult<void>> mark_notified(const state::SqliteStateStore& store,
                                                      std::int64_t recording_index, RecordingEndKind kind);

runtime::Task<void> notify_recording(const NoticeContext& ctx, std::int64_t recording_index, RecordingEndKind kind);

// The "recording-stop" notifier: pending = stopped, not cancelled, with a
// cloud id and not yet notified; triggers = RecordingStopped and
// RecordingIdAssigned.
std::shared_ptr<const RecordingNotifier> make_recording_stop_notifier();

NotifierHandle spawn_recording_stop_notifier(state::SqliteStateStore store, state::events::EventBus bus,
                                             std::shared_ptr<const api::ApiClient> api, watchers::OrgIdWatch org_id,
                                             lifecycle::shutdown::ShutdownReceiver shutdown,
                                             NotifierSettings settings = {});

}  // namespace vessard::cloud::notifiers

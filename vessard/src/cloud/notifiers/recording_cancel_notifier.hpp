// The "recording-cancel" notifier. Its notice is the cancel kind of
// notify_recording (recording_stop_notifier.hpp). It also reacts to
// RecordingIdAssigned, so a cancel that waited for the cloud id goes out as
// soon as the id is stored; and a recording cancelled before it ever got a
// cloud id is settled locally once it was cancelled `cancel_settle_age` ago
// (the backend never heard of it), so the reaper may reclaim it.
//
// Log target: vessard::cloud::notifiers::notifier.
#pragma once

#include "vessard/src/cloud/notifiers/notifier.hpp"

#include <memory>

namespace vessard::cloud::notifiers {

// pending = cancelled with a cloud id and not notified, then cancelled
// without a cloud id and not settled; triggers = RecordingCancelled and
// RecordingIdAssigned.
std::shared_ptr<const RecordingNotifier> make_recording_cancel_notifier();

NotifierHandle spawn_recording_cancel_notifier(state::SqliteStateStore store, state::events::EventBus bus,
                                               std::shared_ptr<const api::ApiClient> api, watchers::OrgIdWatch org_id,
                                               lifecycle::shutdown::ShutdownReceiver shutdown,
                                               NotifierSettings settings = {});

}  // namespace vessard::cloud::notifiers

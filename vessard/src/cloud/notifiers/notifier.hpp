// Recording notifiers: three long-lived tasks ("recording-start",
// "recording-stop", "recording-cancel") that tell the backend that a
// recording started, stopped or was cancelled. They share one task body and
// differ only in their kind-specific half (RecordingNotifier): which
// recordings still await the notice, which bus events name a recording to
// notice, and how one notice is delivered.
//
// The store is the only memory of what was delivered (the recording's
// backend_*_notified_at column), so a notice that failed is simply tried
// again: on a trigger event naming the recording, and on every sweep. A sweep
// runs at start (dropped at once on shutdown), after missed bus events, every
// `sweep_period`, when the backend becomes reachable again and when the org
// id changes, so a notice that failed while the backend was down or no org
// was known goes out without a restart of the daemon.
//
// Log target: vessard::cloud::notifiers::notifier.
#pragma once

#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/missing_org_id_log.hpp"
#include "vessard/src/cloud/watchers/org_watcher.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/store.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessard::cloud::notifiers {

inline constexpr const char* kNotifierTarget = "vessard::cloud::notifiers::notifier";

struct NotifierSettings {
    // The catch-up sweep while the task runs.
    std::chrono::milliseconds sweep_period{std::chrono::seconds(30)};
    // A cancelled recording that never got a cloud id is settled locally (the
    // reaper may then reclaim it) once it was cancelled this long ago; until
    // then a start notice still in flight may bring the id, and the cancel
    // then goes to the backend.
    std::chrono::seconds cancel_settle_age{std::chrono::minutes(5)};
};

// The skips a notice has already warned of. A recording whose row can never
// be announced comes up again on every sweep; its warning is given once per
// recording and reason while the notifier runs, and later repeats go to
// DEBUG. Safe for concurrent use.
class SkipWarnings {
public:
    // True the first time it is asked about this recording and reason.
    bool first_time(std::int64_t recording_index, std::string_view reason);

private:
    std::mutex mu_;
    std::set<std::pair<std::int64_t, std::string>> warned_;
};

// What every notice works with.
struct NoticeContext {
    state::SqliteStateStore store;
    std::shared_ptr<const api::ApiClient> api;
    state::events::EventBus bus;
    watchers::OrgIdWatch org_id;
    NotifierSettings settings;
    // Shared by every copy of the context of one notifier.
    std::shared_ptr<SkipWarnings> skip_warnings = std::make_shared<SkipWarnings>();
    // A missing org id: warned of once, not on every sweep.
    std::shared_ptr<MissingOrgIdLog> missing_org_id = std::make_shared<MissingOrgIdLog>();
};

// The kind-specific half of a notifier.
class RecordingNotifier {
public:
    virtual ~RecordingNotifier() = default;
    // "recording-start", "recording-stop" or "recording-cancel".
    virtual std::string_view name() const = 0;
    // Every recording that still awaits this kind's notice, in notice order.
    virtual runtime::Task<state::StoreResult<std::vector<state::RecordingRow>>> pending_recordings(
        const NoticeContext& ctx) const = 0;
    // Delivers the notice for one recording; re-reads the row and logs every
    // outcome itself.
    virtual runtime::Task<void> notify(const NoticeContext& ctx, std::int64_t recording_index) const = 0;
    // The recording the event asks this notifier to notice, when the event is
    // one of its triggers.
    virtual std::optional<std::int64_t> trigger(const state::events::StateEvent& event) const = 0;
};

struct NotifierHandle {
    runtime::JoinHandle<void> handle;
    std::string_view name;
};

// Subscribes to the bus (before the task exists, so events published during
// the first sweep wait for it) and spawns run_recording_notifier.
NotifierHandle spawn_recording_notifier(std::shared_ptr<const RecordingNotifier> notifier, state::SqliteStateStore store,
                                        state::events::EventBus bus, std::shared_ptr<const api::ApiClient> api,
                                        watchers::OrgIdWatch org_id, lifecycle::shutdown::ShutdownReceiver shutdown,
                                        NotifierSettings settings = {});

// The task body: initial sweep raced against shutdown, then the event loop.
runtime::Task<void> run_recording_notifier(std::shared_ptr<const RecordingNotifier> notifier, NoticeContext ctx,
                                           state::events::EventReceiver events,
                                           lifecycle::shutdown::ShutdownReceiver shutdown);

// One catch-up pass: every pending recording, one notice after the other.
runtime::Task<void> notify_sweep(const RecordingNotifier& notifier, const NoticeContext& ctx);

// Awaits the task; WARN "recording notifier join failed" when it panicked or
// was cancelled.
runtime::Task<void> join_recording_notifier(NotifierHandle handle);

}  // namespace vessard::cloud::notifiers

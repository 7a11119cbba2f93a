// The recording-notification stream: one long-lived subscription to the
// backend's server-sent-events stream for the current organisation. Its
// frames become start and stop items for the dispatcher, handed over in
// order through a bounded queue (waiting for room, never dropping). Without
// an org id it waits for one; an org change re-subscribes at once; a
// subscription that ends or fails is retried after a back-off of 1 s
// doubling to 30 s. The reply's status line and headers must be in within
// the head limit, or the subscription fails: a server that accepts and never
// answers is retried like one that refused. Once answered, a subscription
// has no time limit of its own; one that stays silent past the idle read
// limit is closed and opened afresh like one the server ended (back-off 1 s,
// no warning): a quiet stream is healthy, and a half-open connection does not
// outlive the limit. TCP keep-alive notices a dead peer sooner.
// Log target: vessard::cloud::watchers::recording_notifications.
#pragma once

#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/watchers/org_watcher.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/pipeline/dispatcher/notifications.hpp"
#include "vessard/src/runtime/task.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace vessard::cloud::watchers {

struct RecordingNotificationSettings {
    std::chrono::milliseconds initial_backoff{std::chrono::seconds(1)};
    std::chrono::milliseconds max_backoff{std::chrono::seconds(30)};
    // From sending the subscription until its reply's status line and
    // headers are in (the connection included); never applies to the body.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
    // Longest silence on an open stream before it is closed and re-opened
    // (as after a clean end).
    std::chrono::milliseconds idle_read_timeout{std::chrono::minutes(5)};
    // TCP keep-alive probes on the stream's connection start after this much idleness.
    std::chrono::milliseconds tcp_keepalive_idle{std::chrono::seconds(60)};
};

// Creates the queue (capacity 64), starts the loop, and returns its handle
// and the queue's receiving end (for the dispatcher).
std::pair<runtime::JoinHandle<void>, pipeline::dispatcher::RecordingNotificationReceiver>
spawn_recording_notifications(std::shared_ptr<const api::ApiClient> api, OrgIdWatch org_id,
                              lifecycle::shutdown::ShutdownReceiver shutdown,
                              RecordingNotificationSettings settings = {});

// Awaits the task at shutdown; WARN "recording notifications join failed" when it panicked or was cancelled.
runtime::Task<void> join_recording_notifications(runtime::JoinHandle<void> handle);

runtime::Task<void> recording_notifications_loop(std::shared_ptr<const api::ApiClient> api, OrgIdWatch org_id,
                                                 lifecycle::shutdown::ShutdownReceiver shutdown,
                                                 pipeline::dispatcher::RecordingNotificationSender queue,
                                                 RecordingNotificationSettings settings = {});

struct SessionOutcome {
    enum class Kind { Ended, DispatcherGone, Failed };
    Kind kind = Kind::Ended;
    std::string error;  // with Failed
};

// One subscription for `org_id`: token, GET with Accept text/event-stream,
// frames parsed and their items queued in order.
runtime::Task<SessionOutcome> run_notification_session(std::shared_ptr<api::http::Client> http,
                                                       std::shared_ptr<const api::ApiClient> api, std::string org_id,
                                                       pipeline::dispatcher::RecordingNotificationSender queue,
                                                       RecordingNotificationSettings settings);

}  // namespace vessard::cloud::watchers

// The cloud side of the daemon: its ten long-lived tasks, started in a fixed
// order when the daemon runs online and the API client could be built, and
// their join handles in join order.
// Log target: vessard::cli::launch.
#pragma once

#include "vessard/src/api/client.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/pipeline/dispatcher/notifications.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vessard::cli {

// The cloud side's join handles, in the order they are joined: connection
// monitor, org watcher, registration coordinator, uploader, status updater,
// progress reporter, the "recording-start", "recording-stop" and
// "recording-cancel" notifiers, the recording-notification stream.
struct CloudTaskHandles {
    struct Notifier {
        runtime::JoinHandle<void> handle;
        std::string name;
    };
    runtime::JoinHandle<void> connection_monitor;
    runtime::JoinHandle<void> org_watcher;
    runtime::JoinHandle<void> registration;
    runtime::JoinHandle<void> uploader;
    runtime::JoinHandle<void> status_updater;
    runtime::JoinHandle<void> progress_reporter;
    Notifier start_notifier;
    Notifier stop_notifier;
    Notifier cancel_notifier;
    runtime::JoinHandle<void> recording_notifications;
};

struct CloudInputs {
    state::SqliteStateStore store;
    state::TraceEventWriter trace_events;
    state::events::EventBus events;
    std::shared_ptr<api::ApiClient> api;
    std::filesystem::path recordings_root;
    std::filesystem::path config_json;
    std::optional<std::string> initial_org_id;
    pipeline::ConfigWatch config;
};

struct CloudCoordinators {
    CloudTaskHandles handles;
    // For the dispatcher: the backend's recording notifications.
    pipeline::dispatcher::RecordingNotificationReceiver notifications;
};

// Starts the ten cloud tasks in their order, each with its own shutdown
// subscription. Never waits and never fails.
CloudCoordinators spawn_cloud_coordinators(CloudInputs inputs, const lifecycle::shutdown::ShutdownSender& shutdown);

// Joins every cloud task in the order above; a task that panicked or was
// cancelled is logged with its own join-failure warning and the rest are
// still joined.
runtime::Task<void> join_cloud_tasks(CloudTaskHandles handles);

}  // namespace vessard::cli

// The cloud side of the daemon: its tasks' join handles in join order, and
// the start of those tasks when the daemon runs online.
//
// This build has no backend client and no cloud tasks yet: an online daemon
// runs the same local tasks as an offline one and says so once at start-up
// (kCloudTasksNotStarted). The handles keep their place in the join order
// so that the cloud tasks slot in without changing the serve phase.
// Log target: vessard::cli::launch.
#pragma once

#include "vessard/src/runtime/task.hpp"

#include <optional>
#include <string>

namespace vessard::cli {

inline constexpr const char* kCloudTasksNotStarted =
    "cloud tasks not started: this build has no backend client yet; recording locally only";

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

// Online start of the cloud side. Until the cloud side exists this logs
// kCloudTasksNotStarted at INFO and starts nothing.
std::optional<CloudTaskHandles> start_cloud_side();

// Joins every cloud task in the order above; a task that panicked or was
// cancelled is logged with its own join-failure warning and the rest are
// still joined.
runtime::Task<void> join_cloud_tasks(CloudTaskHandles handles);

}  // namespace vessard::cli

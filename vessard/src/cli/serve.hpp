// The serve phase: installs the shutdown signals, brings up the messaging
// transport, starts every long-lived task in a fixed order (each with its own
// shutdown subscription, taken just before it starts), reports readiness,
// runs the IPC listener in place and, once the listener returns, joins every
// task in a fixed order and returns the signal that ended the daemon.
//
// Start order: config watcher, the cloud side (online only), wakelock (when
// enabled), dispatcher, recording reaper (unless disabled), signal keeper;
// then readiness, "daemon ready; awaiting shutdown signal" and the listener.
// Join order: dispatcher, trace-event database writer (after its Shutdown
// request), reaper, the cloud side, config watcher, wakelock, and the signal
// keeper for at most one second.
//
// Log target: vessard::cli::launch.
#pragma once

#include "vessard/src/cli/coordinators.hpp"
#include "vessard/src/cli/readiness.hpp"
#include "vessard/src/cli/startup.hpp"
#include "vessard/src/cloud/watchers/config_watcher.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vessard::cli {

// What start-up hands over. The shared handles are copies of start-up's own
// (they share the same pools, queues and cells).
struct ServeInputs {
    std::optional<ReadinessReporter> readiness;  // background only
    // The switches of the configuration as it was at start-up; a later change
    // starts or stops none of these tasks.
    std::optional<bool> keep_wakelock_while_upload;  // absent: off
    std::optional<bool> offline;                     // absent: off
    std::optional<bool> recording_reaper;            // absent: on
    std::optional<std::string> current_org_id;
    std::string profile_name;
    cloud::watchers::ConfigWatchSender config_tx;
    cloud::watchers::ConfigRefreshReceiver refresh_rx;
    std::string api_url;
    state::SqliteStateStore store;
    state::TraceEventWriter trace_events;
    state::events::EventBus events;
    std::filesystem::path recordings_root;
    pipeline::ConfigWatch config_rx;
    cloud::watchers::ConfigRefreshSender refresh_tx;
    std::shared_ptr<const pipeline::TraceActorContext> context;
    state::TraceWriterHandle writer_handle;
};

// The signal that ended the daemon, or an error when the shutdown signals or
// the messaging transport cannot be set up (nothing has been started then,
// and a background launcher reads the reporter's default line).
runtime::Task<DaemonOutcome> run_daemon(ServeInputs inputs);

// Readiness (steps 12 and 13): "OK <pid>" on the pipe (background) and INFO
// "daemon ready; awaiting shutdown signal" with `org_id`, unless a shutdown
// signal has already been broadcast: then the reporter is dropped unused (the
// launcher reads "ERR daemon exited before reporting readiness") and the
// daemon is not called ready. True when it was.
bool announce_ready(std::optional<ReadinessReporter>& readiness, const lifecycle::shutdown::ShutdownSender& shutdown,
                    const std::optional<std::string>& org_id);

// The handles the ordered shutdown joins; an invalid handle (a task that was
// not started) is skipped.
struct ServeTasks {
    runtime::JoinHandle<void> dispatcher;
    std::optional<state::TraceWriterHandle> trace_writer;
    runtime::JoinHandle<void> recording_reaper;
    std::optional<CloudTaskHandles> cloud;
    runtime::JoinHandle<void> config_watcher;
    runtime::JoinHandle<void> wakelock;
    runtime::JoinHandle<lifecycle::shutdown::ShutdownSignal> signal_keeper;
};

inline constexpr std::chrono::seconds kSignalKeeperWait{1};

// Joins in the fixed order; each failed join is a WARN under the task's own
// target and the sequence goes on. The keeper is waited for at most
// `keeper_wait`: its signal is the result; a failed keeper gives Sigterm with
// WARN "signal-capture task join failed", a keeper still waiting gives
// Sigterm with DEBUG "listener exited without a shutdown signal; defaulting
// to sigterm".
runtime::Task<lifecycle::shutdown::ShutdownSignal> join_serve_tasks(ServeTasks tasks,
                                                          std::chrono::nanoseconds keeper_wait = kSignalKeeperWait);

}  // namespace vessard::cli

// The connection monitor: probes the backend's health endpoint every 10 s
// (HEAD /status/health, no credentials, no retry; a status below 500 means
// reachable) and keeps the result in a latest-value cell.
//
// The uploader reads the cell, not the bus: the monitor announces only
// changes, and an announcement made before a consumer subscribed would be
// lost, leaving its gate closed for good. The cell always holds the current
// state. Every change is also published on the event bus as
// ConnectionChanged (once unreachable at start, then only on change).
//
//   auto [handle, connectivity] = spawn_connection_monitor(api, bus, shutdown.subscribe());
//   ... spawn_uploader(..., connectivity, ...);
//   co_await join_connection_monitor(std::move(handle));
//
// Log target: vessard::connection::monitor.
#pragma once

#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/watch.hpp"
#include "vessard/src/state/events.hpp"

#include <chrono>
#include <memory>
#include <utility>

namespace vessard::api {
class ApiClient;
}

namespace vessard::connection {

inline constexpr const char* kMonitorTarget = "vessard::connection::monitor";
inline constexpr std::chrono::seconds kProbePeriod{10};
inline constexpr const char* kHealthPath = "/status/health";

enum class Connectivity { Unreachable, Reachable };

// The current reachability of the backend; Unreachable until a probe succeeds.
using ConnectivityWatch = runtime::watch::Receiver<Connectivity>;
using ConnectivitySender = runtime::watch::Sender<Connectivity>;

// A cell holding Unreachable, and its first reader.
std::pair<ConnectivitySender, ConnectivityWatch> connectivity_cell();

// Creates the cell, starts connection_monitor_loop, and returns its handle
// and a reader of the cell (copy it for every consumer).
std::pair<runtime::JoinHandle<void>, ConnectivityWatch> spawn_connection_monitor(
    std::shared_ptr<api::ApiClient> api, state::events::EventBus events,
    lifecycle::shutdown::ShutdownReceiver shutdown);

// The task: announces Unreachable, then probes on every tick (the first at
// once, then every `period`, a late tick delaying the next by a full
// period); shutdown is looked at first and acted on between probes.
runtime::Task<void> connection_monitor_loop(std::shared_ptr<api::ApiClient> api, state::events::EventBus events,
                                            ConnectivitySender cell, lifecycle::shutdown::ShutdownReceiver shutdown,
                                            std::chrono::nanoseconds period = kProbePeriod);

// One probe of the health endpoint.
runtime::Task<Connectivity> probe_backend(const api::ApiClient& api);

// Awaits the task; WARN "connection monitor join failed" when it panicked or
// was cancelled.
runtime::Task<void> join_connection_monitor(runtime::JoinHandle<void> handle);

}  // namespace vessard::connection

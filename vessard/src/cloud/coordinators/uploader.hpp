// The uploader: keeps up to 16 trace uploads running, each in a task of its
// own (upload_trace), started from the store's upload backlog (traces
// `queued` or `retrying`) while the backend is reachable. It never starts
// two uploads of one trace, never waits for a permit, and never writes to
// the store itself.
//
// An upload that leaves its trace for another attempt pauses that trace
// (RetryPacing, shared with registration's promotion): the backlog
// passes that follow every ended upload, event and tick skip it until its
// pause is over, so a trace that fails at once is not sent again at once.
// The pause of a trace that left the backlog (cancelled, reclaimed, failed
// for good) is forgotten at the next pass.
//
// Reachability comes from the connection monitor's latest-value cell, read
// when the loop starts and on every change, so the gate opens even when the
// backend was announced reachable before the uploader existed.
//
//   auto [monitor, connectivity] = connection::spawn_connection_monitor(api, bus, shutdown.subscribe());
//   auto pacing = std::make_shared<RetryPacing>();
//   auto uploader = spawn_uploader(store, trace_events, bus, api, recordings_root, org_id,
//                                  status_tx, connectivity, pacing, shutdown.subscribe());
//   ...
//   co_await join_uploader(std::move(uploader));
//
// Log target: vessard::cloud::coordinators::uploader.
#pragma once

#include "vessard/src/cloud/coordinators/trace_upload.hpp"
#include "vessard/src/cloud/coordinators/retry_pacing.hpp"
#include "vessard/src/connection/monitor.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/semaphore.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/events.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace vessard::cloud::coordinators {

inline constexpr std::size_t kMaxUploadsInFlight = 16;
inline constexpr std::chrono::seconds kUploaderTick{5};

struct UploaderSettings {
    std::chrono::nanoseconds tick = kUploaderTick;
    std::size_t max_in_flight = kMaxUploadsInFlight;
    TransferSettings transfer;
};

// Subscribes to the bus (so every event published after the call reaches
// the task), then starts uploader_loop.
runtime::JoinHandle<void> spawn_uploader(state::SqliteStateStore store, state::TraceEventWriter trace_events,
                                         state::events::EventBus events, std::shared_ptr<api::ApiClient> api,
                                         SharedPath recordings_root, watchers::OrgIdWatch org_id,
                                         StatusUpdateSender status_updates, connection::ConnectivityWatch connectivity,
                                         SharedRetryPacing pacing, lifecycle::shutdown::ShutdownReceiver shutdown,
                                         UploaderSettings settings = {});

// The task. Looks at its inputs in this order on every wake-up: shutdown,
// a finished upload, reachability, the bus, the tick. On shutdown or a
// closed bus it cancels the running uploads and waits for them (each one
// gives its permit back as it unwinds); their traces stay as their last
// store change left them, for the next start-up's recovery.
// `permits` bounds the uploads in flight (its count is the limit); `pacing`
// holds back the traces whose last attempt left them unsettled.
runtime::Task<void> uploader_loop(UploadHandles handles, state::events::EventReceiver bus,
                                  connection::ConnectivityWatch connectivity, SharedRetryPacing pacing,
                                  lifecycle::shutdown::ShutdownReceiver shutdown,
                                  std::shared_ptr<runtime::Semaphore> permits,
                                  std::chrono::nanoseconds tick = kUploaderTick);

// Awaits the task; WARN "uploader join failed" when it panicked or was cancelled.
runtime::Task<void> join_uploader(runtime::JoinHandle<void> handle);

}  // namespace vessard::cloud::coordinators

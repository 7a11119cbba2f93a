// The registration coordinator: the bridge between the state store and the
// upload queue.
//
// It claims traces whose registration is pending (written or still being
// written), registers them with the backend in one request per recording,
// stores each trace's upload session URIs, and queues every trace that is
// both registered and written for upload, announcing each on the event bus.
// A trace the backend does not register is set back to pending; its fifth
// setback marks its registration failed. A batch that cannot be sent (no org
// id, the recording unreadable, the request refused or failed) is set back to
// pending without counting, and its traces are paused before they are
// claimed again: 5 s, doubling up to 10 min, forgotten once a trace
// registers, and all forgotten when an org id appears after none was
// configured. A missing org id is warned of once, then told at DEBUG while it
// lasts, and at INFO when it is configured. A `retrying` upload is queued
// again only once its pause (the uploader's pacing, shared) is over.
//
//   auto handle = spawn_registration_coordinator(store, bus, client, org_id_rx, config_rx, upload_pacing,
//                                                shutdown_tx.subscribe());
//   ...
//   co_await join_registration_coordinator(std::move(handle));
//
// Log target: vessard::cloud::coordinators::registration.
#pragma once

#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/coordinators/retry_pacing.hpp"
#include "vessard/src/cloud/missing_org_id_log.hpp"
#include "vessard/src/cloud/watchers/org_watcher.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/watch.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/rows.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard_shared/src/config/daemon_config.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vessard::cloud::coordinators {

inline constexpr const char* kRegistrationTarget = "vessard::cloud::coordinators::registration";
// Drain period (also the retry delay reported for a setback).
inline constexpr std::chrono::milliseconds kRegistrationTick{500};
// Traces claimed per drain at most.
inline constexpr std::int64_t kRegistrationClaimLimit = 50;
// While fewer than a full claim are pending, only traces untouched this long are claimed.
inline constexpr std::chrono::milliseconds kRegistrationSettle{200};
// The setback that marks a trace's registration failed.
inline constexpr std::uint32_t kRegistrationSetbackBudget = 5;

// Reader of the effective configuration (its `video_codec`), the cell the
// configuration watcher writes.
using ConfigWatch = runtime::watch::Receiver<vessard_shared::config::DaemonConfig>;

// Creates the task's event-bus subscription (so every event published after
// this call reaches it), then spawns registration_loop.
// `upload_pacing` is the uploader's; `batch_pacing` sets the pause of a
// batch that could not be sent.
runtime::JoinHandle<void> spawn_registration_coordinator(state::SqliteStateStore store, state::events::EventBus bus,
                                                         std::shared_ptr<const api::ApiClient> client,
                                                         watchers::OrgIdWatch org_id, ConfigWatch config,
                                                         SharedRetryPacing upload_pacing,
                                                         lifecycle::shutdown::ShutdownReceiver shutdown,
                                                         RetryPacingSettings batch_pacing = {});

// Awaits the task at shutdown; a panicked or cancelled task logs WARN
// "registration coordinator join failed" (`error`).
runtime::Task<void> join_registration_coordinator(runtime::JoinHandle<void> handle);

// The coordinator's state and its steps. Owned by one task; nothing of it is
// shared. No step fails to its caller: store and backend failures are
// logged and retried by a later drain.
class RegistrationCoordinator {
public:
    RegistrationCoordinator(state::SqliteStateStore store, state::events::EventBus bus,
                            std::shared_ptr<const api::ApiClient> client, watchers::OrgIdWatch org_id,
                            ConfigWatch config, SharedRetryPacing upload_pacing,
                            RetryPacingSettings batch_pacing = {});

    // Promotes, claims up to 50 traces settled for `settle` (all 50 oldest
    // when that many are pending) and not paused after a batch that could
    // not be sent, registers them, promotes again.
    runtime::Task<void> drain_registrations(std::chrono::milliseconds settle);
    // Queues every registered and written trace whose upload may go on and
    // is not paused after an unsettled attempt, and publishes
    // TraceQueuedForUpload for each.
    runtime::Task<void> promote_ready_traces();
    // One request per recording of the claimed rows; every row ends
    // registered, pending again, or (budget spent) failed.
    runtime::Task<void> register_batch(std::vector<state::TraceRow> rows);

    // Sets each row's registration back to pending, in order.
    runtime::Task<void> roll_back_registrations(const std::vector<state::TraceRow>& rows);
    runtime::Task<void> roll_back_registration(const std::string& trace_id);
    // Counts one setback: the 1st to 4th roll the trace back (WARN and a
    // retry performance event), the 5th marks its registration failed with
    // `error_message` (NULL when none).
    runtime::Task<void> registration_setback(const std::string& trace_id, const std::string& reason,
                                             const std::optional<std::string>& error_message);

    // The setbacks counted for a trace since it last registered or failed.
    std::uint32_t setback_count(const std::string& trace_id) const;
    // The pauses of traces whose batch could not be sent.
    const RetryPacing& batch_pacing() const { return *batch_pacing_; }

private:
    runtime::Task<void> register_recording(std::int64_t recording_index, std::vector<state::TraceRow> rows);
    // Sets a batch that could not be sent back to pending and pauses its traces.
    runtime::Task<void> roll_back_unsent_batch(const std::vector<state::TraceRow>& rows);
    // INFO once an org id appears after none was configured; the batches
    // paused meanwhile are tried at once.
    void note_org_id();
    // Forgets the pauses of traces no claim can take any more (registered,
    // failed, cancelled or deleted meanwhile).
    runtime::Task<void> forget_departed_pauses();
    // Registration failed for good, with `error_message` (NULL when none);
    // rolled back when that cannot be stored.
    runtime::Task<void> mark_registration_failed(const std::string& trace_id,
                                                 const std::optional<std::string>& error_message);

    state::SqliteStateStore store_;
    state::events::EventBus bus_;
    std::shared_ptr<const api::ApiClient> client_;
    watchers::OrgIdWatch org_id_;
    ConfigWatch config_;
    SharedRetryPacing upload_pacing_;
    // Shared only so the coordinator stays movable.
    std::shared_ptr<RetryPacing> batch_pacing_;
    std::shared_ptr<MissingOrgIdLog> missing_org_id_ = std::make_shared<MissingOrgIdLog>();
    std::unordered_map<std::string, std::uint32_t> setback_counts_;
};

// The task: waits for the first of shutdown, a bus event and the tick
// (looked at in that order on every wake-up). TraceWritten, a lagged
// subscription and the tick each run one drain; other events are ignored.
// Ends on shutdown only, after any drain under way.
runtime::Task<void> registration_loop(RegistrationCoordinator coordinator, state::events::EventReceiver events,
                                      lifecycle::shutdown::ShutdownReceiver shutdown,
                                      std::chrono::nanoseconds period = kRegistrationTick);

}  // namespace vessard::cloud::coordinators

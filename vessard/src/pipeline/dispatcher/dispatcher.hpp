// The recording dispatcher: one task that turns the ordered stream of
// producer envelopes into recordings.
//
//   auto [inbox, task] = spawn_dispatcher(store, actor_context, announcements, bus,
//                                         refresh_tx, std::move(notifications_rx), shutdown_rx);
//   ... the listener sends envelopes into `inbox` ...
//   inbox.release();                 // with every other sender gone the inbox closes
//   co_await task.join();            // held items released, actors finished and joined
//
// Lifecycle envelopes (start, stop, cancel, refresh) act at once. Data-bearing
// and marker envelopes are held back for `holdback` (KRV_HOLDBACK_MS, 500 ms by
// default) in a first-in first-out queue and then routed to the trace actor of
// the recording window that contains their publish time. Windows are kept per
// producer source; closed windows are retained until their retention is over
// and their video producers have flushed, then their actors are told to finish.
//
// The task owns the Dispatcher; every handler below runs on it and is awaited
// to its end, so nothing here is locked. The announcement map is the only
// state shared with another task (the IPC listener reads it).
//
// The handlers take "now" as an argument or read it from the dispatcher's
// clock, so tests drive them with a clock of their own, without sleeping.
//
// Log target: vessard::pipeline::dispatcher.
#pragma once

#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/pipeline/dispatcher/announcements.hpp"
#include "vessard/src/pipeline/dispatcher/clock.hpp"
#include "vessard/src/pipeline/dispatcher/inbox.hpp"
#include "vessard/src/pipeline/dispatcher/model.hpp"
#include "vessard/src/pipeline/dispatcher/notifications.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/pipeline/trace_actor_message.hpp"
#include "vessard/src/pipeline/video_codec.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard_shared/src/ipc_messages.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessard::pipeline::dispatcher {

using runtime::Task;
using vessard_shared::ipc::Envelope;


// ---------------------------------------------------------------------------
// Trace actors

// What a new trace actor is started with.
struct TraceActorSpawn {
    std::string trace_id;
    std::string data_type;
    std::optional<std::string> data_type_name;
    std::int64_t recording_index = 0;
    std::shared_ptr<const TraceActorContext> context;
    TraceActorInbox inbox;
    // A video trace's encode mode, chosen when the trace starts and stored
    // with its row.
    std::optional<VideoCodec> video_codec;
};

// Starts a trace actor task and returns its join handle.
using TraceActorSpawner = std::function<runtime::JoinHandle<void>(TraceActorSpawn)>;

// The daemon's spawner: run_trace_actor on the current runtime.
TraceActorSpawner run_trace_actor_spawner();

// ---------------------------------------------------------------------------
// The dispatcher

struct DispatcherOptions {
    // Default: from KRV_HOLDBACK_MS (holdback_from_env).
    std::optional<Duration> holdback;
    // Default: the system clocks.
    std::shared_ptr<const DispatcherClock> clock;
    // Default: run_trace_actor_spawner().
    TraceActorSpawner spawn_actor;
    // How long a RefreshConfig waits for the watcher's answer.
    Duration refresh_ack_timeout = REFRESH_ACK_TIMEOUT;
    // The holdback queue's bound (see HELD_BYTES_LIMIT).
    std::size_t held_bytes_limit = HELD_BYTES_LIMIT;
};

struct Dispatcher {
    // The holdback queue, in arrival order.
    HoldbackQueue held;
    // One join handle per trace actor ever spawned, in spawn order.
    std::vector<runtime::JoinHandle<void>> actor_tasks;
    Duration holdback;
    Instant last_expiry_scan;
    state::SqliteStateStore store;
    std::shared_ptr<const TraceActorContext> actor_context;
    AnnouncementMap announcements;
    std::optional<state::events::EventBus> events;
    std::optional<ConfigRefreshSender> config_refresh;
    // Moved into the main loop when it starts.
    std::optional<RecordingNotificationReceiver> notifications;
    std::map<SourceKey, SourceState> sources;
    // Data no window accepted; saturating.
    std::uint64_t dropped_data = 0;
    // Envelopes refused at intake because a field would be an unsafe path
    // component (unsafe_envelope_field); saturating.
    std::uint64_t rejected_envelopes = 0;
    Duration refresh_ack_timeout = REFRESH_ACK_TIMEOUT;
    std::shared_ptr<const DispatcherClock> clock;
    TraceActorSpawner spawn_actor;
    // What `held` counts against its bound, and the bound (HELD_BYTES_LIMIT).
    std::size_t held_bytes = 0;
    std::size_t held_bytes_limit = HELD_BYTES_LIMIT;

    // Dispatcher::new: reads the holdback setting (unless given), starts with
    // nothing held, no sources and last_expiry_scan = now.
    static Dispatcher create(state::SqliteStateStore store, std::shared_ptr<const TraceActorContext> actor_context,
                             AnnouncementMap announcements, std::optional<state::events::EventBus> events,
                             std::optional<ConfigRefreshSender> config_refresh,
                             std::optional<RecordingNotificationReceiver> notifications,
                             DispatcherOptions options = {});

    Instant now() const { return clock->now(); }
    // The expiry scan's retention cutoff: 2 x holdback.
    Duration retention_cutoff() const { return 2 * holdback; }
};

// Creates the inbox (control and data queues of 1024 each, see inbox.hpp),
// spawns the dispatcher task on the current runtime and returns the inbox's
// sending side and the task's handle.
// The task runs until its inbox closes (every sender dropped). A shutdown
// signal is logged ("dispatcher shutting down") but does not drop what is
// still coming: the dispatcher keeps taking envelopes until the run step
// closes the inbox, then runs its shutdown sequence.
std::pair<InboxSender, runtime::JoinHandle<void>> spawn_dispatcher(
    state::SqliteStateStore store, std::shared_ptr<const TraceActorContext> actor_context,
    AnnouncementMap announcements, std::optional<state::events::EventBus> events,
    std::optional<ConfigRefreshSender> config_refresh, std::optional<RecordingNotificationReceiver> notifications,
    lifecycle::shutdown::ShutdownReceiver shutdown, DispatcherOptions options = {});

// For the run step, after the listener has returned and every inbox sender
// is dropped: awaits the dispatcher task; a failed join logs WARN
// "dispatcher task join failed during shutdown" (field `error`).
Task<void> join_dispatcher(runtime::JoinHandle<void> task);

// ---------------------------------------------------------------------------
// Main loop (main_loop.cpp)

// The spawned task: builds the dispatcher, runs it to its end, drops it.
Task<void> dispatcher_task(state::SqliteStateStore store, std::shared_ptr<const TraceActorContext> actor_context,
                           AnnouncementMap announcements, std::optional<state::events::EventBus> events,
                           std::optional<ConfigRefreshSender> config_refresh,
                           std::optional<RecordingNotificationReceiver> notifications,
                           lifecycle::shutdown::ShutdownReceiver shutdown, InboxReceiver inbox,
                           DispatcherOptions options);

// Runs the loop to its end: INFO "dispatcher started", then turns of wait,
// handle and tick until the inbox closes, then the shutdown sequence. Each
// wake-up looks, in this order, at the shutdown signal, the control queue
// (also while the holdback queue is at its byte bound), the data queue, the
// notification stream and the timer.
Task<void> run_dispatcher(Dispatcher& d, lifecycle::shutdown::ShutdownReceiver shutdown, InboxReceiver inbox);
// Acts on one envelope that came out of the inbox at `arrival`.
Task<void> handle_envelope(Dispatcher& d, Envelope envelope, Instant arrival);
// Drops an envelope whose `field` would be an unsafe path component:
// counted, WARN "envelope field is not a safe path component; dropping the
// envelope", and a video chunk's spool file removed where it can be reached
// safely.
void refuse_envelope(Dispatcher& d, const Envelope& envelope, std::string_view field);
// The tick: releases the held items due at `now`, then, at most every 25 ms,
// the expiry scan and idle reaping.
Task<void> run_tick(Dispatcher& d, Instant now);
// Takes the front of the holdback queue (which must not be empty).
HeldItem take_held_front(Dispatcher& d);
// Accounts for an item that left the holdback queue other than by take_held_front.
void note_held_removed(Dispatcher& d, const HeldItem& item);
// Every held item released, every actor finished and joined, the trace-event
// writer flushed; INFO "dispatcher stopped".
Task<void> run_shutdown_sequence(Dispatcher& d);
// BUSY_TICK while anything is held or any window is retained, else IDLE_TICK.
Duration choose_tick(const Dispatcher& d);

// ---------------------------------------------------------------------------
// Announcement and start, stop (start_stop.cpp)

Task<void> announce_recording(Dispatcher& d, SourceKey source, std::optional<std::string> dataset_id,
                              std::optional<std::string> recording_id, std::int64_t publish_timestamp_ns,
                              std::int64_t start_timestamp_ns);
// Turns a pending announcement into a recording (row, window, events).
Task<void> open_recording_window(Instant now, Dispatcher& d, const SourceKey& source,
                                 std::int64_t requested_start_ns);
// The recording's cloud id from the store; absent (after WARN "failed to read
// recording cloud id") on a store error.
Task<std::optional<std::string>> read_recording_cloud_id(const state::SqliteStateStore& store,
                                                         std::int64_t recording_index);
// The recording-state reply for a source: from its announcement, the cloud id
// falling back to the store. Used by the IPC listener.
Task<vessard_shared::ipc::RecordingStateReply> lookup_recording_state(const AnnouncementMap& announcements,
                                                                       const state::SqliteStateStore& store,
                                                                       std::string robot_id,
                                                                       std::int64_t robot_instance);
Task<void> handle_stop_recording(Dispatcher& d, SourceKey source, std::int64_t publish_timestamp_ns,
                                 std::int64_t stop_timestamp_ns, Instant now);

// ---------------------------------------------------------------------------
// Cancel (cancel.cpp)

Task<void> handle_cancel_recording(Dispatcher& d, std::string robot_id, std::int64_t robot_instance,
                                   std::int64_t publish_timestamp_ns);
// Removes from the queue every item of `source` published at or after
// `cutoff`, keeping the order of the rest; returns the removed items.
std::vector<HeldItem> discard_held_items(HoldbackQueue& held, const SourceKey& source, std::int64_t cutoff);

// ---------------------------------------------------------------------------
// Expiry, idle reaping and retirement (retirement.cpp)

// Absent while the window stays; the time since its closing when it retires.
std::optional<Duration> window_expired(const RecordingWindow& window, Instant now, Duration cutoff,
                                       std::optional<Duration> idle);
// Warns when the window gives up on its flush markers, records the
// "holdback"/"completed" performance event and moves the window's actor
// handles into `finished`.
void retire_window(const SourceKey& source, RecordingWindow& window, Duration elapsed, Duration cutoff,
                   std::vector<TraceActorHandle>& finished);
void note_source_flushed(Dispatcher& d, const SourceKey& source, std::uint32_t producer_pid);
void note_video_producer(Dispatcher& d, const SourceKey& source, std::int64_t publish_timestamp_ns,
                         std::uint32_t producer_pid);

struct ExpiredSources {
    std::vector<TraceActorHandle> finished_actors;
    std::vector<SourceKey> dead_sources;
};
ExpiredSources collect_expired_sources(std::map<SourceKey, SourceState>& sources, Instant now, Duration cutoff);
void sweep_retained_windows(std::vector<RecordingWindow>& retained, Instant now, Duration cutoff,
                            std::optional<Duration> idle, const SourceKey& source,
                            std::vector<TraceActorHandle>& finished);
std::vector<SourceKey> find_idle_sources(const std::map<SourceKey, SourceState>& sources, Instant now);
Task<void> force_close_idle_window(Dispatcher& d, const SourceKey& source, Instant now);
// The expiry scan, the Finish sends, the dead sources' removal and the idle
// reaping, in that order; sets last_expiry_scan.
Task<void> run_expiry_scan(Dispatcher& d, Instant now);

// ---------------------------------------------------------------------------
// Release and routing (routing.cpp)

Task<void> release_held_item(Dispatcher& d, HeldItem item);
Task<void> route_data(Dispatcher& d, const SourceKey& source, std::int64_t publish_timestamp_ns,
                      std::string data_type, std::optional<std::string> data_type_name,
                      std::vector<std::uint8_t> payload, std::int64_t timestamp_ns);
// The window's actor for (data_type, data_type_name), created when missing:
// a new trace id, the trace's creation event queued, the inbox created and
// the actor spawned.
TraceActorHandle& trace_actor_for(RecordingWindow& window, const std::shared_ptr<const TraceActorContext>& context,
                                  const TraceActorSpawner& spawn, std::string data_type,
                                  std::optional<std::string> data_type_name,
                                  std::vector<runtime::JoinHandle<void>>& actor_tasks);
void note_dropped_datum(Dispatcher& d);
SourceState& touch_source(Dispatcher& d, const SourceKey& source, Instant now);
// Splits a released chunk between its windows and sends each share.
Task<void> release_video_chunk(Dispatcher& d, const SourceKey& source, std::int64_t publish_timestamp_ns,
                               HeldVideoChunk chunk);

// A new random version-4 UUID, 36 lower-case characters.
std::string new_trace_id();

// ---------------------------------------------------------------------------
// Config refresh and backend notifications (notifications.cpp)

Task<void> handle_refresh_config(Dispatcher& d);
Task<void> handle_recording_notification(Dispatcher& d, RecordingNotification notification, Instant now);

// ---------------------------------------------------------------------------
// Shared helpers

// Publishes on the event bus when the dispatcher has one; a publish nobody
// receives is ignored.
void publish_event(const Dispatcher& d, state::events::StateEvent event);
// The structural form of what a shutdown subscription yielded, as the
// `signal` log fields show it: "Ok(Sigterm)", "Err(Closed)", "Err(Lagged(3))".
std::string describe_shutdown_outcome(
    const std::expected<lifecycle::shutdown::ShutdownSignal, lifecycle::shutdown::ShutdownRecvError>& outcome);
// Sends into an actor's inbox, waiting for room; false when it is closed.
Task<bool> send_to_actor(const TraceActorSender& inbox, TraceActorMessage message);
// A duration in milliseconds as f64 (seconds plus nanoseconds / 1e9, x 1000).
double duration_ms(Duration d);
// A "holdback" performance record of a recording.
void record_holdback_event(std::string_view event, std::int64_t recording_index, std::optional<Duration> elapsed,
                           nlohmann::ordered_json details);

}  // namespace vessard::pipeline::dispatcher

// The dispatcher task: creation, the main loop with its fixed input priority
// and timer, the per-turn tick and the ordered shutdown.
#include "vessard/src/pipeline/dispatcher/dispatcher.hpp"

#include "vessard/src/pipeline/dispatcher/video_shares.hpp"

#include "vessard/src/pipeline/trace_actor.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

namespace vessard::pipeline::dispatcher {

namespace ipc = vessard_shared::ipc;
namespace log = vessard_shared::log;

TraceActorSpawner run_trace_actor_spawner() {
    return [](TraceActorSpawn s) {
        return runtime::spawn([s = std::move(s)]() mutable -> Task<void> {
            co_await run_trace_actor(std::move(s.trace_id), std::move(s.data_type), std::move(s.data_type_name),
                                     s.recording_index, std::move(s.context), std::move(s.inbox), s.video_codec);
        });
    };
}

Dispatcher Dispatcher::create(state::SqliteStateStore store, std::shared_ptr<const TraceActorContext> actor_context,
                              AnnouncementMap announcements, std::optional<state::events::EventBus> events,
                              std::optional<ConfigRefreshSender> config_refresh,
                              std::optional<RecordingNotificationReceiver> notifications, DispatcherOptions options) {
    auto clock = options.clock ? std::move(options.clock) : system_dispatcher_clock();
    Instant now = clock->now();
    return Dispatcher{
        .held = {},
        .actor_tasks = {},
        .holdback = options.holdback ? *options.holdback : holdback_from_env(),
        .last_expiry_scan = now,
        .store = std::move(store),
        .actor_context = std::move(actor_context),
        .announcements = std::move(announcements),
        .events = std::move(events),
        .config_refresh = std::move(config_refresh),
        .notifications = std::move(notifications),
        .sources = {},
        .dropped_data = 0,
        .rejected_envelopes = 0,
        .refresh_ack_timeout = options.refresh_ack_timeout,
        .clock = std::move(clock),
        .spawn_actor = options.spawn_actor ? std::move(options.spawn_actor) : run_trace_actor_spawner(),
        .held_bytes = 0,
        .held_bytes_limit = options.held_bytes_limit,
    };
}

std::pair<InboxSender, runtime::JoinHandle<void>> spawn_dispatcher(
    state::SqliteStateStore store, std::shared_ptr<const TraceActorContext> actor_context,
    AnnouncementMap announcements, std::optional<state::events::EventBus> events,
    std::optional<ConfigRefreshSender> config_refresh, std::optional<RecordingNotificationReceiver> notifications,
    lifecycle::shutdown::ShutdownReceiver shutdown, DispatcherOptions options) {
    auto [tx, rx] = inbox_channel(INBOX_CAPACITY, INBOX_PAYLOAD_LIMIT);
    auto task = runtime::spawn([store = std::move(store), actor_context = std::move(actor_context),
                                announcements = std::move(announcements), events = std::move(events),
                                config_refresh = std::move(config_refresh), notifications = std::move(notifications),
                                shutdown = std::move(shutdown), rx = std::move(rx),
                                options = std::move(options)]() mutable -> Task<void> {
        co_await dispatcher_task(std::move(store), std::move(actor_context), std::move(announcements),
                                 std::move(events), std::move(config_refresh), std::move(notifications),
                                 std::move(shutdown), std::move(rx), std::move(options));
    });
    return {std::move(tx), std::move(task)};
}

Task<void> dispatcher_task(state::SqliteStateStore store, std::shared_ptr<const TraceActorContext> actor_context,
                           AnnouncementMap announcements, std::optional<state::events::EventBus> events,
                           std::optional<ConfigRefreshSender> config_refresh,
                           std::optional<RecordingNotificationReceiver> notifications,
                           lifecycle::shutdown::ShutdownReceiver shutdown, InboxReceiver inbox,
                           DispatcherOptions options) {
    Dispatcher d = Dispatcher::create(std::move(store), std::move(actor_context), std::move(announcements),
                                      std::move(events), std::move(config_refresh), std::move(notifications),
                                      std::move(options));
    co_await run_dispatcher(d, std::move(shutdown), std::move(inbox));
}

Task<void> join_dispatcher(runtime::JoinHandle<void> task) {
    auto joined = co_await task.join();
    if (!joined) {
        log::warn(kTarget, "dispatcher task join failed during shutdown", {{"error", joined.error().display()}});
    }
}

Duration choose_tick(const Dispatcher& d) {
    if (!d.held.empty()) return BUSY_TICK;
    for (const auto& [key, source] : d.sources) {
        if (!source.retained.empty()) return BUSY_TICK;
    }
    return IDLE_TICK;
}

namespace {

// Blocks up to this size come from the heap; larger ones get a mapping of
// their own, given back when freed.
constexpr int OWN_MAPPING_FROM_BYTES = 32 * 1024 * 1024;

void serve_payloads_from_the_heap() {
    // The allocator's default serves a block with a mapping of its own once
    // it is at least as large as the largest such block freed so far, so a
    // stream of equal large payloads got a fresh mapping whenever the heap had
    // no free block at hand, and the listener's copy out of shared memory took
    // a page fault every 4 KiB of it. A fixed bound also fixes the trim
    // threshold at its default: free memory at the top of a heap is still
    // given back as it gathers, and the loop gives the rest back when idle.
    ::mallopt(M_MMAP_THRESHOLD, OWN_MAPPING_FROM_BYTES);
}

}  // namespace

Task<void> run_dispatcher(Dispatcher& d, lifecycle::shutdown::ShutdownReceiver shutdown, InboxReceiver inbox) {
    serve_payloads_from_the_heap();
    log::info(kTarget, "dispatcher started",
              {{"holdback_ms", std::chrono::duration_cast<std::chrono::milliseconds>(d.holdback).count()}});
    std::optional<RecordingNotificationReceiver> notifications = std::move(d.notifications);
    d.notifications.reset();

    // One waker over every input; each wake-up looks at the inputs in their
    // fixed priority order with try_recv, so nothing is ever taken and lost.
    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    inbox.set_waker(waker);
    if (notifications) notifications->set_waker(waker);

    // After the shutdown signal the dispatcher keeps taking envelopes: an
    // envelope the listener already accepted is never thrown away. It stops
    // once the run step has closed the inbox.
    bool shutdown_seen = false;
    bool busy = false;
    std::vector<Envelope> data_batch;  // kept: its storage is reused

    for (;;) {
        const Duration tick = choose_tick(d);
        if (busy && tick == IDLE_TICK) {
            // Everything held has gone out: give the memory of the burst back
            // to the system instead of keeping the allocator's peak for good.
            ::malloc_trim(0);
        }
        busy = tick != IDLE_TICK;
        const auto timer_deadline = std::chrono::steady_clock::now() + tick;
        for (;;) {
            if (!shutdown_seen) {
                auto signal = shutdown.try_recv();
                if (signal || !signal.error().is_empty()) {
                    log::debug(kTarget, "dispatcher shutting down", {{"signal", describe_shutdown_outcome(signal)}});
                    shutdown_seen = true;
                }
            }
            // Control envelopes never wait behind data: they come first, and
            // also while the holdback queue is at its byte bound.
            auto control = inbox.try_recv_control();
            if (control) {
                const Instant arrival = d.now();
                const bool state_change = changes_recording_state(*control);
                co_await handle_envelope(d, std::move(*control), arrival);
                if (state_change) inbox.note_state_applied();
                break;
            }
            const bool control_closed = control.error() == runtime::mpsc::TryRecvError::Disconnected;
            // While the holdback queue is at its byte bound the data queue
            // waits: the tick at the front item's release makes room again.
            if (d.held_bytes >= d.held_bytes_limit) {
                const auto until = std::min(timer_deadline, d.held.front().release_at);
                if (std::chrono::steady_clock::now() >= until) break;
                co_await waker->notified_until(until);
                continue;
            }
            // Data envelopes come in batches (one lock for many), no heavier
            // together than the room left below the byte bound.
            data_batch.clear();
            auto taken = inbox.try_recv_data_many(data_batch, DATA_BATCH, d.held_bytes_limit - d.held_bytes);
            if (taken) {
                for (auto& envelope : data_batch) {
                    const Instant arrival = d.now();
                    co_await handle_envelope(d, std::move(envelope), arrival);
                }
                data_batch.clear();
                break;
            }
            if (control_closed && taken.error() == runtime::mpsc::TryRecvError::Disconnected) {
                log::debug(kTarget, "dispatcher inbox closed; exiting");
                co_await run_shutdown_sequence(d);
                co_return;
            }
            if (notifications) {
                auto notification = notifications->try_recv();
                if (notification) {
                    const Instant arrival = d.now();
                    co_await handle_recording_notification(d, std::move(*notification), arrival);
                    break;
                }
                if (notification.error() == runtime::mpsc::TryRecvError::Disconnected) {
                    log::debug(kTarget, "recording notification stream closed");
                    notifications.reset();
                    break;
                }
            }
            if (std::chrono::steady_clock::now() >= timer_deadline) break;
            co_await waker->notified_until(timer_deadline);
        }
        const Instant now = d.now();
        co_await run_tick(d, now);
    }
}

namespace {

template <typename E>
SourceKey source_of(const E& e) {
    return SourceKey{e.robot_id, e.robot_instance};
}

void hold(Dispatcher& d, SourceKey source, HeldKind kind, std::int64_t publish_timestamp_ns, Instant arrival) {
    touch_source(d, source, arrival);
    d.held.push_back(HeldItem{std::move(source), std::move(kind), arrival + d.holdback, publish_timestamp_ns});
    d.held_bytes += held_item_bytes(d.held.back());
}

}  // namespace

void refuse_envelope(Dispatcher& d, const Envelope& envelope, std::string_view field) {
    if (d.rejected_envelopes != std::numeric_limits<std::uint64_t>::max()) ++d.rejected_envelopes;
    log::warn(kTarget, "envelope field is not a safe path component; dropping the envelope",
              {{"envelope", ipc::envelope_kind_label(envelope.index())},
               {"field", field},
               {"rejected", d.rejected_envelopes}});
    const auto* chunk = std::get_if<ipc::VideoChunkReady>(&envelope);
    if (chunk == nullptr) return;
    // Nobody will take the chunk: its file goes, where it can be reached
    // without links (the spool walk refuses "..", NULs and links).
    SpoolChunk::open(*d.actor_context->recordings_root, source_of(*chunk), chunk->data_type, chunk->data_type_name,
                     chunk->publish_timestamp_ns, chunk->chunk_timestamp_ns)
        .remove_spool_file();
}

HeldItem take_held_front(Dispatcher& d) {
    HeldItem item = std::move(d.held.front());
    d.held.pop_front();
    note_held_removed(d, item);
    return item;
}

void note_held_removed(Dispatcher& d, const HeldItem& item) {
    const std::size_t bytes = held_item_bytes(item);
    d.held_bytes = bytes > d.held_bytes ? 0 : d.held_bytes - bytes;
}

Task<void> handle_envelope(Dispatcher& d, Envelope envelope, Instant arrival) {
    if (auto field = unsafe_envelope_field(envelope)) {
        refuse_envelope(d, envelope, *field);
        co_return;
    }

    // (Arguments of a co_await'ed call are named: g++ 12 may destroy a
    // temporary of a co_await expression twice.)
    if (auto* start = std::get_if<ipc::StartRecording>(&envelope)) {
        SourceKey source = source_of(*start);
        std::optional<std::string> no_cloud_id;
        co_await announce_recording(d, source, std::move(start->dataset_id), std::move(no_cloud_id),
                                    start->publish_timestamp_ns, start->start_timestamp_ns);
        co_await open_recording_window(arrival, d, source, start->publish_timestamp_ns);
    } else if (auto* stop = std::get_if<ipc::StopRecording>(&envelope)) {
        SourceKey source = source_of(*stop);
        co_await handle_stop_recording(d, std::move(source), stop->publish_timestamp_ns, stop->stop_timestamp_ns,
                                       arrival);
    } else if (auto* cancel = std::get_if<ipc::CancelRecording>(&envelope)) {
        co_await handle_cancel_recording(d, std::move(cancel->robot_id), cancel->robot_instance,
                                         cancel->publish_timestamp_ns);
    } else if (std::holds_alternative<ipc::RefreshConfig>(envelope)) {
        co_await handle_refresh_config(d);
    } else if (auto* data = std::get_if<ipc::Data>(&envelope)) {
        hold(d, source_of(*data),
             HeldData{std::move(data->data_type), std::move(data->data_type_name), data->timestamp_ns,
                      std::move(data->payload)},
             data->publish_timestamp_ns, arrival);
    } else if (auto* batch = std::get_if<ipc::BatchedData>(&envelope)) {
        hold(d, source_of(*batch), HeldBatchedData{std::move(batch->data_type), batch->timestamp_ns, std::move(batch->items)},
             batch->publish_timestamp_ns, arrival);
    } else if (auto* chunk = std::get_if<ipc::VideoChunkReady>(&envelope)) {
        hold(d, source_of(*chunk),
             HeldVideoChunk{
                 .data_type = std::move(chunk->data_type),
                 .data_type_name = std::move(chunk->data_type_name),
                 .chunk_timestamp_ns = chunk->chunk_timestamp_ns,
                 .producer_pid = chunk->producer_pid,
                 .width = chunk->width,
                 .height = chunk->height,
                 .chunk_bytes = chunk->chunk_bytes,
                 .frame_count = chunk->frame_count,
                 .frame_timestamps = std::move(chunk->frame_timestamps),
                 .pixel_format = chunk->pixel_format,
                 .frame_publish_offsets_us = std::move(chunk->frame_publish_offsets_us),
             },
             chunk->publish_timestamp_ns, arrival);
    } else if (auto* flushed = std::get_if<ipc::SourceFlushed>(&envelope)) {
        hold(d, source_of(*flushed), HeldSourceFlushed{flushed->producer_pid}, flushed->publish_timestamp_ns,
             arrival);
    } else if (auto* active = std::get_if<ipc::VideoProducerActive>(&envelope)) {
        hold(d, source_of(*active), HeldVideoProducerActive{active->producer_pid}, active->publish_timestamp_ns,
             arrival);
    }
}

Task<void> run_tick(Dispatcher& d, Instant now) {
    // All items share one holdback, so the queue is in release order; an item
    // not yet due ends the release.
    while (!d.held.empty() && d.held.front().release_at <= now) {
        HeldItem item = take_held_front(d);
        co_await release_held_item(d, std::move(item));
    }
    if (now >= d.last_expiry_scan && now - d.last_expiry_scan >= EXPIRY_SCAN_INTERVAL) {
        co_await run_expiry_scan(d, now);
    }
}

Task<void> run_shutdown_sequence(Dispatcher& d) {
    // 1. Everything still held, in queue order, due or not.
    while (!d.held.empty()) {
        HeldItem item = take_held_front(d);
        co_await release_held_item(d, std::move(item));
    }

    // 2. Finish every actor of every window; the windows (and with them the
    // dispatcher's inbox senders) go away.
    auto sources = std::move(d.sources);
    d.sources.clear();
    for (auto& [key, source] : sources) {
        std::vector<RecordingWindow> windows;
        if (source.current) windows.push_back(std::move(*source.current));
        for (auto& w : source.retained) windows.push_back(std::move(w));
        for (auto& window : windows) {
            for (auto& [trace, handle] : window.trace_actors) {
                TraceActorMessage finish = TraceFinish{};
                co_await send_to_actor(handle.inbox, std::move(finish));
            }
            window.trace_actors.clear();
        }
    }
    sources.clear();

    // 3. Join the actors in spawn order.
    auto tasks = std::move(d.actor_tasks);
    d.actor_tasks.clear();
    for (auto& task : tasks) {
        auto joined = co_await task.join();
        if (!joined) {
            log::warn(kTarget, "trace actor join failed during shutdown", {{"error", joined.error().display()}});
        }
    }

    // 4. Have the trace-event database writer store what the actors reported.
    co_await state::request_flush(d.actor_context->trace_events);

    log::info(kTarget, "dispatcher stopped");
}

std::string describe_shutdown_outcome(
    const std::expected<lifecycle::shutdown::ShutdownSignal, lifecycle::shutdown::ShutdownRecvError>& outcome) {
    if (outcome) return fmt::format("Ok({})", lifecycle::shutdown::debug(*outcome));
    return fmt::format("Err({})", outcome.error().debug());
}

void publish_event(const Dispatcher& d, state::events::StateEvent event) {
    if (d.events) state::events::publish_state_event(*d.events, std::move(event));
}

Task<bool> send_to_actor(const TraceActorSender& inbox, TraceActorMessage message) {
    auto sent = co_await inbox.send(std::move(message));
    co_return sent.has_value();
}

}  // namespace vessard::pipeline::dispatcher

/*
 * Claims traces ready for registration from the store, groups them by recording, sends each group
 * to the backend as one batch register request and stores each trace's outcome; registered traces
 * are then promoted for upload with a TraceQueuedForUpload event. registration_loop runs a drain
 * on every TraceWritten event, on a lagged bus and on each tick, and checks shutdown before each
 * of these. Any failure rolls a trace back to Pending: a batch that was never sent also pauses its
 * traces in batch_pacing_, while a setback named in the reply counts against
 * kRegistrationSetbackBudget before the trace is marked Failed. setback_counts_ and batch_pacing_
 * are both keyed by trace id and are cleared for a trace once it settles.
 */
#include "vessard/src/cloud/coordinators/registration.hpp"

#include "vessard/src/cloud/coordinators/batch_registration.hpp"
#include "vessard/src/cloud/watchers/shutdown_field.hpp"
#include "vessard/src/perf_events/perf_events.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <map>
#include <unordered_set>
#include <utility>
#include <variant>

namespace vessard::cloud::coordinators {

namespace log = vessard_shared::log;
namespace perf = perf_events;
using runtime::Task;
using state::TraceRegistrationStatus;
using state::TraceRow;
using state::TraceUpdate;

namespace {

constexpr const char* kTarget = kRegistrationTarget;
// Stored as the error message of a trace refused by has_safe_artefact_names.
constexpr const char* kUnsafeNamesMessage = "trace data type or name cannot form an upload path";

}  // namespace

// The batch pause is built here and owned by this coordinator, while upload_pacing comes from
// outside, so uploads paused elsewhere are left out when traces are promoted.
RegistrationCoordinator::RegistrationCoordinator(state::SqliteStateStore store, state::events::EventBus bus,
                                                 std::shared_ptr<const api::ApiClient> client,
                                                 watchers::OrgIdWatch org_id, ConfigWatch config,
                                                 SharedRetryPacing upload_pacing, RetryPacingSettings batch_pacing)
    : store_(std::move(store)),
      bus_(std::move(bus)),
      client_(std::move(client)),
      org_id_(std::move(org_id)),
      config_(std::move(config)),
      upload_pacing_(std::move(upload_pacing)),
      batch_pacing_(std::make_shared<RetryPacing>(batch_pacing)) {}

// Setbacks counted for the trace since it last settled; an unknown id gives 0.
std::uint32_t RegistrationCoordinator::setback_count(const std::string& trace_id) const {
    auto it = setback_counts_.find(trace_id);
    return it == setback_counts_.end() ? 0 : it->second;
}

// --- drain and promotion ----------------------------------------------------------

Task<void> RegistrationCoordinator::drain_registrations(std::chrono::milliseconds settle) {
    // Promotes first, so traces registered earlier reach upload even when this drain claims
    // nothing.
    co_await promote_ready_traces();
    // Runs before the claim, so if the batch pauses are cleared here, their traces can already be
    // claimed in this drain.
    note_org_id();
    // Prunes pauses of traces that are no longer candidates before the paused set is handed to the
    // claim.
    co_await forget_departed_pauses();
    // The store takes the settle time in seconds as a double, so 500 ms becomes 0.5.
    const double settle_secs = std::chrono::duration<double>(settle).count();
    // Claims at most kRegistrationClaimLimit traces, leaving out those whose batch pause has not
    // run out at this instant.
    auto claimed = co_await store_.claim_traces_for_registration(kRegistrationClaimLimit, settle_secs,
                                                                 batch_pacing_->paused(runtime::Clock::now()));
    // Nothing was claimed, so nothing needs rolling back; the next drain tries again.
    if (!claimed) {
        log::warn(kTarget, "claim_traces_for_registration failed", {{"error", claimed.error().display()}});
        co_return;
    }
    if (claimed->empty()) co_return;
    log::debug(kTarget, "claimed traces for registration", {{"count", claimed->size()}});
    co_await register_batch(std::move(*claimed));
    // Promotes again so traces registered in this drain are queued without waiting for the next
    // one.
    co_await promote_ready_traces();
}

Task<void> RegistrationCoordinator::promote_ready_traces() {
    // Traces whose upload pause is still running are passed to the store to be left out.
    auto promoted = co_await store_.promote_ready_traces(upload_pacing_->paused(runtime::Clock::now()));
    if (!promoted) {
        log::warn(kTarget, "failed to promote ready traces for upload", {{"error", promoted.error().display()}});
        co_return;
    }
    // One event per promoted trace; the ids are moved out because the result is not used
    // afterwards.
    for (auto& [trace_id, recording_index] : *promoted) {
        // Nobody listening is not an error.
        state::events::publish_state_event(bus_,
                                           state::events::TraceQueuedForUpload{std::move(trace_id), recording_index});
    }
}

// --- roll-backs and setbacks -------------------------------------------------------

Task<void> RegistrationCoordinator::roll_back_registrations(const std::vector<TraceRow>& rows) {
    // Sequential: one store update per row, with no pause recorded.
    for (const auto& row : rows) co_await roll_back_registration(row.trace_id);
}

Task<void> RegistrationCoordinator::roll_back_registration(const std::string& trace_id) {
    TraceUpdate update;
    update.registration_status = TraceRegistrationStatus::Pending;
    std::string id = trace_id;
    // Only a trace still claimed goes back: a cancel meanwhile stays.
    auto done = co_await store_.update_registering_trace(std::move(id), std::move(update));
    // Only a store error is logged; a result saying the trace was no longer claimed passes
    // silently.
    if (!done) {
        log::warn(kTarget, "failed to roll registration status back",
                  {{"error", done.error().display()}, {"trace_id", trace_id}});
    }
}

Task<void> RegistrationCoordinator::roll_back_unsent_batch(const std::vector<TraceRow>& rows) {
    // One instant for the whole batch, so every trace's pause is measured from the same start.
    const auto now = runtime::Clock::now();
    for (const auto& row : rows) {
        co_await roll_back_registration(row.trace_id);
        // Raises the trace's attempt count and returns the delay before it may be claimed again;
        // record_retry_pause reports that pause.
        const auto pause = batch_pacing_->attempt_unsettled(row.trace_id, now);
        log::debug(kTarget, "registration batch not sent; pausing its trace",
                   {{"trace_id", row.trace_id},
                    {"attempt", pause.attempt},
                    {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause.delay).count()}});
        record_retry_pause("trace_registration", pause, row.recording_index, row.trace_id, "reason", "batch_not_sent");
    }
}

void RegistrationCoordinator::note_org_id() {
    const std::optional<std::string> org_id = org_id_.borrow();
    // With no org id there is nothing to note; register_recording reports the missing case.
    if (!org_id) return;
    // Batches held back for want of an org id go out at once.
    if (missing_org_id_->present(kTarget, "current org_id configured; registering traces", *org_id)) {
        batch_pacing_->clear();
    }
}

Task<void> RegistrationCoordinator::forget_departed_pauses() {
    // Skips the store query when no trace is paused.
    if (batch_pacing_->empty()) co_return;
    // Asks which paused ids are still registration candidates; retain then forgets the pauses of
    // traces registered, failed or removed in the meantime.
    auto live = co_await store_.registration_candidates_among(batch_pacing_->keys());
    if (!live) co_return;  // kept until a later drain can tell
    batch_pacing_->retain(std::unordered_set<std::string>(live->begin(), live->end()));
}

Task<void> RegistrationCoordinator::registration_setback(const std::string& trace_id, const std::string& reason,
                                                         const std::optional<std::string>& error_message) {
    // The map entry starts at 0, so the first setback gives n = 1. With a budget of 3, setbacks 1
    // and 2 roll back and setback 3 marks the trace failed.
    const std::uint32_t n = ++setback_counts_[trace_id];
    if (n < kRegistrationSetbackBudget) {
        log::warn(kTarget, "trace registration setback; rolling back to pending for retry",
                  {{"trace_id", trace_id}, {"reason", reason}, {"attempt", n}});
        // The retry waits only for the next tick, so next_poll_ms and backoff_ms both report the
        // tick length; no batch pause is set.
        const double poll_ms = static_cast<double>(kRegistrationTick.count());
        perf::record_perf_event(perf::phase::RETRY_BACKOFF, perf::event::SCHEDULED, std::nullopt, trace_id,
                                std::nullopt,
                                perf::Details{{"retry_domain", "trace_registration"},
                                              {"attempt", n},
                                              {"next_poll_ms", poll_ms},
                                              {"backoff_ms", poll_ms},
                                              {"reason", reason}});
        // Back to Pending, so the trace can be claimed in a later drain.
        co_await roll_back_registration(trace_id);
        co_return;
    }
    log::warn(kTarget, "trace registration setback after retry budget exhausted; marking failed",
              {{"trace_id", trace_id}, {"reason", reason}, {"attempts", n}});
    // The count is erased inside mark_registration_failed.
    co_await mark_registration_failed(trace_id, error_message);
}

Task<void> RegistrationCoordinator::mark_registration_failed(const std::string& trace_id,
                                                             const std::optional<std::string>& error_message) {
    // Forgets the count and the pause before the write, so if the write fails and the trace goes
    // back to Pending, it starts again with a full budget.
    setback_counts_.erase(trace_id);
    batch_pacing_->settled(trace_id);
    TraceUpdate update;
    update.registration_status = TraceRegistrationStatus::Failed;
    // With no message, the column is cleared instead of keeping an older one.
    update.error_message = error_message ? state::ColumnPatch<std::string>::set(*error_message)
                                         : state::ColumnPatch<std::string>::clear();
    std::string id = trace_id;
    auto done = co_await store_.update_registering_trace(std::move(id), std::move(update));
    // If the failure cannot be stored, the trace is left Pending instead of stuck while claimed.
    if (!done) {
        log::warn(kTarget, "failed to persist registration failure; rolling back to pending",
                  {{"persist_error", done.error().display()}, {"trace_id", trace_id}});
        co_await roll_back_registration(trace_id);
    }
}

// --- batch registration ------------------------------------------------------------

Task<void> RegistrationCoordinator::register_batch(std::vector<TraceRow> rows) {
    // std::map orders the groups by ascending recording index, so recordings are handled in that
    // order with one request each.
    std::map<std::int64_t, std::vector<TraceRow>> groups;
    for (auto& row : rows) {
        const std::int64_t index = row.recording_index;
        groups[index].push_back(std::move(row));
    }
    // A failed group never stops the others.
    for (auto& [recording_index, group] : groups) co_await register_recording(recording_index, std::move(group));
}

Task<void> RegistrationCoordinator::register_recording(std::int64_t recording_index, std::vector<TraceRow> rows) {
    auto recording = co_await store_.get_recording(recording_index);
    // A read error or a missing row rolls the traces back with a batch pause, so they are not
    // claimed again at once.
    if (!recording) {
        log::warn(kTarget, "failed to read recording row",
                  {{"error", recording.error().display()}, {"recording_index", recording_index}});
        co_await roll_back_unsent_batch(rows);
        co_return;
    }
    if (!*recording) {
        log::warn(kTarget, "recording row missing; rolling traces back to pending",
                  {{"recording_index", recording_index}});
        co_await roll_back_unsent_batch(rows);
        co_return;
    }
    // These traces are neither rolled back nor paused.
    if ((*recording)->cancelled_at) {
        // Cancelled after the claim: the cancel already failed these traces'
        // registration, and nothing of a cancelled recording is registered.
        log::debug(kTarget, "recording cancelled; not registering its traces",
                   {{"recording_index", recording_index}, {"count", rows.size()}});
        co_return;
    }
    // The org id is read again for each recording, so a change between groups takes effect at
    // once.
    const std::optional<std::string> org_id = org_id_.borrow();
    if (!org_id) {
        missing_org_id_->missing(kTarget, "no current org_id configured yet; rolling traces back to pending",
                                 {{"recording_index", recording_index}});
        co_await roll_back_unsent_batch(rows);
        co_return;
    }
    if (!(*recording)->recording_id) {
        // Silently: the start notice has not stored the backend's id yet.
        co_await roll_back_registrations(rows);
        co_return;
    }
    // Copied out because the request items are built from it after further awaits.
    const std::string recording_id = *(*recording)->recording_id;

    // A trace whose names could not form its artefact paths is never sent:
    // retrying cannot change its names.
    std::vector<TraceRow> sendable;
    sendable.reserve(rows.size());
    for (auto& row : rows) {
        // A refused trace has its count and pause dropped by mark_registration_failed and never
        // reaches the request.
        if (has_safe_artefact_names(row)) {
            sendable.push_back(std::move(row));
            continue;
        }
        log::warn(kTarget, "trace data type or name cannot form an upload path; marking registration failed",
                  {{"trace_id", row.trace_id}, {"recording_index", recording_index}});
        const std::optional<std::string> message = std::string(kUnsafeNamesMessage);
        co_await mark_registration_failed(row.trace_id, message);
    }
    // If every trace was refused, no request is sent.
    if (sendable.empty()) co_return;

    // The codec is read from the config when the request is built, not when the trace was claimed.
    const auto configured_codec = config_.borrow().video_codec;
    api::BatchRegisterRequest request;
    request.traces = build_registration_items(sendable, recording_id, configured_codec);
    const std::size_t trace_count = request.traces.size();

    // steady_clock feeds elapsed_since for the FAILED and COMPLETED events.
    const auto started = std::chrono::steady_clock::now();
    perf::record_perf_event(perf::phase::TRACE_REGISTRATION, perf::event::STARTED, recording_index, std::nullopt,
                            std::nullopt, perf::Details{{"trace_count", trace_count}});

    // The items stay here for matching the reply; the request gets a copy.
    api::BatchRegisterRequest body = request;
    std::string org = *org_id;
    auto reply = co_await client_->batch_register(std::move(org), std::move(body));
    // A failed request rolls back and pauses every sent trace; the refused ones are already
    // Failed.
    if (!reply) {
        const std::string error = reply.error().display();
        log::warn(kTarget, "batch register request failed", {{"error", error}, {"recording_index", recording_index}});
        perf::record_perf_event(perf::phase::TRACE_REGISTRATION, perf::event::FAILED, recording_index, std::nullopt,
                                perf::elapsed_since(started),
                                perf::Details{{"trace_count", trace_count}, {"outcome", "error"}, {"error_kind", error}});
        co_await roll_back_unsent_batch(sendable);
        co_return;
    }
    perf::record_perf_event(perf::phase::TRACE_REGISTRATION, perf::event::COMPLETED, recording_index, std::nullopt,
                            perf::elapsed_since(started),
                            perf::Details{{"trace_count", trace_count},
                                          {"registered_count", reply->registered_traces.size()},
                                          {"failed_count", reply->failed_traces.size()},
                                          {"outcome", "ok"}});

    // The reply is indexed once, and each sent item is looked up in it; any outcome other than
    // Setback is stored as Registered with its URIs.
    const RegistrationReplyIndex index = index_registration_reply(*reply);
    for (const auto& item : request.traces) {
        RegistrationOutcome outcome = registration_outcome(item, index);
        if (outcome.kind == RegistrationOutcome::Kind::Setback) {
            co_await registration_setback(item.trace_id, outcome.reason, outcome.error_message);
            continue;
        }
        TraceUpdate update;
        update.registration_status = TraceRegistrationStatus::Registered;
        // The session URIs are encoded into the trace's column so the upload side can read them
        // from the store.
        update.upload_session_uris = api::encode_upload_session_uris(outcome.uris);
        std::string id = item.trace_id;
        // Stores only while the trace is still claimed; a false result means it was not.
        auto stored = co_await store_.update_registering_trace(std::move(id), std::move(update));
        // On a store error, the count and pause are kept, so the next setback or batch failure
        // still counts from here.
        if (!stored) {
            log::warn(kTarget, "failed to persist registration outcome; rolling back to pending",
                      {{"error", stored.error().display()}, {"trace_id", item.trace_id}});
            co_await roll_back_registration(item.trace_id);
            continue;
        }
        if (!*stored) {
            // The recording was cancelled while the request was out: its
            // traces stay failed, so they are never queued for upload.
            log::debug(kTarget, "trace no longer claimed for registration; outcome not stored",
                       {{"trace_id", item.trace_id}, {"recording_index", recording_index}});
            setback_counts_.erase(item.trace_id);
            batch_pacing_->settled(item.trace_id);
            continue;
        }
        // Settled: the count and the pause are forgotten and TraceRegistered is published only for
        // stored outcomes.
        setback_counts_.erase(item.trace_id);
        batch_pacing_->settled(item.trace_id);
        state::events::publish_state_event(bus_, state::events::TraceRegistered{item.trace_id, recording_index});
    }
}

// --- the task ----------------------------------------------------------------------

Task<void> registration_loop(RegistrationCoordinator coordinator, state::events::EventReceiver events,
                             lifecycle::shutdown::ShutdownReceiver shutdown, std::chrono::nanoseconds period) {
    // One waker for both shutdown and events, so either can end the wait at the bottom of the
    // loop.
    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    events.set_waker(waker);
    // Delay means an overrunning drain postpones later ticks instead of firing them in a burst.
    runtime::Interval ticks(std::chrono::duration_cast<runtime::Clock::duration>(period),
                            runtime::MissedTickBehavior::Delay);
    for (;;) {
        // Looked at once per iteration, never during a drain.
        if (auto got = shutdown.try_recv(); watchers::ends_task(got)) {
            log::debug(kTarget, "registration coordinator shutting down",
                       {{"signal", watchers::describe_shutdown_recv(got)}});
            co_return;
        }
        // Events are taken one at a time; only TraceWritten starts a drain, and any other event is
        // consumed and the loop goes on without waiting.
        auto event = events.try_recv();
        if (event) {
            if (std::holds_alternative<state::events::TraceWritten>(*event)) {
                co_await coordinator.drain_registrations(kRegistrationSettle);
            }
            continue;
        }
        // Skipped events may have included TraceWritten, so a drain stands in for them.
        if (event.error().is_lagged()) {
            log::warn(kTarget, "registration coordinator missed bus events; falling back to a drain",
                      {{"skipped", event.error().skipped}});
            co_await coordinator.drain_registrations(kRegistrationSettle);
            continue;
        }
        // A closed bus cannot happen while this task holds a sender; it only
        // leaves the tick.
        if (ticks.poll_tick()) {
            // The tick is the fallback for traces whose settle time or pause ran out with no event
            // arriving.
            co_await coordinator.drain_registrations(kRegistrationSettle);
            continue;
        }
        // Sleeps until the next tick's deadline unless a shutdown signal or an event wakes it
        // first.
        co_await waker->notified_until(ticks.deadline());
    }
}

runtime::JoinHandle<void> spawn_registration_coordinator(state::SqliteStateStore store, state::events::EventBus bus,
                                                         std::shared_ptr<const api::ApiClient> client,
                                                         watchers::OrgIdWatch org_id, ConfigWatch config,
                                                         SharedRetryPacing upload_pacing,
                                                         lifecycle::shutdown::ShutdownReceiver shutdown,
                                                         RetryPacingSettings batch_pacing) {
    // Subscribes before the bus is moved into the coordinator, which keeps it for publishing.
    auto events = state::events::subscribe_event_bus(bus);
    RegistrationCoordinator coordinator(std::move(store), std::move(bus), std::move(client), std::move(org_id),
                                        std::move(config), std::move(upload_pacing), batch_pacing);
    return runtime::spawn([coordinator = std::move(coordinator), events = std::move(events),
                           shutdown = std::move(shutdown)]() mutable {
        // No period is passed, so registration_loop's default applies.
        return registration_loop(std::move(coordinator), std::move(events), std::move(shutdown));
    });
}

Task<void> join_registration_coordinator(runtime::JoinHandle<void> handle) {
    // An invalid handle means no task to await, so this returns at once.
    if (!handle.valid()) co_return;
    auto joined = co_await handle.join();
    // A join error is logged and not raised again.
    if (!joined) log::warn(kTarget, "registration coordinator join failed", {{"error", joined.error().debug()}});
}

}  // namespace vessard::cloud::coordinators

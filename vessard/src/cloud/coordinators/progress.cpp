/*
 * Reports progress for stopped recordings to the backend in two independent steps: first the
 * expected trace count, then the traces' metadata. progress_reporter_loop ticks on a fixed period.
 * It releases claims left by an earlier run once, then calls report_progress_once on each tick.
 * report_progress_once lists pending recordings, filters them and runs each step unless that
 * step's per-recording RetryPacing has paused it. The metadata step first claims the recording in
 * the store so only one reporter sends it. ProgressReporterState.held keeps claims whose ending
 * transition failed, so they are resent without a new claim. Each step records perf events and
 * returns Idle, Sent or Failed, and that result drives the pacing.
 */
#include "vessard/src/cloud/coordinators/progress.hpp"

#include "vessard/src/cloud/watchers/shutdown_field.hpp"
#include "vessard/src/perf_events/perf_events.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace vessard::cloud::coordinators {

namespace log = vessard_shared::log;
namespace perf = vessard::perf_events;
using runtime::Task;
using state::ProgressReportStatus;

namespace {

constexpr std::string_view kTraceMetadata = "trace_metadata";
constexpr std::string_view kExpectedTraceCount = "expected_trace_count";

// Every trace has finished writing, one way or the other.
bool all_finished(const std::vector<state::TraceRow>& traces) {
    // On an empty list all_of is true; report_progress_once settles empty recordings before either
    // step can see them.
    return std::all_of(traces.begin(), traces.end(), [](const state::TraceRow& t) {
        return t.write_status == state::TraceWriteStatus::Written || t.write_status == state::TraceWriteStatus::Failed;
    });
}

// All three perf helpers record the operation and trace count. The started event has no duration;
// completed and failed give the time since started, and failed adds the error's display text.
void perf_started(std::int64_t recording_index, std::string_view operation, std::int64_t trace_count) {
    perf::Details details;
    details["operation"] = operation;
    details["trace_count"] = trace_count;
    perf::record_perf_event(perf::phase::PROGRESS_REPORTING, perf::event::STARTED, recording_index, std::nullopt,
                            std::nullopt, std::move(details));
}

void perf_completed(std::int64_t recording_index, std::string_view operation, std::int64_t trace_count,
                    runtime::Clock::time_point started) {
    perf::Details details;
    details["operation"] = operation;
    details["trace_count"] = trace_count;
    details["outcome"] = "ok";
    perf::record_perf_event(perf::phase::PROGRESS_REPORTING, perf::event::COMPLETED, recording_index, std::nullopt,
                            perf::elapsed_since(started), std::move(details));
}

void perf_failed(std::int64_t recording_index, std::string_view operation, std::int64_t trace_count,
                 runtime::Clock::time_point started, const api::ApiError& error) {
    perf::Details details;
    details["operation"] = operation;
    details["trace_count"] = trace_count;
    details["outcome"] = "error";
    details["error_kind"] = error.display();
    perf::record_perf_event(perf::phase::PROGRESS_REPORTING, perf::event::FAILED, recording_index, std::nullopt,
                            perf::elapsed_since(started), std::move(details));
}

// A claim whose ending transition failed stays held: the row is left
// 'reporting', and the next pass reports again without a new claim.
void settle_claim(HeldProgressClaims& held, std::int64_t recording_index, bool transitioned) {
    // On success the claim is forgotten. On failure it is kept, so the metadata step skips
    // claim_progress_report next time.
    if (transitioned) {
        held.erase(recording_index);
    } else {
        held.insert(recording_index);
    }
}

// Recording 42 gives the key "42", which both pacings and the listed-key filter share.
std::string pacing_key(std::int64_t recording_index) { return std::to_string(recording_index); }

// A step that failed waits before its next try; one that went through is
// tried afresh next time.
void pace_step(RetryPacing& pacing, const std::string& key, ProgressStep step, std::int64_t recording_index,
               std::string_view operation) {
    // Idle neither settles nor pauses, so any existing pause for the key stays as it was.
    if (step == ProgressStep::Sent) pacing.settled(key);
    if (step != ProgressStep::Failed) return;
    const auto pause = pacing.attempt_unsettled(key, runtime::Clock::now());
    log::debug(kProgressTarget, "progress step failed; pausing it for the recording",
               {{"recording_index", recording_index},
                {"operation", operation},
                {"attempt", pause.attempt},
                {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause.delay).count()}});
    record_retry_pause("progress_reporting", pause, recording_index, std::nullopt, "operation", operation);
}

// A claim still 'reporting' before the first pass was left by a run that
// stopped in mid-report: released, so it is reported again.
Task<bool> release_earlier_claims(const state::SqliteStateStore& store) {
    // On failure false is returned, and the loop tries the release again on its next tick.
    auto released = co_await store.release_progress_claims();
    if (!released) {
        log::warn(kProgressTarget, "progress reporter could not release earlier claims",
                  {{"error", released.error().display()}});
        co_return false;
    }
    co_return true;
}

}  // namespace

Task<ProgressStep> report_expected_trace_count(const state::SqliteStateStore& store, const api::ApiClient& api,
                                               const state::RecordingRow& row, const std::string& org_id,
                                               const std::string& recording_id,
                                               const std::vector<state::TraceRow>& traces) {
    // A positive reported count means an earlier pass already finished this step for the
    // recording.
    if (row.expected_trace_count_reported > 0) co_return ProgressStep::Idle;
    if (!all_finished(traces)) co_return ProgressStep::Idle;
    // The count includes failed traces as well as written ones, since all_finished accepts both.
    const auto n = static_cast<std::int64_t>(traces.size());
    const std::int64_t recording_index = row.recording_index;
    // The stored count is the one sent: the reaper compares it with the rows.
    auto persisted = co_await store.set_expected_trace_count(recording_index, n);
    // A failure here happens before any request, and it still returns Failed so the step is
    // paused.
    if (!persisted) {
        log::warn(kProgressTarget, "failed to persist expected trace count",
                  {{"error", persisted.error().display()}, {"recording_index", recording_index}});
        co_return ProgressStep::Failed;
    }
    const auto started = runtime::Clock::now();
    perf_started(recording_index, kExpectedTraceCount, n);
    api::ExpectedTraceCountRequest body;
    body.expected_trace_count = n;
    // Copies, because the API call takes its arguments by value and the caller's strings are
    // const.
    std::string org = org_id;
    std::string cloud_id = recording_id;
    auto sent = co_await api.expected_trace_count(std::move(org), std::move(cloud_id), std::move(body));
    if (!sent) {
        log::warn(kProgressTarget, "expected trace count PUT failed",
                  {{"error", sent.error().display()}, {"recording_index", recording_index}});
        perf_failed(recording_index, kExpectedTraceCount, n, started, sent.error());
        co_return ProgressStep::Failed;
    }
    // If marking fails after the PUT succeeded, the step still returns Failed and is paused like
    // any other failure.
    auto marked = co_await store.set_expected_trace_count_reported(recording_index, n);
    if (!marked) {
        log::warn(kProgressTarget, "failed to mark expected trace count as reported",
                  {{"error", marked.error().display()}, {"recording_index", recording_index}});
        co_return ProgressStep::Failed;
    }
    log::info(kProgressTarget, "expected trace count reported",
              {{"recording_index", recording_index}, {"recording_id", recording_id}, {"count", n}});
    perf_completed(recording_index, kExpectedTraceCount, n, started);
    co_return ProgressStep::Sent;
}

Task<ProgressStep> report_recording_progress(const state::SqliteStateStore& store, const api::ApiClient& api,
                                             const state::RecordingRow& row, const std::string& org_id,
                                             const std::string& recording_id,
                                             const std::vector<state::TraceRow>& traces, HeldProgressClaims& held) {
    // The metadata report waits until every trace has finished writing, the same condition the
    // count step uses.
    if (!all_finished(traces)) co_return ProgressStep::Idle;
    const std::int64_t recording_index = row.recording_index;
    api::TracesMetadataRequest body;
    body.traces.reserve(traces.size());
    for (const auto& t : traces) body.traces.emplace_back(t.trace_id, t.total_bytes);
    const auto trace_count = static_cast<std::int64_t>(body.traces.size());

    // Only the reporter whose claim took effect sends the report.
    if (!held.contains(recording_index)) {
        // A store error and a claim that did not take effect both give Idle, which leaves the
        // pacing untouched.
        auto claimed = co_await store.claim_progress_report(recording_index);
        if (!claimed || !*claimed) co_return ProgressStep::Idle;
    }

    const auto started = runtime::Clock::now();
    perf_started(recording_index, kTraceMetadata, trace_count);
    std::string org = org_id;
    std::string cloud_id = recording_id;
    auto sent = co_await api.traces_metadata(std::move(org), std::move(cloud_id), std::move(body));
    if (sent) {
        auto reported = co_await store.transition_progress_reported(recording_index, ProgressReportStatus::Reporting,
                                                                    ProgressReportStatus::Reported);
        // The step counts as Sent even when the Reporting to Reported transition fails; held then
        // keeps the claim for another report.
        settle_claim(held, recording_index, reported.has_value());
        log::info(kProgressTarget, "progress report sent",
                  {{"recording_index", recording_index}, {"recording_id", recording_id}});
        perf_completed(recording_index, kTraceMetadata, trace_count, started);
        co_return ProgressStep::Sent;
    }
    log::warn(kProgressTarget, "progress report failed",
              {{"error", sent.error().display()}, {"recording_index", recording_index}});
    perf_failed(recording_index, kTraceMetadata, trace_count, started, sent.error());
    // After a failed send the claim goes back to Pending. If that transition also fails, held
    // keeps it and the next pass resends without claiming.
    auto released = co_await store.transition_progress_reported(recording_index, ProgressReportStatus::Reporting,
                                                                ProgressReportStatus::Pending);
    settle_claim(held, recording_index, released.has_value());
    co_return ProgressStep::Failed;
}

Task<void> report_progress_once(const state::SqliteStateStore& store, const api::ApiClient& api,
                                const watchers::OrgIdWatch& org_id, ProgressReporterState& state) {
    // A failed listing ends the whole pass without touching the pacing state.
    auto listed = co_await store.list_recordings_pending_progress();
    if (!listed) {
        log::warn(kProgressTarget, "progress reporter could not query pending recordings",
                  {{"error", listed.error().display()}});
        co_return;
    }
    // A recording off the work list (reported, cancelled, reclaimed) has no
    // step left to pause.
    std::unordered_set<std::string> listed_keys;
    // retain drops pacing entries whose keys are not in this listing, so pauses do not outlive the
    // recording's place on the work list.
    for (const auto& row : *listed) listed_keys.insert(pacing_key(row.recording_index));
    state.expected_trace_count_pacing.retain(listed_keys);
    state.progress_pacing.retain(listed_keys);

    for (const auto& row : *listed) {
        // Only stopped recordings that were not cancelled are reported.
        if (!row.stopped_at.has_value() || row.cancelled_at.has_value()) continue;
        // The organisation is read for each recording, so an id that appears mid-pass applies to
        // the remaining rows. Without one, every row is skipped.
        const watchers::OrgId org = org_id.borrow();
        if (!org.has_value()) continue;
        if (!row.recording_id.has_value()) {
            log::warn(kProgressTarget, "progress reporter skipping recording with no cloud recording_id yet",
                      {{"recording_index", row.recording_index}});
            continue;
        }
        auto traces = co_await store.list_traces_for_recording(row.recording_index);
        if (!traces) {
            log::warn(kProgressTarget, "progress reporter could not list traces",
                      {{"error", traces.error().display()}, {"recording_index", row.recording_index}});
            continue;
        }
        if (traces->empty()) {
            // Nothing will ever be reported for it: settle it once instead of
            // looking at it on every pass. A trace row that still shows up
            // puts it back on the list.
            auto settled = co_await store.settle_empty_recording(row.recording_index);
            // The log line appears only when the store reports that the settling took effect.
            if (settled && *settled) {
                log::info(kProgressTarget, "stopped recording has no traces; nothing to report",
                          {{"recording_index", row.recording_index}, {"recording_id", *row.recording_id}});
            }
            continue;
        }
        const std::string key = pacing_key(row.recording_index);
        // The two steps have separate pacing, so a paused count step does not hold back the
        // metadata step for the same recording.
        if (!state.expected_trace_count_pacing.paused_until(key, runtime::Clock::now())) {
            const ProgressStep step = co_await report_expected_trace_count(store, api, row, *org, *row.recording_id, *traces);
            pace_step(state.expected_trace_count_pacing, key, step, row.recording_index, kExpectedTraceCount);
        }
        // progress_reported comes from the listing taken at the start of this pass.
        if (row.progress_reported != ProgressReportStatus::Reported &&
            !state.progress_pacing.paused_until(key, runtime::Clock::now())) {
            const ProgressStep step =
                co_await report_recording_progress(store, api, row, *org, *row.recording_id, *traces, state.held);
            pace_step(state.progress_pacing, key, step, row.recording_index, kTraceMetadata);
        }
    }
}

Task<void> progress_reporter_loop(state::SqliteStateStore store, std::shared_ptr<const api::ApiClient> api,
                                  watchers::OrgIdWatch org_id, lifecycle::shutdown::ShutdownReceiver shutdown,
                                  ProgressReporterSettings settings) {
    // Attaching the waker to the shutdown receiver lets a shutdown cut short the wait for the next
    // tick.
    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    runtime::Interval ticks(std::chrono::duration_cast<runtime::Clock::duration>(settings.period),
                            runtime::MissedTickBehavior::Delay);
    bool earlier_claims_released = false;
    ProgressReporterState state(settings.pacing);
    for (;;) {
        // Shutdown is checked only between passes; a pass already under way runs to its end.
        if (auto got = shutdown.try_recv(); watchers::ends_task(got)) {
            log::debug(kProgressTarget, "progress reporter shutting down",
                       {{"signal", watchers::describe_shutdown_recv(got)}});
            co_return;
        }
        // After a pass, continue re-checks shutdown and the ticks before waiting again.
        if (ticks.poll_tick()) {
            if (!earlier_claims_released) earlier_claims_released = co_await release_earlier_claims(store);
            co_await report_progress_once(store, *api, org_id, state);
            continue;
        }
        // Sleeps until the next tick's deadline or until the shutdown notifies the waker.
        co_await waker->notified_until(ticks.deadline());
    }
}

runtime::JoinHandle<void> spawn_progress_reporter(state::SqliteStateStore store,
                                                  std::shared_ptr<const api::ApiClient> api,
                                                  watchers::OrgIdWatch org_id,
                                                  lifecycle::shutdown::ShutdownReceiver shutdown,
                                                  ProgressReporterSettings settings) {
    // Store, client, watch and receiver are moved into the task; the settings are copied.
    return runtime::spawn([store = std::move(store), api = std::move(api), org_id = std::move(org_id),
                           shutdown = std::move(shutdown), settings]() mutable {
        return progress_reporter_loop(std::move(store), std::move(api), std::move(org_id), std::move(shutdown),
                                      settings);
    });
}

// An invalid handle, meaning the reporter was never spawned, is skipped. A failed join is only
// logged.
Task<void> join_progress_reporter(runtime::JoinHandle<void> handle) {
    if (!handle.valid()) co_return;
    if (auto joined = co_await handle.join(); !joined) {
        log::warn(kProgressTarget, "progress reporter join failed", {{"error", joined.error().debug()}});
    }
}

}  // namespace vessard::cloud::coordinators

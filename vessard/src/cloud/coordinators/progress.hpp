// The progress reporter: every `period` it looks for recordings that stopped,
// were not cancelled and have their cloud recording_id, and once every trace
// of such a recording has finished writing it reports to the backend how many
// traces to expect (the expected trace count report) and the total size of
// every trace (the progress report, once per recording). The store is the
// only memory: `progress_reported` goes pending -> reporting (a claim that
// takes effect for one reporter only) -> reported, or back to pending when
// the report failed; expected_trace_count_reported holds the count the
// backend accepted. A stopped recording without any trace is settled once as
// known empty instead of being looked at on every pass. A step that failed
// for a recording is paused for that recording before its next try (5 s,
// doubling up to 10 min, forgotten once the step succeeds or the recording
// leaves the work list); other recordings and the other step go on.
//
// Log target: vessard::cloud::coordinators::progress.
#pragma once

#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/coordinators/retry_pacing.hpp"
#include "vessard/src/cloud/watchers/org_watcher.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/store.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vessard::cloud::coordinators {

inline constexpr const char* kProgressTarget = "vessard::cloud::coordinators::progress";

struct ProgressReporterSettings {
    std::chrono::milliseconds period{std::chrono::seconds(2)};
    // The pause of a recording's step after it failed.
    RetryPacingSettings pacing{};
};

// The recordings whose progress claim this reporter still holds because the
// transition that should have ended it failed; their report is sent again
// on the next pass without a new claim.
using HeldProgressClaims = std::set<std::int64_t>;

// What the reporter keeps between passes: the claims it holds, and per step
// the pauses of the recordings whose last try failed (keyed by the
// recording index in decimal).
struct ProgressReporterState {
    explicit ProgressReporterState(RetryPacingSettings pacing = {})
        : expected_trace_count_pacing(pacing), progress_pacing(pacing) {}
    HeldProgressClaims held;
    RetryPacing expected_trace_count_pacing;
    RetryPacing progress_pacing;
};

// How one step went for one recording.
enum class ProgressStep {
    Idle,    // nothing to send now (already reported, still writing, claimed elsewhere)
    Sent,    // the backend accepted it
    Failed,  // the request or the store failed; tried again after a pause
};

runtime::JoinHandle<void> spawn_progress_reporter(state::SqliteStateStore store,
                                                  std::shared_ptr<const api::ApiClient> api,
                                                  watchers::OrgIdWatch org_id,
                                                  lifecycle::shutdown::ShutdownReceiver shutdown,
                                                  ProgressReporterSettings settings = {});

// The task body: first releases the claims an earlier run left behind, then
// runs a pass on every tick (the first at once, later ones delayed after an
// overrun); shutdown is looked at before the timer and is not raced against a
// running pass.
runtime::Task<void> progress_reporter_loop(state::SqliteStateStore store, std::shared_ptr<const api::ApiClient> api,
                                           watchers::OrgIdWatch org_id,
                                           lifecycle::shutdown::ShutdownReceiver shutdown,
                                           ProgressReporterSettings settings = {});

// One pass over the work list, one recording at a time; a step paused for a
// recording is left out until its pause is over.
runtime::Task<void> report_progress_once(const state::SqliteStateStore& store, const api::ApiClient& api,
                                         const watchers::OrgIdWatch& org_id, ProgressReporterState& state);

// The progress step for one recording whose traces are given.
runtime::Task<ProgressStep> report_recording_progress(const state::SqliteStateStore& store, const api::ApiClient& api,
                                                      const state::RecordingRow& row, const std::string& org_id,
                                                      const std::string& recording_id,
                                                      const std::vector<state::TraceRow>& traces,
                                                      HeldProgressClaims& held);

// The expected trace count step: stores the count, PUTs it, and marks it
// reported once the backend accepted it.
runtime::Task<ProgressStep> report_expected_trace_count(const state::SqliteStateStore& store,
                                                        const api::ApiClient& api, const state::RecordingRow& row,
                                                        const std::string& org_id, const std::string& recording_id,
                                                        const std::vector<state::TraceRow>& traces);

// Awaits the task; WARN "progress reporter join failed" when it panicked or
// was cancelled.
runtime::Task<void> join_progress_reporter(runtime::JoinHandle<void> handle);

}  // namespace vessard::cloud::coordinators

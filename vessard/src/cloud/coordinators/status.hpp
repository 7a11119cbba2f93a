// The trace status updater: folds the upload side's progress and completion
// messages into one pending batch per recording (one entry per trace, with
// its latest figures) and sends each batch to the backend in one request
// when it falls due: `urgent_due_delay` after it was begun once it holds a
// trace's end, `due_delay` otherwise, or at once when it holds
// `flush_at_entries` traces. A completion the backend accepted is stamped in
// the store (completion_reported_at); every `resend_period` the completions
// never acknowledged are folded back in, up to 20 times per trace.
//
// A trace whose upload failed reports its byte counts only: it is never
// reported complete and never stamped. The re-send pass leaves alone every
// completion still waiting in a batch or on its way in a flush, so one
// completion is never sent twice at once nor charged a re-send for it. At most one flush per recording is in
// flight, so a batch never overtakes an older one of the same recording; a
// batch handed back by a deferred flush is merged with the newer one.
//
// Log target: vessard::cloud::coordinators::status.
#pragma once

#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/coordinators/status_message.hpp"
#include "vessard/src/cloud/watchers/org_watcher.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard/src/state/store.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vessard::cloud::coordinators {

inline constexpr const char* kStatusTarget = "vessard::cloud::coordinators::status";

struct StatusUpdaterSettings {
    runtime::Clock::duration flush_period = std::chrono::milliseconds(100);
    runtime::Clock::duration resend_period = std::chrono::seconds(30);
    runtime::Clock::duration urgent_due_delay = std::chrono::milliseconds(200);
    runtime::Clock::duration due_delay = std::chrono::seconds(4);
    std::size_t flush_at_entries = 50;
    // A deferred batch (no row, org id or cloud id yet) falls due again after this.
    runtime::Clock::duration defer_delay = std::chrono::seconds(2);
    // The re-send pass: completions of traces untouched this long, this many a pass.
    std::int64_t resend_min_age_secs = 10;
    std::int64_t resend_limit = 50;
};

// The pending batch of one recording.
struct PendingStatusBatch {
    runtime::Clock::time_point first_queued{};  // the due time counts from here
    std::unordered_map<std::string, api::TraceStatusUpdate> updates;  // by trace id
    std::int64_t recording_index = 0;
    bool urgent = false;  // holds the end of some trace's upload
};

// Folds one message into the batch: the latest uploaded_bytes wins; a
// successful end marks the entry UPLOAD_COMPLETE (and sets total_bytes when
// given); a failed end sets only the byte counts. Either end makes the batch
// urgent.
void merge_status_update(PendingStatusBatch& batch, const StatusUpdateMessage& message);

// Folds a batch handed back by a deferred flush (`older`) into the batch of
// the same recording begun since (`newer`): the newer figures win, a
// completion in either stays, and the batch falls due at the earlier of the
// two due times.
void merge_deferred_batch(PendingStatusBatch& newer, PendingStatusBatch older,
                          const StatusUpdaterSettings& settings);

runtime::Clock::duration due_delay(const PendingStatusBatch& batch, const StatusUpdaterSettings& settings);

// The status updater's pending batches (at most one per recording) and the
// recordings whose flush is in flight. Pure bookkeeping: every instant is
// given by the caller.
class StatusBatches {
public:
    explicit StatusBatches(StatusUpdaterSettings settings) : settings_(settings) {}

    // Folds a message from the channel, beginning the recording's batch at
    // `now` when there is none. Returns the batch, removed and marked in
    // flight, when it must be flushed at once (it reached flush_at_entries and
    // no flush of its recording is in flight).
    std::optional<PendingStatusBatch> receive(const StatusUpdateMessage& message, runtime::Clock::time_point now);
    // Folds without ever flushing at once (the re-send pass).
    void fold(const StatusUpdateMessage& message, runtime::Clock::time_point now);
    // The recordings whose batch is due at `now` and whose flush is not in flight.
    std::vector<std::int64_t> collect_due(runtime::Clock::time_point now) const;
    // Removes the due batches and marks them in flight.
    std::vector<PendingStatusBatch> take_due(runtime::Clock::time_point now);
    // Removes every batch (shutdown), due or not, and marks them in flight.
    std::vector<PendingStatusBatch> take_all();
    // The flush of the recording ended; `deferred` is the batch it handed
    // back. Returns a batch to flush at once, as receive() does.
    std::optional<PendingStatusBatch> flush_finished(std::int64_t recording_index,
                                                     std::optional<PendingStatusBatch> deferred);

    // The traces whose completion waits in a pending batch or is in a flush
    // still under way.
    std::vector<std::string> outstanding_completions() const;

    const PendingStatusBatch* find(std::int64_t recording_index) const;
    bool in_flight(std::int64_t recording_index) const { return in_flight_.count(recording_index) > 0; }
    std::size_t size() const { return pending_.size(); }
    bool empty() const { return pending_.empty(); }
    const StatusUpdaterSettings& settings() const { return settings_; }

private:
    PendingStatusBatch& batch_for(std::int64_t recording_index, runtime::Clock::time_point now);
    std::optional<PendingStatusBatch> take_if_full(std::int64_t recording_index);
    PendingStatusBatch take(std::int64_t recording_index);

    StatusUpdaterSettings settings_;
    std::map<std::int64_t, PendingStatusBatch> pending_;
    // Recordings whose flush is under way, with the completions it carries.
    std::map<std::int64_t, std::vector<std::string>> in_flight_;
};

// Sends one batch in one request and stamps the completions it carried.
// Returns the batch (with a new first_queued, due again `defer_delay` from
// now) when the recording's row, the org id or the cloud id is missing;
// nothing when it was sent, failed or was empty.
runtime::Task<std::optional<PendingStatusBatch>> flush_status_batch(state::SqliteStateStore store,
                                                                    std::shared_ptr<const api::ApiClient> api,
                                                                    watchers::OrgIdWatch org_id,
                                                                    PendingStatusBatch batch,
                                                                    StatusUpdaterSettings settings);

// Claims completions the backend never acknowledged (old enough, under the
// attempt limit, not outstanding in `batches`) and folds a completion for
// each into the pending batches.
runtime::Task<void> resend_unacknowledged_completions(const state::SqliteStateStore& store, StatusBatches& batches);

runtime::JoinHandle<void> spawn_status_updater(state::SqliteStateStore store, std::shared_ptr<const api::ApiClient> api,
                                               watchers::OrgIdWatch org_id, StatusUpdateReceiver updates,
                                               lifecycle::shutdown::ShutdownReceiver shutdown,
                                               StatusUpdaterSettings settings = {});

// The task body: ends on shutdown (after flushing every pending batch) or,
// silently, when every sender of the channel is gone.
runtime::Task<void> status_updater_loop(state::SqliteStateStore store, std::shared_ptr<const api::ApiClient> api,
                                        watchers::OrgIdWatch org_id, StatusUpdateReceiver updates,
                                        lifecycle::shutdown::ShutdownReceiver shutdown,
                                        StatusUpdaterSettings settings = {});

// Awaits the task; WARN "status updater join failed" when it panicked or was
// cancelled.
runtime::Task<void> join_status_updater(runtime::JoinHandle<void> handle);

}  // namespace vessard::cloud::coordinators

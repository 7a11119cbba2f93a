/*
 * Collects trace status updates into one pending batch per recording and sends each batch as one
 * batch-update request. A batch leaves when it reaches flush_at_entries, or on a flush tick once
 * its due time has passed; that due time is its first_queued plus the normal or urgent delay.
 * While a recording has a flush in flight, neither path takes its batch, and the completion ids of
 * that flush stay remembered until flush_finished. flush_finished folds back any deferred batch
 * and may start the next flush. A periodic resend folds completions the store still holds as
 * unreported back into the batches, leaving out those already pending or in flight.
 */
#include "vessard/src/cloud/coordinators/status.hpp"

#include "vessard/src/cloud/watchers/shutdown_field.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard_shared/src/log.hpp"

#include <algorithm>
#include <utility>

namespace vessard::cloud::coordinators {

namespace log = vessard_shared::log;
using runtime::Clock;
using runtime::Task;

// --- batches -------------------------------------------------------------------

void merge_status_update(PendingStatusBatch& batch, const StatusUpdateMessage& message) {
    // The entry is keyed by trace id, and each message replaces the stored uploaded byte count, so
    // the latest progress wins.
    auto& entry = batch.updates[message.trace_id];
    entry.uploaded_bytes = message.uploaded_bytes;
    // Only a terminal message changes more; a failed terminal message still makes the batch urgent
    // but sets no status. A total is stored only when one is given, so a missing total never
    // erases an earlier one.
    if (!message.terminal) return;
    if (message.succeeded) entry.status = api::BackendTraceStatus::UploadComplete;
    if (message.total_bytes.has_value()) entry.total_bytes = message.total_bytes;
    batch.urgent = true;
}

Clock::duration due_delay(const PendingStatusBatch& batch, const StatusUpdaterSettings& settings) {
    return batch.urgent ? settings.urgent_due_delay : settings.due_delay;
}

// The result keeps the earlier of the two due times. For each trace, the newer entry's fields win
// and the older one fills in any gaps.
void merge_deferred_batch(PendingStatusBatch& newer, PendingStatusBatch older, const StatusUpdaterSettings& settings) {
    const auto due = std::min(newer.first_queued + due_delay(newer, settings),
                              older.first_queued + due_delay(older, settings));
    for (auto& [trace_id, earlier] : older.updates) {
        // try_emplace moves `earlier` only when it inserts, so when the key already exists,
        // `earlier` is still intact for the field-by-field fill below.
        auto [it, inserted] = newer.updates.try_emplace(trace_id, std::move(earlier));
        if (inserted) continue;
        auto& entry = it->second;
        if (!entry.status.has_value()) entry.status = earlier.status;
        if (!entry.uploaded_bytes.has_value()) entry.uploaded_bytes = earlier.uploaded_bytes;
        if (!entry.total_bytes.has_value()) entry.total_bytes = earlier.total_bytes;
    }
    newer.urgent = newer.urgent || older.urgent;
    // first_queued is worked back from the chosen due time so that a change of urgency keeps it.
    // For example, newer is due at 15 and older at 12 and urgent with a delay of 1: newer becomes
    // urgent with first_queued 11, which makes it due at 12.
    newer.first_queued = due - due_delay(newer, settings);
}

// Only a new batch gets `now`; an existing one keeps its time, so the due delay counts from its
// oldest unsent update.
PendingStatusBatch& StatusBatches::batch_for(std::int64_t recording_index, Clock::time_point now) {
    auto [it, inserted] = pending_.try_emplace(recording_index);
    if (inserted) {
        it->second.first_queued = now;
        it->second.recording_index = recording_index;
    }
    return it->second;
}

namespace {

std::vector<std::string> completions_in(const PendingStatusBatch& batch) {
    std::vector<std::string> ids;
    for (const auto& [trace_id, update] : batch.updates) {
        if (update.status == api::BackendTraceStatus::UploadComplete) ids.push_back(trace_id);
    }
    return ids;
}

}  // namespace

// The recording must have a pending batch. Its completion ids are recorded as in flight, which
// keeps them out of the resend until flush_finished.
PendingStatusBatch StatusBatches::take(std::int64_t recording_index) {
    auto node = pending_.extract(recording_index);
    in_flight_[recording_index] = completions_in(node.mapped());
    return std::move(node.mapped());
}

// The same id can appear twice, once pending and once in flight; this list is only used to exclude
// ids from the resend claim.
std::vector<std::string> StatusBatches::outstanding_completions() const {
    std::vector<std::string> ids;
    for (const auto& [index, batch] : pending_) {
        auto pending = completions_in(batch);
        ids.insert(ids.end(), pending.begin(), pending.end());
    }
    for (const auto& [index, carried] : in_flight_) ids.insert(ids.end(), carried.begin(), carried.end());
    return ids;
}

std::optional<PendingStatusBatch> StatusBatches::take_if_full(std::int64_t recording_index) {
    auto it = pending_.find(recording_index);
    if (it == pending_.end() || in_flight(recording_index)) return std::nullopt;
    // Returns nothing when the batch is absent, in flight, or still below the entry threshold.
    if (it->second.updates.size() < settings_.flush_at_entries) return std::nullopt;
    return take(recording_index);
}

std::optional<PendingStatusBatch> StatusBatches::receive(const StatusUpdateMessage& message, Clock::time_point now) {
    merge_status_update(batch_for(message.recording_index, now), message);
    return take_if_full(message.recording_index);
}

// Unlike receive, this never takes a batch, so a batch filled by the resend leaves on a later
// flush tick or with the next received message.
void StatusBatches::fold(const StatusUpdateMessage& message, Clock::time_point now) {
    merge_status_update(batch_for(message.recording_index, now), message);
}

std::vector<std::int64_t> StatusBatches::collect_due(Clock::time_point now) const {
    std::vector<std::int64_t> due;
    for (const auto& [index, batch] : pending_) {
        // In-flight recordings are skipped; their batches wait for flush_finished.
        if (!in_flight(index) && now >= batch.first_queued + due_delay(batch, settings_)) due.push_back(index);
    }
    return due;
}

std::vector<PendingStatusBatch> StatusBatches::take_due(Clock::time_point now) {
    std::vector<PendingStatusBatch> taken;
    for (auto index : collect_due(now)) taken.push_back(take(index));
    return taken;
}

// Ignores the in-flight markers, which is why shutdown_flush joins the running flushes before
// calling this.
std::vector<PendingStatusBatch> StatusBatches::take_all() {
    std::vector<PendingStatusBatch> taken;
    while (!pending_.empty()) taken.push_back(take(pending_.begin()->first));
    return taken;
}

std::optional<PendingStatusBatch> StatusBatches::flush_finished(std::int64_t recording_index,
                                                                std::optional<PendingStatusBatch> deferred) {
    // The marker is cleared even when the flush panicked and returned nothing, so the recording is
    // never blocked for good.
    in_flight_.erase(recording_index);
    if (deferred.has_value()) {
        auto it = pending_.find(recording_index);
        if (it == pending_.end()) {
            pending_.emplace(recording_index, std::move(*deferred));
        } else {
            merge_deferred_batch(it->second, std::move(*deferred), settings_);
        }
    }
    // A batch that filled up during the flush is handed back at once to be started.
    return take_if_full(recording_index);
}

const PendingStatusBatch* StatusBatches::find(std::int64_t recording_index) const {
    auto it = pending_.find(recording_index);
    return it == pending_.end() ? nullptr : &it->second;
}

// --- flush and re-send -----------------------------------------------------------

Task<std::optional<PendingStatusBatch>> flush_status_batch(state::SqliteStateStore store,
                                                           std::shared_ptr<const api::ApiClient> api,
                                                           watchers::OrgIdWatch org_id, PendingStatusBatch batch,
                                                           StatusUpdaterSettings settings) {
    const std::int64_t recording_index = batch.recording_index;
    std::optional<state::RecordingRow> row;
    auto looked_up = co_await store.get_recording(recording_index);
    // A failed read is logged and handled like a missing row, so the batch is deferred.
    if (!looked_up) {
        log::warn(kStatusTarget, "status updater could not read recording row",
                  {{"error", looked_up.error().display()}, {"recording_index", recording_index}});
    } else {
        row = std::move(*looked_up);
    }
    const watchers::OrgId org = org_id.borrow();
    // These checks come before the empty check, so even an empty batch is deferred while an id is
    // missing.
    if (!row.has_value() || !org.has_value() || !row->recording_id.has_value()) {
        // Due again `defer_delay` from now.
        batch.first_queued = Clock::now() + settings.defer_delay - due_delay(batch, settings);
        co_return std::move(batch);
    }
    if (batch.updates.empty()) co_return std::nullopt;

    const std::string recording_id = *row->recording_id;
    const std::size_t count = batch.updates.size();
    api::BatchUpdateRequest body;
    std::vector<std::string> completed;
    body.updates.reserve(count);
    // Ids sent as UploadComplete are kept so they can be stamped once the request succeeds.
    for (auto& [trace_id, update] : batch.updates) {
        if (update.status == api::BackendTraceStatus::UploadComplete) completed.push_back(trace_id);
        body.updates.emplace_back(trace_id, update);
    }
    std::string org_text = *org;
    std::string cloud_id = recording_id;
    auto sent = co_await api->batch_update(std::move(org_text), std::move(cloud_id), std::move(body));
    if (!sent) {
        log::warn(kStatusTarget, "status batch update failed",
                  {{"error", sent.error().display()},
                   {"recording_index", recording_index},
                   {"recording_id", recording_id},
                   {"count", count}});
        // A failed request drops the batch instead of deferring it. Its completions stay
        // unstamped, so a later resend can claim them.
        co_return std::nullopt;
    }
    log::debug(kStatusTarget, "flushed status updates",
               {{"recording_index", recording_index}, {"recording_id", recording_id}, {"count", count}});
    // The stamp is written only after the request succeeds; a failure to stamp is logged and is
    // not retried here.
    auto stamped = co_await store.mark_completion_reported(std::move(completed));
    if (!stamped) {
        log::warn(kStatusTarget, "could not stamp completion_reported_at",
                  {{"error", stamped.error().display()}, {"recording_index", recording_index}});
    }
    co_return std::nullopt;
}

Task<void> resend_unacknowledged_completions(const state::SqliteStateStore& store, StatusBatches& batches) {
    const auto& settings = batches.settings();
    // The claim excludes every completion already pending or in flight, so the same trace is not
    // queued twice.
    auto claimed = co_await store.claim_unreported_completions(settings.resend_min_age_secs, settings.resend_limit,
                                                               batches.outstanding_completions());
    if (!claimed) {
        log::warn(kStatusTarget, "could not list unreported completions", {{"error", claimed.error().display()}});
        co_return;
    }
    const auto now = Clock::now();
    for (const auto& row : *claimed) {
        // Rows at the attempt limit differ only in the log level and message; they are folded like
        // any other row.
        if (row.completion_report_attempts >= state::COMPLETION_REPORT_MAX_ATTEMPTS) {
            log::warn(kStatusTarget, "final re-send of unacknowledged trace completion; reclaim unblocks after this",
                      {{"trace_id", row.trace_id},
                       {"recording_index", row.recording_index},
                       {"attempts", row.completion_report_attempts}});
        } else {
            log::info(kStatusTarget, "re-sending unacknowledged trace completion",
                      {{"trace_id", row.trace_id},
                       {"recording_index", row.recording_index},
                       {"attempts", row.completion_report_attempts}});
        }
        // Each claimed row is folded as a succeeded terminal update whose uploaded and total bytes
        // are both the row's total, which marks its batch urgent.
        StatusUpdateMessage completion;
        completion.total_bytes = row.total_bytes;
        completion.trace_id = row.trace_id;
        completion.recording_index = row.recording_index;
        completion.uploaded_bytes = row.total_bytes;
        completion.terminal = true;
        completion.succeeded = true;
        batches.fold(completion, now);
    }
}

// --- the task ---------------------------------------------------------------------

namespace {

using FlushHandle = runtime::JoinHandle<std::optional<PendingStatusBatch>>;

// Pairs a flush with its recording, so that flush_finished releases the right in-flight marker.
struct RunningFlush {
    std::int64_t recording_index = 0;
    FlushHandle handle;
};

// The flush tasks of the loop, each woken into the loop's waker on completion.
class FlushTasks {
public:
    FlushTasks(state::SqliteStateStore store, std::shared_ptr<const api::ApiClient> api, watchers::OrgIdWatch org_id,
               StatusUpdaterSettings settings, runtime::Waker waker)
        : store_(std::move(store)), api_(std::move(api)), org_id_(std::move(org_id)), settings_(settings),
          waker_(std::move(waker)) {}

    void start(PendingStatusBatch batch) {
        const std::int64_t index = batch.recording_index;
        // The task gets its own copies of the shared handles and settings, so it can outlive any
        // single loop iteration.
        auto handle = runtime::spawn([store = store_, api = api_, org_id = org_id_, batch = std::move(batch),
                                      settings = settings_]() mutable {
            return flush_status_batch(std::move(store), std::move(api), std::move(org_id), std::move(batch), settings);
        });
        // The loop's waker is registered so that a finished flush wakes the loop.
        handle.state()->add_waker(waker_);
        running_.push_back(RunningFlush{index, std::move(handle)});
    }
    // A finished flush, removed from the set.
    std::optional<RunningFlush> take_finished() {
        // Returns the first finished flush in start order; the loop handles one per wake-up.
        auto it = std::find_if(running_.begin(), running_.end(), [](const RunningFlush& r) { return r.handle.is_finished(); });
        if (it == running_.end()) return std::nullopt;
        RunningFlush finished = std::move(*it);
        running_.erase(it);
        return finished;
    }
    // Hands the running flushes over without aborting them, so shutdown can join each one.
    std::vector<RunningFlush> take_all() { return std::exchange(running_, {}); }
    // Running flushes are aborted, and nothing on the pending side is sent.
    void abort_all() {
        for (auto& r : running_) r.handle.abort();
        running_.clear();
    }

private:
    state::SqliteStateStore store_;
    std::shared_ptr<const api::ApiClient> api_;
    watchers::OrgIdWatch org_id_;
    StatusUpdaterSettings settings_;
    runtime::Waker waker_;
    std::vector<RunningFlush> running_;
};

// Flushes everything left, all at once, and reports what could not go.
Task<void> shutdown_flush(StatusBatches& batches, FlushTasks& flushes) {
    std::vector<PendingStatusBatch> last;
    auto in_flight = flushes.take_all();
    for (auto& running : in_flight) {
        // A panicked flush is dropped here without a log line; its in-flight marker is still
        // cleared.
        auto outcome = co_await running.handle.join();
        std::optional<PendingStatusBatch> deferred;
        if (outcome) deferred = std::move(*outcome);
        if (auto full = batches.flush_finished(running.recording_index, std::move(deferred))) {
            last.push_back(std::move(*full));
        }
    }
    auto pending = batches.take_all();
    for (auto& batch : pending) last.push_back(std::move(batch));
    // Every remaining batch is started before any join, so the final requests run together.
    for (auto& batch : last) flushes.start(std::move(batch));
    std::uint64_t dropped = 0;
    auto final_flushes = flushes.take_all();
    for (auto& running : final_flushes) {
        auto outcome = co_await running.handle.join();
        if (!outcome) {
            log::warn(kStatusTarget, "flush_batch task panicked on shutdown", {{"panic_err", outcome.error().display()}});
        } else if (outcome->has_value()) {
            // A batch that comes back from its final flush was deferred for a missing id and is
            // counted as dropped.
            ++dropped;
        }
    }
    if (dropped > 0) {
        log::info(kStatusTarget,
                  "dropped deferred status batches on shutdown (no org/cloud id yet; persisted rows remain "
                  "source-of-truth)",
                  {{"dropped", dropped}});
    }
}

}  // namespace

Task<void> status_updater_loop(state::SqliteStateStore store, std::shared_ptr<const api::ApiClient> api,
                               watchers::OrgIdWatch org_id, StatusUpdateReceiver updates,
                               lifecycle::shutdown::ShutdownReceiver shutdown, StatusUpdaterSettings settings) {
    // One waker serves shutdown, incoming messages and finished flushes, so a single wait covers
    // all three.
    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    updates.set_waker(waker);
    StatusBatches batches(settings);
    FlushTasks flushes(store, std::move(api), std::move(org_id), settings, waker);
    runtime::Interval flush_ticks(settings.flush_period, runtime::MissedTickBehavior::Skip);
    runtime::Interval resend_ticks(settings.resend_period, runtime::MissedTickBehavior::Skip);
    // Each pass handles one thing, in this order: shutdown, a finished flush, a flush tick, a
    // resend tick, one message. After anything is handled it loops again, so shutdown is checked
    // between every two steps.
    for (;;) {
        if (auto got = shutdown.try_recv(); watchers::ends_task(got)) {
            log::debug(kStatusTarget, "status updater shutting down", {{"signal", watchers::describe_shutdown_recv(got)}});
            co_await shutdown_flush(batches, flushes);
            co_return;
        }
        if (auto finished = flushes.take_finished()) {
            auto outcome = co_await finished->handle.join();
            std::optional<PendingStatusBatch> deferred;
            if (!outcome) {
                log::warn(kStatusTarget, "flush_batch task panicked", {{"panic_err", outcome.error().display()}});
            } else {
                deferred = std::move(*outcome);
            }
            if (auto full = batches.flush_finished(finished->recording_index, std::move(deferred))) {
                flushes.start(std::move(*full));
            }
            continue;
        }
        const auto now = Clock::now();
        if (flush_ticks.poll_tick(now)) {
            for (auto& batch : batches.take_due(now)) flushes.start(std::move(batch));
            continue;
        }
        if (resend_ticks.poll_tick(now)) {
            co_await resend_unacknowledged_completions(store, batches);
            continue;
        }
        auto message = updates.try_recv();
        if (message) {
            if (auto full = batches.receive(*message, Clock::now())) flushes.start(std::move(*full));
            continue;
        }
        // When every sender is gone, running flushes are aborted and pending batches are not sent.
        if (message.error() == runtime::mpsc::TryRecvError::Disconnected) {
            flushes.abort_all();
            co_return;
        }
        // Sleeps until the next flush or resend tick, unless a wake comes first.
        co_await waker->notified_until(std::min(flush_ticks.deadline(), resend_ticks.deadline()));
    }
}

runtime::JoinHandle<void> spawn_status_updater(state::SqliteStateStore store, std::shared_ptr<const api::ApiClient> api,
                                               watchers::OrgIdWatch org_id, StatusUpdateReceiver updates,
                                               lifecycle::shutdown::ShutdownReceiver shutdown,
                                               StatusUpdaterSettings settings) {
    return runtime::spawn([store = std::move(store), api = std::move(api), org_id = std::move(org_id),
                           updates = std::move(updates), shutdown = std::move(shutdown), settings]() mutable {
        return status_updater_loop(std::move(store), std::move(api), std::move(org_id), std::move(updates),
                                   std::move(shutdown), settings);
    });
}

Task<void> join_status_updater(runtime::JoinHandle<void> handle) {
    // An invalid handle has nothing to join.
    if (!handle.valid()) co_return;
    if (auto joined = co_await handle.join(); !joined) {
        log::warn(kStatusTarget, "status updater join failed", {{"error", joined.error().debug()}});
    }
}

}  // namespace vessard::cloud::coordinators

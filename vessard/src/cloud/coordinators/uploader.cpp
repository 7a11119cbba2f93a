#include "vessard/src/cloud/coordinators/uploader.hpp"

#include "vessard/src/cloud/watchers/shutdown_field.hpp"
#include "vessard/src/perf_events/perf_events.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace vessard::cloud::coordinators {

namespace log = vessard_shared::log;
namespace ev = state::events;
using runtime::Task;

namespace {

std::int64_t whole_ms(runtime::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The attempt left the trace for another one: no new attempt before its pause ends.
void pause_trace(RetryPacing& pacing, const std::string& trace_id) {
    const auto pause = pacing.attempt_unsettled(trace_id, runtime::Clock::now());
    log::debug(kUploaderTarget, "trace upload left for another attempt; pausing it",
               {{"trace_id", trace_id}, {"attempt", pause.attempt}, {"delay_ms", whole_ms(pause.delay)}});
    record_retry_pause("upload", pause, std::nullopt, trace_id, "reason", "upload_attempt_unsettled");
}

// The loop's own state: the handles given to every upload, the permits, the
// running upload tasks (each yields its trace id) and the ids in flight.
class Uploads {
public:
    Uploads(UploadHandles handles, std::shared_ptr<runtime::Semaphore> permits, SharedRetryPacing pacing,
            runtime::Waker waker)
        : handles_(std::move(handles)), permits_(std::move(permits)), pacing_(std::move(pacing)),
          waker_(std::move(waker)) {}
    Uploads(const Uploads&) = delete;
    Uploads& operator=(const Uploads&) = delete;
    // Uploads still running when the loop itself is dropped are cancelled.
    ~Uploads() {
        for (auto& task : tasks_) task.abort();
    }

    bool empty() const { return tasks_.empty(); }

    // Starts an upload of `trace_id` unless one runs, the trace is paused
    // after an unsettled attempt, or no permit is free.
    void dispatch(const std::string& trace_id) {
        if (in_flight_.contains(trace_id)) {
            log::debug(kUploaderTarget, "trace already dispatched; skipping duplicate", {{"trace_id", trace_id}});
            return;
        }
        const auto now = runtime::Clock::now();
        if (auto until = pacing_->paused_until(trace_id, now)) {
            log::debug(kUploaderTarget, "trace upload paused after an unsettled attempt; not starting it yet",
                       {{"trace_id", trace_id}, {"resume_in_ms", whole_ms(*until - now)}});
            return;
        }
        auto permit = permits_->try_acquire();
        if (!permit) {
            log::debug(kUploaderTarget, "upload semaphore full; will retry on next drain", {{"trace_id", trace_id}});
            return;
        }
        in_flight_.insert(trace_id);
        auto task = runtime::spawn([trace_id, permit = std::move(*permit), handles = handles_,
                                    pacing = pacing_]() mutable -> Task<std::string> {
            std::string id = trace_id;
            const UploadAttempt attempt = co_await upload_trace(std::move(id), handles);
            // Paced before the loop sees the end, so the drain that follows skips it.
            if (attempt == UploadAttempt::Settled) {
                pacing->settled(trace_id);
            } else {
                pause_trace(*pacing, trace_id);
            }
            // Free before the loop sees the end, so the drain that follows can use it.
            permit.release();
            co_return trace_id;
        });
        task.state()->add_waker(waker_);
        tasks_.push_back(std::move(task));
    }

    // One pass over the upload backlog: forgets the pauses of traces that
    // left it (cancelled, reclaimed, failed) and, unless only that is asked
    // for, starts what may start.
    Task<void> drain(bool start_uploads = true) {
        if (!start_uploads && pacing_->empty()) co_return;
        auto backlog = co_await handles_.store.list_upload_backlog();
        if (!backlog) {
            log::warn(kUploaderTarget, "uploader could not query traces ready for upload",
                      {{"error", backlog.error().display()}});
            co_return;
        }
        if (!pacing_->empty()) {
            // A trace in flight is not in the backlog while `uploading`, and
            // its task paces it before the loop sees it end.
            std::unordered_set<std::string> live(backlog->begin(), backlog->end());
            live.insert(in_flight_.begin(), in_flight_.end());
            pacing_->retain(live);
        }
        if (!start_uploads) co_return;
        for (const auto& trace_id : *backlog) dispatch(trace_id);
    }

    // Takes one ended upload, if any: true when one was taken.
    bool reap_one() {
        for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
            if (!it->is_finished()) continue;
            auto task = std::move(*it);
            tasks_.erase(it);
            auto ended = task.join_blocking();  // already finished: does not wait
            if (ended) {
                in_flight_.erase(*ended);
            } else {
                // The id stays in flight: that trace is not tried again by this run.
                log::warn(kUploaderTarget, "upload task panicked", {{"panic_err", ended.error().display()}});
            }
            return true;
        }
        return false;
    }

    // Cancels every running upload and waits until all have ended.
    Task<void> cancel_all() {
        for (auto& task : tasks_) task.abort();
        for (auto& task : tasks_) (void)co_await task.join();
        tasks_.clear();
    }

private:
    UploadHandles handles_;
    std::shared_ptr<runtime::Semaphore> permits_;
    SharedRetryPacing pacing_;
    runtime::Waker waker_;
    std::vector<runtime::JoinHandle<std::string>> tasks_;
    std::unordered_set<std::string> in_flight_;
};

}  // namespace

Task<void> uploader_loop(UploadHandles handles, ev::EventReceiver bus, connection::ConnectivityWatch connectivity,
                         SharedRetryPacing pacing, lifecycle::shutdown::ShutdownReceiver shutdown,
                         std::shared_ptr<runtime::Semaphore> permits, std::chrono::nanoseconds tick) {
    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    bus.set_waker(waker);
    connectivity.set_waker(waker);
    Uploads uploads(std::move(handles), std::move(permits), std::move(pacing), waker);
    runtime::Interval ticks(std::chrono::duration_cast<runtime::Clock::duration>(tick),
                            runtime::MissedTickBehavior::Skip);
    // The current reachability, whenever it was announced.
    bool gate = connectivity.borrow_and_update() == connection::Connectivity::Reachable;
    if (gate) co_await uploads.drain();

    for (;;) {
        if (auto got = shutdown.try_recv(); watchers::ends_task(got)) {
            log::debug(kUploaderTarget, "uploader shutting down", {{"signal", watchers::describe_shutdown_recv(got)}});
            break;
        }
        if (!uploads.empty() && uploads.reap_one()) {
            if (gate) co_await uploads.drain();
            continue;
        }
        if (connectivity.has_changed()) {
            gate = connectivity.borrow_and_update() == connection::Connectivity::Reachable;
            if (gate) co_await uploads.drain();
            continue;
        }
        auto event = bus.try_recv();
        if (event) {
            if (const auto* queued = std::get_if<ev::TraceQueuedForUpload>(&*event)) {
                if (gate) {
                    uploads.dispatch(queued->trace_id);
                } else {
                    log::debug(kUploaderTarget, "deferring upload until connection up",
                               {{"trace_id", queued->trace_id}});
                }
            }
            continue;
        }
        if (event.error().is_lagged()) {
            log::warn(kUploaderTarget, "uploader missed bus events; rescanning", {{"skipped", event.error().skipped}});
            if (gate) co_await uploads.drain();
            continue;
        }
        if (event.error().is_closed()) break;
        if (ticks.poll_tick()) {
            co_await uploads.drain(gate);
            continue;
        }
        co_await waker->notified_until(ticks.deadline());
    }
    co_await uploads.cancel_all();
}

runtime::JoinHandle<void> spawn_uploader(state::SqliteStateStore store, state::TraceEventWriter trace_events,
                                         ev::EventBus events, std::shared_ptr<api::ApiClient> api,
                                         SharedPath recordings_root, watchers::OrgIdWatch org_id,
                                         StatusUpdateSender status_updates, connection::ConnectivityWatch connectivity,
                                         SharedRetryPacing pacing, lifecycle::shutdown::ShutdownReceiver shutdown,
                                         UploaderSettings settings) {
    auto subscription = ev::subscribe_event_bus(events);
    UploadHandles handles{.store = std::move(store),
                          .recordings_root = std::move(recordings_root),
                          .transfer = TransferHandles{.api = std::move(api),
                                                      .trace_events = std::move(trace_events),
                                                      .events = std::move(events),
                                                      .org_id = std::move(org_id),
                                                      .status_updates = std::move(status_updates),
                                                      .settings = settings.transfer}};
    auto permits = runtime::Semaphore::create(settings.max_in_flight);
    return runtime::spawn([handles = std::move(handles), subscription = std::move(subscription),
                           connectivity = std::move(connectivity), pacing = std::move(pacing),
                           shutdown = std::move(shutdown), permits = std::move(permits),
                           tick = settings.tick]() mutable {
        return uploader_loop(std::move(handles), std::move(subscription), std::move(connectivity), std::move(pacing),
                             std::move(shutdown), std::move(permits), tick);
    });
}

Task<void> join_uploader(runtime::JoinHandle<void> handle) {
    if (!handle.valid()) co_return;
    if (auto joined = co_await handle.join(); !joined) {
        log::warn(kUploaderTarget, "uploader join failed", {{"error", joined.error().debug()}});
    }
}

}  // namespace vessard::cloud::coordinators

/*
 * Holds a systemd-inhibit child process while any trace is queued for upload, driven by state bus
 * events. on_event keeps a map from trace id to recording index. It acquires the inhibitor when
 * the map goes from empty to non-empty and releases it when the map empties again. Wakelock owns
 * at most one child pid and kills and reaps it on release. The task releases the inhibitor on
 * shutdown, on a closed bus, and after missed events, when the map is cleared to resync.
 */
#include "vessard/src/connection/wakelock.hpp"

#include "vessard/src/pipeline/io_error.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard_shared/src/child_process.hpp"
#include "vessard_shared/src/log.hpp"

#include <signal.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace vessard::connection {

namespace log = vessard_shared::log;
using runtime::Task;

namespace {

// `systemd-inhibit --what=idle:sleep ... sleep infinity` with all three
// standard streams on the null device, no other descriptor (the pid-file
// lock and the messaging layer's node lock must not outlive the daemon in
// this child), default signal dispositions and an empty mask.
std::expected<pid_t, std::error_code> spawn_inhibitor() {
    // The argument list is built once and reused for every acquire.
    static const std::vector<std::string> kArgs = {"--what=idle:sleep",
                                                   "--who=korvalith-vessard",
                                                   "--why=Active recording upload in progress",
                                                   "--mode=block",
                                                   "sleep",
                                                   "infinity"};
    // The empty third argument passes no extra spawn options.
    return vessard_shared::process::spawn(kInhibitProgram, kArgs, {});
}

std::string errno_display(int err) { return pipeline::IoError::from_errno(err).display(); }

}  // namespace

void Wakelock::acquire() {
    // Acquiring twice keeps a single child.
    if (child_) return;
    auto spawned = spawn_inhibitor();
    if (spawned) {
        child_ = *spawned;
        log::info(kWakelockTarget, "wakelock acquired (systemd-inhibit)");
        return;
    }
    // A missing program is warned about once per Wakelock instance; every later acquire returns
    // silently.
    if (spawned.error().value() == ENOENT) {
        if (!warned_missing_) {
            warned_missing_ = true;
            log::warn(kWakelockTarget,
                      "KRV_KEEP_WAKELOCK_WHILE_UPLOAD is set but systemd-inhibit is not available; uploads will run "
                      "without an inhibitor");
        }
        return;
    }
    // Other spawn errors warn on every attempt, and child_ stays empty, so the next
    // empty-to-non-empty transition tries again.
    log::warn(kWakelockTarget, "failed to spawn systemd-inhibit", {{"error", errno_display(spawned.error().value())}});
}

void Wakelock::release() {
    if (!child_) return;
    const pid_t pid = *child_;
    // child_ is cleared before the kill, so a failed kill still leaves the holder empty and a
    // later acquire can start a new child.
    child_.reset();
    // The child is ours and not reaped yet, so it exists (a zombie at worst).
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
        log::warn(kWakelockTarget, "failed to release wakelock (systemd-inhibit)", {{"error", errno_display(errno)}});
    }
    // Reaping stops the killed child from staying as a zombie; the wait result is not used.
    [[maybe_unused]] const auto reaped = vessard_shared::process::wait(pid);
    log::info(kWakelockTarget, "wakelock released");
}

namespace {

// Applies one bus event to the pending map and the holder.
void on_event(const state::events::StateEvent& event, PendingUploads& pending, Wakelock& wakelock) {
    namespace ev = state::events;
    if (const auto* queued = std::get_if<ev::TraceQueuedForUpload>(&event)) {
        const bool was_empty = pending.empty();
        // insert_or_assign keeps one entry per trace id, so queueing the same trace twice needs
        // only one finish event.
        pending.insert_or_assign(queued->trace_id, queued->recording_index);
        if (was_empty) wakelock.acquire();
    } else if (const auto* finished = std::get_if<ev::TraceUploadFinished>(&event)) {
        // A finish for an unknown trace removes nothing and never releases.
        if (pending.erase(finished->trace_id) > 0 && pending.empty()) wakelock.release();
    } else if (const auto* cancelled = std::get_if<ev::RecordingCancelled>(&event)) {
        // A cancel drops every pending trace of that recording, even though no finish event will
        // come for them.
        std::erase_if(pending, [&](const auto& entry) { return entry.second == cancelled->recording_index; });
        log::debug(kWakelockTarget, "wakelock handling recording cancel",
                   {{"recording_index", cancelled->recording_index}, {"remaining", pending.size()}});
        // Releasing when nothing is held is harmless, because release returns at once without a
        // child.
        if (pending.empty()) wakelock.release();
    }
}

}  // namespace

Task<void> wakelock_loop(state::events::EventReceiver events, lifecycle::shutdown::ShutdownReceiver shutdown) {
    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    events.set_waker(waker);
    Wakelock wakelock;
    PendingUploads pending;
    for (;;) {
        if (auto got = shutdown.try_recv(); cloud::watchers::ends_task(got)) {
            log::debug(kWakelockTarget, "wakelock task shutting down", {{"signal", cloud::watchers::describe_shutdown_recv(got)}});
            wakelock.release();
            co_return;
        }
        auto event = events.try_recv();
        if (event) {
            on_event(*event, pending, wakelock);
            continue;
        }
        // After skipped events the pending set can't be trusted, so it is cleared and the
        // inhibitor released; the next queued trace acquires it again.
        if (event.error().is_lagged()) {
            log::warn(kWakelockTarget, "wakelock missed bus events; resyncing (clearing pending + releasing)",
                      {{"skipped", event.error().skipped}, {"pending", pending.size()}});
            pending.clear();
            wakelock.release();
            continue;
        }
        if (event.error().is_closed()) {
            wakelock.release();
            co_return;
        }
        // Sleeps until the next bus event or shutdown signal wakes the shared waker.
        co_await waker->notified();
    }
}

runtime::JoinHandle<void> spawn_wakelock_task(state::events::EventBus events, lifecycle::shutdown::ShutdownReceiver shutdown) {
    // Subscribing here, before the task is spawned, means events published right after this call
    // returns still reach the task.
    auto subscription = state::events::subscribe_event_bus(events);
    events.release();
    return runtime::spawn([subscription = std::move(subscription), shutdown = std::move(shutdown)]() mutable {
        return wakelock_loop(std::move(subscription), std::move(shutdown));
    });
}

Task<void> join_wakelock_task(runtime::JoinHandle<void> handle) {
    if (!handle.valid()) co_return;
    // Only a panicked or cancelled task produces a join error here.
    if (auto joined = co_await handle.join(); !joined) {
        log::warn(kWakelockTarget, "wakelock task join failed", {{"error", joined.error().debug()}});
    }
}

}  // namespace vessard::connection

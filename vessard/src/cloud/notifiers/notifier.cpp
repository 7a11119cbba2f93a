/*
 * Runs the shared body of every recording notifier: a spawned task first does a sweep raced
 * against shutdown, then loops on one waker that shutdown, the bus, the org id watch and a sweep
 * interval all wake. On each wake-up it checks, in order, shutdown, a bus event, bus lag or close,
 * an org id change and the interval, and does at most one notice or sweep before looking again. A
 * sweep asks the notifier for its pending rows and notifies them one after the other. SkipWarnings
 * keeps, under a mutex, the recording and reason pairs already warned of.
 */
#include "vessard/src/cloud/notifiers/notifier.hpp"

#include "vessard/src/cloud/watchers/shutdown_field.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <string>
#include <utility>
#include <variant>

namespace vessard::cloud::notifiers {

namespace log = vessard_shared::log;
namespace ev = state::events;
using runtime::Task;
using watchers::describe_shutdown_recv;
using watchers::ends_task;

bool SkipWarnings::first_time(std::int64_t recording_index, std::string_view reason) {
    std::lock_guard lock(mu_);
    // emplace reports false for a pair already in the set, so only the first call for a recording
    // and reason gives true; each distinct reason text is its own entry.
    return warned_.emplace(recording_index, std::string(reason)).second;
}

Task<void> notify_sweep(const RecordingNotifier& notifier, const NoticeContext& ctx) {
    const std::string name(notifier.name());
    auto pending = co_await notifier.pending_recordings(ctx);
    // A failed query only warns and ends the sweep; the rows stay pending in the store for the
    // next sweep or trigger.
    if (!pending) {
        log::warn(kNotifierTarget, "failed to query recordings pending notify",
                  {{"error", pending.error().display()}, {"notifier", name}});
        co_return;
    }
    if (!pending->empty()) {
        log::info(kNotifierTarget, "sweeping recordings with pending backend notify",
                  {{"count", pending->size()}, {"notifier", name}});
    }
    // Notices run one at a time in the order the notifier listed them; each logs its own outcome
    // and returns nothing, so one failed notice does not stop the rest.
    for (const auto& row : *pending) co_await notifier.notify(ctx, row.recording_index);
}

namespace {

// The backend became reachable again.
bool reconnected(const ev::StateEvent& event) {
    const auto* changed = std::get_if<ev::ConnectionChanged>(&event);
    return changed != nullptr && !changed->disconnected;
}

// The first sweep, dropped where it stands when shutdown comes first. True
// when it finished.
Task<bool> initial_sweep(const std::shared_ptr<const RecordingNotifier>& notifier, const NoticeContext& ctx,
                         lifecycle::shutdown::ShutdownReceiver& shutdown, const runtime::Waker& waker) {
    // The sweep runs as a task of its own so shutdown can abort it part-way; the lambda holds its
    // own shared_ptr and context copy, which shares the skip-warning and org-id logs.
    auto sweep = runtime::spawn([notifier, ctx]() -> Task<void> { co_await notify_sweep(*notifier, ctx); });
    // The finished sweep wakes the same waker that shutdown was given, so the wait below ends on
    // either.
    sweep.state()->add_waker(waker);
    for (;;) {
        if (auto got = shutdown.try_recv(); ends_task(got)) {
            sweep.abort();
            log::debug(kNotifierTarget, "recording notifier shutting down before sweep",
                       {{"signal", describe_shutdown_recv(got)}, {"notifier", std::string(notifier->name())}});
            co_return false;
        }
        // A sweep that panicked has been reported by the panic hook; the
        // task goes on and the next sweep tries again.
        if (sweep.is_finished()) co_return true;
        co_await waker->notified();
    }
}

}  // namespace

Task<void> run_recording_notifier(std::shared_ptr<const RecordingNotifier> notifier, NoticeContext ctx,
                                  ev::EventReceiver events, lifecycle::shutdown::ShutdownReceiver shutdown) {
    const std::string name(notifier->name());
    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    // The loop's own reader of the org id, for its changes; notices read the
    // context's.
    watchers::OrgIdWatch org_changes = ctx.org_id;
    (void)org_changes.borrow_and_update();  // the initial sweep sees the current id
    const bool swept = co_await initial_sweep(notifier, ctx, shutdown, waker);
    if (!swept) co_return;

    // The bus and org id are hooked to the waker only after the first sweep; events published
    // meanwhile wait in the receiver that was subscribed at spawn.
    events.set_waker(waker);
    org_changes.set_waker(waker);
    const auto period = std::chrono::duration_cast<runtime::Clock::duration>(ctx.settings.sweep_period);
    // The first tick is one period from now rather than at once, since a sweep has just run; with
    // the 30 s default the first periodic sweep is due 30 s after the initial one ends.
    runtime::Interval sweeps(period, runtime::MissedTickBehavior::Delay, runtime::Clock::now() + period);
    auto sweep_now = [&]() -> Task<void> {
        co_await notify_sweep(*notifier, ctx);
        // Restarting the interval after any sweep means an event-driven sweep also stands in for
        // the periodic one, which then comes a full period later.
        sweeps.reset();
    };
    for (;;) {
        if (auto got = shutdown.try_recv(); ends_task(got)) {
            log::debug(kNotifierTarget, "recording notifier shutting down",
                       {{"signal", describe_shutdown_recv(got)}, {"notifier", name}});
            co_return;
        }
        auto event = events.try_recv();
        if (event) {
            // A trigger is checked before reconnection; an event that is neither is dropped and
            // the loop looks again.
            if (auto index = notifier->trigger(*event)) {
                co_await notifier->notify(ctx, *index);
            } else if (reconnected(*event)) {
                co_await sweep_now();
            }
            continue;
        }
        // Lag means events were dropped unseen, and any triggers among them are lost, so a full
        // sweep covers the rows they would have named.
        if (event.error().is_lagged()) {
            log::warn(kNotifierTarget, "recording notifier missed bus events; re-sweeping pending notifications",
                      {{"skipped", event.error().skipped}, {"notifier", name}});
            co_await sweep_now();
            continue;
        }
        if (event.error().is_closed()) {
            log::debug(kNotifierTarget, "event bus closed; recording notifier exiting", {{"notifier", name}});
            co_return;
        }
        // Every change is consumed, but only a change to a present org id sweeps; a change to no
        // org id does nothing.
        if (org_changes.has_changed()) {
            const auto org = org_changes.borrow_and_update();
            if (org.has_value()) co_await sweep_now();
            continue;
        }
        if (sweeps.poll_tick()) {
            co_await sweep_now();
            continue;
        }
        // Sleeps until an input wakes the waker or the next sweep falls due.
        co_await waker->notified_until(sweeps.deadline());
    }
}

NotifierHandle spawn_recording_notifier(std::shared_ptr<const RecordingNotifier> notifier, state::SqliteStateStore store,
                                        state::events::EventBus bus, std::shared_ptr<const api::ApiClient> api,
                                        watchers::OrgIdWatch org_id, lifecycle::shutdown::ShutdownReceiver shutdown,
                                        NotifierSettings settings) {
    NoticeContext ctx{std::move(store), std::move(api), std::move(bus), std::move(org_id), settings};
    auto events = ev::subscribe_event_bus(ctx.bus);
    // Read before the notifier is moved into the task; each notifier shown returns a string
    // literal, so the view stays valid.
    const std::string_view name = notifier->name();
    auto handle = runtime::spawn([notifier = std::move(notifier), ctx = std::move(ctx), events = std::move(events),
                                  shutdown = std::move(shutdown)]() mutable {
        return run_recording_notifier(std::move(notifier), std::move(ctx), std::move(events), std::move(shutdown));
    });
    return NotifierHandle{std::move(handle), name};
}

Task<void> join_recording_notifier(NotifierHandle handle) {
    // A handle holding no task has nothing to await.
    if (!handle.handle.valid()) co_return;
    if (auto joined = co_await handle.handle.join(); !joined) {
        log::warn(kNotifierTarget, "recording notifier join failed",
                  {{"error", joined.error().debug()}, {"notifier", std::string(handle.name)}});
    }
}

}  // namespace vessard::cloud::notifiers

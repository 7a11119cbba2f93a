/*
 * Tracks whether the backend is reachable by probing its health path on a timer and publishing the
 * result two ways. The current value goes into a watch cell, and a ConnectionChanged event goes
 * onto the state event bus. The loop starts by announcing Unreachable, so both the cell and the
 * bus begin from a known value. After that it announces only when a probe's result differs from
 * the last one. spawn_connection_monitor creates the cell, moves its sender into the task and
 * hands back a reader.
 */
#include "vessard/src/connection/monitor.hpp"

#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/watchers/shutdown_field.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <utility>

namespace vessard::connection {

namespace log = vessard_shared::log;
namespace ev = state::events;
using runtime::Task;

namespace {

void announce(const ev::EventBus& events, ConnectivitySender& cell, Connectivity now) {
    // The cell is updated before the event is published, so a consumer that reacts to the event
    // and then reads the cell sees the new value.
    cell.send(now);
    ev::publish_state_event(events, ev::ConnectionChanged{.disconnected = now == Connectivity::Unreachable});
}

}  // namespace

std::pair<ConnectivitySender, ConnectivityWatch> connectivity_cell() {
    // Starting at Unreachable keeps consumers gated until a probe succeeds.
    return runtime::watch::channel(Connectivity::Unreachable);
}

Task<Connectivity> probe_backend(const api::ApiClient& api) {
    api::http::Request request;
    request.method = api::http::Method::Head;
    request.url = api.api_url(kHealthPath);
    // The request goes out through the client's plain HTTP sender, and no authorization headers
    // are added.
    auto reply = co_await api.http().send(std::move(request));
    // A transport error and any 5xx both count as Unreachable; a 404 or 401 still proves the
    // backend answered, so it counts as Reachable.
    if (reply && reply->status < 500) co_return Connectivity::Reachable;
    co_return Connectivity::Unreachable;
}

Task<void> connection_monitor_loop(std::shared_ptr<api::ApiClient> api, ev::EventBus events, ConnectivitySender cell,
                                   lifecycle::shutdown::ShutdownReceiver shutdown, std::chrono::nanoseconds period) {
    Connectivity state = Connectivity::Unreachable;
    // This first announcement is unconditional, so bus subscribers see the starting state once.
    announce(events, cell, state);
    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    runtime::Interval ticks(std::chrono::duration_cast<runtime::Clock::duration>(period),
                            runtime::MissedTickBehavior::Delay);
    for (;;) {
        if (auto got = shutdown.try_recv(); cloud::watchers::ends_task(got)) {
            log::debug(kMonitorTarget, "connection monitor shutting down",
                       {{"signal", cloud::watchers::describe_shutdown_recv(got)}});
            co_return;
        }
        if (ticks.poll_tick()) {
            const Connectivity probed = co_await probe_backend(*api);
            // Two Reachable probes in a row announce nothing the second time; only transitions
            // reach the cell, the bus and the log.
            if (probed != state) {
                state = probed;
                if (state == Connectivity::Reachable) {
                    log::info(kMonitorTarget, "backend connection restored");
                } else {
                    log::warn(kMonitorTarget, "backend connection lost");
                }
                announce(events, cell, state);
            }
            // Looping back rechecks shutdown before the next tick is polled.
            continue;
        }
        // Sleeps until the next tick unless shutdown wakes the waker first; a probe already in
        // flight is never interrupted.
        co_await waker->notified_until(ticks.deadline());
    }
}

std::pair<runtime::JoinHandle<void>, ConnectivityWatch> spawn_connection_monitor(
    std::shared_ptr<api::ApiClient> api, ev::EventBus events, lifecycle::shutdown::ShutdownReceiver shutdown) {
    auto [cell, reader] = connectivity_cell();
    auto handle = runtime::spawn([api = std::move(api), events = std::move(events), cell = std::move(cell),
                                  shutdown = std::move(shutdown)]() mutable {
        return connection_monitor_loop(std::move(api), std::move(events), std::move(cell), std::move(shutdown));
    });
    return {std::move(handle), std::move(reader)};
}

Task<void> join_connection_monitor(runtime::JoinHandle<void> handle) {
    if (!handle.valid()) co_return;
    if (auto joined = co_await handle.join(); !joined) {
        log::warn(kMonitorTarget, "connection monitor join failed", {{"error", joined.error().debug()}});
    }
}

}  // namespace vessard::connection

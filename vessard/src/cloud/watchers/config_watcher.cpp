/*
 * Runs a background task that re-resolves the daemon configuration on a tick or on request and
 * publishes changed results into a watch cell. spawn_config_watcher packs the profile name and
 * directory into a ConfigSource and starts config_watcher_loop. Each pass of the loop checks
 * shutdown, then the refresh queue, then the interval, and both of the latter go through
 * resolve_config_step. That step runs resolve_blocking on the blocking pool and hands a successful
 * DaemonConfig to publish_config. Failures at any layer are logged and leave the cell untouched,
 * so its readers keep the last good value.
 */
#include "vessard/src/cloud/watchers/config_watcher.hpp"

#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/config/profile.hpp"
#include "vessard_shared/src/config/resolve.hpp"
#include "vessard_shared/src/log.hpp"

#include <exception>
#include <functional>
#include <utility>

namespace vessard::cloud::watchers {

namespace log = vessard_shared::log;
namespace config = vessard_shared::config;
using runtime::Task;

namespace {

using ResolveResult = std::expected<config::DaemonConfig, config::profile::ProfileError>;

// The resolve, or why the job itself failed (the default profile store needs
// the home directory and throws without one). The failure is caught here so
// that a missing home directory gives one warning per tick, not a panic
// report with a backtrace every second.
std::expected<ResolveResult, std::string> resolve_blocking(const ConfigSource& source) {
    try {
        // The profile store is built anew on each resolve, so a home directory or profiles
        // directory that appears later is picked up on the next tick.
        const config::profile::ProfileManager profiles =
            source.profiles_dir ? config::profile::ProfileManager::with_profiles_dir(*source.profiles_dir)
                                : config::profile::ProfileManager();
        // A view into source.profile_name, which stays alive for the whole call because source is
        // held by reference.
        std::optional<std::string_view> name;
        if (source.profile_name) name = *source.profile_name;
        // A ProfileError from the resolve travels as the inner result; only an exception becomes
        // the outer error.
        return config::resolve_effective_config(profiles, name);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

bool publish_config(ConfigWatchSender& config_tx, config::DaemonConfig next) {
    // The watcher is the cell's only writer, so nothing changes the value
    // between this look and the store.
    if (config_tx.borrow() == next) return false;
    log::info(kConfigWatcherTarget, "daemon profile change picked up; updating in-memory config");
    config_tx.send(std::move(next));
    return true;
}

Task<void> resolve_config_step(const ConfigSource& source, ConfigWatchSender& config_tx) {
    // A named job: g++ 12 destroys a capturing lambda temporary inside a
    // co_await expression twice.
    std::function<std::expected<ResolveResult, std::string>()> job = [source]() { return resolve_blocking(source); };
    auto resolved = co_await runtime::spawn_blocking(std::move(job));
    // Three layers: the outer error is the blocking pool's own failure, the middle one is an
    // exception caught in resolve_blocking (shown with a "task panicked: " prefix), and the inner
    // one is the resolve result.
    if (!resolved || !*resolved) {
        log::warn(kConfigWatcherTarget, "config resolve task panicked; keeping last-good value",
                  {{"error", !resolved ? resolved.error().display() : "task panicked: " + resolved->error()}});
        co_return;
    }
    // Only here did the resolve itself run and return a ProfileError.
    if (!**resolved) {
        log::warn(kConfigWatcherTarget, "failed to resolve daemon config; keeping last-good value",
                  {{"error", (*resolved)->error().display()}});
        co_return;
    }
    // Each dereference unwraps one layer down to the DaemonConfig, which is moved because
    // `resolved` ends here.
    publish_config(config_tx, std::move(***resolved));
}

Task<void> config_watcher_loop(ConfigSource source, ConfigWatchSender config_tx, ConfigRefreshReceiver refresh_rx,
                               lifecycle::shutdown::ShutdownReceiver shutdown, std::chrono::nanoseconds period) {
    // One waker serves both shutdown and the refresh queue, so either one cuts short the sleep
    // before the next tick.
    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    refresh_rx.set_waker(waker);
    runtime::Interval ticks(std::chrono::duration_cast<runtime::Clock::duration>(period),
                            runtime::MissedTickBehavior::Delay);
    bool refresh_open = true;

    for (;;) {
        // Shutdown is checked first on every pass, so a pending signal wins over queued requests
        // and a due tick.
        if (auto got = shutdown.try_recv(); ends_task(got)) {
            log::debug(kConfigWatcherTarget, "config watcher shutting down",
                       {{"signal", describe_shutdown_recv(got)}});
            co_return;
        }
        if (refresh_open) {
            auto request = refresh_rx.try_recv();
            if (request) {
                co_await resolve_config_step(source, config_tx);
                // A requester that stopped waiting is not an error.
                (void)request->send(std::monostate{});
                // Returning to the top re-checks shutdown and drains any further requests before
                // the tick, with one resolve per request.
                continue;
            }
            // An empty queue just falls through; once the queue is Disconnected it is never polled
            // again.
            if (request.error() == runtime::mpsc::TryRecvError::Disconnected) refresh_open = false;
        }
        if (ticks.poll_tick()) {
            co_await resolve_config_step(source, config_tx);
            continue;
        }
        // Sleeps until shutdown or a refresh request wakes the waker, or until the tick deadline.
        co_await waker->notified_until(ticks.deadline());
    }
}

runtime::JoinHandle<void> spawn_config_watcher(std::optional<std::string> profile_name,
                                               std::optional<std::filesystem::path> profiles_dir,
                                               ConfigWatchSender config_tx, ConfigRefreshReceiver refresh_rx,
                                               lifecycle::shutdown::ShutdownReceiver shutdown) {
    ConfigSource source{std::move(profile_name), std::move(profiles_dir)};
    // The mutable lambda owns all four inputs and moves them into the coroutine; the period is the
    // default kConfigWatchPeriod.
    return runtime::spawn([source = std::move(source), config_tx = std::move(config_tx),
                           refresh_rx = std::move(refresh_rx), shutdown = std::move(shutdown)]() mutable {
        return config_watcher_loop(std::move(source), std::move(config_tx), std::move(refresh_rx),
                                   std::move(shutdown));
    });
}

}  // namespace vessard::cloud::watchers

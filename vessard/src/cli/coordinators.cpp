/*
 * Starts the daemon's cloud tasks and later joins them in a fixed order.
 * `spawn_cloud_coordinators` wires the shared pieces between them: the org id from the org watcher
 * goes to every later task, a status channel links the uploader to the status updater, a
 * reachability cell goes to the uploader, and one retry pacing object is shared by registration
 * and the uploader. Each task gets its own shutdown subscription. `join_cloud_tasks` then awaits
 * the handles one after another and logs failures instead of returning them.
 */
#include "vessard/src/cli/coordinators.hpp"

#include "vessard/src/cloud/coordinators/progress.hpp"
#include "vessard/src/cloud/coordinators/registration.hpp"
#include "vessard/src/cloud/coordinators/status.hpp"
#include "vessard/src/cloud/coordinators/status_message.hpp"
#include "vessard/src/cloud/coordinators/uploader.hpp"
#include "vessard/src/cloud/notifiers/recording_cancel_notifier.hpp"
#include "vessard/src/cloud/notifiers/recording_start_notifier.hpp"
#include "vessard/src/cloud/notifiers/recording_stop_notifier.hpp"
#include "vessard/src/cloud/watchers/org_watcher.hpp"
#include "vessard/src/cloud/watchers/recording_notifications.hpp"
#include "vessard/src/connection/monitor.hpp"
#include "vessard_shared/src/log.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace vessard::cli {

namespace log = vessard_shared::log;
using runtime::Task;

namespace {

// An invalid handle is skipped. A failed join is logged under the caller's target and message and
// is not passed on, so the remaining joins still run.
Task<void> join_one(runtime::JoinHandle<void> handle, const char* target, const char* message) {
    if (!handle.valid()) co_return;
    if (auto joined = co_await handle.join(); !joined) {
        log::warn(target, message, {{"error", joined.error().debug()}});
    }
}

// Like `join_one`, but every notifier logs under one target, so the warning carries the notifier's
// name to tell the three apart.
Task<void> join_notifier(CloudTaskHandles::Notifier notifier) {
    if (!notifier.handle.valid()) co_return;
    if (auto joined = co_await notifier.handle.join(); !joined) {
        log::warn("vessard::cloud::notifiers::notifier", "recording notifier join failed",
                  {{"error", joined.error().debug()}, {"notifier", notifier.name}});
    }
}

// Tests shorten the wait for a chunk reply's headers (200 s by default)
// through this variable: whole milliseconds above 0; anything else keeps the
// default.
constexpr const char* kChunkTimeoutEnvVar = "KRV_UPLOAD_CHUNK_TIMEOUT_MS";

// Reads the chunk time-out override. For example, "1500" gives 1500 ms. "0", "1500ms", "-5" and
// "4000000" (above the one-hour cap of 3,600,000 ms) each log a warning and keep the default.
cloud::coordinators::UploaderSettings uploader_settings_from_env() {
    cloud::coordinators::UploaderSettings settings;
    const char* raw = std::getenv(kChunkTimeoutEnvVar);
    // An unset variable keeps the default without any warning.
    if (raw == nullptr) return settings;
    const std::string_view text(raw);
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The end check rejects trailing text such as "1500ms". `from_chars` itself fails on a leading
    // sign or whitespace, and on a value too large for 64 bits.
    if (ec != std::errc() || end != text.data() + text.size() || ms == 0 || ms > 3'600'000) {
        log::warn("vessard::cloud::coordinators::uploader", "ignoring invalid upload chunk time-out",
                  {{"variable", kChunkTimeoutEnvVar}, {"value", std::string(text)}});
        return settings;
    }
    settings.transfer.chunk_headers_timeout = std::chrono::milliseconds(ms);
    return settings;
}

}  // namespace

CloudCoordinators spawn_cloud_coordinators(CloudInputs in, const lifecycle::shutdown::ShutdownSender& shutdown) {
    using Notifier = CloudTaskHandles::Notifier;
    CloudCoordinators out;
    CloudTaskHandles& h = out.handles;

    // The uploader gets the sender and the status updater gets the receiver. The channel is
    // unbounded, so sending status messages never makes the uploader wait.
    auto [status_tx, status_rx] = runtime::mpsc::unbounded_channel<cloud::coordinators::StatusUpdateMessage>();

    // The org watcher starts before the tasks that take `org_id`, since they all receive the id it
    // yields.
    auto [org_watcher, org_id] =
        cloud::watchers::spawn_org_watcher(in.config_json, in.initial_org_id, shutdown.subscribe());
    h.org_watcher = std::move(org_watcher);

    // Reachability is kept in a latest-value cell, so the uploader learns the
    // current state whenever it starts, not only the changes after it.
    auto [monitor, connectivity] = connection::spawn_connection_monitor(in.api, in.events, shutdown.subscribe());
    h.connection_monitor = std::move(monitor);

    // One pause per trace between upload attempts, kept by the uploader and
    // honoured by registration's promotion alike.
    auto pacing = std::make_shared<cloud::coordinators::RetryPacing>();
    // Registration also gets the config watch and the same `pacing` object the uploader gets.
    h.registration = cloud::coordinators::spawn_registration_coordinator(in.store, in.events, in.api, org_id,
                                                                         in.config, pacing, shutdown.subscribe());
    h.uploader = cloud::coordinators::spawn_uploader(
        in.store, in.trace_events, in.events, in.api,
        std::make_shared<const std::filesystem::path>(in.recordings_root), org_id, std::move(status_tx),
        std::move(connectivity), pacing, shutdown.subscribe(), uploader_settings_from_env());
    h.status_updater =
        cloud::coordinators::spawn_status_updater(in.store, in.api, org_id, std::move(status_rx), shutdown.subscribe());
    h.progress_reporter = cloud::coordinators::spawn_progress_reporter(in.store, in.api, org_id, shutdown.subscribe());

    // Turns each spawn result into the handle struct's `Notifier`, storing the name as an owned
    // `std::string`.
    auto named = [](cloud::notifiers::NotifierHandle n) { return Notifier{std::move(n.handle), std::string(n.name)}; };
    h.start_notifier = named(cloud::notifiers::spawn_recording_start_notifier(in.store, in.events, in.api, org_id,
                                                                              shutdown.subscribe()));
    h.stop_notifier = named(cloud::notifiers::spawn_recording_stop_notifier(in.store, in.events, in.api, org_id,
                                                                            shutdown.subscribe()));
    h.cancel_notifier = named(cloud::notifiers::spawn_recording_cancel_notifier(in.store, in.events, in.api, org_id,
                                                                                shutdown.subscribe()));

    // `org_id` is moved only here, in the last spawn. Moving it earlier would hand the later tasks
    // a moved-from value.
    auto [stream, notifications] =
        cloud::watchers::spawn_recording_notifications(in.api, std::move(org_id), shutdown.subscribe());
    h.recording_notifications = std::move(stream);
    // The receiver leaves with the handles for the dispatcher to consume.
    out.notifications = std::move(notifications);
    return out;
}

Task<void> join_cloud_tasks(CloudTaskHandles h) {
    // Each task's own join logs its join-failure warning.
    co_await connection::join_connection_monitor(std::move(h.connection_monitor));
    co_await join_one(std::move(h.org_watcher), cloud::watchers::kOrgWatcherTarget, "org watcher join failed");
    co_await cloud::coordinators::join_registration_coordinator(std::move(h.registration));
    co_await cloud::coordinators::join_uploader(std::move(h.uploader));
    co_await cloud::coordinators::join_status_updater(std::move(h.status_updater));
    co_await cloud::coordinators::join_progress_reporter(std::move(h.progress_reporter));
    // The three notifiers go through `join_notifier`, so a failed join is logged with the
    // notifier's name.
    co_await join_notifier(std::move(h.start_notifier));
    co_await join_notifier(std::move(h.stop_notifier));
    co_await join_notifier(std::move(h.cancel_notifier));
    co_await cloud::watchers::join_recording_notifications(std::move(h.recording_notifications));
}

}  // namespace vessard::cli

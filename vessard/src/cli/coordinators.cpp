#include "vessard/src/cli/coordinators.hpp"

#include "vessard_shared/src/log.hpp"

#include <utility>

namespace vessard::cli {

namespace log = vessard_shared::log;
using runtime::Task;

namespace {

Task<void> join_one(runtime::JoinHandle<void> handle, const char* target, const char* message) {
    if (!handle.valid()) co_return;
    if (auto joined = co_await handle.join(); !joined) {
        log::warn(target, message, {{"error", joined.error().debug()}});
    }
}

Task<void> join_notifier(CloudTaskHandles::Notifier notifier) {
    if (!notifier.handle.valid()) co_return;
    if (auto joined = co_await notifier.handle.join(); !joined) {
        log::warn("vessard::cloud::notifiers::notifier", "recording notifier join failed",
                  {{"error", joined.error().debug()}, {"notifier", notifier.name}});
    }
}

}  // namespace

std::optional<CloudTaskHandles> start_cloud_side() {
    log::info("vessard::cli::launch", kCloudTasksNotStarted);
    return std::nullopt;
}

Task<void> join_cloud_tasks(CloudTaskHandles h) {
    co_await join_one(std::move(h.connection_monitor), "vessard::connection::monitor", "connection monitor join failed");
    co_await join_one(std::move(h.org_watcher), "vessard::cloud::watchers::org_watcher", "org watcher join failed");
    co_await join_one(std::move(h.registration), "vessard::cloud::coordinators::registration",
                      "registration coordinator join failed");
    co_await join_one(std::move(h.uploader), "vessard::cloud::coordinators::uploader", "uploader join failed");
    co_await join_one(std::move(h.status_updater), "vessard::cloud::coordinators::status", "status updater join failed");
    co_await join_one(std::move(h.progress_reporter), "vessard::cloud::coordinators::progress",
                      "progress reporter join failed");
    co_await join_notifier(std::move(h.start_notifier));
    co_await join_notifier(std::move(h.stop_notifier));
    co_await join_notifier(std::move(h.cancel_notifier));
    co_await join_one(std::move(h.recording_notifications), "vessard::cloud::watchers::recording_notifications",
                      "recording notifications join failed");
}

}  // namespace vessard::cli

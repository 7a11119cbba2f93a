#include "vessard/src/cli/serve.hpp"

#include "vessard/src/cloud/org_id.hpp"
#include "vessard/src/cloud/watchers/recording_reaper.hpp"
#include "vessard/src/connection/wakelock.hpp"
#include "vessard/src/ipc/listener.hpp"
#include "vessard/src/ipc/transport.hpp"
#include "vessard/src/pipeline/dispatcher/dispatcher.hpp"
#include "vessard/src/pipeline/io_error.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/config/text.hpp"
#include "vessard_shared/src/log.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <utility>

namespace vessard::cli {

namespace log = vessard_shared::log;
using runtime::Task;
using vessard_shared::ChainedError;

namespace {

constexpr const char* kTransportContext = "failed to bring up the messaging layer's transport";

Task<void> join_logged(runtime::JoinHandle<void> handle, const char* target, const char* message) {
    if (!handle.valid()) co_return;
    if (auto joined = co_await handle.join(); !joined) {
        log::warn(target, message, {{"error", joined.error().debug()}});
    }
}

// The keeper's outcome, waiting at most `limit` from now.
Task<lifecycle::shutdown::ShutdownSignal> join_signal_keeper(runtime::JoinHandle<lifecycle::shutdown::ShutdownSignal> keeper,
                                                   std::chrono::nanoseconds limit) {
    if (!keeper.valid()) co_return lifecycle::shutdown::ShutdownSignal::Sigterm;
    const auto deadline = runtime::Clock::now() + std::chrono::duration_cast<runtime::Clock::duration>(limit);
    auto waker = runtime::make_waker();
    keeper.state()->add_waker(waker);
    while (!keeper.is_finished()) {
        const bool notified = co_await waker->notified_until(deadline);
        if (!notified && !keeper.is_finished()) {
            log::debug(kLaunchTarget, "listener exited without a shutdown signal; defaulting to sigterm");
            // Dropped, not cancelled: it stays detached until the process ends.
            co_return lifecycle::shutdown::ShutdownSignal::Sigterm;
        }
    }
    auto joined = co_await keeper.join();
    if (!joined) {
        log::warn(kLaunchTarget, "signal-capture task join failed", {{"error", joined.error().debug()}});
        co_return lifecycle::shutdown::ShutdownSignal::Sigterm;
    }
    co_return *joined;
}

}  // namespace

bool announce_ready(std::optional<ReadinessReporter>& readiness, const lifecycle::shutdown::ShutdownSender& shutdown,
                    const std::optional<std::string>& org_id) {
    // A signal that came during start-up is latched: every task started after
    // it has already been told to stop, and so has the keeper. A launcher must
    // not take a daemon on its way out for a serving one.
    if (shutdown.latched()) {
        log::info(kLaunchTarget, "shutdown signal received during start-up; not reporting readiness");
        readiness.reset();  // the launcher reads the reporter's default line now
        return false;
    }
    if (readiness) {
        if (auto sent = report_ready(readiness, static_cast<std::uint32_t>(::getpid())); !sent) {
            log::warn(kLaunchTarget, "failed to report readiness to launcher (continuing)",
                      {{"error", sent.error().display()}});
        }
    }
    log::info(kLaunchTarget, "daemon ready; awaiting shutdown signal",
              {{"org_id", org_id ? fmt::format("Some({})", vessard_shared::config::text::debug_quoted(*org_id))
                                 : std::string("None")}});
    return true;
}

Task<lifecycle::shutdown::ShutdownSignal> join_serve_tasks(ServeTasks tasks, std::chrono::nanoseconds keeper_wait) {
    co_await join_logged(std::move(tasks.dispatcher), "vessard::pipeline::dispatcher",
                         "dispatcher task join failed during shutdown");
    // Shutdown request with acknowledgement, then the join (with its own
    // warning); skipped request when the writer has already ended.
    if (tasks.trace_writer) co_await std::move(*tasks.trace_writer).shutdown();
    co_await join_logged(std::move(tasks.recording_reaper), cloud::watchers::kRecordingReaperTarget,
                         "recording reaper join failed");
    if (tasks.cloud) co_await join_cloud_tasks(std::move(*tasks.cloud));
    co_await join_logged(std::move(tasks.config_watcher), cloud::watchers::kConfigWatcherTarget,
                         "config watcher join failed");
    if (tasks.wakelock.valid()) co_await connection::join_wakelock_task(std::move(tasks.wakelock));
    co_return co_await join_signal_keeper(std::move(tasks.signal_keeper), keeper_wait);
}

Task<DaemonOutcome> run_daemon(ServeInputs in) {
    // 1. Signals. Until now SIGTERM and SIGINT kept their default action.
    auto installed = lifecycle::shutdown::install_shutdown_signals();
    if (!installed) {
        ChainedError error("failed to install shutdown handlers");
        error.caused_by(pipeline::IoError::from_code(installed.error()).display());
        co_return std::unexpected(std::move(error));
    }
    auto [shutdown_tx, first_rx] = std::move(*installed);

    // 2. The messaging transport.
    auto transport = ipc::open_ipc_transport();
    if (!transport) {
        ChainedError error(kTransportContext);
        error.caused_by(transport.error().display());
        co_return std::unexpected(std::move(error));
    }

    // 3.-4. config.json and the organisation id the daemon starts with.
    const std::filesystem::path config_json = cloud::config_json_path();
    std::optional<std::string> org_id = cloud::read_org_id(config_json);
    if (!org_id) org_id = in.current_org_id;

    ServeTasks tasks;

    // 5. Always started, online or not.
    tasks.config_watcher = cloud::watchers::spawn_config_watcher(
        in.profile_name, std::nullopt, std::move(in.config_tx), std::move(in.refresh_rx), shutdown_tx.subscribe());

    // 6. The cloud side.
    std::optional<pipeline::dispatcher::RecordingNotificationReceiver> notifications;
    if (in.offline.value_or(false)) {
        log::info(kLaunchTarget, "offline mode — skipping cloud coordinator spawn");
    } else if (auto client = api::build_api_client(in.api_url, config_json); !client) {
        log::warn(kLaunchTarget, "failed to build API client; cloud uploads disabled", {{"error", client.error()}});
    } else {
        CloudInputs cloud_inputs{
            .store = in.store,
            .trace_events = in.trace_events,
            .events = in.events,
            .api = std::move(*client),
            .recordings_root = in.recordings_root,
            .config_json = config_json,
            .initial_org_id = org_id,
            .config = in.config_rx,
        };
        CloudCoordinators cloud = spawn_cloud_coordinators(std::move(cloud_inputs), shutdown_tx);
        tasks.cloud = std::move(cloud.handles);
        notifications = std::move(cloud.notifications);
    }

    // 7.
    if (in.keep_wakelock_while_upload.value_or(false)) {
        log::info(kLaunchTarget, "wakelock-while-upload enabled");
        tasks.wakelock = connection::spawn_wakelock_task(in.events, shutdown_tx.subscribe());
    }

    // 8. The dispatcher; the listener reads what it announces.
    pipeline::dispatcher::AnnouncementMap announcements;
    auto [inbox_tx, dispatcher] = pipeline::dispatcher::spawn_dispatcher(
        in.store, in.context, announcements, in.events, std::move(in.refresh_tx), std::move(notifications),
        shutdown_tx.subscribe());
    tasks.dispatcher = std::move(dispatcher);

    // 9.
    if (in.recording_reaper.value_or(true)) {
        tasks.recording_reaper = cloud::watchers::spawn_recording_reaper(
            in.store, std::make_shared<const std::filesystem::path>(in.recordings_root), shutdown_tx.subscribe());
    } else {
        log::info(kLaunchTarget, "recording reaper disabled by configuration");
    }

    // 10.
    tasks.signal_keeper = runtime::spawn(
        [rx = shutdown_tx.subscribe()]() mutable { return lifecycle::shutdown::await_shutdown_signal(std::move(rx)); });

    // 11.
    { auto released = std::move(first_rx); }

    // 12.-13.
    announce_ready(in.readiness, shutdown_tx, org_id);

    // 14. Serve producers until a signal (or a dispatcher that ended).
    // (The listener's frame is made outside the co_await: g++ 12 mishandles
    // temporaries with destructors inside a co_await expression.)
    {
        runtime::Task<void> listener = ipc::run_ipc_listener(std::move(*transport), inbox_tx, announcements,
                                                             in.store, shutdown_tx.subscribe());
        co_await std::move(listener);
    }

    // Ordered shutdown. The listener, its transport and its inbox sender are
    // gone with its frame; with ours released the inbox is closed.
    { auto released = std::move(announcements); }
    inbox_tx.release();
    tasks.trace_writer.emplace(std::move(in.writer_handle));
    lifecycle::shutdown::ShutdownSignal signal = co_await join_serve_tasks(std::move(tasks));
    co_return signal;
}

}  // namespace vessard::cli

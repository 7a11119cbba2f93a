#include "vessard/src/cli/daemon.hpp"
#include "vessard_shared/src/error.hpp"

#include "vessard/src/cli/logging.hpp"
#include "vessard/src/runtime/parallelism.hpp"
#include "vessard/src/cli/pid_file.hpp"
#include "vessard/src/cli/readiness.hpp"
#include "vessard/src/cli/startup.hpp"
#include "vessard/src/encoding/preflight.hpp"
#include "vessard/src/lifecycle/cleanup.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/storage/budget.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace vessard::cli {

namespace log = vessard_shared::log;
namespace fs = std::filesystem;
using vessard_shared::ChainedError;

namespace {

constexpr const char* kRuntimeContext = "failed to build the asynchronous runtime";

// Logs what the stale-pid-file check found, once logging exists.
void log_reclaim_outcome(const std::expected<PidFileStatus, IoError>& outcome, const fs::path& path) {
    if (!outcome) {
        log::warn(kLaunchTarget, "failed to reclaim stale pid file at startup; relying on acquire's flock recovery",
                  {{"error", outcome.error().display()}, {"path", path.string()}});
        return;
    }
    if (outcome->kind == PidFileStatus::Kind::Reclaimed) {
        log::info(kLaunchTarget, "removed stale pid file from prior unclean exit",
                  {{"previous_pid", outcome->previous_pid}});
    }
}

void log_ipc_sweep(const lifecycle::recovery::IpcSweepCounts& counts) {
    lifecycle::recovery::log_ipc_sweep_leftovers(counts);
    if (counts.cleaned != 0) log::info(kLaunchTarget, "cleaned stale ipc artefacts", {{"count", counts.cleaned}});
}

// Worker threads from `num_threads`: 1 or more is taken as it is; 0 or less
// is warned about and, like an absent value, gives the runtime's default (0).
// A count far above the processors this process may use is capped.
std::size_t worker_threads(std::optional<std::int64_t> num_threads) {
    if (!num_threads) return 0;
    if (*num_threads >= 1) {
        const std::size_t cap = std::max<std::size_t>(64, 8 * runtime::available_parallelism().value_or(1));
        if (static_cast<std::uint64_t>(*num_threads) > cap) {
            log::warn(kLaunchTarget, "num_threads far above the available processors; capping",
                      {{"num_threads", *num_threads}, {"cap", static_cast<std::uint64_t>(cap)}});
            return cap;
        }
        return static_cast<std::size_t>(*num_threads);
    }
    log::warn(kLaunchTarget, "ignoring non-positive num_threads; using default", {{"num_threads", *num_threads}});
    return 0;
}

}  // namespace

std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> out;
    const bool absolute = path.starts_with('/');
    if (absolute) out.emplace_back("/");
    bool at_start = true;
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(i, end - i);
        if (!part.empty()) {
            // "." stays only as the very first component of a relative path.
            if (part != ".") {
                out.emplace_back(part);
            } else if (at_start && !absolute) {
                out.emplace_back(part);
            }
            at_start = false;
        }
        i = end + 1;
    }
    return out;
}

bool same_path_components(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::expected<void, ChainedError> launch_daemon_main(vessard_shared::config::env::RuntimeEnv env,
                                                     vessard_shared::config::DaemonConfig config,
                                                     std::string profile_name, bool debug, bool background,
                                                     int readiness_fd, std::optional<fs::path> log_path) {
    // Owned from the start, so every way out (a panic included) leaves the
    // launcher one line.
    std::optional<ReadinessReporter> readiness;
    if (background) readiness.emplace(readiness_fd);

    // 1.-2. Debris of an unclean earlier exit; logged once logging exists.
    auto reclaim = reclaim_stale_pid_file(env.pid_path);
    const lifecycle::recovery::IpcSweepCounts swept = lifecycle::recovery::clean_stale_ipc_artefacts();

    // 3. The pid lock.
    auto acquired = acquire_pid_file(env.pid_path);
    if (!acquired) {
        std::string context = fmt::format("failed to acquire {}", env.pid_path.string());
        std::string message = fmt::format("{}: {}", context, acquired.error().display());
        report_fatal_error(log_path, message);
        if (readiness) (void)report_error(readiness, message);
        ChainedError error(std::move(context));
        error.caused_by(acquired.error().display());
        return std::unexpected(std::move(error));
    }
    if (auto* running = std::get_if<AlreadyRunning>(&*acquired)) {
        std::string message = fmt::format("Daemon already running (pid={})", running->pid);
        report_fatal_error(log_path, message);
        if (readiness) (void)report_error(readiness, message);
        std::exit(1);
    }
    PidFileLock lock = std::get<PidFileLock>(std::move(*acquired));

    // 4.-5. Logging, then what happened before it existed.
    init_logging(debug, log_path);
    log_reclaim_outcome(reclaim, env.pid_path);
    log_ipc_sweep(swept);
    if (debug) log::debug(kLaunchTarget, "effective configuration resolved", {{"config", config.debug()}});

    // 6. ffmpeg preflight, on this thread, before any runtime thread exists.
    auto preflight = encoding::probe_ffmpeg("ffmpeg");
    if (!preflight) {
        std::string message = fmt::format("ffmpeg preflight failed: {}", preflight.error().display());
        log::error(kLaunchTarget, message);
        // The lock goes before the launcher hears of the failure, so a
        // launch right after it is not refused by this dying process.
        lock.release();
        report_startup_error(readiness, message);
        ChainedError error("ffmpeg preflight failed");
        error.caused_by(preflight.error().display());
        return std::unexpected(std::move(error));
    }
    log::info(kLaunchTarget, "ffmpeg preflight passed", {{"ffmpeg_version", *preflight}});

    // 7.-8. The multi-threaded runtime.
    const std::size_t workers = worker_threads(config.num_threads);
    std::unique_ptr<runtime::Runtime> rt;
    try {
        rt = std::make_unique<runtime::Runtime>(workers);
    } catch (const std::system_error& e) {
        const std::string cause = vessard_shared::os_error_text(e.code());
        std::string message = fmt::format("{}: {}", kRuntimeContext, cause);
        log::error(kLaunchTarget, message);
        lock.release();
        report_startup_error(readiness, message);
        ChainedError error(kRuntimeContext);
        error.caused_by(cause);
        return std::unexpected(std::move(error));
    }

    // 9.-10. The recordings root comes from the environment only.
    if (config.path_to_store_record && !config.path_to_store_record->empty() &&
        !same_path_components(*config.path_to_store_record, env.recordings_root.native())) {
        log::warn(kLaunchTarget,
                  "profile `path_to_store_record` is ignored; the recordings root is set by "
                  "KORVALITH_DAEMON_RECORDINGS_ROOT (read by both daemon and bridge). Set that env var to relocate "
                  "recordings.",
                  {{"configured", *config.path_to_store_record}, {"effective", env.recordings_root.string()}});
    }

    // 11. Run to the end on the runtime, blocking this thread.
    StartupInputs inputs{
        .budget_settings = storage::StorageBudgetSettings::from_storage_limit(config.storage_limit),
        .config = std::move(config),
        .db_path = env.db_path,
        .recordings_root = env.recordings_root,
        .encoder_program = "ffmpeg",
        .profile_name = std::move(profile_name),
        .api_url = env.api_url,
        .readiness = std::move(readiness),
    };
    DaemonOutcome outcome =
        rt->block_on([inputs = std::move(inputs)]() mutable { return run_daemon_startup(std::move(inputs)); });

    // 12. Unlock; the file stays with the old pid in it.
    lock.release();
    // 13. Tasks still scheduled are dropped; blocking work is not waited for.
    rt->shutdown();
    rt.reset();
    // What this run leaves in the messaging layer, and what producers that
    // died while it ran left there, goes now rather than at the next launch.
    log_ipc_sweep(lifecycle::recovery::clean_stale_ipc_artefacts());

    // 14.
    if (!outcome) {
        log::error(kLaunchTarget, "daemon main loop returned error", {{"error", outcome.error().display()}});
        return std::unexpected(std::move(outcome.error()));
    }
    log::info(kLaunchTarget, "daemon stopped", {{"signal", lifecycle::shutdown::debug(*outcome)}});
    return {};
}

}  // namespace vessard::cli

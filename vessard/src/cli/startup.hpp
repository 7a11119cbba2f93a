// The daemon's asynchronous body between process preparation and the serve
// phase: opens the state store, runs the recovery sweeps, creates every
// shared object once and in order (storage budget and its refresher, event
// bus, trace-event database writer, "json-trace-writer" thread, the
// configuration cell, the refresh queue, the trace-actor context), runs the
// serve phase and closes the store when it returns.
// Log target: vessard::cli::launch.
#pragma once

#include "vessard/src/cli/readiness.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/storage/budget.hpp"
#include "vessard_shared/src/config/daemon_config.hpp"
#include "vessard_shared/src/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vessard::cli {

inline constexpr const char* kLaunchTarget = "vessard::cli::launch";

// How a daemon run ended: the signal that stopped it, or why it could not
// start.
using DaemonOutcome = std::expected<lifecycle::shutdown::ShutdownSignal, vessard_shared::ChainedError>;

// The inputs the daemon body prepares, moved in.
struct StartupInputs {
    storage::StorageBudgetSettings budget_settings;
    vessard_shared::config::DaemonConfig config;  // the effective configuration
    std::filesystem::path db_path;
    std::filesystem::path recordings_root;
    std::string encoder_program = "ffmpeg";
    std::string profile_name;
    std::string api_url;
    std::optional<ReadinessReporter> readiness;  // background only
};

// Runs as the root task of the runtime. A store that cannot be opened gives
// "failed to open state store at <path>" (with the store's error as cause)
// before anything is spawned; otherwise the serve phase's result, after both
// pools of the store are closed.
runtime::Task<DaemonOutcome> run_daemon_startup(StartupInputs inputs);

}  // namespace vessard::cli

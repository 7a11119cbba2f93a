// The daemon body that `launch` runs, in the user's process (foreground) or
// in the detached grandchild (background): the whole life of a daemon
// process.
//
// In order: stale pid file and dead messaging nodes of an unclean earlier
// exit are cleared, the pid lock is taken, logging is set up, the ffmpeg
// preflight runs, the multi-threaded runtime is built (sized by
// `num_threads`), start-up and the serve phase run on it to the end, the pid
// lock is released (the file stays), the runtime is shut down without
// waiting, and the end is logged ("daemon stopped" with the signal, or
// "daemon main loop returned error"). A failure before the runtime runs is
// reported to the launcher (readiness pipe in the background, standard error
// in the foreground) and to the log.
//
// Log target: vessard::cli::launch.
#pragma once

#include "vessard_shared/src/config/daemon_config.hpp"
#include "vessard_shared/src/config/env.hpp"
#include "vessard_shared/src/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessard::cli {

// Runs the daemon until it stops.
//   env           the environment snapshot taken at launch; its pid file is
//                 the one locked
//   config        the effective configuration
//   profile_name  the profile the configuration came from
//   debug         `launch --debug` or KVS_DEBUG
//   background    whether this is the detached grandchild
//   readiness_fd  write end of the readiness pipe; used only in the background
//   log_path      the log file (the one the panic hook holds); none logs to
//                 standard error
// Success after an orderly stop; an error (context and cause) when start-up
// fails or the run returns one. When another daemon holds the pid-file lock
// it reports "Daemon already running (pid=N)" and ends the process with
// status 1 itself.
std::expected<void, vessard_shared::ChainedError> launch_daemon_main(
    vessard_shared::config::env::RuntimeEnv env, vessard_shared::config::DaemonConfig config,
    std::string profile_name, bool debug, bool background, int readiness_fd,
    std::optional<std::filesystem::path> log_path);

// A path's components as the recordings-root check compares them: "/" for
// the root, then every name; repeated and trailing separators and "." vanish
// except a "." that starts a relative path; ".." is kept as it is.
std::vector<std::string> path_components(std::string_view path);
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace vessard::cli

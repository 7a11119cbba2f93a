/*
 * Runs the launch command. It reads the environment, picks the log path, installs the panic hook,
 * makes sure the default profile exists, resolves the effective configuration for the chosen
 * profile and merges the debug flag. In the foreground it prints a summary and runs the daemon
 * body in this process. In the background it daemonizes: the grandchild runs the daemon body with
 * the pipe's write end, and the launcher blocks on the readiness line. Failures before that point
 * are printed to standard error and end the process with status 1.
 */
#include "vessard/src/cli/launch.hpp"

#include "vessard/src/cli/daemon.hpp"
#include "vessard/src/cli/daemonize.hpp"
#include "vessard/src/cli/logging.hpp"
#include "vessard/src/cli/profile_command.hpp"
#include "vessard/src/cli/readiness.hpp"
#include "vessard_shared/src/config/env.hpp"
#include "vessard_shared/src/config/profile.hpp"
#include "vessard_shared/src/config/resolve.hpp"
#include "vessard_shared/src/config/text.hpp"
#include "vessard_shared/src/paths.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace vessard::cli {

namespace config = vessard_shared::config;
namespace paths = vessard_shared::paths;
using vessard_shared::ChainedError;

namespace {

std::string display(const std::filesystem::path& p) { return vessard_shared::config::text::lossy_utf8(p.string()); }

// Labels are padded to 22 columns, so after "  profile:" the value starts at column 23.
void print_summary(const std::string& profile, const config::DaemonConfig& effective,
                   const config::env::RuntimeEnv& env) {
    std::string s = "Daemon launch prepared.\n";
    auto line = [&s](std::string_view label, std::string_view value) {
        s += fmt::format("{:<22}{}\n", label, value);
    };
    line("  profile:", profile);
    line("  offline:", effective.offline.value_or(false) ? "true" : "false");
    line("  pid file:", display(env.pid_path));
    line("  database:", display(env.db_path));
    line("  recordings root:", display(env.recordings_root));
    line("  api url:", env.api_url);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::expected<void, ChainedError> launch_command(std::optional<std::string> profile, bool background, bool debug) {
    config::env::RuntimeEnv env = config::env::RuntimeEnv::from_env();
    const config::profile::ProfileManager profiles;

    std::optional<std::filesystem::path> log_path;
    // The background daemon always logs to the standard log file, and the launch fails when that
    // path cannot be found. The foreground logs to a file only when an override is set, otherwise
    // to standard error.
    if (background) {
        auto path = paths::log_path();
        if (!path) {
            std::fputs(fmt::format("{}\n", path.error().display()).c_str(), stderr);
            std::exit(1);
        }
        log_path = *path;
    } else {
        log_path = paths::log_path_override();
    }

    // The hook is installed before any later step can fail, so panics from here on are reported to
    // the same log file.
    install_panic_hook(log_path);

    // AlreadyExists is the normal outcome on every launch after the first.
    if (auto created = profiles.create_profile(kDefaultProfileName);
        !created && created.error().kind() != config::profile::ProfileError::Kind::AlreadyExists) {
        report_fatal_error(log_path, fmt::format("Failed to create default profile '{}': {}", kDefaultProfileName,
                                                 created.error().display()));
        std::exit(1);
    }

    // Precedence: the profile argument, then the profile from the environment, then the default
    // name.
    std::string profile_name = profile ? *profile : env.profile ? *env.profile : std::string(kDefaultProfileName);

    auto effective = config::resolve_effective_config(profiles, std::string_view(profile_name));
    if (!effective) {
        report_fatal_error(log_path, effective.error().display());
        std::exit(1);
    }

    const bool debug_mode = debug || env.debug;

    if (!background) {
        print_summary(profile_name, *effective, env);
        // The foreground passes -1 as the readiness descriptor, which the daemon body does not use
        // there.
        return launch_daemon_main(std::move(env), std::move(*effective), std::move(profile_name), debug_mode, false,
                                  -1, std::move(log_path));
    }

    // Everything resolved above reaches the grandchild through fork, so it runs with the same
    // configuration without resolving it again.
    auto detached = daemonize();
    if (!detached) return std::unexpected(ChainedError("failed to daemonize").caused_by(detached.error().display()));
    if (detached->kind == DaemonizeOutcome::Kind::Child) {
        return launch_daemon_main(std::move(env), std::move(*effective), std::move(profile_name), debug_mode, true,
                                  detached->fd, std::move(log_path));
    }

    // Blocks until the grandchild reports. Ready prints its text on standard output and succeeds;
    // Failed prints on standard error and gives status 1; NoStatus gives a fixed message and
    // status 1.
    auto reply = read_readiness(detached->fd);
    if (!reply) {
        return std::unexpected(ChainedError("failed to read daemon readiness").caused_by(reply.error().display()));
    }
    switch (reply->kind) {
        case ReadinessReply::Kind::Ready:
            std::fputs(fmt::format("{}\n", reply->text).c_str(), stdout);
            std::fflush(stdout);
            return {};
        case ReadinessReply::Kind::Failed:
            std::fputs(fmt::format("{}\n", reply->text).c_str(), stderr);
            std::exit(1);
        case ReadinessReply::Kind::NoStatus:
            std::fputs("Daemon failed to start (no status reported)\n", stderr);
            std::exit(1);
    }
    return {};
}

}  // namespace vessard::cli

// The daemon's diagnostics: the process-wide log sink (a size-rotated file
// or standard error), and the ways errors that end a launch are made visible
// even before logging runs: report_fatal_error, report_startup_error and the
// panic hook. Log target of this module: vessard::cli::logging.
#pragma once

#include "vessard/src/cli/readiness.hpp"
#include "vessard_shared/src/log.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vessard::cli {

// The filter variable: "level" or "target=level" directives, comma-separated;
// a target covers its module path and everything below it.
inline constexpr const char* kLogFilterVar = "VESSARD_LOG";
inline constexpr const char* kLogMaxSizeVar = "KRV_LOG_MAX_SIZE";
inline constexpr const char* kLogMaxFilesVar = "KRV_LOG_MAX_FILES";
inline constexpr std::uint64_t kDefaultLogMaxSize = 10485760;  // 10 MiB
inline constexpr std::uint64_t kDefaultLogMaxFiles = 5;

// Lenient: invalid directives are dropped.
vessard_shared::log::Filter build_env_filter(std::string_view directives);

// The filter the daemon runs with: the filter variable when it is set and
// parses, else "debug" in debug mode and "warn" otherwise.
vessard_shared::log::Filter effective_log_filter(bool debug);

// Rotation settings from the environment; invalid values print
// "ignoring invalid {}={}; using the default" on standard error.
std::uint64_t log_max_size_from_env();
std::uint64_t log_max_files_from_env();

// Installs the process-wide sink once: the rotated log file when a path is
// given (falling back to standard error when it cannot be opened), standard
// error otherwise. A second call changes nothing. Never fails.
void init_logging(bool debug, const std::optional<std::filesystem::path>& log_path);

// "<UTC time %Y-%m-%dT%H:%M:%S.%6fZ> ERROR <message>\n".
std::string fatal_error_line(std::string_view message);

// The message on standard error and, with a log path, one fatal-error line
// appended to the log file (created 0600 when missing; its directory is not
// created). Never fails.
void report_fatal_error(const std::optional<std::filesystem::path>& log_path, std::string_view message);

// Background (a reporter present): "ERR <message>" on the readiness pipe;
// foreground: the message on standard error. Never fails.
void report_startup_error(std::optional<ReadinessReporter>& readiness, std::string_view message);

// The process-wide panic hook: every panic of a task or thread, and every
// exception that reaches std::terminate, is reported through
// report_fatal_error as "daemon panicked: <message>\n<backtrace>".
// Replaces an earlier hook.
void install_panic_hook(std::optional<std::filesystem::path> log_path);

}  // namespace vessard::cli

/*
 * Sets up the daemon's logging and the process's fatal-error reporting. init_logging runs only
 * once. It picks a filter from the environment or the debug flag, then installs either a
 * standard-error sink or a rotating file sink whose files are made private and close-on-exec.
 * report_fatal_error writes to standard error and appends a timestamped ERROR line to the log file
 * directly, without the sink. install_panic_hook routes runtime panics and std::terminate through
 * report_fatal_error with a backtrace.
 */
#include "vessard/src/cli/logging.hpp"

#include "vessard/src/runtime/panic.hpp"
#include "vessard_shared/src/config/bytes.hpp"
#include "vessard_shared/src/config/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace vessard::cli {

namespace fs = std::filesystem;
namespace log = vessard_shared::log;
namespace text = vessard_shared::config::text;

namespace {

constexpr mode_t kLogFileMode = 0600;

// The exchange in init_logging lets only the first call install a sink, even when two threads call
// it.
std::atomic<bool> g_logging_initialised{false};

// A variable's value; unset, empty and non-UTF-8 values count as unset.
std::optional<std::string> raw_env_utf8(const char* name) { return text::env_text(name); }

void write_stderr(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void warn_invalid(const char* name, std::string_view value) {
    write_stderr(fmt::format("ignoring invalid {}={}; using the default\n", name, value));
}

bool no_color() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && v[0] != '\0';
}

log::Sink stderr_sink() {
    bool colour = !no_color();
    return [colour](const log::Record& record) {
        std::string line = log::format_line(record, colour);
        line.push_back('\n');
        write_stderr(line);
    };
}

// Accepts an optional leading "+" and then nothing but digits to the end. Example: "+3" gives 3;
// "", "-3" and "3x" give none, and so does a value above 2^64-1.
std::optional<std::uint64_t> parse_u64_plus(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// The report of a terminate without a panic hook of the runtime to use.
std::optional<fs::path>* g_terminate_log_path = nullptr;

// With an exception in flight the runtime's panic reporter handles it; otherwise the terminate is
// reported with a captured backtrace. abort then ends the process either way.
[[noreturn]] void terminate_handler() {
    if (auto error = std::current_exception()) {
        runtime::report_panic(error);
    } else {
        std::optional<fs::path> path = g_terminate_log_path ? *g_terminate_log_path : std::nullopt;
        report_fatal_error(path, fmt::format("daemon panicked: terminate called without an active exception\n{}",
                                             runtime::capture_backtrace()));
    }
    std::abort();
}

}  // namespace

log::Filter build_env_filter(std::string_view directives) { return log::Filter::parse(directives); }

log::Filter effective_log_filter(bool debug) {
    // A filter value that fails strict parsing is passed over without a warning: "debug" is used
    // with the debug flag, else "warn".
    if (auto value = text::env_text(kLogFilterVar)) {
        if (auto filter = log::Filter::parse_strict(*value)) return *filter;
    }
    return build_env_filter(debug ? "debug" : "warn");
}

std::uint64_t log_max_size_from_env() {
    auto raw = raw_env_utf8(kLogMaxSizeVar);
    if (!raw) return kDefaultLogMaxSize;
    auto parsed = vessard_shared::config::env::parse_bytes(*raw);
    // A parse error, zero or a negative size prints a warning on standard error and falls back to
    // the default.
    if (!parsed || *parsed <= 0) {
        warn_invalid(kLogMaxSizeVar, *raw);
        return kDefaultLogMaxSize;
    }
    return static_cast<std::uint64_t>(*parsed);
}

std::uint64_t log_max_files_from_env() {
    auto raw = raw_env_utf8(kLogMaxFilesVar);
    if (!raw) return kDefaultLogMaxFiles;
    auto parsed = parse_u64_plus(text::trim_unicode(*raw));
    // Example: " +5 " is trimmed to "+5" and gives 5. "0" warns and gives the default, because the
    // current file must always be kept.
    if (!parsed || *parsed == 0) {
        warn_invalid(kLogMaxFilesVar, *raw);
        return kDefaultLogMaxFiles;
    }
    return *parsed;
}

void init_logging(bool debug, const std::optional<fs::path>& log_path) {
    if (g_logging_initialised.exchange(true)) return;
    log::Filter filter = effective_log_filter(debug);
    if (!log_path) {
        log::install_sink(stderr_sink(), filter);
        return;
    }
    // A bare file name puts the log in ".", and a path ending in a separator gets daemon.log.
    // Example: "/var/log/" gives "/var/log/daemon.log".
    fs::path dir = log_path->parent_path();
    if (dir.empty()) dir = ".";
    fs::path name = log_path->filename();
    if (name.empty()) name = "daemon.log";
    fs::path file = dir / name;

    std::uint64_t max_size = log_max_size_from_env();
    std::uint64_t max_files = log_max_files_from_env();

    spdlog::file_event_handlers handlers;
    // New log files (the first and every one rotation starts) are private.
    handlers.before_open = [](const spdlog::filename_t& filename) {
        // The directory first, so the file is made here, private, and not by
        // the sink with the process's default mode.
        std::error_code ec;
        fs::create_directories(fs::path(filename).parent_path(), ec);
        // With O_CREAT and mode 0600 the file is created only when absent, and an existing file
        // keeps its mode. The descriptor is closed at once, since the sink opens its own.
        int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
        if (fd >= 0) ::close(fd);
    };
    // Child processes (ffmpeg) do not inherit the log file.
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
        int fd = ::fileno(stream);
        if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    };

    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
    try {
        // The rotating sink keeps the current file plus max_files - 1 older ones.
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file.string(), static_cast<std::size_t>(max_size), static_cast<std::size_t>(max_files - 1), false,
            handlers);
        // "%v" makes the sink write each line exactly as format_line built it.
        sink->set_pattern("%v");
    } catch (const std::exception& e) {
        write_stderr(fmt::format("failed to open log file {}: {}; logging to stderr\n", log_path->string(), e.what()));
        log::install_sink(stderr_sink(), filter);
        return;
    }
    log::install_sink(
        [sink](const log::Record& record) {
            std::string line = log::format_line(record, false);
            // Filtering is done by the filter given to install_sink, so the spdlog level here is a
            // constant.
            spdlog::details::log_msg msg(spdlog::string_view_t{"vessard"}, spdlog::level::info,
                                         spdlog::string_view_t{line});
            try {
                sink->log(msg);
                // Flushed after every line, so lines already logged are in the file when the
                // process ends abruptly.
                sink->flush();
            } catch (...) {
                // A log line that cannot be written is lost; the daemon goes on.
            }
        },
        filter);
}

std::string fatal_error_line(std::string_view message) {
    // Example: message "boom" gives "<UTC timestamp with microseconds> ERROR boom" and a line
    // feed.
    return fmt::format("{} ERROR {}\n", log::utc_timestamp_micros(), message);
}

void report_fatal_error(const std::optional<fs::path>& log_path, std::string_view message) {
    write_stderr(fmt::format("{}\n", message));
    if (!log_path) return;
    // The file is opened on each call, not through the sink, so this works before init_logging,
    // after it fell back to standard error, and on the panic path. A missing file is created with
    // mode 0600.
    int fd = ::open(log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd < 0) return;
    // One write, so the line lands whole at the end even while the sink writes.
    std::string line = fatal_error_line(message);
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

void report_startup_error(std::optional<ReadinessReporter>& readiness, std::string_view message) {
    // With a readiness pipe (background), the message goes to the launcher, which prints it;
    // otherwise it goes to this process's standard error.
    if (readiness) {
        (void)report_error(readiness, message);
        return;
    }
    write_stderr(fmt::format("{}\n", message));
}

void install_panic_hook(std::optional<fs::path> log_path) {
    // Kept for the life of the process: threads may panic until the very end.
    auto* path = new std::optional<fs::path>(std::move(log_path));
    g_terminate_log_path = path;
    runtime::set_panic_hook([path](const runtime::PanicInfo& info) {
        // A backtrace carried by the panic is used when present; otherwise one is captured here.
        std::string backtrace = info.backtrace.empty() ? runtime::capture_backtrace() : info.backtrace;
        report_fatal_error(*path, fmt::format("daemon panicked: {}\n{}", info.message, backtrace));
    });
    // Installed after the path is stored, so terminate_handler always finds it once the hook is
    // set.
    std::set_terminate(terminate_handler);
}

}  // namespace vessard::cli

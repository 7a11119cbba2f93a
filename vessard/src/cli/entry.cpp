/*
 * Turns argv into an exit status. SIGPIPE is ignored and the arguments are parsed; a parse result
 * that asks to exit has its text printed and its status returned. Otherwise run_cli dispatches on
 * the command variant, and a returned error becomes the "Error:" report with status 1. Any
 * exception that escapes parsing or a command goes to the runtime's panic reporter and gives
 * status 101.
 */
#include "vessard/src/cli/entry.hpp"

#include "vessard/src/cli/daemon_commands.hpp"
#include "vessard/src/cli/launch.hpp"
#include "vessard/src/cli/profile_command.hpp"
#include "vessard/src/runtime/panic.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string_view>

namespace vessard::cli {

namespace {

// The exit status of a command that ended by a panic on the main thread.
constexpr int kPanicStatus = 101;

// The loop handles partial writes; EINTR retries the same remaining data.
void write_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a failed write to the terminal is ignored
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Continuation lines of a multi-line cause keep its indentation.
std::string indent_cause(std::string_view cause, std::string_view continuation) {
    // Example: "a\nb" with a four-blank continuation gives "a\n    b". A trailing line feed leaves
    // a last line made only of the continuation.
    std::string out;
    std::size_t start = 0;
    bool first = true;
    // The test is <= so that text after the last line feed, even empty text, is still emitted.
    while (start <= cause.size()) {
        std::size_t nl = cause.find('\n', start);
        std::string_view line = cause.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!first) out += "\n" + std::string(continuation);
        out += line;
        first = false;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

std::string format_error_report(const vessard_shared::ChainedError& error) {
    std::string out = error.message();
    const auto& causes = error.causes();
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        // With one cause the text is indented four blanks and has no number. With several, cause 1
        // becomes "    1: text", and continuation lines are indented seven blanks to line up after
        // ": ".
        if (causes.size() == 1) {
            out += "\n    " + indent_cause(causes.front(), "    ");
        } else {
            for (std::size_t i = 0; i < causes.size(); ++i) {
                out += fmt::format("\n{:>5}: {}", i, indent_cause(causes[i], "       "));
            }
        }
    }
    out += "\n";
    return out;
}

std::expected<void, vessard_shared::ChainedError> run_cli(const Cli& cli) {
    const CliCommand& command = cli.command;
    // Only launch and reset pass back an error. The other handlers count as successful here, and
    // stop ends the process itself when it fails.
    if (const auto* launch = std::get_if<LaunchArgs>(&command)) {
        return launch_command(launch->profile, launch->background, launch->debug);
    }
    if (std::holds_alternative<StopArgs>(command)) {
        stop_command();
        return {};
    }
    if (const auto* reset = std::get_if<ResetArgs>(&command)) return reset_command(reset->yes);
    if (std::holds_alternative<StatusArgs>(command)) {
        status_command();
        return {};
    }
    if (std::holds_alternative<InstallArgs>(command)) {
        write_fd(STDOUT_FILENO, "Install command is not implemented yet.\n");
        return {};
    }
    if (std::holds_alternative<UninstallArgs>(command)) {
        write_fd(STDOUT_FILENO, "Uninstall command is not implemented yet.\n");
        return {};
    }
    // Any alternative not matched above is taken to be a profile subcommand.
    profile_command(std::get<ProfileCommand>(command));
    return {};
}

int run_main(int argc, char** argv) {
    // A reader that went away (the launcher of a background daemon) gives
    // EPIPE on write instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv, argv + argc);
    try {
        ParseOutcome parsed = parse_cli(args, detect_output_colours());
        if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
            write_fd(exit->to_stderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
            return exit->status;
        }
        auto result = run_cli(std::get<Cli>(parsed));
        // Buffered standard output is flushed before the report goes straight to the stderr
        // descriptor, so command output never appears after the report.
        std::fflush(stdout);
        if (!result) {
            write_fd(STDERR_FILENO, "Error: " + format_error_report(result.error()));
            return 1;
        }
        return 0;
    } catch (...) {
        std::fflush(stdout);
        // The catch covers parsing and every command; the panic reporter receives the exception
        // itself.
        runtime::report_panic(std::current_exception());
        return kPanicStatus;
    }
}

}  // namespace vessard::cli

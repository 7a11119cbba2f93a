// Detaching a background daemon from the terminal, keeping a readiness pipe
// between it and the launching process.
#pragma once

#include "vessard/src/cli/sys_error.hpp"

#include <expected>
#include <string_view>

namespace vessard::cli {

struct DaemonizeOutcome {
    enum class Kind { Parent, Child };
    Kind kind;
    // Parent: the pipe's read end. Child: its write end (for the reporter).
    int fd;
};

// Pipe, fork, setsid, fork again. Returns in the launcher (Parent, after the
// first child has been reaped) and in the detached grandchild (Child: working
// directory "/", file-creation mask 022, standard streams on /dev/null). The
// first child never returns. A failure in the first child or the grandchild
// sends "ERR <step>: <error>" on the pipe and ends that process with status 1.
std::expected<DaemonizeOutcome, IoError> daemonize();

// Sends "ERR <step>: <error text>" on a duplicate of `write_fd` (the caller
// keeps and closes its own descriptor). Nothing when duplicating fails.
void report_daemonize_failure(int write_fd, std::string_view error_text, std::string_view step);

}  // namespace vessard::cli

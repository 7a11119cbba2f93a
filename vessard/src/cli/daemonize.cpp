#include "vessard/src/cli/daemonize.hpp"

#include "vessard/src/cli/readiness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

namespace vessard::cli {

void report_daemonize_failure(int write_fd, std::string_view error_text, std::string_view step) {
    int dup_fd = ::dup(write_fd);
    if (dup_fd < 0) return;
    (void)write_readiness_line(dup_fd, fmt::format("ERR {}: {}", step, error_text));
}

namespace {

[[noreturn]] void fail_in_child(int write_fd, std::string_view error_text, std::string_view step) {
    report_daemonize_failure(write_fd, error_text, step);
    ::close(write_fd);
    ::_exit(1);
}

}  // namespace

std::expected<DaemonizeOutcome, IoError> daemonize() {
    int fds[2];
    if (::pipe(fds) != 0) return std::unexpected(IoError::from_errno(errno));
    // With a standard stream closed, the pipe may land on descriptors 0-2,
    // which the grandchild rebinds to /dev/null. Keep both ends above them.
    for (int& fd : fds) {
        if (fd > 2) continue;
        int moved = ::fcntl(fd, F_DUPFD, 3);
        if (moved < 0) {
            int err = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return std::unexpected(IoError::from_errno(err));
        }
        ::close(fd);
        fd = moved;
    }
    const int read_end = fds[0];
    const int write_end = fds[1];

    // Nothing buffered may be written twice by the children.
    std::fflush(stdout);
    std::fflush(stderr);

    pid_t first = ::fork();
    if (first < 0) {
        int err = errno;
        ::close(read_end);
        ::close(write_end);
        return std::unexpected(IoError::from_errno(err));
    }
    if (first > 0) {
        ::close(write_end);
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        return DaemonizeOutcome{DaemonizeOutcome::Kind::Parent, read_end};
    }

    // First child.
    ::close(read_end);
    if (::setsid() < 0) fail_in_child(write_end, errno_name_and_text(errno), "setsid failed");
    pid_t second = ::fork();
    if (second < 0) fail_in_child(write_end, errno_name_and_text(errno), "second fork failed");
    if (second > 0) {
        ::close(write_end);
        ::_exit(0);
    }

    // Grandchild: the daemon.
    if (::chdir("/") != 0) fail_in_child(write_end, errno_name_and_text(errno), "chdir(\"/\") failed");
    // Files the daemon creates are not writable by others.
    ::umask(022);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull < 0) fail_in_child(write_end, IoError::from_errno(errno).display(), "redirect std streams failed");
    for (int target = 0; target <= 2; ++target) {
        if (::dup2(devnull, target) < 0) {
            int err = errno;
            if (devnull > 2) ::close(devnull);
            fail_in_child(write_end, IoError::from_errno(err).display(), "redirect std streams failed");
        }
    }
    // When the standard streams were closed, open() may have returned one of
    // them; that descriptor is now a standard stream and stays open.
    if (devnull > 2) ::close(devnull);
    return DaemonizeOutcome{DaemonizeOutcome::Kind::Child, write_end};
}

}  // namespace vessard::cli

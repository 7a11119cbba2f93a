/*
 * Thin wrappers over POSIX process primitives: an owning file descriptor, a close-on-exec pipe,
 * PATH-searched spawning with redirected standard streams, waiting for a child, and writing
 * without being killed by SIGPIPE. Failures come back as std::error_code values in the system
 * category.
 */
#include "vessard_shared/src/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

// Passed to posix_spawnp so that the child inherits the parent's environment.
extern char** environ;

namespace vessard_shared::process {
namespace {

std::error_code errno_code(int err) { return {err, std::system_category()}; }

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        // The descriptor currently held is closed before the other's is taken; the self-move check
        // keeps a self-assignment from closing its own descriptor.
        reset();
        fd_ = o.release();
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of spawned children, except where an end is dup2'd onto a
    // standard stream, which clears the flag on the target.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::expected<pid_t, std::error_code> spawn(const std::string& program, const std::vector<std::string>& args,
                                            const SpawnOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    // A negative fd sends the stream to /dev/null, which is opened in the child.
    auto route = [&](Stream s, int target, int null_flags) {
        if (s.fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, s.fd, target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
        }
    };
    route(options.in, STDIN_FILENO, O_RDONLY);
    route(options.out, STDOUT_FILENO, O_WRONLY);
    route(options.err, STDERR_FILENO, O_WRONLY);
    // Closes every descriptor from 3 upward in the child, after the standard streams have been set
    // up.
    if (options.close_other_fds) posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The child starts with no blocked signals and with every signal at its default disposition,
    // whatever the parent's mask and ignored signals are.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // argv[0] is the program string exactly as given; the reserved size adds 2 for it and for the
    // terminating nullptr.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself rather than setting errno.
    if (rc != 0) return std::unexpected(errno_code(rc));
    return pid;
}

std::expected<int, std::error_code> wait(pid_t pid) {
    int status = 0;
    for (;;) {
        // The raw wait status is returned for the caller to decode; an interrupted wait is
        // retried.
        if (::waitpid(pid, &status, 0) >= 0) return status;
        if (errno != EINTR) return std::unexpected(errno_code(errno));
    }
}

void write_ignoring_failure(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    // A SIGPIPE that was pending before this call is left pending; only one raised by these writes
    // is consumed below.
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any error other than EINTR stops writing; only EPIPE marks that a SIGPIPE was
            // raised.
            broken = errno == EPIPE;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    if (broken && !already_pending) {
        // The zero timeout polls: it consumes the pending SIGPIPE so that restoring the mask does
        // not deliver it, and it retries on EINTR.
        const timespec zero{};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

}  // namespace vessard_shared::process

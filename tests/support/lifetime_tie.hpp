// Ties a process a test started (a daemon that detached itself, say) to the
// test process's life: when the test process goes away in any manner (a
// failed assertion that aborts, a crash, the test runner's kill on a timeout)
// the process is killed instead of being left running.
//
//   testkit::LifetimeTie tie(daemon_pid);  // the daemon dies with this process
//   ...
//   tie.stand_down();                      // the test ended the daemon itself
//
// A small forked helper holds one end of a socket pair whose other end only
// the test process has. End of file without a word means the test process is
// gone, and the helper sends SIGKILL through a pidfd (taken while the process
// is known alive, so a reused pid is never hit); a byte stands it down, and
// it also ends by itself when the process exits. The helper leaves the test's
// process group, so a terminal's SIGINT to the test does not take it along.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <utility>

namespace testkit {

class LifetimeTie {
public:
    LifetimeTie() = default;
    // Watches `pid`; a pid already gone (or a spawn failure) leaves nothing
    // to watch.
    explicit LifetimeTie(pid_t pid) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) return;
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            ::close(pidfd);
            return;
        }
        helper_ = ::fork();
        if (helper_ == 0) watch(fds[0], pidfd);  // never returns
        ::close(fds[0]);
        ::close(pidfd);
        if (helper_ < 0) {
            ::close(fds[1]);
            return;
        }
        tie_ = fds[1];
    }
    LifetimeTie(LifetimeTie&& o) noexcept : helper_(std::exchange(o.helper_, -1)), tie_(std::exchange(o.tie_, -1)) {}
    LifetimeTie& operator=(LifetimeTie&& o) noexcept {
        if (this != &o) {
            stand_down();
            helper_ = std::exchange(o.helper_, -1);
            tie_ = std::exchange(o.tie_, -1);
        }
        return *this;
    }
    LifetimeTie(const LifetimeTie&) = delete;
    LifetimeTie& operator=(const LifetimeTie&) = delete;
    ~LifetimeTie() { stand_down(); }

    // Ends the helper without touching the watched process, and reaps it.
    void stand_down() {
        if (tie_ >= 0) {
            const char word = 'x';
            // No SIGPIPE when the helper has already ended.
            while (::send(tie_, &word, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
            }
            ::close(tie_);
            tie_ = -1;
        }
        if (helper_ > 0) {
            int status = 0;
            while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
            }
            helper_ = -1;
        }
    }

private:
    // The helper's whole life; only async-signal-safe calls (the test process
    // has threads).
    [[noreturn]] static void watch(int tie, int pidfd) {
        ::setsid();
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_IGN);
        if (tie < 3) tie = ::fcntl(tie, F_DUPFD, 3);
        if (pidfd < 3) pidfd = ::fcntl(pidfd, F_DUPFD, 3);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        // Nothing else of the test process stays open here (its own end of
        // the tie, its pipes to the test runner, other helpers' ties).
        const int low = tie < pidfd ? tie : pidfd;
        const int high = tie < pidfd ? pidfd : tie;
        if (low > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(low - 1), 0u);
        if (high > low + 1) {
            ::syscall(SYS_close_range, static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0u);
        }
        ::syscall(SYS_close_range, static_cast<unsigned>(high + 1), ~0u, 0u);
        pollfd fds[2] = {{tie, POLLIN, 0}, {pidfd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                ::_exit(1);
            }
            if (fds[1].revents != 0) ::_exit(0);  // the process has ended
            if (fds[0].revents == 0) continue;
            char word;
            const ssize_t got = ::read(tie, &word, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got == 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u);
            ::_exit(0);
        }
    }

    pid_t helper_ = -1;
    int tie_ = -1;
};

}  // namespace testkit

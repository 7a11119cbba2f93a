#pragma once

// Starting short-lived helper programs (ffmpeg, systemd-inhibit) without a
// shell: descriptor ownership, pipes, posix_spawnp with chosen standard
// streams, and collecting the child.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace vessard_shared::process {

// A descriptor closed on scope exit.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Both ends close on exec.
struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, std::error_code> make_pipe();

// Where a standard stream of the child goes: a descriptor dup'ed onto it, or
// the null device when none is given.
struct Stream {
    int fd = -1;
};

struct SpawnOptions {
    Stream in;
    Stream out;
    Stream err;
    // Close every descriptor above the standard streams in the child, not
    // only those marked close-on-exec.
    bool close_other_fds = true;
};

// posix_spawnp of `program` (looked up on PATH) with argv[0] = `program`
// followed by `args`, the given standard streams, default dispositions for
// every signal and an empty signal mask (the daemon ignores SIGPIPE; the
// child must not inherit that). The error is the reason it could not start.
std::expected<pid_t, std::error_code> spawn(const std::string& program, const std::vector<std::string>& args,
                                            const SpawnOptions& options);

// Waits for the child to end (retrying on EINTR); the raw wait status.
std::expected<int, std::error_code> wait(pid_t pid);

// Writes all of `data` to a pipe whose reader may be gone, without letting
// SIGPIPE end the process: the signal is blocked for this thread and, when
// the write raised it, taken back before the mask is restored. Failures are
// ignored.
void write_ignoring_failure(int fd, const char* data, std::size_t size);

}  // namespace vessard_shared::process

#include "vessard_shared/src/ffmpeg.hpp"

#include "vessard_shared/src/config/text.hpp"
#include "vessard_shared/src/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace vessard_shared::ffmpeg {
namespace {

constexpr std::string_view kTarget = "vessard_shared::ffmpeg";
constexpr std::string_view kFpsMode = "-fps_mode";
constexpr std::string_view kVsync = "-vsync";
// More standard error than this is drained but not kept.
constexpr std::size_t kMaxStderr = 1 << 20;

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end
// the process: the signal is blocked for this thread and, when the write
// raised it, taken back before the mask is restored.
void write_ignoring_failure(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            broken = errno == EPIPE;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    if (broken && !already_pending) {
        const timespec zero{};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

struct ProbeOutcome {
    bool started = false;
    int start_errno = 0;
    bool collected = false;
    int collect_errno = 0;
    int status = 0;
    std::string stderr_bytes;
};

// Runs `binary` with the probe arguments (an argument vector; no shell).
ProbeOutcome run_probe(const std::string& binary) {
    ProbeOutcome out;
    static constexpr std::array<const char*, 16> kArgs = {
        "-hide_banner", "-loglevel", "error", "-f",          "rawvideo", "-pix_fmt", "yuv420p", "-video_size",
        "16x16",        "-i",        "-",     "-fps_mode",   "passthrough", "-f",   "null",    "-"};
    std::array<char*, kArgs.size() + 2> argv{};
    argv[0] = const_cast<char*>(binary.c_str());
    for (std::size_t i = 0; i < kArgs.size(); ++i) argv[i + 1] = const_cast<char*>(kArgs[i]);

    int in[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) {
        out.start_errno = errno;
        return out;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        out.start_errno = errno;
        close_fd(in[0]);
        close_fd(in[1]);
        return out;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The child starts with default signal handling and nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, binary.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(in[0]);
    close_fd(err[1]);
    if (rc != 0) {
        out.start_errno = rc;
        close_fd(in[1]);
        close_fd(err[0]);
        return out;
    }
    out.started = true;

    // One 16x16 yuv420p frame at mid grey.
    const std::string frame(384, static_cast<char>(0x80));
    write_ignoring_failure(in[1], frame.data(), frame.size());
    close_fd(in[1]);

    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.collect_errno = errno;
            break;
        }
        if (n == 0) break;
        const std::size_t keep = std::min(static_cast<std::size_t>(n), kMaxStderr - std::min(kMaxStderr, out.stderr_bytes.size()));
        out.stderr_bytes.append(buf, keep);
    }
    close_fd(err[0]);

    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0 && out.collect_errno == 0) out.collect_errno = errno;
    if (out.collect_errno == 0) {
        out.collected = true;
        out.status = status;
    }
    return out;
}

std::string_view probe(std::string_view binary, const std::string& shown) {
    if (binary.find('\0') != std::string_view::npos) {
        log::warn(kTarget, "could not run ffmpeg to resolve its passthrough frame-timing option",
                  {{"binary", shown}, {"error", "file name contained an unexpected NUL byte"}});
        return kVsync;
    }
    const ProbeOutcome out = run_probe(std::string(binary));
    if (!out.started) {
        log::warn(kTarget, "could not run ffmpeg to resolve its passthrough frame-timing option",
                  {{"binary", shown}, {"error", errno_text(out.start_errno)}});
        return kVsync;
    }
    if (!out.collected) {
        log::warn(kTarget, "ffmpeg passthrough probe could not be collected",
                  {{"binary", shown}, {"error", errno_text(out.collect_errno)}});
        return kVsync;
    }
    if (WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) return kFpsMode;
    const std::string err = config::text::lossy_utf8(out.stderr_bytes);
    if (err.find("Unrecognized option") == std::string::npos) {
        log::warn(kTarget, "ffmpeg passthrough probe failed for an unexpected reason; assuming the pre-5.1 spelling",
                  {{"binary", shown}, {"stderr", std::string(config::text::trim_unicode(err))}});
    }
    return kVsync;
}

struct Cache {
    std::mutex mutex;
    std::map<std::string, std::string_view, std::less<>> answers;
};

}  // namespace

std::string_view passthrough_frame_sync_arg(std::string_view binary) {
    static Cache* const cache = new Cache;  // lives until the process ends
    // Held for the whole probe: one probe at a time, each binary probed once.
    std::lock_guard lock(cache->mutex);
    if (auto it = cache->answers.find(binary); it != cache->answers.end()) return it->second;

    const std::string shown = config::text::lossy_utf8(binary);
    const std::string_view answer = probe(binary, shown);
    log::debug(kTarget, "resolved ffmpeg passthrough frame-timing option", {{"binary", shown}, {"arg", answer}});
    cache->answers.emplace(std::string(binary), answer);
    return answer;
}

}  // namespace vessard_shared::ffmpeg

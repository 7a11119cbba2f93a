/*
 * Enforces a single daemon through an exclusive flock on the pid file. acquire_pid_file opens or
 * creates the file, locks it without blocking and writes its own pid, returning a PidFileLock that
 * keeps the lock until released; a lock held elsewhere yields AlreadyRunning.
 * reclaim_stale_pid_file and remove_unlocked_pid_file delete a file only through
 * unlink_under_lock, which unlinks while holding that same lock. Both the acquire loop and the
 * unlink loop compare the locked descriptor with the path by device and inode, and open the path
 * again when the file was replaced or removed in between.
 */
#include "vessard/src/cli/pid_file.hpp"

#include "vessard/src/runtime/panic.hpp"
#include "vessard_shared/src/config/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

namespace vessard::cli {

namespace fs = std::filesystem;
namespace text = vessard_shared::config::text;

namespace {

constexpr mode_t kPidFileMode = 0644;
// A file replaced under us between open and lock is retried this often.
constexpr int kAcquireAttempts = 16;

// flock can be interrupted by a signal; EINTR is retried, so callers see only real failures such
// as EWOULDBLOCK.
int retry_eintr_flock(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Reads all of `fd` from offset 0. Nothing on failure.
std::optional<std::string> read_all_from_start(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
    std::string out;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Gives nothing once more than 4096 bytes have arrived, which bounds the memory spent on a
        // large file.
        if (out.size() > 4096) return std::nullopt;  // not a pid file
    }
    return out;
}

std::optional<std::int32_t> pid_from_fd(int fd) {
    auto content = read_all_from_start(fd);
    if (!content) return std::nullopt;
    return parse_pid_text(*content);
}

// True when `fd` is still the file that `path` names (nobody replaced or
// removed it between our open and our lock).
bool fd_matches_path(int fd, const fs::path& path) {
    struct stat by_fd {};
    struct stat by_path {};
    if (::fstat(fd, &by_fd) != 0) return false;
    if (::stat(path.c_str(), &by_path) != 0) return false;
    // Device plus inode identifies the file itself. A path that no longer exists fails stat and
    // counts as no match.
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Removed: this call unlinked the file. Held: another process holds its lock. Gone: no file at the
// path.
enum class UnlinkOutcome { Removed, Held, Gone };

// Takes the exclusive lock without blocking and, while holding it, unlinks
// the file. `held_pid` receives the pid in a file whose lock is held.
std::expected<UnlinkOutcome, IoError> unlink_under_lock(const fs::path& path, std::int32_t* held_pid) {
    for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return UnlinkOutcome::Gone;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (retry_eintr_flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EWOULDBLOCK) {
                if (held_pid) *held_pid = pid_from_fd(fd).value_or(-1);
                ::close(fd);
                return UnlinkOutcome::Held;
            }
            ::close(fd);
            return std::unexpected(IoError::from_errno(err));
        }
        if (!fd_matches_path(fd, path)) {
            // Replaced or removed meanwhile: judge the file that is there now.
            ::close(fd);
            continue;
        }
        // The unlink happens while the lock is still held, so no other process can lock this inode
        // between the check and the removal.
        int rc = ::unlink(path.c_str());
        // errno is saved before close, which may overwrite it.
        int err = errno;
        ::close(fd);  // also drops the lock
        if (rc == 0) return UnlinkOutcome::Removed;
        if (err == ENOENT) return UnlinkOutcome::Gone;
        return std::unexpected(IoError::from_errno(err));
    }
    // If the file was still being replaced after every attempt, it is reported as held, so nothing
    // is removed.
    return UnlinkOutcome::Held;
}

}  // namespace

// Releases this object's own lock before taking over the other descriptor. The source is left at
// -1, so its destructor does nothing.
PidFileLock& PidFileLock::operator=(PidFileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void PidFileLock::release() {
    int fd = fd_;
    // fd_ is cleared before unlocking, so a second call, or the destructor after an explicit
    // release, finds -1 and returns.
    if (fd < 0) return;
    fd_ = -1;
    if (retry_eintr_flock(fd, LOCK_UN) != 0) {
        int err = errno;
        ::close(fd);
        if (std::uncaught_exceptions() == 0) {
            runtime::panic(fmt::format("Failed to remove flock: {}", errno_name_and_text(err)));
        }
        return;
    }
    ::close(fd);
}

std::expected<AcquireOutcome, IoError> acquire_pid_file(const fs::path& path) {
    // A bare file name has no parent, so nothing is created. Directories that already exist are
    // not an error.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(IoError::from_code(ec));
    }
    for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPidFileMode);
        if (fd < 0) return std::unexpected(IoError::from_errno(errno));
        if (retry_eintr_flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EWOULDBLOCK) {
                // The number in the file is read through a duplicate descriptor. When duplication
                // or reading fails, the pid stays -1.
                int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                std::int32_t pid = -1;
                if (dup_fd >= 0) {
                    pid = pid_from_fd(dup_fd).value_or(-1);
                    ::close(dup_fd);
                }
                ::close(fd);
                return AlreadyRunning{pid};
            }
            ::close(fd);
            return std::unexpected(IoError::from_errno(err));
        }
        if (!fd_matches_path(fd, path)) {
            // A reclaim unlinked the file between our open and our lock; a
            // lock on the orphaned inode proves nothing. Open the path again.
            ::close(fd);
            continue;
        }
        // From here the lock object owns fd, so every later return unlocks and closes it.
        PidFileLock lock(fd);
        std::string line = fmt::format("{}\n", ::getpid());
        // Truncating first clears a longer earlier pid. Writing "99\n" over "12345\n" without it
        // would leave "99\n45\n", which parse_pid_text rejects.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0 || !write_all(fd, line)) {
            // errno is captured before release, whose unlock and close could change it.
            int err = errno;
            lock.release();
            return std::unexpected(IoError::from_errno(err));
        }
        return AcquireOutcome(std::move(lock));
    }
    return std::unexpected(IoError::other("pid file kept changing while it was being locked"));
}

std::optional<std::int32_t> parse_pid_text(std::string_view raw) {
    // Invalid UTF-8 is rejected first. trim_unicode then strips the surrounding whitespace,
    // including the trailing line feed.
    if (!text::valid_utf8(raw)) return std::nullopt;
    std::string_view s = text::trim_unicode(raw);
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : s) {
        value = value * 10 + (c - '0');
        // The check inside the loop keeps a long digit string from overflowing the 64-bit
        // accumulator. The final sign and range checks come after.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    // Example: "+42\n" gives 42, while "-5", "0" and "2147483648" give nothing.
    if (value > 2147483647LL || value <= 0) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> read_pid_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return parse_pid_text(buf.str());
}

bool is_process_alive(std::int32_t pid) {
    if (pid <= 0) return false;
    // EPERM means the process exists but may not be signalled, so it counts as alive. Any other
    // failure, such as ESRCH, means there is no such process.
    if (::kill(pid, 0) != 0) return errno == EPERM;
    // The process exists; a zombie has exited and only waits to be reaped.
    std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
    if (!stat_file) return true;
    std::string line;
    std::getline(stat_file, line);
    // The state letter follows ") " after the command name. The last ')' is searched because the
    // name may itself contain one: "7 (a) b) S ..." gives 'S'.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return true;
    char state = line[close_paren + 2];
    return state != 'Z' && state != 'X';
}

std::expected<PidFileStatus, IoError> reclaim_stale_pid_file(const fs::path& path) {
    struct stat st {};
    // Any stat failure, not only a missing file, is reported as absent.
    if (::stat(path.c_str(), &st) != 0) return PidFileStatus::absent();
    auto pid = read_pid_file(path);
    if (pid && is_process_alive(*pid)) return PidFileStatus::held(*pid);
    std::int32_t holder = -1;
    // An unreadable pid or a dead process leads here. The file is removed only if nobody holds its
    // lock; when it is locked, the holder's pid replaces the one read before.
    auto outcome = unlink_under_lock(path, &holder);
    if (!outcome) return std::unexpected(outcome.error());
    switch (*outcome) {
        case UnlinkOutcome::Removed: return PidFileStatus::reclaimed(pid);
        case UnlinkOutcome::Gone: return PidFileStatus::absent();
        case UnlinkOutcome::Held: return PidFileStatus::held(holder);
    }
    return PidFileStatus::absent();
}

std::expected<bool, IoError> pid_file_lock_held(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(IoError::from_errno(errno));
    }
    bool held = false;
    // A shared probe conflicts only with an exclusive lock, so EWOULDBLOCK means the daemon's lock
    // is held. Concurrent probes do not block each other.
    if (retry_eintr_flock(fd, LOCK_SH | LOCK_NB) != 0) {
        int err = errno;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            return std::unexpected(IoError::from_errno(err));
        }
        held = true;
    }
    ::close(fd);  // drops our probe lock, if taken
    return held;
}

std::expected<PidFileRemoval, IoError> remove_unlocked_pid_file(const fs::path& path) {
    // Only the lock decides here; the pid in the file is neither checked nor wanted.
    auto outcome = unlink_under_lock(path, nullptr);
    if (!outcome) return std::unexpected(outcome.error());
    switch (*outcome) {
        case UnlinkOutcome::Removed: return PidFileRemoval::Removed;
        case UnlinkOutcome::Gone: return PidFileRemoval::Absent;
        case UnlinkOutcome::Held: return PidFileRemoval::Locked;
    }
    return PidFileRemoval::Absent;
}

}  // namespace vessard::cli

// The pid file: one daemon per user.
//
// The daemon holds an exclusive advisory lock (flock) on the pid file for its
// whole life and writes its process id into it. The lock, not the file, is
// the single-instance guarantee; the content is only a hint that `stop` and
// `status` verify with a liveness test. A pid file is only ever unlinked by a
// process that holds its lock, so a starting daemon's file is never removed
// under it.
#pragma once

#include "vessard/src/cli/sys_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <variant>

namespace vessard::cli {

// The open, locked pid file. Releasing it (or dropping it) unlocks and closes
// the descriptor; the file stays on disk.
class PidFileLock {
public:
    PidFileLock() = default;
    explicit PidFileLock(int fd) : fd_(fd) {}
    PidFileLock(PidFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PidFileLock& operator=(PidFileLock&& other) noexcept;
    PidFileLock(const PidFileLock&) = delete;
    PidFileLock& operator=(const PidFileLock&) = delete;
    ~PidFileLock() { release(); }

    bool held() const { return fd_ >= 0; }
    // Unlocks and closes; a second call does nothing. A failed unlock stops
    // the process ("Failed to remove flock: ...") unless it is already
    // unwinding from a failure.
    void release();

private:
    int fd_ = -1;
};

// Another process holds the lock; `pid` is the number in the file, or -1
// when it cannot be read or is not a positive integer.
struct AlreadyRunning {
    std::int32_t pid;
};

using AcquireOutcome = std::variant<PidFileLock, AlreadyRunning>;

// Creates the parent directories, opens (creating with mode 0644) and locks
// the pid file without blocking, then writes "<own pid>\n" into it.
std::expected<AcquireOutcome, IoError> acquire_pid_file(const std::filesystem::path& path);

// The file's text, trimmed, as a signed 32-bit decimal greater than 0.
std::optional<std::int32_t> read_pid_file(const std::filesystem::path& path);
// The same rules on a text.
std::optional<std::int32_t> parse_pid_text(std::string_view text);

// Signal 0 reaches the pid (or is refused with EPERM) and the process is not
// a zombie (/proc/<pid>/stat). A pid of 0 or below is never alive.
bool is_process_alive(std::int32_t pid);

struct PidFileStatus {
    enum class Kind { Reclaimed, Absent, HeldByLiveProcess };
    Kind kind = Kind::Absent;
    std::optional<std::int32_t> previous_pid;  // Reclaimed
    std::int32_t pid = -1;                     // HeldByLiveProcess

    static PidFileStatus reclaimed(std::optional<std::int32_t> p) { return {Kind::Reclaimed, p, -1}; }
    static PidFileStatus absent() { return {Kind::Absent, std::nullopt, -1}; }
    static PidFileStatus held(std::int32_t p) { return {Kind::HeldByLiveProcess, std::nullopt, p}; }
};

// Removes a pid file that names no live process. The removal happens only
// while holding the file's lock: a file whose lock another process holds is
// not stale (HeldByLiveProcess, with the pid it names or -1).
std::expected<PidFileStatus, IoError> reclaim_stale_pid_file(const std::filesystem::path& path);

// Whether another process (a running daemon) holds the pid file's lock right
// now. Probes with a shared lock that is released at once. A missing file is
// not held.
std::expected<bool, IoError> pid_file_lock_held(const std::filesystem::path& path);

enum class PidFileRemoval { Removed, Absent, Locked };

// Removes the pid file when no process holds its lock, whatever pid it names
// (used once the pid in it is known not to be a daemon, and by `reset`).
std::expected<PidFileRemoval, IoError> remove_unlocked_pid_file(const std::filesystem::path& path);

}  // namespace vessard::cli

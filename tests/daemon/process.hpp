// Running the `vessard` executable in a test: a fresh environment (a
// temporary HOME, an isolated messaging root, offline), captured output, and
// the daemon's log file.
#pragma once

#include "support.hpp"
#include "tests/support/child.hpp"
#include "tests/support/lifetime_tie.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace daemon_test {

inline fs::path vessard_binary() { return fs::path(VESSARD_BINARY_DIR) / "vessard"; }

using testkit::EnvMap;
using testkit::run_process;
using testkit::RunResult;

// Alive and not a zombie.
inline bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] != 'Z';
}

// Waits (bounded, only against a hang) until the process has gone.
inline bool wait_gone(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether some process holds the file's flock.
inline bool lock_held(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// A daemon's world: a temporary HOME with the default per-user layout, its
// own messaging root, offline, log filter at debug.
class DaemonHome {
public:
    DaemonHome() {
        env_["HOME"] = home().string();
        env_["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        env_["TIDEPOOL_ROOT"] = (dir_.path() / "tidepool").string();
        env_["KRV_OFFLINE"] = "1";
        env_["VESSARD_LOG"] = "debug";
        env_["TMPDIR"] = tmp().string();
        fs::create_directories(home());
        fs::create_directories(tmp());
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path tmp() const { return dir_.path() / "tmp"; }
    fs::path vessard_dir() const { return home() / ".korvalith" / "vessard"; }
    fs::path log_path() const { return vessard_dir() / "daemon.log"; }
    fs::path db_path() const { return vessard_dir() / "state.db"; }
    fs::path recordings_root() const { return vessard_dir() / "recordings"; }
    fs::path pid_path() const { return home() / ".korvalith" / "daemon.pid"; }
    EnvMap& env() { return env_; }

    RunResult run(const std::vector<std::string>& args) { return run_process(vessard_binary(), args, env_); }

    // `launch --background`; the daemon's pid, which the launcher prints
    // once the daemon has reported "OK <pid>" on the readiness pipe.
    std::optional<pid_t> launch_background(RunResult* out = nullptr) {
        RunResult r = run({"launch", "--background"});
        if (out) *out = r;
        if (r.status != 0 || r.out.empty()) return std::nullopt;
        const auto pid = static_cast<pid_t>(std::stol(r.out));
        ties_.emplace_back(pid);  // no daemon outlives a test process that died
        return pid;
    }

    std::string log() const { return read_file(log_path()); }

    // Stops a daemon left running by a failed test.
    ~DaemonHome() {
        if (auto pid = read_pid(); pid && process_alive(*pid)) {
            ::kill(*pid, SIGKILL);
            wait_gone(*pid, std::chrono::seconds(5));
        }
    }

    std::optional<pid_t> read_pid() const {
        std::string text = read_file(pid_path());
        try {
            return static_cast<pid_t>(std::stol(text));
        } catch (...) {
            return std::nullopt;
        }
    }

private:
    TempDir dir_;
    EnvMap env_;
    std::vector<testkit::LifetimeTie> ties_;
};

// The lines of a log text.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Index of the first line at or after `from` holding "<target>: <message>"
// (and `also`, when given); -1 when there is none.
inline long find_line(const std::vector<std::string>& lines, std::string_view message, std::size_t from = 0,
                      std::string_view also = {}) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        const auto at = l.find(": " + std::string(message));
        if (at == std::string::npos) continue;
        const auto end = at + 2 + message.size();
        if (end != l.size() && l[end] != ' ') continue;
        if (!also.empty() && l.find(also) == std::string::npos) continue;
        return static_cast<long>(i);
    }
    return -1;
}

}  // namespace daemon_test

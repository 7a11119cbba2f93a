// Running the `vessard` executable in a test: a fresh environment (a
// temporary HOME, an isolated messaging root, offline), captured output, and
// the daemon's log file.
#pragma once

#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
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

struct RunResult {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

using EnvMap = std::map<std::string, std::string>;

// Runs `program args...` with exactly `env`, stdin on /dev/null, and waits
// for it (killed after `limit`, which only guards against a hang).
inline RunResult run_process(const fs::path& program, const std::vector<std::string>& args, const EnvMap& env,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult result;
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = "spawn failed";
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool killed = false;
    char buf[4096];
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        const int n = ::poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        if (killed && n == 0) break;  // a grandchild still holds a pipe
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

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
        return static_cast<pid_t>(std::stol(r.out));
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

// Running the built `vessard` executable (and the probe) in a temporary home.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vessard::cli::test {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// A private home directory with every path variable of the daemon and the
// messaging layer's root pointing into it. Kills a daemon left running.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const fs::path& dir() const { return dir_; }
    fs::path pid_path() const { return dir_ / ".korvalith" / "daemon.pid"; }
    fs::path db_path() const { return dir_ / ".korvalith" / "vessard" / "state.db"; }
    fs::path recordings_root() const { return dir_ / ".korvalith" / "vessard" / "recordings"; }
    fs::path log_path() const { return dir_ / ".korvalith" / "vessard" / "daemon.log"; }
    fs::path profiles_dir() const { return dir_ / ".korvalith" / "vessard" / "profiles"; }
    fs::path tidepool_root() const { return dir_ / "tidepool"; }

    // The environment children run with; set to "" to remove a variable.
    std::map<std::string, std::string>& env() { return env_; }
    std::vector<std::string> env_block() const;

private:
    fs::path dir_;
    std::map<std::string, std::string> env_;
};

fs::path vessard_binary();
fs::path probe_binary();

// Runs the program to its end with standard input from `input` (or
// /dev/null when empty) and collects both outputs.
RunResult run_program(const fs::path& program, const std::vector<std::string>& args, const TempHome& home,
                      const std::string& input = "");
inline RunResult run_vessard(const std::vector<std::string>& args, const TempHome& home,
                             const std::string& input = "") {
    return run_program(vessard_binary(), args, home, input);
}

// A program started in the background, its outputs collected on wait().
class Child {
public:
    Child(const fs::path& program, const std::vector<std::string>& args, const TempHome& home);
    ~Child();
    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Reads (bounded) until standard error shows `needle`; false when the
    // child ended or the bound passed first. What was read stays for wait().
    bool wait_for_stderr(const std::string& needle);
    RunResult wait();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool waited_ = false;
    std::string out_;
    std::string err_;
};

// Runs `vessard args` on a pseudo-terminal; writes `answer` once `prompt`
// has appeared and returns everything the terminal showed.
RunResult run_on_terminal(const std::vector<std::string>& args, const TempHome& home, const std::string& prompt,
                          const std::string& answer);

// Polls (bounded) until a daemon holds the pid file's lock.
bool wait_for_daemon(const TempHome& home);
// Polls (bounded) until the process has gone (or is a zombie).
bool wait_for_exit(pid_t pid);

// Held by every test that sweeps /dev/shm through `reset` (the producer
// prefix "korvalith-" is shared by all homes), so tests running in parallel
// processes do not remove each other's segments.
class ShmSweepLock {
public:
    ShmSweepLock();
    ~ShmSweepLock();
    ShmSweepLock(const ShmSweepLock&) = delete;
    ShmSweepLock& operator=(const ShmSweepLock&) = delete;

private:
    int fd_ = -1;
};

// A pid that no process has: a child that exited and was reaped.
pid_t dead_pid();

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

}  // namespace vessard::cli::test

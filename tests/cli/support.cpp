/*
 * Starts test programs as child processes inside a throwaway home directory and collects what they
 * print. TempHome builds the directory and the environment every child gets. spawn forks and execs
 * with that environment on given descriptors. run_program, Child and run_on_terminal set up pipes
 * or a pseudo-terminal around it, then drain the output and reap the child through wait_child. The
 * polling loops are bounded by kChildLimit, so a hung child yields -1 or false instead of stalling
 * the suite. The other helpers watch the daemon's pid file, wait for processes to go and serialize
 * /dev/shm sweeps across test processes.
 */
#include "support.hpp"

#include "vessard/src/cli/pid_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process environment, read by TempHome to start from the caller's variables.
extern char** environ;

namespace vessard::cli::test {

namespace {

// Upper bound for any single child in these tests; reaching it means a hang.
constexpr auto kChildLimit = std::chrono::seconds(60);

// Returns pointers into v's own buffers, so v must outlive the result and stay unchanged. The
// trailing nullptr is the terminator that execve expects for argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Follows the shell convention for a signal death, so SIGKILL (9) reports 137. Any other wait
// status gives -1.
int status_of(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Reads both descriptors until each reaches end of file.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    // Returns at the deadline even if a descriptor is still open, so a child that never closes its
    // output leaves partial text rather than a hang.
    auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    std::vector<pollfd> fds;
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    while (!fds.empty() && std::chrono::steady_clock::now() < deadline) {
        // The 200 ms timeout only makes the loop recheck the deadline; a timeout or an interrupted
        // poll just loops again.
        int n = ::poll(fds.data(), fds.size(), 200);
        if (n <= 0) continue;
        // i advances only past descriptors that stay in the set, because erasing shifts the next
        // entry into slot i.
        for (std::size_t i = 0; i < fds.size();) {
            if (fds[i].revents == 0) {
                ++i;
                continue;
            }
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (fds[i].fd == out_fd ? out : err).append(buf, static_cast<size_t>(got));
                ++i;
            } else if (got < 0 && errno == EINTR) {
                ++i;
            } else {
                // Zero (end of file, including a hang-up) or a non-EINTR error removes the
                // descriptor. Once both are gone the outer loop ends.
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

// Polls with WNOHANG every 5 ms instead of blocking, so the bound can be enforced. A result of 0
// means the child is still running.
int wait_child(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    int raw = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &raw, WNOHANG);
        if (r == pid) return status_of(raw);
        if (r < 0 && errno != EINTR) return -1;
        // Past the bound the child is killed and reaped with a blocking wait so no zombie remains,
        // and the hang is reported as -1.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Builds argv and envp before fork so the child only calls dup2, execve and _exit. The program
// path is used as given, with no PATH search.
pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const TempHome& home, int in_fd,
            int out_fd, int err_fd) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = home.env_block();
    auto argv_c = c_strings(argv);
    auto env_c = c_strings(envv);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // dup2 leaves the new descriptors 0 to 2 without close-on-exec, so they survive execve while
    // the O_CLOEXEC originals close. Exit code 127 marks an execve failure.
    if (pid == 0) {
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execve(argv_c[0], argv_c.data(), env_c.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

TempHome::TempHome() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template must be a writable
    // array.
    char tmpl[] = "/tmp/vessard-cli-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Entries without '=' are skipped. The filtered prefixes drop the caller's own daemon and
    // messaging variables before the home's paths are set below.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string key = entry.substr(0, eq);
        // Nothing of the caller's daemon set-up leaks into the tests.
        if (key.starts_with("KORVALITH_") || key.starts_with("KRV_") || key.starts_with("KVS_") ||
            key == "VESSARD_LOG" || key == "TIDEPOOL_ROOT") {
            continue;
        }
        env_[key] = entry.substr(eq + 1);
    }
    // Each path variable points into dir_, so the daemon's pid file, database, recordings and
    // messaging root all live in the temporary home. TIDEPOOL_ROOT is filtered above and set again
    // here.
    env_["HOME"] = dir_.string();
    env_["KORVALITH_DAEMON_PID_PATH"] = pid_path().string();
    env_["KORVALITH_DAEMON_DB_PATH"] = db_path().string();
    env_["KORVALITH_DAEMON_RECORDINGS_ROOT"] = recordings_root().string();
    env_["TIDEPOOL_ROOT"] = tidepool_root().string();
    env_["NO_COLOR"] = "1";
    // Daemons started by the tests never reach for a backend.
    env_["KRV_OFFLINE"] = "true";
}

TempHome::~TempHome() {
    // A daemon is killed only if the pid file names a process other than this test and its lock is
    // still held. That keeps a stale pid file from sending SIGKILL to an unrelated process.
    auto pid = read_pid_file(pid_path());
    auto held = pid_file_lock_held(pid_path());
    if (pid && *pid != ::getpid() && held && *held) {
        ::kill(*pid, SIGKILL);
        wait_for_exit(*pid);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Entries come out in the map's sorted key order. Skipping empty values is how env()[key] = ""
// removes a variable from the child.
std::vector<std::string> TempHome::env_block() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : env_) {
        if (!v.empty()) out.push_back(k + "=" + v);
    }
    return out;
}

fs::path vessard_binary() { return fs::path(VESSARD_BINARY_DIR) / "vessard"; }

// A build-time CLI_PROBE_PATH overrides the default location under the build directory.
fs::path probe_binary() {
#ifdef CLI_PROBE_PATH
    return CLI_PROBE_PATH;
#else
    return fs::path(VESSARD_BINARY_DIR) / "tests" / "cli" / "cli_probe";
#endif
}

RunResult run_program(const fs::path& program, const std::vector<std::string>& args, const TempHome& home,
                      const std::string& input) {
    // Empty input gives the child /dev/null, so a read sees end of file at once. Otherwise it
    // reads the write end of a pipe filled below.
    int in_fd = -1;
    int in_pipe[2] = {-1, -1};
    if (input.empty()) {
        in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        in_fd = in_pipe[0];
    }
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Every descriptor is O_CLOEXEC, so the child keeps only the dup2 copies on 0 to 2.
    pid_t pid = spawn(program, args, home, in_fd, out_pipe[1], err_pipe[1]);
    ::close(in_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The input is written and the write end closed before draining, so a child that reads to end
    // of file can finish. The write's result is discarded.
    if (in_pipe[1] >= 0) {
        (void)!::write(in_pipe[1], input.data(), input.size());
        ::close(in_pipe[1]);
    }
    RunResult r;
    // This only ends early because the parent closed its write ends above. Otherwise the pipes
    // would never report end of file and drain would run to its deadline.
    drain(out_pipe[0], err_pipe[0], r.out, r.err);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.status = wait_child(pid);
    return r;
}

// Unlike run_program, the read ends stay open in out_fd_ and err_fd_. The child's output is read
// later by wait_for_stderr and wait.
Child::Child(const fs::path& program, const std::vector<std::string>& args, const TempHome& home) {
    int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn(program, args, home, in_fd, out_pipe[1], err_pipe[1]);
    ::close(in_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

// A Child that was never waited on is killed and then reaped through wait, which also closes both
// pipes.
Child::~Child() {
    if (!waited_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

bool Child::wait_for_stderr(const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    // Text read here builds up in err_, and the search runs over all of it, so a needle split
    // across two reads is still found.
    while (err_.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{err_fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        ssize_t got = ::read(err_fd_, buf, sizeof buf);
        // End of file means the child closed stderr without printing the needle. A read error just
        // loops again until the deadline.
        if (got == 0) return false;
        if (got > 0) err_.append(buf, static_cast<size_t>(got));
    }
    return true;
}

RunResult Child::wait() {
    RunResult r;
    // Moving what wait_for_stderr already read in first keeps earlier output ahead of what drain
    // appends.
    r.out = std::move(out_);
    r.err = std::move(err_);
    drain(out_fd_, err_fd_, r.out, r.err);
    ::close(out_fd_);
    ::close(err_fd_);
    // Setting waited_ stops the destructor from killing and reaping the child again.
    r.status = wait_child(pid_);
    waited_ = true;
    return r;
}

RunResult run_on_terminal(const std::vector<std::string>& args, const TempHome& home, const std::string& prompt,
                          const std::string& answer) {
    std::vector<std::string> argv{vessard_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = home.env_block();
    auto argv_c = c_strings(argv);
    auto env_c = c_strings(envv);
    int master = -1;
    // forkpty gives the child the pseudo-terminal's slave as stdin, stdout and stderr. Everything
    // it writes, including the echoed answer, is read back from master into r.out.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        ::execve(argv_c[0], argv_c.data(), env_c.data());
        ::_exit(127);
    }
    RunResult r;
    bool answered = false;
    auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        int n = ::poll(&p, 1, 200);
        if (n <= 0) continue;
        char buf[1024];
        ssize_t got = ::read(master, buf, sizeof buf);
        if (got <= 0) break;  // EIO once the child has closed the terminal
        r.out.append(buf, static_cast<size_t>(got));
        // The answer is sent only once, on the first read where the accumulated output contains
        // the prompt.
        if (!answered && r.out.find(prompt) != std::string::npos) {
            (void)!::write(master, answer.data(), answer.size());
            answered = true;
        }
    }
    ::close(master);
    r.status = wait_child(pid);
    return r;
}

bool wait_for_daemon(const TempHome& home) {
    auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto held = pid_file_lock_held(home.pid_path());
        // The daemon counts as up only when the lock is held and the pid file can be read, so a
        // half-written pid file is not taken as a started daemon.
        if (held && *held && read_pid_file(home.pid_path())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Checks every 10 ms until is_process_alive reports the pid gone, or returns false at kChildLimit.
bool wait_for_exit(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!is_process_alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ShmSweepLock::ShmSweepLock() {
    // A fixed path outside any TempHome, so every test process on the machine locks the same file.
    // The exclusive flock is retried while interrupted by signals.
    fd_ = ::open("/tmp/vessard-cli-test-shm-sweep.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot open the shm sweep lock");
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// Closing the descriptor releases the flock.
ShmSweepLock::~ShmSweepLock() {
    if (fd_ >= 0) ::close(fd_);
}

// The child is reaped before returning, so the pid no longer names a process at that point.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Reads in binary mode, so the bytes come back unchanged.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// Creates missing parent directories first and truncates any existing file.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace vessard::cli::test

// Real SIGTERM and SIGINT sent to a child process that installed the
// shutdown signals: the capture's log line, the broadcast, the latch and the
// keeper's value, and that neither signal kills the process.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The child, with its standard output on a pipe read line by line.
class Child {
public:
    Child() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        char* argv[] = {const_cast<char*>(SHUTDOWN_CHILD), nullptr};
        int rc = posix_spawn(&pid_, SHUTDOWN_CHILD, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // Lines up to and including the first that starts with `prefix`; stops
    // with what it has after 30 s (a hang) or at the end of the output.
    std::vector<std::string> read_until(const std::string& prefix) {
        std::vector<std::string> lines;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                lines.push_back(buffer_.substr(0, nl));
                buffer_.erase(0, nl + 1);
                all_.push_back(lines.back());
                if (lines.back().rfind(prefix, 0) == 0) return lines;
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return lines;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return lines;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void signal(int signo) { ASSERT_EQ(::kill(pid_, signo), 0); }
    // The exit status, or -signal when a signal ended the child.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    const std::vector<std::string>& all() const { return all_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<std::string> all_;
};

bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; });
}
bool has_suffix(const std::vector<std::string>& lines, const std::string& suffix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

const std::string kCaptureLog = " INFO vessard::lifecycle::shutdown: shutdown signal received signal=";

}  // namespace

TEST(ShutdownSignals, RealSignalsAreCapturedLoggedBroadcastAndKept) {
    Child child;
    auto start = child.read_until("ready");
    ASSERT_TRUE(has(start, "ready")) << joined(child.all());

    // One SIGTERM: one log line, then the broadcast; a subscription taken
    // afterwards sees it at once, and so does a keeper started afterwards.
    child.signal(SIGTERM);
    auto phase1 = child.read_until("phase 2");
    ASSERT_TRUE(has(phase1, "phase 2")) << joined(child.all());
    ASSERT_GE(phase1.size(), 2u);
    EXPECT_EQ(phase1[0].rfind("LOG ", 0), 0u) << "the capture logs before it broadcasts:\n" << joined(phase1);
    EXPECT_TRUE(has_suffix({phase1[0]}, kCaptureLog + "Sigterm")) << phase1[0];
    EXPECT_EQ(phase1[1], "broadcast Sigterm");
    EXPECT_TRUE(has(phase1, "late Sigterm")) << joined(phase1);
    EXPECT_TRUE(has(phase1, "late keeper Sigterm")) << joined(phase1);

    // SIGINT and SIGTERM back to back (both may be pending at once): each is
    // logged and broadcast once, and neither ends the process.
    child.signal(SIGINT);
    child.signal(SIGTERM);
    auto phase2 = child.read_until("done");
    ASSERT_TRUE(has(phase2, "done")) << joined(child.all());
    EXPECT_TRUE(has_suffix(phase2, kCaptureLog + "Sigint")) << joined(phase2);
    EXPECT_TRUE(has_suffix(phase2, kCaptureLog + "Sigterm")) << joined(phase2);
    EXPECT_TRUE(has(phase2, "broadcast Sigint")) << joined(phase2);
    EXPECT_TRUE(has(phase2, "broadcast Sigterm")) << joined(phase2);
    // The keeper subscribed before any signal keeps the first one.
    EXPECT_TRUE(has(phase2, "early keeper Sigterm")) << joined(phase2);
    EXPECT_EQ(child.wait(), 0) << joined(child.all());
    auto logs = std::count_if(child.all().begin(), child.all().end(),
                              [](const std::string& l) { return l.rfind("LOG ", 0) == 0; });
    EXPECT_EQ(logs, 3) << joined(child.all());
}

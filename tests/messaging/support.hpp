// Helpers of the messaging tests: an isolated layer root per test (through
// the TIDEPOOL_ROOT override), forked children and patterned payloads.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "messaging/src/tidepool.hpp"

namespace tptest {

// A fresh runtime directory for one test, published through TIDEPOOL_ROOT so
// forked and exec'd children use it too. Removes everything on destruction.
class IsolatedRoot {
public:
    IsolatedRoot() {
        char tmpl[] = "/tmp/tidepool-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::setenv(tidepool::kRootEnvVar, (dir_ / "layer").c_str(), 1);
        config_ = tidepool::Config::from_env();
    }
    ~IsolatedRoot() {
        for (const auto& n : shm_entries()) ::unlink(("/dev/shm/" + n).c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        ::unsetenv(tidepool::kRootEnvVar);
    }
    const tidepool::Config& config() const { return config_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Names in /dev/shm that belong to this root.
    std::vector<std::string> shm_entries(const std::string& extra_prefix = "") const {
        std::vector<std::string> out;
        if (DIR* d = ::opendir("/dev/shm")) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n.rfind(config_.shm_prefix + extra_prefix, 0) == 0) out.push_back(n);
            }
            ::closedir(d);
        }
        return out;
    }

private:
    std::filesystem::path dir_;
    tidepool::Config config_;
};

// A shared-memory segment of one page named `name`, as the layer would leave it.
inline void write_shm(const std::string& name) {
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0) return;
    (void)!::ftruncate(fd, 4096);
    ::close(fd);
}

// A forked child running `body`; its return value is the exit status.
class Child {
public:
    explicit Child(std::function<int()> body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int rc = 99;
            try {
                rc = body();
            } catch (...) {
                rc = 98;
            }
            ::_exit(rc);
        }
    }
    Child(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Exit status, or 128 + signal.
    int wait() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    void kill(int sig = SIGKILL) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A one-way pipe for small progress reports from a child.
class Pipe {
public:
    Pipe() {
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void put(uint64_t v) { (void)!::write(fds_[1], &v, sizeof v); }
    // Blocks for the next value; false at end of stream.
    bool get(uint64_t& v) { return ::read(fds_[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v); }
    void close_read() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2];
};

// Polls `pred` until it holds or the (generous) deadline passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Payload: publisher id, sequence number, then a pattern of both.
inline size_t pattern_len(uint32_t seq) { return 8 + (seq * 37) % 3000; }
inline void fill_pattern(std::byte* p, size_t len, uint32_t pub, uint32_t seq) {
    std::memcpy(p, &pub, 4);
    std::memcpy(p + 4, &seq, 4);
    for (size_t i = 8; i < len; ++i) p[i] = static_cast<std::byte>((pub * 31 + seq * 7 + i) & 0xff);
}
inline bool check_pattern(const std::byte* p, size_t len, uint32_t& pub, uint32_t& seq) {
    if (len < 8) return false;
    std::memcpy(&pub, p, 4);
    std::memcpy(&seq, p + 4, 4);
    if (len != pattern_len(seq)) return false;
    for (size_t i = 8; i < len; ++i)
        if (p[i] != static_cast<std::byte>((pub * 31 + seq * 7 + i) & 0xff)) return false;
    return true;
}

// Publishes `count` patterned samples; returns 0 on success.
inline int publish_pattern(tidepool::Publisher& pub, uint32_t id, uint32_t first, uint32_t count, Pipe* progress = nullptr) {
    for (uint32_t seq = first; seq < first + count; ++seq) {
        auto s = pub.loan(pattern_len(seq));
        if (!s) return 10;
        fill_pattern(s->payload().data(), s->payload().size(), id, seq);
        auto sent = std::move(*s).send();
        if (!sent) return 11;
        if (progress != nullptr) progress->put(seq + 1);
    }
    return 0;
}

}  // namespace tptest

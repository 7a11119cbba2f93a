/*
 * Runs encoder child processes and writes the concat lists that join encoded segments. spawn_child
 * resolves the program along PATH and forks and execs it. The child's stderr flows back through
 * one pipe, and a second pipe reports the child's errno if setup or exec fails. run_child drains
 * stderr into a bounded tail, then waits for the exit through a pidfd or by polling. Its
 * ChildGuard kills and reaps the child if the coroutine stops early. run_ffmpeg and
 * concat_segments check the exit status and output sizes on top of run_child. concat_segments
 * first writes a list of quoted absolute paths and durations next to the output, and removes it
 * once the child has ended.
 */
#include "vessard/src/encoding/ffmpeg_runner.hpp"

#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/child_process.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

extern char** environ;

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace vessard::encoding {

namespace {

using vessard_shared::process::Fd;

// --- program lookup ----------------------------------------------------------------

bool is_executable_file(const std::string& path, int& err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        err = errno;
        return false;
    }
    // A directory or other non-regular file reports EACCES, so resolve_program treats it as
    // present but unusable.
    if (!S_ISREG(st.st_mode)) {
        err = EACCES;
        return false;
    }
    if (::access(path.c_str(), X_OK) != 0) {
        err = errno;
        return false;
    }
    return true;
}

// The file to execute for `program`, as execvp would pick it: a program with a
// slash is used as it is; otherwise the first executable regular file of that
// name in the PATH directories (an empty entry meaning the current directory).
std::expected<std::string, int> resolve_program(const std::string& program) {
    // An empty name never resolves.
    if (program.empty()) return std::unexpected(ENOENT);
    if (program.find('/') != std::string::npos) return program;
    const char* env = std::getenv("PATH");
    // With PATH unset, a fixed default list is searched.
    std::string path_var = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    // ENOENT is reported unless some candidate existed but was unusable; then EACCES wins,
    // whatever position that directory had.
    int best_err = ENOENT;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = path_var.find(':', start);
        // For PATH "/a::/b" and program "ffmpeg", the candidates are /a/ffmpeg, ffmpeg and
        // /b/ffmpeg, in that order.
        std::string dir = path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = dir.empty() ? program : dir + "/" + program;
        int err = 0;
        if (is_executable_file(candidate, err)) return candidate;
        if (err == EACCES) best_err = EACCES;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::unexpected(best_err);
}

// --- the child ---------------------------------------------------------------------

// Kills and reaps the child unless it has been reaped already. Runs when the
// waiting task ends for any reason, including an abort.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    // pid_ ≤ 0 marks a child already reaped, so a pid the kernel may have reused is never
    // signalled.
    ~ChildGuard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Retries on EINTR so the killed child does not stay a zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t pid() const { return pid_; }
    // Reaps without waiting; true when the child has ended (status set).
    std::expected<bool, int> try_reap(int& status) {
        for (;;) {
            // With WNOHANG, waitpid returns 0 while the child still runs.
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return true;
            }
            if (r == 0) return false;
            if (errno == EINTR) continue;
            int err = errno;
            if (err == ECHILD) pid_ = -1;  // gone already; nothing left to reap
            return std::unexpected(err);
        }
    }
    std::expected<void, int> reap_blocking(int& status) {
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) {
                pid_ = -1;
                return {};
            }
            if (errno == EINTR) continue;
            int err = errno;
            if (err == ECHILD) pid_ = -1;
            return std::unexpected(err);
        }
    }

private:
    pid_t pid_;
};

struct Spawned {
    pid_t pid = -1;
    Fd stderr_read;
};

// The daemon's environment for a child, with kChildMallocTunables added when
// the daemon's own environment sets no GLIBC_TUNABLES.
struct ChildEnv {
    // The pointers are taken only once store is complete, because growing store could move its
    // strings and leave the pointers dangling.
    std::vector<std::string> store;
    std::vector<char*> pointers;
};

ChildEnv child_environment() {
    ChildEnv env;
    bool tunables_set = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        env.store.emplace_back(*e);
        if (env.store.back().starts_with("GLIBC_TUNABLES=")) tunables_set = true;
    }
    // A GLIBC_TUNABLES the daemon already has is passed through unchanged instead of being
    // overridden.
    if (!tunables_set) env.store.push_back(std::string("GLIBC_TUNABLES=") + kChildMallocTunables);
    env.pointers.reserve(env.store.size() + 1);
    for (auto& v : env.store) env.pointers.push_back(v.data());
    env.pointers.push_back(nullptr);
    return env;
}

// fork + execve. The child: default signal mask and SIGPIPE, its own process
// group (so a terminal's Ctrl-C reaches the daemon, not the encodes the
// daemon's ordered shutdown still needs), nice 10 when asked, stdin and
// stdout on /dev/null, stderr into the pipe, no other inherited descriptors,
// the daemon's environment with the malloc tunables of child_environment.
std::expected<Spawned, int> spawn_child(const FfmpegCommand& cmd) {
    // The PATH search happens in the parent, so the child only has to call execve.
    auto resolved = resolve_program(cmd.program);
    if (!resolved) return std::unexpected(resolved.error());

    std::vector<std::string> argv_store;
    argv_store.reserve(cmd.args.size() + 1);
    // argv[0] is the name as given, not the resolved path.
    argv_store.push_back(cmd.program);
    for (const auto& a : cmd.args) argv_store.push_back(a);
    std::vector<char*> argv;
    argv.reserve(argv_store.size() + 1);
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // All argv and environment arrays are built before fork, since the child must not allocate.
    ChildEnv env = child_environment();

    Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return std::unexpected(errno);
    auto err_pipe = vessard_shared::process::make_pipe();
    if (!err_pipe) return std::unexpected(err_pipe.error().value());
    Fd err_read = std::move(err_pipe->read), err_write = std::move(err_pipe->write);
    auto exec_pipe = vessard_shared::process::make_pipe();
    if (!exec_pipe) return std::unexpected(exec_pipe.error().value());
    Fd exec_read = std::move(exec_pipe->read), exec_write = std::move(exec_pipe->write);

    // Raw pointers and ints are copied out first, so the child touches no owning objects.
    const char* path = resolved->c_str();
    const bool lower = cmd.lower_priority;
    const int null_fd = devnull.get();
    const int err_fd = err_write.get();
    const int exec_fd = exec_write.get();

    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::setpgid(0, 0);
        if (lower) lower_child_priority();
        if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
            ::dup2(err_fd, STDERR_FILENO) < 0) {
            int e = errno;
            // The errno reaches the parent through the exec pipe; exit code 127 follows.
            [[maybe_unused]] auto n = ::write(exec_fd, &e, sizeof e);
            ::_exit(127);
        }
        // Every other descriptor closes on exec (the exec-error pipe included).
        ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        ::execve(path, argv.data(), env.pointers.data());
        // Reached only when execve failed.
        int e = errno;
        [[maybe_unused]] auto n = ::write(exec_fd, &e, sizeof e);
        ::_exit(127);
    }

    // Parent.
    exec_write.reset();
    // The parent's copies of the write ends must close, or the read below and the stderr drain in
    // run_child would never see EOF.
    err_write.reset();
    // The parent closes its own /dev/null descriptor, which the child no longer needs from it.
    devnull.reset();
    int child_err = 0;
    ssize_t n;
    do {
        // Returns 0 bytes (EOF) on a successful exec, or the child's errno when setup or exec
        // failed.
        n = ::read(exec_read.get(), &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    // A failed child has already exited with code 127; it is reaped here so no zombie remains, and
    // its errno is returned.
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(child_err);
    }
    return Spawned{pid, std::move(err_read)};
}

// Keeps the last kStderrTailBytes bytes appended.
void append_tail(std::string& tail, const char* data, std::size_t n) {
    // A read at least as long as the limit replaces the tail with its own last bytes. Otherwise
    // the read is appended and the front trimmed, so the tail never exceeds kStderrTailBytes.
    if (n >= kStderrTailBytes) {
        tail.assign(data + (n - kStderrTailBytes), kStderrTailBytes);
        return;
    }
    tail.append(data, n);
    if (tail.size() > kStderrTailBytes) tail.erase(0, tail.size() - kStderrTailBytes);
}

// Turns cancellation into an exception, so the coroutine unwinds and ChildGuard kills the child.
[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// The last-component name used by concat_list_path.
std::string file_name_or(const fs::path& p, const char* fallback) {
    // An output such as "out/" has an empty filename, which gives "out/concat_list.concat.txt" in
    // concat_list_path.
    auto name = p.filename();
    if (name.empty() || name == "." || name == "..") return fallback;
    return name.string();
}

}  // namespace

// Who 0 means the calling process; run in the child after fork, this changes the child's priority
// only.
void lower_child_priority() noexcept { ::setpriority(PRIO_PROCESS, 0, kChildNice); }

runtime::Task<std::expected<ChildExit, IoError>> run_child(FfmpegCommand cmd) {
    auto spawned = spawn_child(cmd);
    if (!spawned) co_return std::unexpected(IoError::from_errno(spawned.error()));
    // From here on, any return or exception kills and reaps the child.
    ChildGuard child(spawned->pid);

    auto executor = co_await asio::this_coro::executor;
    ChildExit exit;

    // Drain standard error until every writer has closed it.
    {
        // release hands descriptor ownership to the stream, which closes it at the end of this
        // block.
        asio::posix::stream_descriptor err_stream(executor, spawned->stderr_read.release());
        std::array<char, 16384> buf;
        for (;;) {
            boost::system::error_code ec;
            std::size_t n =
                co_await err_stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            // Bytes read together with an error are still kept in the tail.
            if (n > 0) append_tail(exit.stderr_tail, buf.data(), n);
            if (ec == asio::error::operation_aborted) throw_aborted();
            // EOF comes once every writer has closed the pipe, normally when the child exits.
            if (ec == asio::error::eof) break;
            if (ec) co_return std::unexpected(IoError::from_code(std::error_code(ec.value(), std::generic_category())));
        }
    }

    // Wait for the exit: the pidfd turns readable when the child ends.
    int status = 0;
    // On failure open_pidfd gives -1, which leaves pidfd empty and selects the polling path.
    Fd pidfd(open_pidfd(child.pid()));
    if (pidfd) {
        asio::posix::stream_descriptor pid_stream(executor, pidfd.release());
        for (;;) {
            // The child is reaped before each wait, so one that already exited is not waited for.
            auto reaped = child.try_reap(status);
            if (!reaped) co_return std::unexpected(IoError::from_errno(reaped.error()));
            if (*reaped) break;
            boost::system::error_code ec;
            co_await pid_stream.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) throw_aborted();
            if (ec) co_return std::unexpected(IoError::from_code(std::error_code(ec.value(), std::generic_category())));
        }
    } else {
        // No pidfd on this kernel: poll the exit.
        for (;;) {
            auto reaped = child.try_reap(status);
            if (!reaped) co_return std::unexpected(IoError::from_errno(reaped.error()));
            if (*reaped) break;
            // Polls every 5 ms.
            co_await runtime::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // This is the raw wait status, which is 0 only for a normal exit with code 0.
    exit.wait_status = status;
    co_return exit;
}

runtime::Task<std::expected<OutputSizes, TranscodeError>> run_ffmpeg(FfmpegCommand cmd, fs::path lossy_output,
                                                                     std::optional<fs::path> lossless_output) {
    // Copied because cmd is moved into run_child but the name is needed for a spawn error.
    std::string program = cmd.program;
    auto done = co_await run_child(std::move(cmd));
    if (!done) co_return std::unexpected(TranscodeError::spawn(program, done.error()));
    // Any non-zero status, from an exit code or a signal, becomes an error carrying the stderr
    // tail.
    if (done->wait_status != 0) {
        co_return std::unexpected(TranscodeError::exited(done->wait_status, lossy_text(done->stderr_tail)));
    }
    OutputSizes sizes;
    // Outputs are checked only after a clean exit; a missing or empty file is an error.
    auto lossy = check_output_nonempty(lossy_output);
    if (!lossy) co_return std::unexpected(lossy.error());
    sizes.lossy = *lossy;
    if (lossless_output) {
        auto lossless = check_output_nonempty(*lossless_output);
        if (!lossless) co_return std::unexpected(lossless.error());
        sizes.lossless = *lossless;
    }
    co_return sizes;
}

runtime::Task<std::expected<std::uint64_t, TranscodeError>> concat_segments(std::string program,
                                                                            std::vector<fs::path> segments,
                                                                            std::vector<std::int64_t> durations,
                                                                            fs::path output) {
    if (segments.empty()) co_return std::unexpected(TranscodeError::empty_segment_list());
    if (auto r = ensure_parent_dir(output); !r) co_return std::unexpected(r.error());
    fs::path list = concat_list_path(output);
    std::vector<ConcatListEntry> entries;
    entries.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::optional<std::int64_t> d;
        // durations may be shorter than segments; entries beyond its end get no duration line.
        if (i < durations.size()) d = durations[i];
        entries.push_back(ConcatListEntry{segments[i], d});
    }
    if (auto r = write_concat_list(list, entries); !r) co_return std::unexpected(r.error());

    // The destructor removes the list on any exit from the scope, including a cancellation
    // exception, and ignores removal errors.
    struct RemoveList {
        fs::path path;
        ~RemoveList() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    };
    std::expected<ChildExit, IoError> done;
    {
        // The list is removed as soon as the child is done, before its status is examined.
        RemoveList remove_list{list};
        // "-safe 0" lets the concat demuxer accept the absolute paths written in the list, and "-c
        // copy" joins the segments without re-encoding.
        FfmpegCommand cmd{program,
                          {"-y", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i",
                           list.string(), "-c", "copy", output.string()},
                          /*lower_priority=*/false};
        done = co_await run_child(std::move(cmd));
    }
    if (!done) co_return std::unexpected(TranscodeError::spawn(program, done.error()));
    if (done->wait_status != 0) {
        co_return std::unexpected(TranscodeError::exited(done->wait_status, lossy_text(done->stderr_tail)));
    }
    // Yields the joined file's size in bytes.
    co_return check_output_nonempty(output);
}

fs::path concat_list_path(const fs::path& output) {
    std::string name = file_name_or(output, "concat_list") + ".concat.txt";
    fs::path parent = output.parent_path();
    if (parent.empty()) return fs::path(name);
    return parent / name;
}

std::expected<std::string, TranscodeError> concat_list_line(const fs::path& path) {
    const std::string& raw = path.native();
    // A line break or NUL would split or cut the line-based list, so such a path is rejected.
    if (raw.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return std::unexpected(TranscodeError::io(
            path, IoError::other("path contains a carriage return, line feed or NUL byte and cannot be listed "
                                 "safely in a concat list")));
    }
    fs::path absolute = path;
    // A relative path is made absolute against the current directory.
    if (path.is_relative()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return std::unexpected(TranscodeError::io(path, IoError::from_code(ec)));
        absolute = cwd / path;
    }
    std::string text = lossy_text(absolute.native());
    std::string quoted;
    quoted.reserve(text.size() + 8);
    for (char c : text) {
        // A quote is written as close-quote, escaped quote, reopen: /v/it's.mp4 becomes file
        // '/v/it'\''s.mp4'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    return fmt::format("file '{}'", quoted);
}

std::string concat_duration_line(std::int64_t duration_us) {
    // For example, 1,500,000 becomes "duration 1.500000" and 33,367 becomes "duration 0.033367".
    std::int64_t secs = duration_us / 1'000'000;
    std::int64_t micros = duration_us % 1'000'000;
    if (micros < 0) micros = -micros;
    return fmt::format("duration {}.{:06}", secs, micros);
}

std::expected<void, TranscodeError> write_concat_list(const fs::path& list_path,
                                                      const std::vector<ConcatListEntry>& entries) {
    // O_TRUNC overwrites any list left from an earlier run; mode 0666 is narrowed by the umask.
    Fd fd(::open(list_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(TranscodeError::io(list_path, IoError::from_errno(errno)));
    // Loops over short writes and retries on EINTR.
    auto write_all = [&](const std::string& s) -> std::expected<void, TranscodeError> {
        const char* p = s.data();
        std::size_t left = s.size();
        while (left > 0) {
            ssize_t n = ::write(fd.get(), p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(TranscodeError::io(list_path, IoError::from_errno(errno)));
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return {};
    };
    for (const auto& e : entries) {
        auto line = concat_list_line(e.path);
        if (!line) return std::unexpected(line.error());
        std::string text = std::move(*line);
        text.push_back('\n');
        // A duration line follows the file line it belongs to.
        if (e.duration_us) {
            text += concat_duration_line(*e.duration_us);
            text.push_back('\n');
        }
        if (auto r = write_all(text); !r) return r;
    }
    return {};
}

std::expected<void, TranscodeError> ensure_parent_dir(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    // This also succeeds when the directories already exist.
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(TranscodeError::io(parent, IoError::from_code(ec)));
    return {};
}

std::expected<std::uint64_t, TranscodeError> check_output_nonempty(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        // A missing file and an empty file (size zero, checked below) both report missing_output;
        // other stat errors report an I/O error.
        if (err == ENOENT) return std::unexpected(TranscodeError::missing_output(path));
        return std::unexpected(TranscodeError::io(path, IoError::from_errno(err)));
    }
    if (st.st_size <= 0) return std::unexpected(TranscodeError::missing_output(path));
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace vessard::encoding

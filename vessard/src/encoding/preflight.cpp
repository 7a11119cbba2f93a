#include "vessard/src/encoding/preflight.hpp"

#include "vessard/src/pipeline/io_error.hpp"
#include "vessard_shared/src/child_process.hpp"
#include "vessard_shared/src/config/text.hpp"
#include "vessard_shared/src/ffmpeg.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vessard::encoding {
namespace {

namespace fs = std::filesystem;
namespace text = vessard_shared::config::text;
namespace process = vessard_shared::process;

constexpr std::string_view kVersionPrefix = "ffmpeg version ";
constexpr std::size_t kFrameBytes = 384;  // one 16x16 yuv420p frame
constexpr long long kMicrosPerSecond = 1'000'000;
// The frame-timing option of ffmpeg 5.1 and later.
constexpr std::string_view kNewerFrameSyncArg = "-fps_mode";

std::error_code errno_code(int err) { return {err, std::system_category()}; }

std::string io_text(const std::error_code& code) { return pipeline::IoError::from_code(code).display(); }

// Reads every given descriptor to end of file (all at once, so the child
// never blocks on a full pipe).
void drain(std::vector<std::pair<int, std::string*>> sources) {
    std::vector<pollfd> fds;
    for (auto& [fd, sink] : sources) fds.push_back(pollfd{fd, POLLIN, 0});
    std::size_t open = fds.size();
    char buf[8192];
    while (open > 0) {
        const int rc = ::poll(fds.data(), fds.size(), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sources[i].second->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// A started child whose captured streams are read to their end by collect().
struct Child {
    pid_t pid = -1;
    process::Fd out;  // read end of standard output, when captured
    process::Fd err;  // read end of standard error
    std::string out_bytes;
    std::string err_bytes;
    std::expected<int, std::error_code> waited{std::unexpect, std::error_code()};
};

// Reads the captured streams of every child to end of file, then waits for
// each (so no child blocks on a full pipe while another is waited for).
void collect(std::vector<Child*> children) {
    std::vector<std::pair<int, std::string*>> sources;
    for (Child* c : children) {
        if (c->out) sources.emplace_back(c->out.get(), &c->out_bytes);
        if (c->err) sources.emplace_back(c->err.get(), &c->err_bytes);
    }
    drain(std::move(sources));
    for (Child* c : children) {
        c->out.reset();
        c->err.reset();
        c->waited = process::wait(c->pid);
    }
}

// `binary -hide_banner -version`, standard output and error captured.
std::expected<Child, std::error_code> start_version_run(const std::string& program) {
    auto out = process::make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = process::make_pipe();
    if (!err) return std::unexpected(err.error());
    const process::SpawnOptions streams{.in = {}, .out = {out->write.get()}, .err = {err->write.get()}};
    auto pid = process::spawn(program, {"-hide_banner", "-version"}, streams);
    if (!pid) return std::unexpected(pid.error());
    Child child;
    child.pid = *pid;
    child.out = std::move(out->read);
    child.err = std::move(err->read);
    return child;
}

// The test encode with the given arguments: one frame on standard input, then
// end of input; standard error captured.
std::expected<Child, std::error_code> start_test_run(const std::string& program, const std::vector<std::string>& args,
                                                     const std::string& frame) {
    auto in = process::make_pipe();
    if (!in) return std::unexpected(in.error());
    auto err = process::make_pipe();
    if (!err) return std::unexpected(err.error());
    const process::SpawnOptions streams{.in = {in->read.get()}, .out = {}, .err = {err->write.get()}};
    auto pid = process::spawn(program, args, streams);
    if (!pid) return std::unexpected(pid.error());
    in->read.reset();
    // The pipe holds far more than one frame, so this never waits on the
    // child; a child that is gone already makes it fail, which is ignored.
    process::write_ignoring_failure(in->write.get(), frame.data(), frame.size());
    in->write.reset();
    Child child;
    child.pid = *pid;
    child.err = std::move(err->read);
    return child;
}

// Both encoders through one input: libx264 into the MP4 at `output`, lossless
// libx264rgb into the null muxer.
std::vector<std::string> test_run_args(std::string_view frame_sync, const std::string& time_base,
                                       const std::string& timescale, const std::string& output) {
    std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                                     "yuv420p", "-video_size", "16x16", "-i", "-"};
    // Each output starts the same way: the input's video, pass-through frame
    // timing, the microsecond encoder time base.
    const auto add_output = [&](std::initializer_list<std::string> rest) {
        args.insert(args.end(), {"-map", "0:v", std::string(frame_sync), "passthrough", "-enc_time_base", time_base});
        args.insert(args.end(), rest);
    };
    add_output({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-video_track_timescale", timescale,
                output});
    add_output({"-c:v", "libx264rgb", "-pix_fmt", "rgb24", "-qp", "0", "-preset", "ultrafast", "-f", "null", "-"});
    return args;
}

void remove_ignoring_failure(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A private directory for the test output, removed with its content on
// scope exit.
class PrivateDir {
public:
    // In TMPDIR, else /tmp; mode 0700 (mkdtemp).
    static std::expected<PrivateDir, FfmpegError> create() {
        fs::path base = text::env_text("TMPDIR").value_or("/tmp");
        std::string templ = (base / "krv_ffmpeg_preflight_XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(FfmpegError::temp_dir(base, errno_code(errno)));
        return PrivateDir(fs::path(templ));
    }
    PrivateDir(PrivateDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    PrivateDir& operator=(PrivateDir&&) = delete;
    ~PrivateDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    explicit PrivateDir(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i` (the text went through
// lossy_utf8 first) and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : 4;
    if (i + static_cast<std::size_t>(len) > s.size()) len = static_cast<int>(s.size() - i);
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return c;
}

std::string display_path(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::string debug_quoted_path(const fs::path& p) { return text::debug_quoted(display_path(p)); }

std::string debug_io(const std::error_code& code) {
    return fmt::format("Os {{ code: {}, message: {} }}", code.value(), text::debug_quoted(code.message()));
}

}  // namespace

FfmpegError FfmpegError::not_found(fs::path binary, std::error_code source) {
    FfmpegError e;
    e.kind_ = Kind::NotFound;
    e.binary_ = std::move(binary);
    e.source_ = source;
    return e;
}

FfmpegError FfmpegError::incompatible(fs::path binary, std::string version, std::string_view frame_sync_arg,
                                      std::string stderr_tail) {
    FfmpegError e;
    e.kind_ = Kind::Incompatible;
    e.binary_ = std::move(binary);
    e.version_ = std::move(version);
    e.frame_sync_arg_ = frame_sync_arg;
    e.stderr_tail_ = std::move(stderr_tail);
    return e;
}

FfmpegError FfmpegError::temp_dir(fs::path dir, std::error_code source) {
    FfmpegError e;
    e.kind_ = Kind::TempDir;
    e.dir_ = std::move(dir);
    e.source_ = source;
    return e;
}

std::string FfmpegError::display() const {
    switch (kind_) {
        case Kind::NotFound:
            return fmt::format(
                "ffmpeg not found: could not run `{}` ({}). Install ffmpeg (>= 4.0, built with libx264) and ensure "
                "it is on PATH.",
                display_path(binary_), io_text(source_));
        case Kind::Incompatible:
            return fmt::format(
                "ffmpeg at `{}` (version {}) is incompatible: a required capability was rejected. The daemon needs "
                "passthrough frame timing (drop-free, frame-accurate encoding; spelled `{}` on this build) and the "
                "libx264 / libx264rgb encoders. Install a compatible ffmpeg (>= 4.0 with libx264). ffmpeg "
                "reported:\n{}",
                display_path(binary_), version_, frame_sync_arg_, stderr_tail_);
        case Kind::TempDir:
            return fmt::format("could not create a private directory for the ffmpeg preflight in `{}` ({})",
                               display_path(dir_), io_text(source_));
    }
    return {};
}

std::string FfmpegError::debug() const {
    switch (kind_) {
        case Kind::NotFound:
            return fmt::format("NotFound {{ binary: {}, source: {} }}", debug_quoted_path(binary_), debug_io(source_));
        case Kind::Incompatible:
            return fmt::format("Incompatible {{ binary: {}, version: {}, frame_sync_arg: {}, stderr_tail: {} }}",
                               debug_quoted_path(binary_), text::debug_quoted(version_),
                               text::debug_quoted(frame_sync_arg_), text::debug_quoted(stderr_tail_));
        case Kind::TempDir:
            return fmt::format("TempDir {{ dir: {}, source: {} }}", debug_quoted_path(dir_), debug_io(source_));
    }
    return {};
}

std::string parse_ffmpeg_version(std::string_view stdout_bytes) {
    const std::string decoded = text::lossy_utf8(stdout_bytes);
    std::string_view line(decoded);
    if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kVersionPrefix)) return "unknown";
    std::string_view rest = line.substr(kVersionPrefix.size());
    std::size_t i = 0;
    std::size_t word_start = std::string_view::npos;
    while (i < rest.size()) {
        const std::size_t at = i;
        const char32_t c = next_code_point(rest, i);
        if (is_unicode_space(c)) {
            if (word_start != std::string_view::npos) return std::string(rest.substr(word_start, at - word_start));
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start == std::string_view::npos) return "unknown";
    return std::string(rest.substr(word_start));
}

std::string stderr_tail_text(std::string_view stderr_bytes, std::size_t max_bytes) {
    if (stderr_bytes.size() > max_bytes) stderr_bytes = stderr_bytes.substr(stderr_bytes.size() - max_bytes);
    return text::lossy_utf8(stderr_bytes);
}

std::expected<std::string, FfmpegError> probe_ffmpeg(const fs::path& binary) {
    const std::string program = binary.string();

    // 1. Version run. A binary that cannot be started stops everything here.
    auto version_run = start_version_run(program);
    if (!version_run) return std::unexpected(FfmpegError::not_found(binary, version_run.error()));

    // 3.-5. Input frame, time base, private output path.
    const std::string frame(kFrameBytes, static_cast<char>(0x80));
    const std::string time_base = fmt::format("1:{}", kMicrosPerSecond);
    const std::string timescale = fmt::format("{}", kMicrosPerSecond);
    auto dir = PrivateDir::create();
    if (!dir) {
        collect({&*version_run});
        if (!version_run->waited) return std::unexpected(FfmpegError::not_found(binary, version_run->waited.error()));
        return std::unexpected(std::move(dir.error()));
    }
    const fs::path output = dir->path() / fmt::format("krv_ffmpeg_preflight_{}.mp4", ::getpid());
    const auto test_args = [&](std::string_view frame_sync) {
        return test_run_args(frame_sync, time_base, timescale, output.string());
    };

    // 6.-9. The three runs are independent but for the test run's frame-timing
    // option: while the version run and the frame-timing probe run, the test
    // run goes ahead with the newer spelling, and is run again with the
    // probe's answer when that differs.
    std::string_view frame_sync;
    std::jthread frame_sync_probe([&] { frame_sync = vessard_shared::ffmpeg::passthrough_frame_sync_arg(program); });
    auto test_run = start_test_run(program, test_args(kNewerFrameSyncArg), frame);
    if (test_run) {
        collect({&*version_run, &*test_run});
    } else {
        collect({&*version_run});
    }
    frame_sync_probe.join();
    remove_ignoring_failure(output);  // 10.

    if (!version_run->waited) return std::unexpected(FfmpegError::not_found(binary, version_run->waited.error()));
    // 2. The exit status is not looked at; only the first line counts.
    const std::string version = parse_ffmpeg_version(version_run->out_bytes);

    if (frame_sync != kNewerFrameSyncArg) {
        test_run = start_test_run(program, test_args(frame_sync), frame);
        if (test_run) collect({&*test_run});
        remove_ignoring_failure(output);  // 10.
    }
    if (!test_run) return std::unexpected(FfmpegError::not_found(binary, test_run.error()));
    // 11.-13.
    if (!test_run->waited) return std::unexpected(FfmpegError::not_found(binary, test_run->waited.error()));
    if (WIFEXITED(*test_run->waited) && WEXITSTATUS(*test_run->waited) == 0) return version;
    return std::unexpected(
        FfmpegError::incompatible(binary, version, frame_sync, stderr_tail_text(test_run->err_bytes)));
}

}  // namespace vessard::encoding

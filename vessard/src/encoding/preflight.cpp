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
#include <optional>
#include <string>
#include <vector>

namespace vessard::encoding {
namespace {

namespace fs = std::filesystem;
namespace text = vessard_shared::config::text;
namespace process = vessard_shared::process;

constexpr std::string_view kVersionPrefix = "ffmpeg version ";
constexpr std::size_t kFrameBytes = 384;  // one 16x16 yuv420p frame
constexpr long long kMicrosPerSecond = 1'000'000;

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

    // 1. Version run.
    std::string version_out, version_err;
    {
        auto out = process::make_pipe();
        if (!out) return std::unexpected(FfmpegError::not_found(binary, out.error()));
        auto err = process::make_pipe();
        if (!err) return std::unexpected(FfmpegError::not_found(binary, err.error()));
        const process::SpawnOptions streams{.in = {}, .out = {out->write.get()}, .err = {err->write.get()}};
        auto pid = process::spawn(program, {"-hide_banner", "-version"}, streams);
        out->write.reset();
        err->write.reset();
        if (!pid) return std::unexpected(FfmpegError::not_found(binary, pid.error()));
        drain({{out->read.get(), &version_out}, {err->read.get(), &version_err}});
        if (auto waited = process::wait(*pid); !waited) {
            return std::unexpected(FfmpegError::not_found(binary, waited.error()));
        }
    }
    // 2. The exit status is not looked at; only the first line counts.
    const std::string version = parse_ffmpeg_version(version_out);

    // 3.-5. Input frame, time base, private output path.
    const std::string frame(kFrameBytes, static_cast<char>(0x80));
    const std::string time_base = fmt::format("1:{}", kMicrosPerSecond);
    const std::string timescale = fmt::format("{}", kMicrosPerSecond);
    auto dir = PrivateDir::create();
    if (!dir) return std::unexpected(std::move(dir.error()));
    const fs::path output = dir->path() / fmt::format("krv_ffmpeg_preflight_{}.mp4", ::getpid());

    // 6. Frame-timing option of this binary.
    const std::string_view frame_sync = vessard_shared::ffmpeg::passthrough_frame_sync_arg(program);

    // 7. Test run.
    const std::vector<std::string> args = {"-y",
                                           "-hide_banner",
                                           "-loglevel",
                                           "error",
                                           "-f",
                                           "rawvideo",
                                           "-pix_fmt",
                                           "yuv420p",
                                           "-video_size",
                                           "16x16",
                                           "-i",
                                           "-",
                                           "-map",
                                           "0:v",
                                           std::string(frame_sync),
                                           "passthrough",
                                           "-enc_time_base",
                                           time_base,
                                           "-c:v",
                                           "libx264",
                                           "-pix_fmt",
                                           "yuv420p",
                                           "-preset",
                                           "ultrafast",
                                           "-video_track_timescale",
                                           timescale,
                                           output.string(),
                                           "-map",
                                           "0:v",
                                           std::string(frame_sync),
                                           "passthrough",
                                           "-enc_time_base",
                                           time_base,
                                           "-c:v",
                                           "libx264rgb",
                                           "-pix_fmt",
                                           "rgb24",
                                           "-qp",
                                           "0",
                                           "-preset",
                                           "ultrafast",
                                           "-f",
                                           "null",
                                           "-"};
    std::string test_err;
    std::expected<int, std::error_code> waited;
    {
        auto in = process::make_pipe();
        if (!in) return std::unexpected(FfmpegError::not_found(binary, in.error()));
        auto err = process::make_pipe();
        if (!err) return std::unexpected(FfmpegError::not_found(binary, err.error()));
        const process::SpawnOptions streams{.in = {in->read.get()}, .out = {}, .err = {err->write.get()}};
        auto pid = process::spawn(program, args, streams);
        in->read.reset();
        err->write.reset();
        if (!pid) {
            std::error_code ignored;
            fs::remove(output, ignored);
            return std::unexpected(FfmpegError::not_found(binary, pid.error()));
        }
        // 8. One frame, then end of input. The pipe holds far more than one
        // frame, so this never waits on the child.
        process::write_ignoring_failure(in->write.get(), frame.data(), frame.size());
        in->write.reset();
        // 9. Wait, collecting standard error.
        drain({{err->read.get(), &test_err}});
        waited = process::wait(*pid);
    }
    // 10. The output goes before the result is looked at.
    {
        std::error_code ignored;
        fs::remove(output, ignored);
    }
    // 11.-13.
    if (!waited) return std::unexpected(FfmpegError::not_found(binary, waited.error()));
    if (WIFEXITED(*waited) && WEXITSTATUS(*waited) == 0) return version;
    return std::unexpected(FfmpegError::incompatible(binary, version, frame_sync, stderr_tail_text(test_err)));
}

}  // namespace vessard::encoding

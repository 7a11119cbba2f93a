// The ffmpeg preflight: before the daemon builds its runtime it checks that
// the ffmpeg it will run can start at all and accepts everything the encoder
// asks of it later (pass-through frame timing, the microsecond time base and
// track timescale, libx264 with yuv420p and libx264rgb with rgb24 at qp 0).
//
//   auto version = probe_ffmpeg("ffmpeg");   // blocking; short child runs
//
// The version run, the frame-timing probe (when its answer is not cached yet)
// and the test encode run at the same time; the test encode assumes the newer
// frame-timing option and is run once more with the probe's answer when that
// differs.
//
// The test encode writes its MP4 output into a fresh private directory
// (mkdtemp below TMPDIR, else /tmp), removed again before the call returns.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vessard::encoding {

class FfmpegError {
public:
    enum class Kind {
        NotFound,      // a child could not be started or waited for
        Incompatible,  // the test encode started and failed
        TempDir,       // no private directory for the test output
    };

    static FfmpegError not_found(std::filesystem::path binary, std::error_code source);
    static FfmpegError incompatible(std::filesystem::path binary, std::string version, std::string_view frame_sync_arg,
                                    std::string stderr_tail);
    static FfmpegError temp_dir(std::filesystem::path dir, std::error_code source);

    Kind kind() const { return kind_; }
    const std::filesystem::path& binary() const { return binary_; }
    const std::error_code& source() const { return source_; }  // NotFound, TempDir
    const std::string& version() const { return version_; }    // Incompatible
    std::string_view frame_sync_arg() const { return frame_sync_arg_; }
    const std::string& stderr_tail() const { return stderr_tail_; }
    const std::filesystem::path& dir() const { return dir_; }  // TempDir

    // NotFound: "ffmpeg not found: could not run `ffmpeg` (No such file or
    // directory (os error 2)). Install ffmpeg ..."; Incompatible: "ffmpeg at
    // `...` (version ...) is incompatible: ... ffmpeg reported:\n<tail>".
    std::string display() const;
    // "NotFound { binary: \"ffmpeg\", source: ... }", "Incompatible { ... }".
    std::string debug() const;

private:
    Kind kind_ = Kind::NotFound;
    std::filesystem::path binary_;
    std::error_code source_;
    std::string version_;
    std::string_view frame_sync_arg_;
    std::string stderr_tail_;
    std::filesystem::path dir_;
};

// Runs `binary -hide_banner -version` and a one-frame test encode through
// both encoders. Errors rank as if the runs were made one after the other: a
// version run that cannot be started or waited for, then the private
// directory, then the test encode. Returns the version text ("unknown" when the first output
// line is not "ffmpeg version <word> ..."). Logs nothing; never retries.
std::expected<std::string, FfmpegError> probe_ffmpeg(const std::filesystem::path& binary);

// The version in the version run's standard output: the first word after
// "ffmpeg version " on the first line, else "unknown".
std::string parse_ffmpeg_version(std::string_view stdout_bytes);

// The last `max_bytes` bytes (cut by bytes), decoded as UTF-8 with invalid
// sequences replaced by U+FFFD.
std::string stderr_tail_text(std::string_view stderr_bytes, std::size_t max_bytes = 4096);

}  // namespace vessard::encoding

// ffmpeg children of the video pipeline and the concatenation of encoded
// segments.
//
//   FfmpegCommand cmd{"ffmpeg", {"-y", "-i", in, out}, /*lower_priority=*/true};
//   auto sizes = co_await run_ffmpeg(cmd, out, std::nullopt);
//
// A child is started from an argument vector (never a shell), with the
// program looked up on PATH at every start, standard input and output on the
// null device, standard error captured (its last 4096 bytes kept), in a
// process group of its own, with the daemon's environment plus
// GLIBC_TUNABLES=kChildMallocTunables unless the daemon's environment sets
// GLIBC_TUNABLES itself. It is waited for on the runtime without tying up
// a thread. When the waiting task is aborted the child is killed and reaped
// before the abort finishes unwinding, so a permit held around the run is
// released only after the child is gone.
#pragma once

#include "vessard/src/encoding/transcode_error.hpp"
#include "vessard/src/runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vessard::encoding {

inline constexpr const char* kVideoEncoderTarget = "vessard::encoding::video_encoder";
inline constexpr std::size_t kStderrTailBytes = 4096;
inline constexpr int kChildNice = 10;

// malloc settings of every ffmpeg child. An encode is a short-lived process
// that allocates its frame buffers afresh, and the first touch of every page
// is a page fault, which is dear on a virtual machine. Keeping the
// buffers in a heap that grows in large, huge-page-backed steps and is never
// trimmed cuts its page faults by about four fifths; the output is the same.
inline constexpr const char* kChildMallocTunables =
    "glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:glibc.malloc.top_pad=67108864:"
    "glibc.malloc.trim_threshold=134217728";

struct FfmpegCommand {
    std::string program;            // a path, or a name looked up on PATH
    std::vector<std::string> args;  // without the program itself
    bool lower_priority = true;     // run `lower_child_priority` in the child
};

struct ChildExit {
    int wait_status = 0;      // the raw wait status
    std::string stderr_tail;  // the last 4096 bytes of standard error, raw
};

// Runs one child to its end. A start or wait failure is the I/O error.
runtime::Task<std::expected<ChildExit, IoError>> run_child(FfmpegCommand cmd);

// The child-side hook: setpriority(PRIO_PROCESS, 0, 10), result ignored.
// Async-signal-safe.
void lower_child_priority() noexcept;

struct OutputSizes {
    std::uint64_t lossy = 0;
    std::uint64_t lossless = 0;  // 0 when no lossless output was given
};

// Runs an encode and checks its outputs: Spawn on a start or wait failure,
// Exited on an unsuccessful exit, then both outputs must exist and be
// non-empty.
runtime::Task<std::expected<OutputSizes, TranscodeError>> run_ffmpeg(
    FfmpegCommand cmd, std::filesystem::path lossy_output, std::optional<std::filesystem::path> lossless_output);

// Joins `segments` in order into `output` without re-encoding (stream copy
// through the concat demuxer), at the daemon's own priority. Entry i of the
// list gets durations[i] when there is one. The output's size.
runtime::Task<std::expected<std::uint64_t, TranscodeError>> concat_segments(std::string program,
                                                                            std::vector<std::filesystem::path> segments,
                                                                            std::vector<std::int64_t> durations,
                                                                            std::filesystem::path output);

struct ConcatListEntry {
    std::filesystem::path path;
    std::optional<std::int64_t> duration_us;
};

// "<output file name>.concat.txt" next to the output ("concat_list" for an
// output without a file name).
std::filesystem::path concat_list_path(const std::filesystem::path& output);

// "file '<absolute path>'" with every ' written as '\''. A path holding a
// carriage return, line feed or NUL byte is refused with Io: it could add
// directives to the list.
std::expected<std::string, TranscodeError> concat_list_line(const std::filesystem::path& path);

// "duration 0.040000" for 40000.
std::string concat_duration_line(std::int64_t duration_us);

// Creates or truncates the list (mode 0666 before umask) and writes every
// entry; the first failure ends the writing (Io).
std::expected<void, TranscodeError> write_concat_list(const std::filesystem::path& list_path,
                                                      const std::vector<ConcatListEntry>& entries);

// Creates the parent directory of `path` with its missing ancestors (0777
// before umask); Io naming the parent on failure.
std::expected<void, TranscodeError> ensure_parent_dir(const std::filesystem::path& path);

// The file's size when it exists and is not empty; MissingOutput when it is
// empty or missing, Io on any other failure.
std::expected<std::uint64_t, TranscodeError> check_output_nonempty(const std::filesystem::path& path);

}  // namespace vessard::encoding

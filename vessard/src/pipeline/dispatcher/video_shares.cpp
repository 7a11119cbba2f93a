/*
 * Divides one spooled video chunk among recording windows and gives each share its own file in the
 * spool directory. window_frame_ranges turns frame publish offsets into a skipped and kept count
 * per window, and slice_frame_values cuts the matching frame timestamps. SpoolChunk opens the
 * chunk's directory below the recordings root, classifies the file as regular, missing or unsafe
 * without following links, and keeps the directory descriptor. give_claim_own_chunk then
 * hard-links or copies the file to a claim name for every share but the last, which takes the
 * original, and remove unlinks only files named after this chunk.
 */
#include "vessard/src/pipeline/dispatcher/video_shares.hpp"

#include "vessard/src/pipeline/io_error.hpp"
#include "vessard_shared/src/dirs_below.hpp"
#include "vessard_shared/src/log.hpp"
#include "vessard_shared/src/video_boundary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace vessard::pipeline::dispatcher {

namespace fs = std::filesystem;
namespace log = vessard_shared::log;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Clamps a count to the 32-bit range, so any value above 4294967295 becomes 4294967295.
std::uint32_t saturate_u32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kU32Max)); }

// Share 2 gives .claim2.nut; it is appended to the whole file name, so the original extension
// stays before it.
std::string claim_suffix(std::size_t share) { return fmt::format(".claim{}.nut", share); }

IoError errno_error(int err) { return IoError::from_errno(err); }

// Retries a system call interrupted by a signal.
template <typename F>
auto retry_eintr(F f) {
    // Returns the first result that is not -1, or a -1 whose errno is anything other than EINTR.
    for (;;) {
        auto r = f();
        if (r != -1 || errno != EINTR) return r;
    }
}

// Copies the regular file `name` of `dir_fd` to the new file `claim` next to
// it; never follows links and never replaces an existing file.
std::optional<IoError> copy_within(int dir_fd, const std::string& name, const std::string& claim) {
    // O_NOFOLLOW makes opening a symbolic link fail, and fstat then rejects anything that is not a
    // regular file, so only a real file is read.
    int src = retry_eintr([&] { return ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (src < 0) return errno_error(errno);
    struct stat st {};
    if (::fstat(src, &st) != 0) {
        int err = errno;
        ::close(src);
        return errno_error(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(src);
        return IoError::other("source is not a regular file");
    }
    // O_EXCL makes the open fail if the claim name already exists, and O_NOFOLLOW refuses a link
    // in its place.
    int dst = retry_eintr(
        [&] { return ::openat(dir_fd, claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
    if (dst < 0) {
        int err = errno;
        ::close(src);
        return errno_error(err);
    }
    std::optional<IoError> failure;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = retry_eintr([&] { return ::read(src, buffer, sizeof buffer); });
        if (got < 0) {
            failure = errno_error(errno);
            break;
        }
        if (got == 0) break;
        ssize_t off = 0;
        // write may store fewer bytes than asked, so the rest of each read is written until all of
        // it is out.
        while (off < got) {
            ssize_t put = retry_eintr([&] { return ::write(dst, buffer + off, static_cast<std::size_t>(got - off)); });
            if (put < 0) {
                failure = errno_error(errno);
                break;
            }
            off += put;
        }
        if (failure) break;
    }
    ::close(src);
    // A close error on the destination counts only when the copy itself succeeded, so the first
    // failure is the one reported.
    if (::close(dst) != 0 && !failure) failure = errno_error(errno);
    return failure;
}

void log_remove_failure(const IoError& error, const fs::path& path) {
    log::debug(kTarget, "failed to remove orphan spool NUT", {{"error", error.display()}, {"path", path.string()}});
}

}  // namespace

// Example: robot r, instance 2, type t with no name, publish 100 and chunk 200 give
// root/kSpoolDir/r/2/t/chunk_100_200.nut; with a name n it becomes
// root/kSpoolDir/r/2/t/n/chunk_100_200.nut.
fs::path producer_spool_path(const fs::path& recordings_root, std::string_view robot_id, std::int64_t robot_instance,
                             std::string_view data_type, const std::optional<std::string>& data_type_name,
                             std::int64_t publish_timestamp_ns, std::int64_t chunk_timestamp_ns) {
    fs::path p = recordings_root / kSpoolDir / fs::path(robot_id) / std::to_string(robot_instance) / fs::path(data_type);
    if (data_type_name) p /= fs::path(*data_type_name);
    return p / spool_file_name(publish_timestamp_ns, chunk_timestamp_ns);
}

// SpoolChunk::open takes both the full path and the bare name from this, so the two always agree.
std::string spool_file_name(std::int64_t publish_timestamp_ns, std::int64_t chunk_timestamp_ns) {
    return fmt::format("chunk_{}_{}.nut", publish_timestamp_ns, chunk_timestamp_ns);
}

// Gives one share per window, retained windows in order then the current one, holding the frames
// published inside it. The counts come from frames_before_boundary at the window's start and, when
// stopped, at its stop, clamped to the frame count.
std::vector<ChunkShare> window_frame_ranges(const SourceState& source, std::span<const std::uint32_t> offsets,
                                            std::int64_t base, std::uint32_t fc) {
    std::vector<ChunkShare> shares;
    auto consider = [&](const RecordingWindow& window, WindowRef ref) {
        // With no offsets the whole chunk goes, by its base publish time, to each window
        // containing it; a chunk with no frames goes nowhere.
        if (offsets.empty()) {
            if (fc != 0 && window.contains(base)) shares.push_back(ChunkShare{ref, 0, fc});
            return;
        }
        std::uint32_t before_start = saturate_u32(
            vessard_shared::video_boundary::frames_before_boundary(offsets, base, window.start_publish_timestamp_ns));
        std::uint32_t before_stop = fc;
        if (window.state.is_stopped()) {
            before_stop = std::min(fc, saturate_u32(vessard_shared::video_boundary::frames_before_boundary(
                                           offsets, base, window.state.stop_publish_timestamp_ns())));
        }
        // Example: frame count 10, with 3 frames before the start and 7 before the stop, gives
        // skipped 3 and kept 4; a stop count no greater than the start count gives no share.
        if (before_start < before_stop) {
            std::uint32_t skipped = std::min(fc, before_start);
            shares.push_back(ChunkShare{ref, skipped, before_stop - skipped});
        }
    };
    for (std::size_t i = 0; i < source.retained.size(); ++i) consider(source.retained[i], WindowRef::retained(i));
    if (source.current) consider(*source.current, WindowRef::current());
    return shares;
}

// Both ends are clamped to the values present: skipped 3 and kept 4 over 5 values yield the last
// two.
std::vector<double> slice_frame_values(const ChunkShare& share, std::span<const double> values) {
    std::size_t from = std::min<std::size_t>(share.skipped, values.size());
    std::size_t to = std::min<std::size_t>(from + share.kept, values.size());
    return std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(from),
                               values.begin() + static_cast<std::ptrdiff_t>(to));
}

// chunk_1_2.nut with share 0 becomes chunk_1_2.nut.claim0.nut.
fs::path claim_chunk_path(const fs::path& spool_path, std::size_t share) {
    fs::path claim = spool_path;
    claim += claim_suffix(share);
    return claim;
}

void remove_orphan_spool_chunk(const fs::path& path) {
    std::error_code ec;
    // A file already gone is not a failure; any other error is only logged.
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) log_remove_failure(IoError::from_code(ec), path);
}

// ---------------------------------------------------------------------------
// SpoolChunk

SpoolChunk SpoolChunk::open(const fs::path& recordings_root, const SourceKey& source, const std::string& data_type,
                            const std::optional<std::string>& data_type_name, std::int64_t publish_timestamp_ns,
                            std::int64_t chunk_timestamp_ns) {
    SpoolChunk chunk;
    chunk.path_ = producer_spool_path(recordings_root, source.robot_id, source.robot_instance, data_type,
                                      data_type_name, publish_timestamp_ns, chunk_timestamp_ns);
    chunk.file_name_ = spool_file_name(publish_timestamp_ns, chunk_timestamp_ns);

    // ELOOP, ENOTDIR and EINVAL are treated as a link, a non-directory or a path outside the root
    // on the way, and mark the chunk unsafe; any other error marks it missing. Either way no
    // directory descriptor is kept and the errno is saved for later messages.
    auto dir = vessard_shared::dirs::open_dir_below(recordings_root, chunk.path_.parent_path());
    if (!dir) {
        const int err = dir.error().error;
        chunk.dir_error_ = err;
        if (err == ELOOP || err == ENOTDIR || err == EINVAL) {
            chunk.status_ = Status::Unsafe;
            chunk.problem_ = err == EINVAL
                                 ? fmt::format("{} does not lie below the spool", chunk.path_.string())
                                 : fmt::format("{} is a symbolic link or not a directory", dir.error().path.string());
        } else {
            chunk.status_ = Status::Missing;
        }
        return chunk;
    }
    // The descriptor is taken out of its holder so the chunk owns it; the destructor closes it.
    const int fd = dir->release();
    chunk.dir_fd_ = fd;

    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a symbolic link report itself rather than its target, so it lands
    // in the unsafe branch; a failed stat for any reason counts as missing.
    if (::fstatat(fd, chunk.file_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        chunk.status_ = Status::Missing;
    } else if (S_ISREG(st.st_mode)) {
        chunk.status_ = Status::Regular;
    } else {
        chunk.status_ = Status::Unsafe;
        chunk.problem_ = fmt::format("{} is not a regular file", chunk.path_.string());
    }
    return chunk;
}

// The descriptor is swapped for -1 in the source, so only the new object closes it.
SpoolChunk::SpoolChunk(SpoolChunk&& other) noexcept
    : path_(std::move(other.path_)),
      file_name_(std::move(other.file_name_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      dir_error_(other.dir_error_),
      status_(other.status_),
      problem_(std::move(other.problem_)) {}

SpoolChunk::~SpoolChunk() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

// Example with 3 shares: shares 0 and 1 get the claim0 and claim1 names, share 2 gets the spool
// path itself. The last share is returned even when the file is missing; an unsafe chunk gets
// nothing.
std::optional<fs::path> SpoolChunk::give_claim_own_chunk(std::size_t share, std::size_t shares) {
    if (status_ == Status::Unsafe) return std::nullopt;
    if (share + 1 == shares) return path_;
    fs::path claim_path = claim_chunk_path(path_, share);
    std::string claim_name = file_name_ + claim_suffix(share);

    // With no directory descriptor both errors stay the one saved from opening the directory.
    IoError link_error = errno_error(dir_error_);
    IoError copy_error = link_error;
    if (dir_fd_ >= 0) {
        // A hard link shares the data without copying; a copy is tried only when linking fails.
        if (::linkat(dir_fd_, file_name_.c_str(), dir_fd_, claim_name.c_str(), 0) == 0) return claim_path;
        link_error = errno_error(errno);
        auto copied = copy_within(dir_fd_, file_name_, claim_name);
        if (!copied) return claim_path;
        copy_error = std::move(*copied);
    }
    log::warn(kTarget,
              "could not give a chunk claim its own source NUT; dropping that recording's share of the chunk",
              {{"error", link_error.display()}, {"copy_error", copy_error.display()}, {"path", claim_path.string()}});
    return std::nullopt;
}

void SpoolChunk::remove(const fs::path& file) {
    if (dir_fd_ < 0) return;  // nothing reached: nothing of ours to remove
    std::string name = file.filename().string();
    // Only the chunk's own file and names starting with it, in the same directory, pass this
    // check.
    if (file.parent_path() != path_.parent_path() || name.rfind(file_name_, 0) != 0) {
        // Not a file of this chunk: never touched.
        return;
    }
    // Unlinked relative to the held descriptor, so the directory opened earlier is the one
    // changed; a file already gone is silent.
    if (::unlinkat(dir_fd_, name.c_str(), 0) != 0 && errno != ENOENT) log_remove_failure(errno_error(errno), file);
}

}  // namespace vessard::pipeline::dispatcher

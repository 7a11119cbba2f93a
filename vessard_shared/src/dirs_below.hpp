// Directories below a trusted root, reached one component at a time without
// following symbolic links.
//
//   auto dir = dirs::open_dir_below(recordings_root, recordings_root / "12" / "JSON" / id, dirs::Create::Yes);
//   if (!dir) ... dir.error().display() ...
//   int fd = ::openat(dir->get(), "trace.json", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
//
// Producers write into parts of the recordings root, so anything below it may
// be a link they planted. The root itself is opened as given (it is the
// daemon's own setting and may well be a link); every directory below it is
// opened with O_NOFOLLOW | O_DIRECTORY relative to its parent, so a link or a
// file where a directory is expected ends the walk instead of leading
// elsewhere.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vessard_shared::dirs {

// An open directory; closed when destroyed.
class DirFd {
public:
    DirFd() = default;
    explicit DirFd(int fd) : fd_(fd) {}
    DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    DirFd& operator=(DirFd&& o) noexcept;
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    ~DirFd();

    int get() const { return fd_; }
    // Gives the descriptor up (the caller closes it).
    int release();

private:
    int fd_ = -1;
};

// Why a directory could not be reached.
struct WalkError {
    int error = 0;               // errno; ELOOP when a symbolic link stands where a directory should
    std::filesystem::path path;  // the root, or the component below it that failed

    bool is_link() const;     // a symbolic link is in the way
    bool is_missing() const;  // the root or a component does not exist
    // "<path> is a symbolic link where a directory is expected (not followed)",
    // else the system's text with " (os error N)".
    std::string display() const;
};

enum class Create { No, Yes };

// Opens `dir`, which must lie lexically below `root` (or be `root`): the root
// as given, then each further component of `dir` without following links.
// With Create::Yes missing components are made (mode 0777 before the umask),
// a missing root as its path says.
// A `dir` outside the root or with a "." or ".." component (or one holding a
// NUL) below it is EINVAL. Blocks on the file system.
std::expected<DirFd, WalkError> open_dir_below(const std::filesystem::path& root, const std::filesystem::path& dir,
                                               Create create = Create::No);

}  // namespace vessard_shared::dirs

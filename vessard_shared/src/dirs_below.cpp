#include "vessard_shared/src/dirs_below.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace vessard_shared::dirs {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int open_retrying(int at, const char* name, int flags) {
    for (;;) {
        const int fd = ::openat(at, name, flags);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Why `name` in `at` could not be opened as a directory without following
// it: ELOOP when it is a link (some systems report ENOTDIR for a link opened
// with O_DIRECTORY), else the error as it came.
int classify(int at, const char* name, int err) {
    if (err != ELOOP && err != ENOTDIR) return err;
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return err;
}

}  // namespace

DirFd& DirFd::operator=(DirFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

DirFd::~DirFd() {
    if (fd_ >= 0) ::close(fd_);
}

int DirFd::release() { return std::exchange(fd_, -1); }

bool WalkError::is_link() const { return error == ELOOP; }
bool WalkError::is_missing() const { return error == ENOENT; }

std::string WalkError::display() const {
    if (is_link()) return fmt::format("{} is a symbolic link where a directory is expected (not followed)", path.string());
    const std::error_code code(error, std::generic_category());
    return fmt::format("{} (os error {})", code.message(), error);
}

std::expected<DirFd, WalkError> open_dir_below(const fs::path& root, const fs::path& dir, Create create) {
    // The components of `dir` past those of `root`.
    auto d = dir.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;  // a trailing separator
        if (d == dir.end() || *d != *r) return std::unexpected(WalkError{EINVAL, dir});
        ++d;
    }

    DirFd current(open_retrying(AT_FDCWD, root.c_str(), kDirFlags));
    if (current.get() < 0 && errno == ENOENT && create == Create::Yes) {
        // The root is trusted: made as its path says, parents included.
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return std::unexpected(WalkError{ec.value(), root});
        current = DirFd(open_retrying(AT_FDCWD, root.c_str(), kDirFlags));
    }
    if (current.get() < 0) return std::unexpected(WalkError{errno, root});
    fs::path reached = root;
    for (; d != dir.end(); ++d) {
        const std::string name = d->string();
        if (name.empty()) continue;
        reached /= name;
        // A NUL would cut the name short and name another entry.
        if (name == "." || name == ".." || name.find('\0') != std::string::npos)
            return std::unexpected(WalkError{EINVAL, reached});
        int next = open_retrying(current.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && create == Create::Yes) {
            if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::unexpected(WalkError{errno, reached});
            }
            next = open_retrying(current.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
        }
        if (next < 0) return std::unexpected(WalkError{classify(current.get(), name.c_str(), errno), reached});
        current = DirFd(next);
    }
    return current;
}

}  // namespace vessard_shared::dirs

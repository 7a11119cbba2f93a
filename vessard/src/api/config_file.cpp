#include "vessard/src/api/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace vessard::api {

namespace {

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

// Closes the descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::expected<std::string, std::string> read_config_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for
    // one. The type is checked on the open descriptor, so the file cannot be
    // swapped between the check and the read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));

    std::string bytes;
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        // A regular file may still grow while it is read.
        if (bytes.size() + static_cast<std::size_t>(n) > kConfigFileCap) {
            return std::unexpected(os_error_text(EFBIG));
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace vessard::api

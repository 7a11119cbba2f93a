/*
 * Low-level POSIX helpers for the messaging layer: FNV-1a hashing, 16-digit hex ids, random
 * non-zero ids, a monotonic clock, a move-only descriptor owner (Fd) and a move-only
 * shared-mapping owner (Mapping), shared-memory segments created, opened and unlinked by name,
 * directories made with an explicit mode and checked for ownership, flock-based lock files and
 * node liveness, and a spin-yield-sleep Backoff. Segment names are passed without the leading
 * slash, which each segment helper adds. Failures come back as std::expected errors, built with
 * io_error from the failing call's errno or as a CorruptConnection or Io Error with its own text.
 * shm_remove is the exception: it returns the errno itself.
 */
#include "messaging/src/sys.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

namespace tidepool::detail {

uint64_t fnv1a64(std::string_view text) {
    // The standard 64-bit FNV-1a offset basis and prime. Each byte is XORed in and the state is
    // then multiplied, wrapping modulo 2^64.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string hex64(uint64_t value) {
    static const char* digits = "0123456789abcdef";
    // Digits are written from the right, one nibble at a time, so the result always has 16
    // characters with leading zeros. For example, 0x1f gives "000000000000001f".
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<size_t>(i)] = digits[value & 15];
        value >>= 4;
    }
    return out;
}

bool parse_hex64(std::string_view text, uint64_t& out) {
    // Only exactly 16 lower-case hex digits are accepted, the form hex64 writes. Upper case or any
    // other length fails and leaves `out` unchanged, so parse_hex64(hex64(v)) gives back v.
    if (text.size() != 16) return false;
    uint64_t v = 0;
    for (char c : text) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<uint64_t>(c - 'a' + 10);
        else return false;
    }
    out = v;
    return true;
}

uint64_t random_nonzero_u64() {
    for (;;) {
        uint64_t v = 0;
        // Anything short of the full 8 bytes takes the fallback, a hash of the clock and pid. The
        // loop repeats until neither reserved value comes out.
        if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
            // getrandom cannot fail for 8 bytes once the pool is ready; fall back anyway.
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            v = fnv1a64(std::to_string(ts.tv_nsec) + ":" + std::to_string(getpid()) + ":" + std::to_string(ts.tv_sec));
        }
        // Both reserved values (0 = free, all ones = being reclaimed) are avoided.
        if (v != 0 && v != ~0ull) return v;
    }
}

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled to nanoseconds and the sub-second part added. The clock is monotonic, so
    // only differences between two readings mean anything.
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        // The held descriptor is closed before the other's is taken over. The self-move guard
        // keeps a descriptor from being closed and then adopted.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    // The descriptor goes to the caller and -1 stays behind, so this object's destructor no longer
    // closes it.
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Mapping::Mapping(Mapping&& o) noexcept : addr_(o.addr_), len_(o.len_) {
    // The source is emptied so its destructor does not unmap the region now owned here.
    o.addr_ = nullptr;
    o.len_ = 0;
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        if (addr_ != nullptr) ::munmap(addr_, len_);
        addr_ = o.addr_;
        len_ = o.len_;
        o.addr_ = nullptr;
        o.len_ = 0;
    }
    return *this;
}

Mapping::~Mapping() {
    if (addr_ != nullptr) ::munmap(addr_, len_);
}

std::expected<Mapping, Error> shm_create(const std::string& name, size_t size, mode_t mode) {
    std::string path = "/" + name;
    // O_EXCL makes creation fail when the name already exists, rather than sharing an existing
    // segment. The Fd closes the descriptor on every return, and the mapping stays valid without
    // it.
    Fd fd(::shm_open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(io_error("creating shared memory " + path, errno));
    // shm_open applies the umask; the mode is set explicitly.
    if (::fchmod(fd.get(), mode) != 0 || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        // errno is saved before shm_unlink can overwrite it. The half-made segment is unlinked so
        // that a later exclusive create of the same name is not blocked.
        int err = errno;
        ::shm_unlink(path.c_str());
        return std::unexpected(io_error("sizing shared memory " + path, err));
    }
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) {
        int err = errno;
        ::shm_unlink(path.c_str());
        return std::unexpected(io_error("mapping shared memory " + path, err));
    }
    return Mapping(addr, size);
}

std::expected<Mapping, Error> shm_open_existing(const std::string& name, size_t min_size, bool* missing) {
    std::string path = "/" + name;
    if (missing != nullptr) *missing = false;
    Fd fd(::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0));
    // `missing` is set only for ENOENT. Other open failures, such as a denied permission, come
    // back as io_error errors without it.
    if (!fd) {
        if (missing != nullptr && errno == ENOENT) *missing = true;
        return std::unexpected(io_error("opening shared memory " + path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error("inspecting shared memory " + path, errno));
    // A segment owned by another uid is refused as CorruptConnection, even when it could be
    // opened.
    if (st.st_uid != ::geteuid())
        return std::unexpected(Error(ErrorKind::CorruptConnection,
                                     "shared memory " + path + " belongs to uid " + std::to_string(st.st_uid) + ", not to us"));
    auto size = static_cast<size_t>(st.st_size);
    if (size == 0 && missing != nullptr) *missing = true;  // created but not sized yet
    // A zero-size segment fails even when min_size is 0, and in that case `missing` is also set. A
    // caller can then treat a segment still being created like an absent one.
    if (size < min_size || size == 0)
        return std::unexpected(Error(ErrorKind::CorruptConnection,
                                     "shared memory " + path + " has " + std::to_string(size) + " bytes, expected at least " +
                                         std::to_string(min_size)));
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) return std::unexpected(io_error("mapping shared memory " + path, errno));
    return Mapping(addr, size);
}

int shm_remove(const std::string& name) {
    std::string path = "/" + name;
    // A segment that is already gone counts as removed. Removing twice, or racing another remover,
    // therefore returns 0.
    if (::shm_unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

std::expected<void, Error> ensure_dir(const std::filesystem::path& dir, mode_t mode, bool parents) {
    // Ancestors are created first, recursively, but only when the parent cannot be stat'ed. A path
    // that is its own parent stops the recursion.
    if (parents && dir.has_parent_path() && dir.parent_path() != dir) {
        struct stat st {};
        if (::stat(dir.parent_path().c_str(), &st) != 0) {
            if (auto r = ensure_dir(dir.parent_path(), mode, true); !r) return r;
        }
    }
    if (::mkdir(dir.c_str(), mode) == 0) {
        // mkdir applies the umask, so the requested mode is set again with chmod.
        if (::chmod(dir.c_str(), mode) != 0) return std::unexpected(io_error("setting the mode of " + dir.string(), errno));
        return {};
    }
    if (errno != EEXIST) return std::unexpected(io_error("creating directory " + dir.string(), errno));
    struct stat st {};
    // lstat is used rather than stat, so a symlink at the path is not followed and fails the
    // directory check.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(io_error("inspecting " + dir.string(), errno));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(Error(ErrorKind::Io, dir.string() + " exists and is not a directory"));
    if (st.st_uid != ::geteuid())
        return std::unexpected(Error(ErrorKind::Io, dir.string() + " belongs to uid " + std::to_string(st.st_uid) +
                                                        ", not to uid " + std::to_string(::geteuid())));
    return {};
}

std::expected<void, Error> ensure_layout(const Config& config) {
    // Only the root may need its ancestors created. The two subdirectories are made directly under
    // it.
    if (auto r = ensure_dir(config.root, config.dir_mode, true); !r) return r;
    for (const auto& sub : {config.nodes_dir(), config.services_dir()}) {
        if (auto r = ensure_dir(sub, config.dir_mode, false); !r) return r;
        // Our own subdirectories always get the configured mode.
        if (::chmod(sub.c_str(), config.dir_mode) != 0)
            return std::unexpected(io_error("setting the mode of " + sub.string(), errno));
    }
    return {};
}

std::expected<Fd, Error> lock_file(const std::filesystem::path& path, mode_t mode) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    // The blocking flock is retried whenever a signal interrupts it. The lock lasts as long as the
    // returned Fd keeps the descriptor open.
    if (!fd) return std::unexpected(io_error("opening lock file " + path.string(), errno));
    ::fchmod(fd.get(), mode);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(io_error("locking " + path.string(), errno));
    }
    return fd;
}

std::filesystem::path node_file(const Config& config, uint64_t node_id) {
    return config.nodes_dir() / (hex64(node_id) + ".node");
}

std::string node_segment_prefix(const Config& config, uint64_t node_id) {
    return config.shm_prefix + "n" + hex64(node_id) + "_";
}

Liveness node_liveness(const Config& config, uint64_t node_id) {
    auto path = node_file(config, node_id);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        // A missing file is a node that ended or was swept; a file we may not
        // open belongs to someone else and is treated as alive (never touched).
        return errno == ENOENT ? Liveness::Dead : Liveness::Alive;
    }
    // The non-blocking exclusive lock succeeds only when no other descriptor holds it. When it
    // does succeed, it is dropped at once, so the check leaves no lock behind.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Liveness::Alive;
    ::flock(fd.get(), LOCK_UN);
    return Liveness::Dead;
}

void Backoff::wait() {
    ++n_;
    // Calls 1 to 63 only spin with a CPU pause hint, which is nothing on other architectures.
    // Calls 64 to 127 yield the thread.
    if (n_ < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        return;
    }
    if (n_ < 128) {
        ::sched_yield();
        return;
    }
    // From call 128 the sleep doubles from 10 us: step 0 sleeps 10 us, step 3 sleeps 80 us, step 6
    // sleeps 640 us, and step 7 onward sleeps 1000 us. reset() starts the sequence over.
    unsigned step = n_ - 128;
    auto micros = step < 7 ? (10u << step) : 1000u;
    if (micros > 1000) micros = 1000;
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

}  // namespace tidepool::detail

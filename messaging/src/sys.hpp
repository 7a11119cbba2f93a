// System helpers of the messaging layer: descriptors, shared-memory segments,
// flock-based node liveness, directories with explicit modes, ids and waiting.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "messaging/src/config.hpp"
#include "messaging/src/error.hpp"

namespace tidepool::detail {

uint64_t fnv1a64(std::string_view text);
std::string hex64(uint64_t value);  // 16 lower-case hex digits
bool parse_hex64(std::string_view text, uint64_t& out);
uint64_t random_nonzero_u64();
uint64_t now_ns();  // monotonic clock

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd();
    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A shared mapping of a whole segment.
class Mapping {
public:
    Mapping() = default;
    Mapping(void* addr, size_t len) : addr_(addr), len_(len) {}
    Mapping(Mapping&& o) noexcept;
    Mapping& operator=(Mapping&& o) noexcept;
    ~Mapping();
    std::byte* data() const { return static_cast<std::byte*>(addr_); }
    size_t size() const { return len_; }

private:
    void* addr_ = nullptr;
    size_t len_ = 0;
};

// Creates the segment exclusively (EEXIST is an Io error), sizes it, sets the
// mode and maps it zero-filled.
std::expected<Mapping, Error> shm_create(const std::string& name, size_t size, mode_t mode);
// Maps an existing segment; fails when it is missing or smaller than min_size.
// `missing` is set when the segment does not exist.
std::expected<Mapping, Error> shm_open_existing(const std::string& name, size_t min_size, bool* missing = nullptr);
// 0, or the errno of a failed unlink other than ENOENT.
int shm_remove(const std::string& name);

// Creates the directory (and, with parents, its missing ancestors) with the
// mode set explicitly; an existing one must be a real directory owned by us.
std::expected<void, Error> ensure_dir(const std::filesystem::path& dir, mode_t mode, bool parents);
// The runtime directory and its nodes/ and services/ subdirectories.
std::expected<void, Error> ensure_layout(const Config& config);

// Opens (creating with the mode) and takes an exclusive flock, waiting for it.
std::expected<Fd, Error> lock_file(const std::filesystem::path& path, mode_t mode);

std::filesystem::path node_file(const Config& config, uint64_t node_id);
// Prefix of every segment a node's ports create: "<prefix>n<node id>_".
std::string node_segment_prefix(const Config& config, uint64_t node_id);

enum class Liveness { Alive, Dead };
// A node is alive while its lock file exists and someone holds its flock.
Liveness node_liveness(const Config& config, uint64_t node_id);

// Spin, then yield, then sleep with growing pauses (up to 1 ms).
class Backoff {
public:
    void wait();
    void reset() { n_ = 0; }

private:
    unsigned n_ = 0;
};

}  // namespace tidepool::detail

// Video chunk shares and spool claims.
//
// A video producer writes each chunk as a NUT file into the spool below the
// recordings root and announces it with a VideoChunkReady envelope:
//
//   <root>/.rgb_spool/<robot_id>/<robot_instance>/<data_type>[/<data_type_name>]/chunk_<publish>_<chunk>.nut
//
// On release the dispatcher splits the chunk's frames between the windows
// they were published in (one share per window), gives every share a file of
// its own (a hard link or copy of the spool file; the last share takes the
// spool file itself) and removes files nobody takes.
//
// The spool lies in a directory that producers write to, so every file
// operation on it goes through a SpoolChunk: the directories are opened one
// component at a time from the recordings root without following symbolic
// links, and the chunk must be a regular file. Nothing reached through a link
// is ever read, linked, copied or removed.
#pragma once

#include "vessard/src/pipeline/dispatcher/model.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vessard::pipeline::dispatcher {

inline constexpr const char* kSpoolDir = ".rgb_spool";

// The spool file of a chunk. Pure; touches no file.
std::filesystem::path producer_spool_path(const std::filesystem::path& recordings_root, std::string_view robot_id,
                                          std::int64_t robot_instance, std::string_view data_type,
                                          const std::optional<std::string>& data_type_name,
                                          std::int64_t publish_timestamp_ns, std::int64_t chunk_timestamp_ns);

// "chunk_<publish>_<chunk>.nut".
std::string spool_file_name(std::int64_t publish_timestamp_ns, std::int64_t chunk_timestamp_ns);

// One window's share of a chunk: `skipped` leading frames lie before the
// window's start, the `kept` frames after them lie inside it (at least 1).
struct ChunkShare {
    WindowRef window;
    std::uint32_t skipped = 0;
    std::uint32_t kept = 0;
    bool operator==(const ChunkShare&) const = default;
};

// The shares of a chunk: retained windows oldest first, the current window
// last. Frame k was published at base + 1000 x offsets[k] ns; frames past
// the end of `offsets` count as published after every boundary; an empty
// `offsets` places every frame at `base`.
std::vector<ChunkShare> window_frame_ranges(const SourceState& source, std::span<const std::uint32_t> offsets,
                                            std::int64_t publish_timestamp_ns, std::uint32_t frame_count);

// values[skipped, skipped + kept), both bounds clamped to the list.
std::vector<double> slice_frame_values(const ChunkShare& share, std::span<const double> values);

// The claim file of share i (below n - 1): the spool path with ".claim<i>.nut"
// appended.
std::filesystem::path claim_chunk_path(const std::filesystem::path& spool_path, std::size_t share);

// Deletes a file (a symbolic link is removed, never followed). A missing file
// is silent; any other failure logs DEBUG "failed to remove orphan spool NUT".
void remove_orphan_spool_chunk(const std::filesystem::path& path);

// A chunk's spool file, reached without following symbolic links.
class SpoolChunk {
public:
    enum class Status {
        Regular,  // a regular file in a directory reached without links
        Missing,  // the file or one of its directories does not exist
        Unsafe,   // a directory on the way or the file itself is a link or not what it must be
    };

    // Opens <root>/.rgb_spool/<robot_id>/<instance>/<data_type>[/<name>]
    // below the recordings root (the root itself is trusted) and looks at the
    // chunk file.
    static SpoolChunk open(const std::filesystem::path& recordings_root, const SourceKey& source,
                           const std::string& data_type, const std::optional<std::string>& data_type_name,
                           std::int64_t publish_timestamp_ns, std::int64_t chunk_timestamp_ns);

    SpoolChunk(SpoolChunk&& other) noexcept;
    SpoolChunk& operator=(SpoolChunk&& other) = delete;
    SpoolChunk(const SpoolChunk&) = delete;
    SpoolChunk& operator=(const SpoolChunk&) = delete;
    ~SpoolChunk();

    const std::filesystem::path& path() const { return path_; }
    Status status() const { return status_; }
    // What made the chunk unsafe (for the log).
    const std::string& problem() const { return problem_; }

    // give_claim_own_chunk: the file of share i of n: the spool file itself
    // for the last share, else a hard link next to it, else a copy; nullopt
    // (after WARN "could not give a chunk claim its own source NUT; ...") when
    // neither works.
    std::optional<std::filesystem::path> give_claim_own_chunk(std::size_t share, std::size_t shares);
    // Removes the spool file or one of its claims (a path in the chunk's
    // directory), as remove_orphan_spool_chunk does. A chunk whose directory
    // was not reached safely removes nothing.
    void remove(const std::filesystem::path& file);
    void remove_spool_file() { remove(path_); }

private:
    SpoolChunk() = default;
    std::filesystem::path path_;
    std::string file_name_;
    int dir_fd_ = -1;
    int dir_error_ = 0;  // why the directory was not reached
    Status status_ = Status::Missing;
    std::string problem_;
};

}  // namespace vessard::pipeline::dispatcher

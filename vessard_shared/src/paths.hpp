// Per-user file layout (~/.korvalith/...), the variables that move it, and
// the recursive size count of a directory tree.
//
// Variables are read at each call; an unset, empty or non-UTF-8 value counts
// as not set. A relative value stays relative to the working directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vessard_shared::paths {

// The home directory is needed and unknown (HOME empty and no user entry).
struct HomeDirUnavailable {
    // "could not determine the user's home directory; set
    //  KORVALITH_DAEMON_RECORDINGS_ROOT (or KORVALITH_DAEMON_DB_PATH) to an absolute path"
    std::string display() const;
    std::string debug() const { return "HomeDirUnavailable"; }
    bool operator==(const HomeDirUnavailable&) const = default;
};

// HOME when set and non-empty, else the user database's entry of the real
// user id, else nothing.
std::optional<std::filesystem::path> home_dir();

// "~" and "~/rest" against the home directory (nothing when it is unknown);
// anything else unchanged.
std::optional<std::filesystem::path> expand_tilde(std::string_view text);

// KORVALITH_DAEMON_DB_PATH (tilde-expanded) or ~/.korvalith/vessard/state.db.
std::expected<std::filesystem::path, HomeDirUnavailable> db_path();
// KORVALITH_DAEMON_RECORDINGS_ROOT unchanged, or "recordings" next to the database.
std::expected<std::filesystem::path, HomeDirUnavailable> recordings_root();
// KORVALITH_DAEMON_LOG_PATH (tilde-expanded), when set.
std::optional<std::filesystem::path> log_path_override();
// An absolute override, else daemon.log next to an absolute database
// directory, else ~/.korvalith/vessard/daemon.log.
std::expected<std::filesystem::path, HomeDirUnavailable> log_path();

// Total length of the regular files below `path`. Symbolic links are neither
// followed nor counted; unreadable entries are skipped; saturates at the
// largest u64. A missing path or a regular file gives 0. Blocks on the file
// system; never fails.
std::uint64_t directory_bytes(const std::filesystem::path& path);

}  // namespace vessard_shared::paths

/*
 * Lists the entries in the runtime directory that the layer names itself, so a reset can delete
 * exactly those. It opens the root, then lists the nodes and services subdirectories through one
 * name predicate each, keeping regular files only. It records the directories to remove in the
 * order nodes, services, root, so children come before their parent. No link below the root is
 * followed.
 */
#include "messaging/src/own_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "messaging/src/sys.hpp"

namespace tidepool {
namespace {

bool is_hex16(std::string_view s) {
    uint64_t ignored = 0;
    return detail::parse_hex64(s, ignored);
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "<hex><suffix>"
bool hex_then(std::string_view name, std::string_view suffix) {
    // For example "<16 hex>.node" must be exactly 21 characters long, and its first 16 must parse
    // as hex.
    return name.size() == 16 + suffix.size() && ends_with(name, suffix) && is_hex16(name.substr(0, 16));
}

// ".<hex>.tmp", or with `twice` ".<hex>.<hex>.tmp"
bool temporary(std::string_view name, bool twice) {
    if (name.empty() || name.front() != '.' || !ends_with(name, ".tmp")) return false;
    // Strips the leading '.' and the trailing ".tmp", 5 characters in all.
    std::string_view mid = name.substr(1, name.size() - 1 - 4);
    if (!twice) return is_hex16(mid);
    // 33 is two 16-digit runs around the '.' at index 16, so the whole name ".<16>.<16>.tmp" is 38
    // characters long.
    return mid.size() == 33 && mid[16] == '.' && is_hex16(mid.substr(0, 16)) && is_hex16(mid.substr(17));
}

bool node_entry(std::string_view name) { return hex_then(name, ".node") || temporary(name, false); }
bool service_entry(std::string_view name) {
    return hex_then(name, ".service") || hex_then(name, ".lock") || temporary(name, true);
}

// The regular files of `sub` (opened below `root` without following a link)
// whose names `ours` accepts; false when `sub` is no real directory.
template <class Pred>
bool list_own(int root, const std::filesystem::path& dir, const char* sub, Pred ours, OwnEntries& out) {
    // O_NOFOLLOW makes a link named `sub` fail to open, so neither its files nor the directory
    // itself are listed.
    const int fd = ::openat(root, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!ours(name)) continue;
        struct stat st {};
        // The entry is checked through the directory fd without following links, so a link with an
        // accepted name is skipped.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.files.push_back(dir / sub / std::string(name));
    }
    ::closedir(d);
    return true;
}

}  // namespace

OwnEntries own_runtime_entries(const Config& config) {
    OwnEntries out;
    const int root = ::open(config.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return out;
    if (list_own(root, config.root, "nodes", node_entry, out)) out.directories.push_back(config.nodes_dir());
    if (list_own(root, config.root, "services", service_entry, out)) out.directories.push_back(config.services_dir());
    ::close(root);
    struct stat st {};
    // Uses lstat rather than stat, so a root that is a link is never queued for removal.
    if (::lstat(config.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.directories.push_back(config.root);
    return out;
}

}  // namespace tidepool

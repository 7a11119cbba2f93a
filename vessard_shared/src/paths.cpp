/*
 * Resolves the daemon's per-user file locations from environment variables, with fallbacks under
 * the home directory, and totals the bytes of a directory tree. home_dir feeds expand_tilde and
 * db_path, and recordings_root and log_path take their defaults from db_path's directory. An
 * unknown home therefore surfaces as HomeDirUnavailable unless a variable supplies the path.
 * Nothing is cached: each call rereads the environment and the user database.
 */
#include "vessard_shared/src/paths.hpp"

#include "vessard_shared/src/config/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace vessard_shared::paths {
namespace fs = std::filesystem;
namespace {

// The parent of a path as the rest of the system understands it: none for
// the empty path and for a root, "" for a bare file name, trailing
// separators ignored.
std::optional<fs::path> parent_of(const fs::path& p) {
    std::string s = p.native();
    if (s.empty()) return std::nullopt;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s == "/") return std::nullopt;
    // "state.db" gives an empty path, not nullopt; "/x/state.db" gives "/x".
    return fs::path(s).parent_path();
}

fs::path per_user_default_log(const fs::path& home) {
    return home / ".korvalith" / "vessard" / "daemon.log";
}

}  // namespace

std::string HomeDirUnavailable::display() const {
    return "could not determine the user's home directory; set KORVALITH_DAEMON_RECORDINGS_ROOT "
           "(or KORVALITH_DAEMON_DB_PATH) to an absolute path";
}

std::optional<fs::path> home_dir() {
    // An empty HOME is treated like an unset one and falls through to the user database.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; the lookup then starts with 16384 bytes.
    if (size <= 0) size = 16384;
    std::vector<char> buf(static_cast<std::size_t>(size));
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles and the lookup retries. Once
        // the buffer reaches 1 MiB (1 << 20), ERANGE falls through to the check below and yields
        // nothing.
        if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
            return std::nullopt;
        return fs::path(found->pw_dir);
    }
}

std::optional<fs::path> expand_tilde(std::string_view text) {
    // Only an exact "~" or a "~/" prefix expands; "~user/x" comes back unchanged as a relative
    // path.
    if (text == "~") return home_dir();
    if (text.starts_with("~/")) {
        auto home = home_dir();
        if (!home) return std::nullopt;
        // With home "/home/u", "~/logs/d.log" becomes "/home/u/logs/d.log"; an absolute rest such
        // as in "~//x" replaces the home, giving "/x".
        return *home / fs::path(std::string(text.substr(2)));
    }
    return fs::path(std::string(text));
}

std::expected<fs::path, HomeDirUnavailable> db_path() {
    if (auto v = config::text::env_text("KORVALITH_DAEMON_DB_PATH")) {
        if (auto p = expand_tilde(*v)) return *p;
        // A set variable whose expansion fails is an error; the default location is not tried
        // instead.
        return std::unexpected(HomeDirUnavailable{});
    }
    auto home = home_dir();
    if (!home) return std::unexpected(HomeDirUnavailable{});
    return *home / ".korvalith" / "vessard" / "state.db";
}

std::expected<fs::path, HomeDirUnavailable> recordings_root() {
    // Unlike the other variables this one is not tilde-expanded, so "~/rec" stays relative.
    if (auto v = config::text::env_text("KORVALITH_DAEMON_RECORDINGS_ROOT")) return fs::path(*v);
    auto db = db_path();
    if (!db) return std::unexpected(db.error());
    // A database at "/" has no parent and gives "./recordings"; a bare "state.db" gives an empty
    // parent and so plain "recordings".
    const auto parent = parent_of(*db).value_or(fs::path("."));
    return parent / "recordings";
}

std::optional<fs::path> log_path_override() {
    if (auto v = config::text::env_text("KORVALITH_DAEMON_LOG_PATH")) return expand_tilde(*v);
    return std::nullopt;
}

std::expected<fs::path, HomeDirUnavailable> log_path() {
    std::optional<fs::path> candidate = log_path_override();
    if (!candidate) {
        auto db = db_path();
        if (!db) return std::unexpected(db.error());
        // A database path without a parent leaves candidate empty, which leads to the home
        // default.
        if (auto parent = parent_of(*db)) candidate = *parent / "daemon.log";
    }
    // Relative candidates are dropped rather than resolved: an override of "logs/d.log" or a
    // relative database directory ends at ~/.korvalith/vessard/daemon.log.
    if (candidate && candidate->is_absolute()) return *candidate;
    auto home = home_dir();
    if (!home) return std::unexpected(HomeDirUnavailable{});
    return per_user_default_log(*home);
}

std::uint64_t directory_bytes(const fs::path& path) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    // An explicit stack avoids recursion depth on deep trees; subdirectories are visited
    // depth-first as they are found.
    std::vector<std::string> stack{path.native()};
    while (!stack.empty()) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
        // An unopenable path, whether missing, unreadable or a regular file, adds nothing; this is
        // how a missing path or a file gives 0.
        if (!d) continue;
        const int dfd = ::dirfd(d.get());
        while (const dirent* entry = ::readdir(d.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // AT_SYMLINK_NOFOLLOW makes a link describe itself, so it is neither directory nor
            // regular file and is ignored, which also stops loops through links.
            if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                std::string child = dir;
                if (child.empty() || child.back() != '/') child.push_back('/');
                child.append(name);
                stack.push_back(std::move(child));
            } else if (S_ISREG(st.st_mode)) {
                const auto len = static_cast<std::uint64_t>(st.st_size);
                // Once len exceeds the remaining headroom, total pins at max and stays there.
                total = (max - total < len) ? max : total + len;
            }
        }
    }
    return total;
}

}  // namespace vessard_shared::paths

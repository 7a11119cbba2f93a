#include "messaging/src/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "messaging/src/service_state.hpp"
#include "messaging/src/sys.hpp"

namespace tidepool {
namespace {

// Entry names of a directory; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> list_dir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    return names;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool clean_node(const Config& config, uint64_t id) {
    bool ok = true;
    if (auto services = list_dir(config.services_dir().string())) {
        for (const auto& n : *services) {
            if (!ends_with(n, ".service") || n.size() != 16 + 8 || n[0] == '.') continue;
            ok &= detail::detach_dead_node(config, n.substr(0, 16), id);
        }
    } else if (errno != ENOENT) {
        ok = false;
    }
    auto prefix = detail::node_segment_prefix(config, id);
    if (auto segments = list_dir("/dev/shm")) {
        for (const auto& n : *segments)
            if (n.rfind(prefix, 0) == 0 && detail::shm_remove(n) != 0) ok = false;
    } else {
        ok = false;
    }
    return ok;
}

}  // namespace

SweepResult sweep_dead_nodes(const Config& config) {
    SweepResult result;
    auto dir = config.nodes_dir();
    auto names = list_dir(dir.string());
    if (!names) return result;  // no runtime directory: nothing registered
    for (const auto& n : *names) {
        auto path = dir / n;
        uint64_t id = 0;
        if (n.size() == 16 + 5 && ends_with(n, ".node") && detail::parse_hex64(n.substr(0, 16), id)) {
            detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!fd) {
                if (errno != ENOENT) ++result.failed;
                continue;
            }
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // alive
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;  // removed by its own node meanwhile
            bool ok = clean_node(config, id);
            // The node file goes last, so a partly cleaned node is found again.
            if (ok && ::unlink(path.c_str()) != 0 && errno != ENOENT) ok = false;
            ok ? ++result.cleaned : ++result.failed;
        } else if (n.size() > 4 && n[0] == '.' && ends_with(n, ".tmp")) {
            // A node that died while registering; only old, unlocked ones go.
            detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            struct stat st {};
            if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &st) == 0 &&
                st.st_mtime + 60 < ::time(nullptr))
                ::unlink(path.c_str());
        }
    }
    return result;
}

}  // namespace tidepool

#include "messaging/src/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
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

// The service descriptors' hashes ("<16 hex>.service").
std::vector<std::string> service_hashes(const Config& config) {
    std::vector<std::string> hashes;
    if (auto services = list_dir(config.services_dir().string())) {
        for (const auto& n : *services) {
            if (!ends_with(n, ".service") || n.size() != 16 + 8 || n[0] == '.') continue;
            hashes.push_back(n.substr(0, 16));
        }
    }
    return hashes;
}

// Nodes that are gone without a node file to find them by (it was removed
// while their slots or segments stayed): every service slot they hold is
// freed and every segment named after them removed. Segment headers of
// services without a descriptor go too. `known` are the nodes the node files
// led to.
void clean_orphans(const Config& config, const std::set<uint64_t>& known, SweepResult& result) {
    std::map<uint64_t, bool> orphans;  // node id -> all of it removed
    auto dead_orphan = [&](uint64_t id) {
        if (known.contains(id) || orphans.contains(id)) return orphans.contains(id);
        if (detail::node_liveness(config, id) != detail::Liveness::Dead) return false;
        orphans.emplace(id, true);
        return true;
    };
    for (const auto& hex : service_hashes(config)) {
        for (uint64_t id : detail::attached_nodes(config, hex)) {
            if (dead_orphan(id) && !detail::detach_dead_node(config, hex, id)) orphans[id] = false;
        }
    }
    auto segments = list_dir("/dev/shm");
    if (!segments) return;
    for (const auto& n : *segments) {
        if (n.rfind(config.shm_prefix, 0) != 0) continue;
        const std::string_view rest = std::string_view(n).substr(config.shm_prefix.size());
        uint64_t id = 0;
        if (rest.size() > 18 && rest[0] == 'n' && rest[17] == '_' && detail::parse_hex64(rest.substr(1, 16), id)) {
            if (dead_orphan(id) && detail::shm_remove(n) != 0) orphans[id] = false;
        } else if (rest.size() == 17 && rest[0] == 's' && detail::parse_hex64(rest.substr(1), id)) {
            (void)detail::remove_header_without_descriptor(config, std::string(rest.substr(1)));
        }
    }
    for (const auto& [id, ok] : orphans) ok ? ++result.cleaned : ++result.failed;
}

bool clean_node(const Config& config, uint64_t id) {
    bool ok = true;
    if (list_dir(config.services_dir().string())) {
        for (const auto& hex : service_hashes(config)) ok &= detail::detach_dead_node(config, hex, id);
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
    std::set<uint64_t> known;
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
            known.insert(id);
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
    clean_orphans(config, known, result);
    return result;
}

}  // namespace tidepool

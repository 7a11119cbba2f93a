/*
 * Builds the layer's configuration either from an explicit root directory or from TIDEPOOL_ROOT,
 * falling back to a per-user directory and segment prefix derived from the effective user id.
 */
#include "messaging/src/config.hpp"

#include <unistd.h>

#include <cstdlib>

#include "messaging/src/sys.hpp"

namespace tidepool {

Config Config::for_root(const std::filesystem::path& root) {
    Config c;
    c.root = std::filesystem::absolute(root).lexically_normal();
    std::string text = c.root.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    c.root = text;
    // The prefix uses the first 12 characters of hex64 of the path's fnv1a64, taken after the
    // trailing '/' is removed.
    c.shm_prefix = "tidepool_h" + detail::hex64(detail::fnv1a64(text)).substr(0, 12) + "_";
    return c;
}

Config Config::from_env() {
    const char* root = std::getenv(kRootEnvVar);
    // An empty value counts as unset.
    if (root != nullptr && root[0] != '\0') return for_root(root);
    Config c;
    auto uid = std::to_string(geteuid());
    c.root = "/tmp/tidepool-" + uid;
    c.shm_prefix = "tidepool_" + uid + "_";
    return c;
}

// Nothing is cached, so every call reads the environment again.
Config global_config() { return Config::from_env(); }

std::string_view layer_name() { return kLayerName; }
std::filesystem::path runtime_dir() { return global_config().root; }
std::string shm_prefix() { return global_config().shm_prefix; }

}  // namespace tidepool

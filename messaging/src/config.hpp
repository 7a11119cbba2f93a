// Process-wide configuration of the tidepool messaging layer.
//
// Every artefact of the layer lives in two places:
//   - the runtime directory: node lock files (nodes/) and service descriptors
//     and their lock files (services/);
//   - shared-memory segments in /dev/shm whose names start with the prefix.
//
// Default: runtime directory /tmp/tidepool-<euid>, prefix "tidepool_<euid>_".
// The environment variable TIDEPOOL_ROOT moves both at once (for test
// isolation): the runtime directory becomes its value and the prefix
// "tidepool_h<hash of the absolute directory>_", so two roots never share a
// segment. Producers and the daemon read the same variable.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tidepool {

inline constexpr std::string_view kLayerName = "tidepool";
inline constexpr const char* kRootEnvVar = "TIDEPOOL_ROOT";

struct Config {
    std::string name{kLayerName};       // the layer's name, for texts and labels
    std::filesystem::path root;         // runtime directory
    std::string shm_prefix;             // start of every segment name in /dev/shm
    mode_t file_mode = 0600;            // lock files, descriptors and segments
    mode_t dir_mode = 0700;             // the runtime directory and its subdirectories

    // The default configuration, honouring TIDEPOOL_ROOT.
    static Config from_env();
    // An isolated configuration rooted at `root` (made absolute).
    static Config for_root(const std::filesystem::path& root);

    std::filesystem::path nodes_dir() const { return root / "nodes"; }
    std::filesystem::path services_dir() const { return root / "services"; }
};

// The process-wide default, read from the environment at every call (cheap),
// so a process that sets TIDEPOOL_ROOT before using the layer is isolated.
Config global_config();

// Shorthands over global_config(), for the command line's reset.
std::string_view layer_name();
std::filesystem::path runtime_dir();
std::string shm_prefix();

}  // namespace tidepool

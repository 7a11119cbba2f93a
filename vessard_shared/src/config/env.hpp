// What the process environment says: configuration overrides (KRV_*), the
// runtime snapshot taken at launch, and the per-user paths that stop the
// command when the home directory is unknown.
#pragma once

#include "vessard_shared/src/config/bytes.hpp"
#include "vessard_shared/src/config/daemon_config.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vessard_shared::config::env {

// The default backend base URL when KORVALITH_API_URL is not set.
inline constexpr std::string_view DEFAULT_API_URL = "https://api.korvalith.com/api";

// Only the fields whose variable holds a usable value are present:
// KRV_STORAGE_LIMIT, KRV_BANDWIDTH_LIMIT, KRV_SPOOL_LIMIT (parse_bytes),
// KRV_PATH_TO_STORE_RECORD, KRV_NUM_THREADS (strict decimal),
// KRV_KEEP_WAKELOCK_WHILE_UPLOAD, KRV_OFFLINE, KRV_RECORDING_REAPER
// (parse_truthy), KRV_API_KEY, KORVALITH_ORG_ID, KRV_VIDEO_CODEC.
// Unset, empty or non-UTF-8 values are skipped. Never fails.
DaemonConfig env_config_overrides();

// These stop the calling thread (throw std::runtime_error) when the home
// directory is needed and unknown:
//   pid_path:             "could not determine the user's home directory"
//   db_path:              "home directory required to resolve the daemon database path: HomeDirUnavailable"
//   recordings_root_path: "home directory required to resolve the recordings root: HomeDirUnavailable"
std::filesystem::path pid_path();  // KORVALITH_DAEMON_PID_PATH or ~/.korvalith/daemon.pid
std::filesystem::path db_path();
std::filesystem::path recordings_root_path();

// Snapshot of the environment, taken once at launch.
struct RuntimeEnv {
    std::filesystem::path pid_path;
    std::filesystem::path db_path;
    std::filesystem::path recordings_root;
    std::string api_url;                 // KORVALITH_API_URL or DEFAULT_API_URL
    std::optional<std::string> profile;  // KORVALITH_DAEMON_PROFILE
    bool debug = false;                  // parse_truthy(KVS_DEBUG)

    // Fatal (throws) as pid_path, db_path and recordings_root_path above.
    static RuntimeEnv from_env();
};

}  // namespace vessard_shared::config::env

/*
 * Reads the process environment into configuration. env_config_overrides turns each set KRV_*
 * variable into one optional field, and the path functions resolve per-user files from the home
 * directory, throwing when it is unknown. RuntimeEnv::from_env gathers those paths with the
 * profile name, debug switch and API base URL into one snapshot.
 */
#include "vessard_shared/src/config/env.hpp"

#include "vessard_shared/src/config/text.hpp"
#include "vessard_shared/src/paths.hpp"

#include <charconv>
#include <stdexcept>

namespace vessard_shared::config::env {
namespace fs = std::filesystem;
namespace {

// An optional sign, then ASCII digits only; nothing on anything else or on overflow.
std::optional<std::int64_t> parse_signed_decimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A lone sign, or nothing at all, is not a number.
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Read the magnitude as unsigned so that the i64 minimum fits.
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        // Example: "-9223372036854775808" has magnitude limit + 1 and yields INT64_MIN, which
        // negating a signed value could not produce; "9223372036854775808" without the minus is
        // refused.
        if (magnitude > limit + 1) return std::nullopt;
        return magnitude == limit + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> bytes_var(const char* name) {
    if (auto v = text::env_text(name)) {
        // A set value that parse_bytes rejects leaves the field absent, the same as an unset
        // variable.
        if (auto n = parse_bytes(*v)) return *n;
    }
    return std::nullopt;
}

std::optional<bool> switch_var(const char* name) {
    // Any set value gives a present field: words parse_truthy does not accept, such as "no", make
    // it false rather than absent.
    if (auto v = text::env_text(name)) return parse_truthy(*v);
    return std::nullopt;
}

[[noreturn]] void fatal(std::string message) { throw std::runtime_error(std::move(message)); }

}  // namespace

DaemonConfig env_config_overrides() {
    DaemonConfig c;
    c.storage_limit = bytes_var("KRV_STORAGE_LIMIT");
    c.bandwidth_limit = bytes_var("KRV_BANDWIDTH_LIMIT");
    c.spool_limit = bytes_var("KRV_SPOOL_LIMIT");
    c.path_to_store_record = text::env_text("KRV_PATH_TO_STORE_RECORD");
    // A value that is not a strict decimal leaves num_threads absent; a sign is allowed, so a
    // negative count passes through.
    if (auto v = text::env_text("KRV_NUM_THREADS")) c.num_threads = parse_signed_decimal(*v);
    c.keep_wakelock_while_upload = switch_var("KRV_KEEP_WAKELOCK_WHILE_UPLOAD");
    c.offline = switch_var("KRV_OFFLINE");
    c.recording_reaper = switch_var("KRV_RECORDING_REAPER");
    c.api_key = text::env_text("KRV_API_KEY");
    c.current_org_id = text::env_text("KORVALITH_ORG_ID");
    c.video_codec = text::env_text("KRV_VIDEO_CODEC");
    return c;
}

fs::path pid_path() {
    // The override is checked first, so a set variable needs no home directory at all.
    if (auto v = text::env_text("KORVALITH_DAEMON_PID_PATH")) return fs::path(*v);
    auto home = paths::home_dir();
    if (!home) fatal("could not determine the user's home directory");
    return *home / ".korvalith" / "daemon.pid";
}

fs::path db_path() {
    auto p = paths::db_path();
    if (!p)
        fatal("home directory required to resolve the daemon database path: " + p.error().debug());
    return *p;
}

fs::path recordings_root_path() {
    auto p = paths::recordings_root();
    if (!p) fatal("home directory required to resolve the recordings root: " + p.error().debug());
    return *p;
}

RuntimeEnv RuntimeEnv::from_env() {
    RuntimeEnv env;
    env.pid_path = config::env::pid_path();
    env.db_path = config::env::db_path();
    env.recordings_root = recordings_root_path();
    env.profile = text::env_text("KORVALITH_DAEMON_PROFILE");
    if (auto v = text::env_text("KVS_DEBUG")) env.debug = parse_truthy(*v);
    env.api_url = text::env_text("KORVALITH_API_URL").value_or(std::string(DEFAULT_API_URL));
    return env;
}

}  // namespace vessard_shared::config::env

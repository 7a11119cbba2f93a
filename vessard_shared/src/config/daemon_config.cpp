/*
 * Fills in and renders the daemon settings record. overlay copies each present field of another
 * record over this one, and debug and to_pretty_json render all eleven fields in a fixed order,
 * absent ones as None or null. build_default_daemon_config creates the recordings root and
 * measures its file system's free space with statvfs. It derives the storage and bandwidth limits
 * from that space through default_limits_for_free_space, then sets the fixed defaults.
 */
#include "vessard_shared/src/config/daemon_config.hpp"

#include "vessard_shared/src/config/text.hpp"
#include "vessard_shared/src/paths.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vessard_shared::config {
namespace {

template <typename T>
void take(std::optional<T>& field, const std::optional<T>& other) {
    // An absent value never clears a field, so an overlay can only add or replace.
    if (other) field = other;
}

// double -> i64, truncating toward zero and saturating as a numeric cast does.
std::int64_t saturating_i64(double v) {
    // NaN is the only value unequal to itself, and it maps to 0.
    if (v != v) return 0;
    // 9223372036854775807.0 rounds to 2^63 as a double, so this comparison catches every value the
    // cast below could not represent.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::string debug_value(const std::optional<std::int64_t>& v) {
    return v ? fmt::format("Some({})", *v) : "None";
}
std::string debug_value(const std::optional<bool>& v) {
    return v ? fmt::format("Some({})", *v ? "true" : "false") : "None";
}
std::string debug_value(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({})", text::debug_quoted(*v)) : "None";
}

template <typename T>
nlohmann::ordered_json json_value(const std::optional<T>& v) {
    // Absent fields are written as JSON null rather than left out, so every key appears in the
    // output.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void DaemonConfig::overlay(const DaemonConfig& o) {
    take(storage_limit, o.storage_limit);
    take(bandwidth_limit, o.bandwidth_limit);
    take(spool_limit, o.spool_limit);
    take(path_to_store_record, o.path_to_store_record);
    take(num_threads, o.num_threads);
    take(keep_wakelock_while_upload, o.keep_wakelock_while_upload);
    take(offline, o.offline);
    take(recording_reaper, o.recording_reaper);
    take(api_key, o.api_key);
    take(current_org_id, o.current_org_id);
    take(video_codec, o.video_codec);
}

std::string DaemonConfig::debug() const {
    // The daemon logs this text; the API key shows only whether one is set.
    return fmt::format(
        "DaemonConfig {{ storage_limit: {}, bandwidth_limit: {}, spool_limit: {}, "
        "path_to_store_record: {}, num_threads: {}, keep_wakelock_while_upload: {}, offline: {}, "
        "recording_reaper: {}, api_key: {}, current_org_id: {}, video_codec: {} }}",
        debug_value(storage_limit), debug_value(bandwidth_limit), debug_value(spool_limit),
        debug_value(path_to_store_record), debug_value(num_threads),
        debug_value(keep_wakelock_while_upload), debug_value(offline), debug_value(recording_reaper),
        api_key ? "Some(<redacted>)" : "None", debug_value(current_org_id), debug_value(video_codec));
}

DaemonConfig default_limits_for_free_space(std::uint64_t free_bytes) {
    DaemonConfig c;
    // Example: 100 GiB free (107374182400 bytes) gives a storage limit of 53687091200, and
    // 53687091200 / 43200 truncates to a bandwidth of 1242756, inside the clamp; with 10 GiB free
    // the quotient 124275 is raised to 1048576.
    const std::int64_t storage = saturating_i64(static_cast<double>(free_bytes) * 0.5);
    std::int64_t bandwidth = saturating_i64(static_cast<double>(storage) / 43200.0);
    // The bandwidth is clamped to between 1 MiB and 20 MiB per second, whatever the free space.
    if (bandwidth < 1048576) bandwidth = 1048576;
    if (bandwidth > 20971520) bandwidth = 20971520;
    c.storage_limit = storage;
    c.bandwidth_limit = bandwidth;
    return c;
}

std::expected<DaemonConfig, std::error_code> build_default_daemon_config() {
    auto root = paths::recordings_root();
    if (!root)
        throw std::runtime_error("home directory required to resolve the recordings root: " +
                                 root.error().debug());

    // c_str stops at the first NUL, so a path holding one would let statvfs examine a different,
    // shorter path; such a root is refused as invalid_argument.
    if (root->native().find('\0') != std::string::npos)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::error_code ec;
    std::filesystem::create_directories(*root, ec);
    if (ec) return std::unexpected(ec);

    struct statvfs st {};
    if (::statvfs(root->c_str(), &st) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    // f_bavail counts the blocks available to unprivileged users, in units of f_frsize; the
    // product saturates at the uint64 maximum instead of wrapping.
    const std::uint64_t blocks = st.f_bavail;
    const std::uint64_t frsize = st.f_frsize;
    const std::uint64_t free_bytes = (frsize != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / frsize)
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : blocks * frsize;

    DaemonConfig c = default_limits_for_free_space(free_bytes);
    c.spool_limit = std::int64_t{2147483648};
    c.path_to_store_record = text::lossy_utf8(root->native());
    c.num_threads = 1;
    c.keep_wakelock_while_upload = false;
    c.offline = false;
    c.recording_reaper = true;
    return c;
}

std::expected<std::string, JsonError> to_pretty_json(const DaemonConfig& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["storage_limit"] = json_value(c.storage_limit);
    j["bandwidth_limit"] = json_value(c.bandwidth_limit);
    j["spool_limit"] = json_value(c.spool_limit);
    j["path_to_store_record"] = json_value(c.path_to_store_record);
    j["num_threads"] = json_value(c.num_threads);
    j["keep_wakelock_while_upload"] = json_value(c.keep_wakelock_while_upload);
    j["offline"] = json_value(c.offline);
    j["recording_reaper"] = json_value(c.recording_reaper);
    j["api_key"] = json_value(c.api_key);
    j["current_org_id"] = json_value(c.current_org_id);
    j["video_codec"] = json_value(c.video_codec);
    try {
        // dump throws a type error on strings that are not valid UTF-8; its message becomes the
        // JsonError text.
        return j.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(JsonError{e.what()});
    }
}

}  // namespace vessard_shared::config

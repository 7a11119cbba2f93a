// The daemon's settings record and its text forms.
//
// Every field is optional, so one type serves as a profile file's content,
// the computed defaults, the environment overrides and command-line
// overrides. `overlay` lays one record over another; the precedence rule
// itself is `resolve_effective_config` (config/resolve.hpp).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vessard_shared::config {

struct DaemonConfig {
    std::optional<std::int64_t> storage_limit;     // bytes
    std::optional<std::int64_t> bandwidth_limit;   // bytes per second
    std::optional<std::int64_t> spool_limit;       // bytes; 0 disables the bound
    std::optional<std::string> path_to_store_record;
    std::optional<std::int64_t> num_threads;
    std::optional<bool> keep_wakelock_while_upload;
    std::optional<bool> offline;
    std::optional<bool> recording_reaper;
    std::optional<std::string> api_key;
    std::optional<std::string> current_org_id;
    std::optional<std::string> video_codec;

    // Every field present in `other` replaces the same field of this record.
    void overlay(const DaemonConfig& other);

    // Equal when every field has the same presence and the same value.
    bool operator==(const DaemonConfig&) const = default;

    // "DaemonConfig { storage_limit: Some(1), ..., api_key: Some(<redacted>), ... }".
    // The API key is never shown; only whether one is set.
    std::string debug() const;
};

// A YAML reading or writing error; the text carries the reader's position
// ("... at line 3 column 5") where it has one.
struct YamlError {
    std::string message;
    const std::string& display() const { return message; }
};

// The pretty JSON writer failed (a text that is not valid UTF-8).
struct JsonError {
    std::string message;
    const std::string& display() const { return message; }
};

// Computed defaults: half the free space of the recordings root's file
// system as storage limit, a bandwidth limit derived from it, 2 GiB spool,
// one thread, reaper on. Creates the recordings root directory. Throws
// std::runtime_error ("home directory required to resolve the recordings
// root: HomeDirUnavailable") when the home directory is needed and unknown.
std::expected<DaemonConfig, std::error_code> build_default_daemon_config();

// The two derived limits of the computed defaults, from the free bytes of the
// recordings root's file system.
DaemonConfig default_limits_for_free_space(std::uint64_t free_bytes);

// Reads one YAML document (the profile file form).
std::expected<DaemonConfig, YamlError> parse_daemon_config_yaml(std::string_view text);

// The profile file form: all eleven keys in order, absent fields as null.
// Fails only for a text that is not valid UTF-8.
std::expected<std::string, YamlError> to_yaml(const DaemonConfig& config);

// The form printed by `profile get`: all eleven keys in order, two-space
// indentation, null for absent fields, no trailing newline.
std::expected<std::string, JsonError> to_pretty_json(const DaemonConfig& config);

}  // namespace vessard_shared::config

// Formats as the debug text, so a DaemonConfig can be a log field directly.
template <>
struct fmt::formatter<vessard_shared::config::DaemonConfig> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const vessard_shared::config::DaemonConfig& c, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(c.debug(), ctx);
    }
};

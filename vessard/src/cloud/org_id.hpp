// The organisation id from the user's ~/.korvalith/config.json: its
// `current_org_id` member. A missing or unreadable file gives none silently;
// a file that does not parse gives none with a warning.
// Log target: vessard::cloud.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vessard::cloud {

inline constexpr const char* kCloudTarget = "vessard::cloud";

// <home>/.korvalith/config.json, or the relative ".korvalith/config.json"
// when the home directory is unknown.
std::filesystem::path config_json_path();

// The whole file read on the calling thread; none when it cannot be read
// (missing, no permission, a directory), without a log event.
std::optional<std::string> read_config_bytes(const std::filesystem::path& path);

// Reads the whole file on the calling thread; read failures give none
// without a log event; otherwise parse_org_id_config of its bytes.
std::optional<std::string> read_org_id(const std::filesystem::path& path);

// The file's `current_org_id` (absent or null: none; text kept as it is).
// Content that is not a JSON object, or a `current_org_id` that is given
// twice or is not a text or null, logs WARN "failed to parse config.json;
// ignoring org_id until it is valid" (`error`, `path`) and gives none. The
// `error` never quotes the file's content (it holds the API key).
std::optional<std::string> parse_org_id_config(std::string_view bytes, const std::filesystem::path& path);

}  // namespace vessard::cloud

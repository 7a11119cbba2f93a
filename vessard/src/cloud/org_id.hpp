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

// Reads the file on the calling thread with api::read_config_file (never
// waits: a FIFO, a device or a file over its cap is a read failure). Read
// failures (missing, no permission, a directory, ...) give none without a
// log event; otherwise parse_org_id_config of its bytes.
std::optional<std::string> read_org_id(const std::filesystem::path& path);

// The file's `current_org_id` (absent or null: none; text kept as it is),
// decoded by the strict rules of the backend records (api::decode_config_shape).
// Content that does not decode (not JSON, not a JSON object or its array
// form, a `current_org_id` given twice or not a text or null) logs WARN
// "failed to parse config.json; ignoring org_id until it is valid" (`error`:
// the decoder's message, `path`) and gives none.
std::optional<std::string> parse_org_id_config(std::string_view bytes, const std::filesystem::path& path);

}  // namespace vessard::cloud

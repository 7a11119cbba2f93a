// Byte sizes and switches as users write them in profiles, the environment
// and on the command line.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vessard_shared::config::env {

// "512", " 10GB ", "1k", "3 mb"... : an integer of bytes or digits with the
// unit b, k/kb, m/mb, g/gb (powers of 1024, any case, surrounding white space
// trimmed). Never negative. The error is the message shown to the user:
//   "Invalid byte value: '{}'", "Unknown byte unit in value: '{}'",
//   "Byte value out of range: '{}'" (the input exactly as given).
std::expected<std::int64_t, std::string> parse_bytes(std::string_view text);

// True for "true", "yes", "1", "y" in any case (not trimmed); false otherwise.
bool parse_truthy(std::string_view text);

}  // namespace vessard_shared::config::env

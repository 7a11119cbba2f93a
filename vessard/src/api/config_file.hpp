// The one reader of the user's config.json, shared by the token provider and
// the organisation-id reader: it never blocks and never grows without bound,
// whatever stands at the path. Only a regular file (or a link to one) is
// read; it is opened without blocking, so a named pipe cannot hold the
// caller, and read up to kConfigFileCap bytes, so a link to an endless device
// cannot exhaust memory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace vessard::api {

// config.json holds a few short members; anything near this size is not one.
inline constexpr std::size_t kConfigFileCap = 1024 * 1024;

// The whole file, or the reason it cannot be read as an OS error text with
// its number ("No such file or directory (os error 2)", "Is a directory (os
// error 21)", "File too large (os error 27)" past the cap). Something other
// than a regular file or a directory (a FIFO, a device, a socket) is "not a
// regular file". Reads on the calling thread; it returns at once.
std::expected<std::string, std::string> read_config_file(const std::filesystem::path& path);

}  // namespace vessard::api

#include "vessard/src/cloud/org_id.hpp"

#include "vessard/src/api/config_file.hpp"
#include "vessard/src/api/records.hpp"
#include "vessard_shared/src/log.hpp"
#include "vessard_shared/src/paths.hpp"

#include <utility>

namespace vessard::cloud {

namespace log = vessard_shared::log;
namespace fs = std::filesystem;

fs::path config_json_path() {
    if (auto home = vessard_shared::paths::home_dir()) return *home / ".korvalith" / "config.json";
    return fs::path(".korvalith") / "config.json";
}

std::optional<std::string> read_org_id(const fs::path& path) {
    auto bytes = api::read_config_file(path);
    if (!bytes) return std::nullopt;
    return parse_org_id_config(*bytes, path);
}

std::optional<std::string> parse_org_id_config(std::string_view bytes, const fs::path& path) {
    auto shape = api::decode_config_shape(bytes);
    if (!shape) {
        // The decoder's message names the fault and its position only, never
        // the file's content (which holds the API key and token).
        log::warn(kCloudTarget, "failed to parse config.json; ignoring org_id until it is valid",
                  {{"error", shape.error().display()}, {"path", path.string()}});
        return std::nullopt;
    }
    return std::move(shape->current_org_id);
}

}  // namespace vessard::cloud

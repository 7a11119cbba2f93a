#include "vessard/src/cloud/org_id.hpp"

#include "vessard_shared/src/log.hpp"
#include "vessard_shared/src/paths.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

namespace vessard::cloud {

namespace log = vessard_shared::log;
namespace fs = std::filesystem;

namespace {
constexpr const char* kMember = "current_org_id";

// The parser's message up to the excerpt of the input it adds ("; last
// read: '...'"): the file holds the API key and tokens, which never go to
// the log.
std::string error_without_content(std::string_view message) {
    const auto excerpt = message.find("; last read:");
    return std::string(message.substr(0, excerpt));
}

std::optional<std::string> parse_failed(const std::string& error, const fs::path& path) {
    log::warn(kCloudTarget, "failed to parse config.json; ignoring org_id until it is valid",
              {{"error", error}, {"path", path.string()}});
    return std::nullopt;
}
}  // namespace

fs::path config_json_path() {
    if (auto home = vessard_shared::paths::home_dir()) return *home / ".korvalith" / "config.json";
    return fs::path(".korvalith") / "config.json";
}

std::optional<std::string> read_config_bytes(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::optional<std::string> read_org_id(const fs::path& path) {
    auto bytes = read_config_bytes(path);
    if (!bytes) return std::nullopt;
    return parse_org_id_config(*bytes, path);
}

std::optional<std::string> parse_org_id_config(std::string_view bytes, const fs::path& path) {
    // Counts the top-level members named current_org_id: a second one makes
    // the file unparsable rather than silently taking either.
    int seen = 0;
    auto count_member = [&seen](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() &&
            parsed.get_ref<const std::string&>() == kMember) {
            ++seen;
        }
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(bytes.begin(), bytes.end(), count_member);
    } catch (const nlohmann::json::exception& e) {
        return parse_failed(error_without_content(e.what()), path);
    }
    if (!doc.is_object()) return parse_failed(fmt::format("expected an object, found {}", doc.type_name()), path);
    if (seen > 1) return parse_failed("duplicate field `current_org_id`", path);
    auto it = doc.find(kMember);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        return parse_failed(fmt::format("invalid type for `current_org_id`: {}, expected a string", it->type_name()),
                            path);
    }
    return it->get<std::string>();
}

}  // namespace vessard::cloud

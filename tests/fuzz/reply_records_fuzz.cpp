// Fuzz target: the strict decoders of the backend's JSON replies (and of the
// other records read with the same reader: config.json, the upload-session
// map, a notification). Input: one selector byte, then the text.
//
// A text that decodes must be JSON that nlohmann's parser takes too (but for
// numbers beyond double's range in skipped members), and the record must
// hold what that parser finds in it (object members by name, array elements
// by position). A text that does not decode must fail with
// "{what} at line L column C" naming a position inside the text. The
// upload-session map must come back unchanged from its own encoding.
#include "tests/fuzz/fuzz_input.hpp"
#include "vessard/src/api/records.hpp"

#include <charconv>
#include <optional>
#include <string>

namespace api = vessard::api;
using fuzz_support::require;
using Json = nlohmann::json;

namespace {

enum class Decoder : std::uint8_t {
    VerifyApiKey,
    BatchRegister,
    ResumableUploadUrl,
    RecordingStart,
    AuthConfig,
    ConfigShape,
    UploadSessionUris,
    Notification,
};
constexpr std::uint8_t kDecoders = 8;

// The member `name` of an object, element `index` of an array, else none.
const Json* field(const Json& record, const char* name, std::size_t index) {
    if (record.is_object()) {
        const auto it = record.find(name);
        return it == record.end() ? nullptr : &*it;
    }
    if (record.is_array() && index < record.size()) return &record[index];
    return nullptr;
}

void same_text(const Json* value, const std::string& text) {
    require(value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text);
}

void same_optional_text(const Json* value, const std::optional<std::string>& text) {
    if (value == nullptr || value->is_null()) {
        require(!text.has_value());
        return;
    }
    require(text.has_value());
    same_text(value, *text);
}

void same_map(const Json* value, const std::map<std::string, std::string>& map) {
    require(value != nullptr && value->is_object() && value->size() == map.size());
    for (const auto& [key, text] : map) same_text(field(*value, key.c_str(), 0), text);
}

// A record list: an absent member is an empty list.
template <typename R, typename Check>
void same_list(const Json* value, const std::vector<R>& list, Check check) {
    if (value == nullptr) {
        require(list.empty());
        return;
    }
    require(value->is_array() && value->size() == list.size());
    for (std::size_t i = 0; i < list.size(); ++i) check((*value)[i], list[i]);
}

std::size_t number(std::string_view text) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    require(ec == std::errc{} && end == text.data() + text.size());
    return n;
}

// "... at line L column C", the position within the text.
void check_failure(const api::DecodeError& error, std::string_view text) {
    const std::string& message = error.message;
    const std::size_t at_line = message.rfind(" at line ");
    require(at_line != std::string::npos && at_line > 0);
    const std::string_view position = std::string_view(message).substr(at_line + 9);
    const std::size_t at_column = position.find(" column ");
    require(at_column != std::string_view::npos);
    const std::size_t line = number(position.substr(0, at_column));
    const std::size_t column = number(position.substr(at_column + 8));
    require(line >= 1);
    std::size_t line_start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        const std::size_t lf = text.find('\n', line_start);
        require(lf != std::string_view::npos);
        line_start = lf + 1;
    }
    require(line_start + column <= text.size());
}

template <typename T, typename Check>
void check(const api::Decoded<T>& decoded, std::string_view text, Check same) {
    if (!decoded) {
        check_failure(decoded.error(), text);
        return;
    }
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::out_of_range&) {
        // A number beyond double's range in a member the record skips: valid
        // JSON, which the skipping reader only scans and nlohmann refuses.
        return;
    } catch (const Json::parse_error&) {
        require(false);
    }
    same(json, *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_support::FuzzInput input(data, size);
    const auto decoder = static_cast<Decoder>(input.byte() % kDecoders);
    const std::string_view text = input.rest();
    switch (decoder) {
        case Decoder::VerifyApiKey:
            check(api::decode_verify_api_key_response(text), text, [](const Json& j, const api::VerifyApiKeyResponse& r) {
                same_optional_text(field(j, "access_token", 0), r.access_token);
            });
            break;
        case Decoder::BatchRegister:
            check(api::decode_batch_register_response(text), text, [](const Json& j, const api::BatchRegisterResponse& r) {
                same_list(field(j, "registered_traces", 0), r.registered_traces,
                          [](const Json& e, const api::RegisteredTrace& t) {
                              same_text(field(e, "trace_id", 0), t.trace_id);
                              const Json* uris = field(e, "upload_session_uris", 1);
                              if (uris == nullptr) require(t.upload_session_uris.empty());
                              else same_map(uris, t.upload_session_uris);
                          });
                same_list(field(j, "failed_traces", 1), r.failed_traces, [](const Json& e, const api::FailedTrace& t) {
                    same_text(field(e, "trace_id", 0), t.trace_id);
                    same_optional_text(field(e, "error", 1), t.error);
                });
            });
            break;
        case Decoder::ResumableUploadUrl:
            check(api::decode_resumable_upload_url_response(text), text,
                  [](const Json& j, const api::ResumableUploadUrlResponse& r) { same_text(field(j, "url", 0), r.url); });
            break;
        case Decoder::RecordingStart:
            check(api::decode_recording_start_response(text), text,
                  [](const Json& j, const api::RecordingStartResponse& r) { same_text(field(j, "id", 0), r.id); });
            break;
        case Decoder::AuthConfig:
            check(api::decode_auth_config(text), text, [](const Json& j, const api::AuthConfig& r) {
                same_optional_text(field(j, "api_key", 0), r.api_key);
                same_optional_text(field(j, "access_token", 1), r.access_token);
            });
            break;
        case Decoder::ConfigShape:
            check(api::decode_config_shape(text), text, [](const Json& j, const api::ConfigShape& r) {
                same_optional_text(field(j, "current_org_id", 0), r.current_org_id);
            });
            break;
        case Decoder::UploadSessionUris: {
            const auto decoded = api::decode_upload_session_uris(text);
            check(decoded, text, [](const Json& j, const api::UploadSessionUris& r) { same_map(&j, r); });
            if (decoded) {
                const auto again = api::decode_upload_session_uris(api::encode_upload_session_uris(*decoded));
                require(again && *again == *decoded);
            }
            break;
        }
        case Decoder::Notification:
            check(api::decode_notification(text), text, [](const Json& j, const api::Notification& r) {
                same_text(field(j, "type", 0), r.type);
                const Json* payload = field(j, "payload", 1);
                require(payload != nullptr && *payload == r.payload);
            });
            break;
    }
    return 0;
}

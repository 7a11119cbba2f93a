// The strict decoders: backend replies, config.json, the upload-session map
// and the notification records.
#include "vessard/src/api/records.hpp"

#include "vessard/src/api/strict_json.hpp"

#include <cstdint>
#include <limits>

namespace vessard::api {

namespace {

using strict_json::Failure;
using strict_json::FieldSpec;
using strict_json::Reader;
using strict_json::RecordSpec;
using strict_json::read_record;
using Json = nlohmann::json;

// Reads the whole text as one value with `read`, then nothing but blanks.
template <typename T, typename Read>
Decoded<T> decode_text(std::string_view text, Read read) {
    // Only a Failure is turned into a DecodeError; its message already ends with the line and
    // column that Reader::fail appended.
    try {
        Reader reader(text);
        T value = read(reader);
        // Anything but blanks after the value fails with "trailing characters", so a record
        // followed by stray text is rejected even though the record itself read cleanly.
        reader.finish();
        return value;
    } catch (Failure& failure) {
        return std::unexpected(DecodeError{std::move(failure.message)});
    }
}

// A JSON null leaves the field empty and a string sets it; any other value fails as an invalid
// type inside read_optional_string.
void read_optional_text(Reader& r, std::optional<std::string>& field) {
    std::string value;
    if (r.read_optional_string(value)) field = std::move(value);
    else field.reset();
}

// A JSON object of texts; a key given twice keeps the later value.
std::map<std::string, std::string> read_string_map(Reader& r) {
    std::map<std::string, std::string> map;
    // The top level must be an object, so `[]` fails as "invalid type: a sequence, expected a
    // map", and every member value must be a string, so a null value fails as well.
    r.begin_object("a map");
    bool first = true;
    std::string key;
    // next_key handles the commas, a trailing comma and the closing brace, and clears `first`
    // after the first key.
    while (r.next_key(first, key)) {
        r.colon();
        map.insert_or_assign(key, r.read_string());
    }
    return map;
}

template <typename R, std::size_t N>
std::vector<R> read_record_list(Reader& r, const RecordSpec<R, N>& spec) {
    std::vector<R> list;
    // An empty array gives an empty list; each element is read as a full record by `spec`, and the
    // first element that fails fails the whole decode.
    r.begin_array("a sequence");
    bool first = true;
    while (r.next_element(first)) list.push_back(read_record(r, spec));
    return list;
}

// Each spec gives a type name, a length message, a number (0 here, 1 for kAuthConfig) and one
// entry per field: its key, whether it is required, and the callback that reads its value into the
// record.
const RecordSpec<VerifyApiKeyResponse, 1> kVerifyApiKeyResponse{
    "struct VerifyApiKeyResponse", "", 0,
    {{{"access_token", false, [](Reader& r, VerifyApiKeyResponse& v) { read_optional_text(r, v.access_token); }}}}};

// trace_id is required; upload_session_uris is not, so a reply without it leaves an empty map.
const RecordSpec<RegisteredTrace, 2> kRegisteredTrace{
    "struct RegisteredTrace", "struct RegisteredTrace with 2 elements", 0,
    {{{"trace_id", true, [](Reader& r, RegisteredTrace& v) { v.trace_id = r.read_string(); }},
      {"upload_session_uris", false,
       [](Reader& r, RegisteredTrace& v) { v.upload_session_uris = read_string_map(r); }}}}};

const RecordSpec<FailedTrace, 2> kFailedTrace{
    "struct FailedTrace", "struct FailedTrace with 2 elements", 0,
    {{{"trace_id", true, [](Reader& r, FailedTrace& v) { v.trace_id = r.read_string(); }},
      {"error", false, [](Reader& r, FailedTrace& v) { read_optional_text(r, v.error); }}}}};

// Both lists are optional, so the reply `{}` decodes to two empty vectors.
const RecordSpec<BatchRegisterResponse, 2> kBatchRegisterResponse{
    "struct BatchRegisterResponse", "", 0,
    {{{"registered_traces", false,
       [](Reader& r, BatchRegisterResponse& v) { v.registered_traces = read_record_list(r, kRegisteredTrace); }},
      {"failed_traces", false,
       [](Reader& r, BatchRegisterResponse& v) { v.failed_traces = read_record_list(r, kFailedTrace); }}}}};

const RecordSpec<ResumableUploadUrlResponse, 1> kResumableUploadUrlResponse{
    "struct ResumableUploadUrlResponse", "struct ResumableUploadUrlResponse with 1 element", 0,
    {{{"url", true, [](Reader& r, ResumableUploadUrlResponse& v) { v.url = r.read_string(); }}}}};

const RecordSpec<RecordingStartResponse, 1> kRecordingStartResponse{
    "struct RecordingStartResponse", "struct RecordingStartResponse with 1 element", 0,
    {{{"id", true, [](Reader& r, RecordingStartResponse& v) { v.id = r.read_string(); }}}}};

// The array form of AuthConfig must hold at least its first element.
const RecordSpec<AuthConfig, 2> kAuthConfig{
    "struct AuthConfig", "struct AuthConfig with 2 elements", 1,
    {{{"api_key", false, [](Reader& r, AuthConfig& v) { read_optional_text(r, v.api_key); }},
      {"access_token", false, [](Reader& r, AuthConfig& v) { read_optional_text(r, v.access_token); }}}}};

const RecordSpec<ConfigShape, 1> kConfigShape{
    "struct ConfigShape", "", 0,
    {{{"current_org_id", false, [](Reader& r, ConfigShape& v) { read_optional_text(r, v.current_org_id); }}}}};

// The payload is kept as an untyped value through read_any because its shape depends on `type`;
// the payload decoders below read it later.
const RecordSpec<Notification, 2> kNotification{
    "struct Notification", "struct Notification with 2 elements", 0,
    {{{"type", true, [](Reader& r, Notification& v) { v.type = r.read_string(); }},
      {"payload", true, [](Reader& r, Notification& v) { v.payload = r.read_any(); }}}}};

template <typename R, std::size_t N>
Decoded<R> decode_record_text(std::string_view text, const RecordSpec<R, N>& spec) {
    // Binds a record spec to decode_text, so the whole text must be exactly one record followed
    // only by blanks.
    return decode_text<R>(text, [&spec](Reader& r) { return read_record(r, spec); });
}

// --- payload records, decoded from a value already parsed ------------------
// Their errors carry no position: the value no longer has one.

[[noreturn]] void fail_value(std::string message) { throw Failure{std::move(message)}; }

// found_text gives the same wording as Reader's type errors, e.g. "invalid type: null, expected a
// string", but without a line and column.
[[noreturn]] void fail_type(const Json& found, std::string_view expected) {
    fail_value(fmt::format("invalid type: {}, expected {}", strict_json::found_text(found), expected));
}

std::string value_text(const Json& v) {
    if (!v.is_string()) fail_type(v, "a string");
    return v.get<std::string>();
}

// Accepts integers only: 3.0 fails as "invalid type: floating point, expected i64", and an
// unsigned value above INT64_MAX such as 9223372036854775808 fails as an invalid value. The
// unsigned check comes first because read_any stores such values as unsigned.
std::int64_t value_i64(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail_value("invalid value: integer, expected i64");
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    fail_type(v, "i64");
}

// Any number kind is accepted, so an integer 5 gives 5.0.
double value_f64(const Json& v) {
    if (!v.is_number()) fail_type(v, "f64");
    return v.get<double>();
}

// A non-array fails before anything is reserved; any non-string element fails the whole list.
std::vector<std::string> value_text_list(const Json& v) {
    if (!v.is_array()) fail_type(v, "a sequence");
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const Json& element : v) list.push_back(value_text(element));
    return list;
}

// The counterpart of a record field for values already parsed: the key, whether it is required,
// and a plain function that converts one member into the record.
template <typename R>
struct ValueField {
    std::string_view name;
    bool required;
    void (*read)(const Json&, R&);
};

// A record from an object (unknown members ignored, missing required keys
// named in declared order) or from an array of exactly its fields.
template <typename R, std::size_t N>
R value_record(const Json& v, std::string_view name, std::string_view short_array,
               const std::array<ValueField<R>, N>& fields) {
    // Value-initialised, so fields absent from an object keep their defaults, e.g. an empty
    // dataset_ids.
    R record{};
    if (v.is_object()) {
        std::array<bool, N> seen{};
        // Unknown members match no field and are ignored; a member of the wrong type fails at once
        // while being read.
        for (auto member = v.begin(); member != v.end(); ++member) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].name != member.key()) continue;
                seen[i] = true;
                fields[i].read(member.value(), record);
            }
        }
        // Required keys are checked only after all members were read, so a wrong-typed member is
        // reported before a missing one; the first missing field in declared order is named, e.g.
        // `{"robot_id":"r"}` for StartPayload gives "missing field `recording_id`".
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].required && !seen[i]) fail_value(fmt::format("missing field `{}`", fields[i].name));
        }
        return record;
    }
    if (v.is_array()) {
        const std::size_t count = v.size();
        // Elements are read by position before the length is checked, so a bad element is reported
        // first; ["a","b",1] fills three StartPayload fields and then fails with "invalid length
        // 3, expected struct StartPayload with 5 elements".
        for (std::size_t i = 0; i < N && i < count; ++i) fields[i].read(v[i], record);
        if (count < N) fail_value(fmt::format("invalid length {}, expected {}", count, short_array));
        // Only the first N elements are read; a six-element array reads five fields and then
        // fails.
        if (count > N) fail_value(fmt::format("invalid length {}, expected fewer elements in array", count));
        return record;
    }
    // Neither object nor array, e.g. a string payload, gives "invalid type: a string, expected
    // struct StartPayload".
    fail_type(v, name);
}

// The order sets the array form: element i fills field i. dataset_ids is the only optional field,
// yet an array must still hold all five elements.
const std::array<ValueField<StartPayload>, 5> kStartPayloadFields{{
    {"recording_id", true, [](const Json& v, StartPayload& p) { p.recording_id = value_text(v); }},
    {"robot_id", true, [](const Json& v, StartPayload& p) { p.robot_id = value_text(v); }},
    {"instance", true, [](const Json& v, StartPayload& p) { p.instance = value_i64(v); }},
    {"dataset_ids", false, [](const Json& v, StartPayload& p) { p.dataset_ids = value_text_list(v); }},
    {"start_time", true, [](const Json& v, StartPayload& p) { p.start_time = value_f64(v); }},
}};

const std::array<ValueField<StopPayload>, 1> kStopPayloadFields{{
    {"recording_id", true, [](const Json& v, StopPayload& p) { p.recording_id = value_text(v); }},
}};

StartPayload value_start_payload(const Json& v) {
    return value_record(v, "struct StartPayload", "struct StartPayload with 5 elements", kStartPayloadFields);
}

// Like decode_text but for values already parsed: only a Failure is turned into a DecodeError, and
// its message has no position.
template <typename T, typename Read>
Decoded<T> decode_value(Read read) {
    try {
        return read();
    } catch (Failure& failure) {
        return std::unexpected(DecodeError{std::move(failure.message)});
    }
}

}  // namespace

Decoded<VerifyApiKeyResponse> decode_verify_api_key_response(std::string_view body) {
    return decode_record_text(body, kVerifyApiKeyResponse);
}

Decoded<BatchRegisterResponse> decode_batch_register_response(std::string_view body) {
    return decode_record_text(body, kBatchRegisterResponse);
}

Decoded<ResumableUploadUrlResponse> decode_resumable_upload_url_response(std::string_view body) {
    return decode_record_text(body, kResumableUploadUrlResponse);
}

Decoded<RecordingStartResponse> decode_recording_start_response(std::string_view body) {
    return decode_record_text(body, kRecordingStartResponse);
}

Decoded<AuthConfig> decode_auth_config(std::string_view bytes) { return decode_record_text(bytes, kAuthConfig); }

Decoded<ConfigShape> decode_config_shape(std::string_view bytes) { return decode_record_text(bytes, kConfigShape); }

// Not a record spec: the map is read directly with read_string_map, then only blanks may follow.
Decoded<UploadSessionUris> decode_upload_session_uris(std::string_view text) {
    return decode_text<UploadSessionUris>(text, [](Reader& r) { return read_string_map(r); });
}

Decoded<Notification> decode_notification(std::string_view frame_data) {
    return decode_record_text(frame_data, kNotification);
}

// The payload must be an object with the required keys or an array of exactly five elements.
Decoded<StartPayload> decode_start_payload(const nlohmann::json& payload) {
    return decode_value<StartPayload>([&payload] { return value_start_payload(payload); });
}

Decoded<std::vector<StartPayload>> decode_start_payload_list(const nlohmann::json& payload) {
    return decode_value<std::vector<StartPayload>>([&payload] {
        // Checked before any element, so an object payload fails as "invalid type: a map, expected
        // a sequence" even when it is a single valid StartPayload.
        if (!payload.is_array()) fail_type(payload, "a sequence");
        std::vector<StartPayload> list;
        list.reserve(payload.size());
        // The first element that fails throws out of the loop, and the partial list is dropped.
        for (const Json& element : payload) list.push_back(value_start_payload(element));
        return list;
    });
}

Decoded<StopPayload> decode_stop_payload(const nlohmann::json& payload) {
    return decode_value<StopPayload>([&payload] {
        // The array form must hold exactly one element, e.g. ["r1"].
        return value_record(payload, "struct StopPayload", "struct StopPayload with 1 element", kStopPayloadFields);
    });
}

}  // namespace vessard::api

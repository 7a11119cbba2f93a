// What the daemon sends to and reads from the cloud backend: the request
// bodies with their exact wire form, the reply records with the strict
// decoder, the upload-session map kept in the store, and the records of the
// recording-notification stream.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vessard::api {

// --- request bodies ------------------------------------------------------
// Every writer returns the compact body bytes: keys in declared order,
// optional keys without a value left out, times as shortest round-trip
// doubles that keep ".0" when integral, non-finite times as null.

struct VerifyApiKeyRequest {
    std::string api_key;
};

struct CloudFile {
    std::string filepath;
    std::string content_type;  // "video/mp4" for *.mp4, else "application/json"
};
// The content type of an artefact by its name.
std::string content_type_for(std::string_view filepath);

struct TraceRegistration {
    std::string recording_id;
    std::string data_type;  // empty when the row has none
    std::string trace_id;
    std::vector<CloudFile> cloud_files;
    std::optional<std::string> codec;  // video traces only
};

struct BatchRegisterRequest {
    std::vector<TraceRegistration> traces;
};

struct ResumableUploadUrlQuery {
    std::string filepath;
    std::string content_type;
};

struct RecordingStartRequest {
    std::string robot_id;
    std::int64_t instance = 0;
    std::string dataset_id;
    double start_time = 0;  // seconds since the epoch
};

struct RecordingEndRequest {
    std::string recording_id;
    double end_time = 0;
};

enum class BackendTraceStatus { Queued, UploadStarted, UploadComplete };
// "QUEUED", "UPLOAD_STARTED", "UPLOAD_COMPLETE"
std::string_view backend_trace_status_name(BackendTraceStatus s);

struct TraceStatusUpdate {
    std::optional<BackendTraceStatus> status;
    std::optional<std::int64_t> uploaded_bytes;
    std::optional<std::int64_t> total_bytes;
    bool operator==(const TraceStatusUpdate&) const = default;
};

// Keyed by trace id; written in the vector's order.
struct BatchUpdateRequest {
    std::vector<std::pair<std::string, TraceStatusUpdate>> updates;
};

struct TracesMetadataRequest {
    std::vector<std::pair<std::string, std::int64_t>> traces;  // trace id, total bytes
};

struct ExpectedTraceCountRequest {
    std::int64_t expected_trace_count = 0;
};

std::string to_json(const VerifyApiKeyRequest& r);
std::string to_json(const BatchRegisterRequest& r);
std::string to_json(const RecordingStartRequest& r);
std::string to_json(const RecordingEndRequest& r);
std::string to_json(const BatchUpdateRequest& r);
std::string to_json(const TracesMetadataRequest& r);
std::string to_json(const ExpectedTraceCountRequest& r);
// "filepath=...&content_type=..." (application/x-www-form-urlencoded).
std::string to_query(const ResumableUploadUrlQuery& q);
// The form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view text);
// Shared encoding pieces, for other writers of the same wire form.
void append_json_string(std::string& out, std::string_view text);
void append_json_seconds(std::string& out, double seconds);

// --- reply records and the strict decoder ---------------------------------

// A decoding error: "{what} at line {L} column {C}". Never quotes the input.
struct DecodeError {
    std::string message;
    const std::string& display() const { return message; }
};
template <typename T>
using Decoded = std::expected<T, DecodeError>;

struct VerifyApiKeyResponse {
    std::optional<std::string> access_token;
};

struct RegisteredTrace {
    std::string trace_id;
    std::map<std::string, std::string> upload_session_uris;  // filepath -> session URI
};

struct FailedTrace {
    std::string trace_id;
    std::optional<std::string> error;
};

struct BatchRegisterResponse {
    std::vector<RegisteredTrace> registered_traces;
    std::vector<FailedTrace> failed_traces;
};

struct ResumableUploadUrlResponse {
    std::string url;
};

struct RecordingStartResponse {
    std::string id;
};

// config.json, read by the token provider and the org-id reader.
struct AuthConfig {
    std::optional<std::string> api_key;
    std::optional<std::string> access_token;
};
struct ConfigShape {
    std::optional<std::string> current_org_id;
};

Decoded<VerifyApiKeyResponse> decode_verify_api_key_response(std::string_view body);
Decoded<BatchRegisterResponse> decode_batch_register_response(std::string_view body);
Decoded<ResumableUploadUrlResponse> decode_resumable_upload_url_response(std::string_view body);
Decoded<RecordingStartResponse> decode_recording_start_response(std::string_view body);
Decoded<AuthConfig> decode_auth_config(std::string_view bytes);
Decoded<ConfigShape> decode_config_shape(std::string_view bytes);

// --- upload-session map ----------------------------------------------------

// Artefact path -> session URI, as kept in traces.upload_session_uris.
using UploadSessionUris = std::map<std::string, std::string>;
// Compact JSON object, keys in ascending byte order.
std::string encode_upload_session_uris(const UploadSessionUris& uris);
Decoded<UploadSessionUris> decode_upload_session_uris(std::string_view text);

// --- recording-notification records ---------------------------------------

struct Notification {
    std::string type;
    nlohmann::json payload;  // decoded once the type is known
};

struct StartPayload {
    std::string recording_id;
    std::string robot_id;
    std::int64_t instance = 0;
    std::vector<std::string> dataset_ids;
    double start_time = 0;
};

struct StopPayload {
    std::string recording_id;
};

// One frame's data text.
Decoded<Notification> decode_notification(std::string_view frame_data);
Decoded<StartPayload> decode_start_payload(const nlohmann::json& payload);
// "INIT": an array of StartPayload; the first element that fails fails the list.
Decoded<std::vector<StartPayload>> decode_start_payload_list(const nlohmann::json& payload);
Decoded<StopPayload> decode_stop_payload(const nlohmann::json& payload);

}  // namespace vessard::api

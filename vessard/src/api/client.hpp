// The one client of the cloud backend: base URL, the JSON and upload HTTP
// clients, the shared token provider, the retry policy and one operation per
// endpoint. Built once at start-up and shared read-only by every cloud task.
//
// A bearer token only ever goes to the backend's own origin (scheme, host and
// port of the base URL); ids from config.json, replies or the notification
// stream enter paths as one escaped segment each.
// Log target: vessard::api::client.
#pragma once

#include "vessard/src/api/auth.hpp"
#include "vessard/src/api/http/client.hpp"
#include "vessard/src/api/records.hpp"
#include "vessard/src/runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vessard::api {

inline constexpr const char* kClientTarget = "vessard::api::client";

class ApiError {
public:
    enum class Kind { Transport, Auth, Status, Decode };
    struct Status {
        int status = 0;
        std::string body;
    };
    ApiError(http::HttpError e) : value_(std::move(e)) {}
    ApiError(AuthError e) : value_(std::move(e)) {}
    ApiError(Status s) : value_(std::move(s)) {}
    ApiError(DecodeError e) : value_(std::move(e)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const http::HttpError* transport() const { return std::get_if<http::HttpError>(&value_); }
    const AuthError* auth() const { return std::get_if<AuthError>(&value_); }
    const Status* status() const { return std::get_if<Status>(&value_); }
    const DecodeError* decode() const { return std::get_if<DecodeError>(&value_); }
    // Transport, Auth: the inner text; Status: "backend responded with HTTP
    // 503 Service Unavailable: {body}"; Decode: "failed to decode backend
    // response: {message}".
    std::string display() const;
    // "Transport(...)", "Auth(...)", "Status { status: 503, body: \"...\" }", "Decode(...)"
    std::string debug() const;

private:
    std::variant<http::HttpError, AuthError, Status, DecodeError> value_;
};

template <typename T>
using ApiResult = std::expected<T, ApiError>;

struct ApiClientConfig {
    std::string base_url;
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds max_backoff{std::chrono::seconds(30)};
    std::uint32_t max_attempts = 3;
};

class ApiClient : public std::enable_shared_from_this<ApiClient> {
public:
    // Builds the JSON client, then the upload client. Refuses a base URL that
    // is not https (http only to a loopback host).
    static ApiResult<std::shared_ptr<ApiClient>> create(ApiClientConfig config, std::shared_ptr<AuthProvider> auth);
    ~ApiClient();

    const std::string& base_url() const;
    // The base URL's "scheme://host:port".
    const std::string& origin() const;
    const ApiClientConfig& config() const;
    http::Client& http() const;
    http::Client& upload_http() const;
    const std::shared_ptr<AuthProvider>& auth() const;

    // A full URL passes through unchanged; otherwise the base without its
    // trailing '/' and the path without one leading '/', joined by '/'.
    std::string api_url(std::string_view path) const;
    // True when `url` is on the backend's own origin: the only URLs a token may be sent to.
    bool is_backend_origin(std::string_view url) const;
    // {"Authorization": "Bearer <token>"}; a token with control bytes is the Decode error
    // "bearer token contains invalid header characters".
    runtime::Task<ApiResult<http::Headers>> authorized_headers() const;

    // The retry policy: token on every attempt, one reload on 401, retryable
    // statuses and transport time-outs / connect failures retried with
    // jittered back-off. `complete` is applied to every attempt's request.
    //
    // A 2xx reply's body is kept whole when `body` is Keep (up to
    // kDecodedReplyCap unless the completion sets another max_response_body;
    // a longer body is a BodyTooLarge transport error). With Discard only the
    // status counts: the body, whatever its size or if it breaks off, is read
    // up to kDecodedReplyCap and dropped (a connection whose body was not
    // read to its end is closed, not reused); the Response's body is empty.
    using Completion = std::function<void(http::Request&)>;
    enum class ReplyBody { Keep, Discard };
    runtime::Task<ApiResult<http::Response>> send_with_retry(http::Method method, std::string path,
                                                             Completion complete,
                                                             ReplyBody body = ReplyBody::Keep) const;

    // Endpoints. Ids are inserted as escaped path segments.
    runtime::Task<ApiResult<RecordingStartResponse>> recording_start(std::string org_id,
                                                                     RecordingStartRequest body) const;
    // `which` is "stop" or "cancel".
    runtime::Task<ApiResult<void>> recording_end(std::string org_id, std::string which,
                                                 RecordingEndRequest body) const;
    runtime::Task<ApiResult<BatchRegisterResponse>> batch_register(std::string org_id,
                                                                   BatchRegisterRequest body) const;
    runtime::Task<ApiResult<ResumableUploadUrlResponse>> resumable_upload_url(std::string org_id,
                                                                              std::string recording_id,
                                                                              ResumableUploadUrlQuery query) const;
    runtime::Task<ApiResult<void>> batch_update(std::string org_id, std::string recording_id,
                                                BatchUpdateRequest body) const;
    runtime::Task<ApiResult<void>> traces_metadata(std::string org_id, std::string recording_id,
                                                   TracesMetadataRequest body) const;
    runtime::Task<ApiResult<void>> expected_trace_count(std::string org_id, std::string recording_id,
                                                        ExpectedTraceCountRequest body) const;

    // Back-off before retry number n (1, 2, ...) of send_with_retry.
    std::chrono::milliseconds backoff_delay(std::uint32_t n) const;

    // Tests: replaces the back-off sleep (e.g. to record delays without waiting).
    using Sleeper = std::function<runtime::Task<void>(std::chrono::milliseconds)>;
    void set_sleeper_for_tests(Sleeper sleeper);

    struct Impl;

private:
    explicit ApiClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The start-up's builder: a FileAuthProvider on `auth_config_path`, then the
// client. Errors: "failed to construct auth provider: ..." or "failed to
// build api client: ...".
std::expected<std::shared_ptr<ApiClient>, std::string> build_api_client(std::string api_url,
                                                                        std::filesystem::path auth_config_path);

// An id (org, recording) as one path segment of a backend URL: escaped, and
// "." and ".." as "%2E" and "%2E%2E", which would otherwise be resolved as dot
// segments and send the call to another endpoint.
std::string path_segment(std::string_view id);

}  // namespace vessard::api

/*
 * Implements the backend client declared in the header: create checks that the base URL's origin
 * may receive the token, then builds a JSON HTTP client with a total timeout and an upload client
 * with none, and keeps both with the auth provider in a shared Impl. Each endpoint builds its path
 * from escaped segments, serialises its body into a completion and goes through send_with_retry.
 * On every attempt, send_with_retry fetches a bearer header, lets the completion edit the request,
 * refuses any URL off the backend origin, then opens a stream and acts on the status. It reloads
 * the token once on 401, backs off and retries on retryable statuses or time-outs and connect
 * failures, reads or drains a 2xx body, and turns anything else into a Status error. Typed replies
 * are decoded once, after the loop; build_api_client wires a file-based auth provider to fixed
 * limits.
 */
#include "vessard/src/api/client.hpp"

#include "vessard/src/api/reply_body.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/config/text.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vessard::api {

namespace log = vessard_shared::log;
using runtime::Task;
using vessard_shared::config::text::debug_quoted;

namespace {

// Reported as a Decode error, not an Auth error, when the Authorization value built from the token
// holds control bytes.
constexpr const char* kInvalidTokenText = "bearer token contains invalid header characters";

// The JSON client's connection pool and the upload client's.
constexpr std::size_t kMaxIdlePerHost = 128;
// Set as the upload client's idle_connection_max_age; the JSON client leaves its own default.
constexpr std::chrono::seconds kUploadIdleMaxAge{300};
// Set as the upload client's tcp_keepalive_idle.
constexpr std::chrono::seconds kUploadKeepaliveIdle{60};
// The upload client's send buffer: libcurl's largest. With the default 64 KiB
// a 16 MiB chunk over a fast link reached 77 to 93% of the curl tool's rate.
constexpr std::size_t kUploadBufferSize = 2 * 1024 * 1024;

// Used only by ApiError::debug. The switch has no default, so "Unknown" covers a value outside the
// listed enumerators.
std::string_view http_error_kind_name(http::HttpError::Kind kind) {
    switch (kind) {
        case http::HttpError::Kind::Timeout: return "Timeout";
        case http::HttpError::Kind::Connect: return "Connect";
        case http::HttpError::Kind::Transfer: return "Transfer";
        case http::HttpError::Kind::BodyTooLarge: return "BodyTooLarge";
        case http::HttpError::Kind::Refused: return "Refused";
        case http::HttpError::Kind::Setup: return "Setup";
        case http::HttpError::Kind::Cancelled: return "Cancelled";
    }
    return "Unknown";
}

// Only these statuses are retried. 501 and any other 5xx or 4xx go straight to the Status error.
bool is_retryable_status(int status) {
    switch (status) {
        case 408: case 425: case 429: case 500: case 502: case 503: case 504: return true;
        default: return false;
    }
}

// 1xx and 3xx are not success here and fall through to the retry or error path.
bool is_success(int status) { return status >= 200 && status <= 299; }

// The Refused kind marks URLs this client will not send the token or key to.
http::HttpError refused(std::string message) {
    return http::HttpError(http::HttpError::Kind::Refused, std::move(message));
}

// A base URL the token and the API key may be sent to: https, or http to
// this machine only (plain http elsewhere would carry them in clear).
std::expected<std::string, http::HttpError> backend_origin_of(const std::string& base_url) {
    // A failed parse, a failed origin or an empty host all give the same "not a valid URL"
    // refusal.
    auto parts = http::parse_url(base_url);
    auto origin = http::url_origin(base_url);
    if (!parts || !origin || parts->host.empty()) {
        return std::unexpected(refused(fmt::format("backend base URL {} is not a valid URL", base_url)));
    }
    if (parts->scheme == "https") return *origin;
    if (parts->scheme == "http" && http::is_loopback_host(parts->host)) return *origin;
    if (parts->scheme == "http") {
        return std::unexpected(refused(fmt::format(
            "backend base URL {} uses plain http to a host other than this machine; use https", base_url)));
    }
    return std::unexpected(refused(
        fmt::format("backend base URL {} has the unsupported scheme \"{}\"; use https", base_url, parts->scheme)));
}

// A Content-Type already set on the request is kept; otherwise application/json is added.
void add_json_body(http::Request& request, const http::Body& body) {
    if (!request.headers.contains("Content-Type")) request.headers.add("Content-Type", "application/json");
    request.body = body;
}

// The body is built once and captured. Each retry applies this same Body to a fresh request rather
// than serialising again.
ApiClient::Completion json_body(std::string json) {
    auto body = http::Body::copy_of(std::move(json));
    return [body = std::move(body)](http::Request& request) { add_json_body(request, body); };
}

// A decoder error becomes an ApiError. A success is moved out unchanged.
template <typename T>
ApiResult<T> decode_reply(Decoded<T> decoded) {
    if (!decoded) return std::unexpected(ApiError(std::move(decoded.error())));
    return std::move(*decoded);
}

}  // namespace

// --- ApiError --------------------------------------------------------------

std::string ApiError::display() const {
    // One overload per variant alternative, so std::visit does not compile if an alternative is
    // added without one.
    struct Visitor {
        std::string operator()(const http::HttpError& e) const { return e.display(); }
        std::string operator()(const AuthError& e) const { return e.display(); }
        std::string operator()(const Status& e) const {
            return fmt::format("backend responded with HTTP {}: {}", http::status_text(e.status), e.body);
        }
        std::string operator()(const DecodeError& e) const {
            return fmt::format("failed to decode backend response: {}", e.message);
        }
    };
    return std::visit(Visitor{}, value_);
}

std::string ApiError::debug() const {
    struct Visitor {
        std::string operator()(const http::HttpError& e) const {
            // The doubled braces are fmt escapes that print literal '{' and '}'.
            return fmt::format("Transport(HttpError {{ kind: {}, message: {} }})", http_error_kind_name(e.kind()),
                               debug_quoted(e.display()));
        }
        std::string operator()(const AuthError& e) const { return fmt::format("Auth({})", e.debug()); }
        std::string operator()(const Status& e) const {
            return fmt::format("Status {{ status: {}, body: {} }}", e.status, debug_quoted(e.body));
        }
        std::string operator()(const DecodeError& e) const {
            return fmt::format("Decode({})", debug_quoted(e.message));
        }
    };
    return std::visit(Visitor{}, value_);
}

// --- ApiClient -------------------------------------------------------------

struct ApiClient::Impl {
    // Holds the config as given to create; base_url() and api_url read it.
    ApiClientConfig config;
    // Computed once in create from base_url; is_backend_origin compares every request URL against
    // it.
    std::string origin;
    // Serves send_with_retry; it has the total timeout and adaptive HTTP/2 window.
    std::shared_ptr<http::Client> http;
    // Not used by send_with_retry; it is only handed out through upload_http().
    std::shared_ptr<http::Client> upload_http;
    std::shared_ptr<AuthProvider> auth;
    // Awaited between retries; create installs runtime::sleep_for and tests may replace it.
    Sleeper sleeper;
};

// The origin is checked first, so no HTTP client is built for a refused URL. Each step returns its
// first error wrapped in ApiError.
ApiResult<std::shared_ptr<ApiClient>> ApiClient::create(ApiClientConfig config, std::shared_ptr<AuthProvider> auth) {
    auto origin = backend_origin_of(config.base_url);
    if (!origin) return std::unexpected(ApiError(std::move(origin.error())));

    http::ClientSettings json_settings;
    json_settings.total_timeout = config.request_timeout;
    json_settings.http2_adaptive_window = true;
    json_settings.max_idle_connections_per_host = kMaxIdlePerHost;
    auto http = http::Client::create(json_settings);
    if (!http) return std::unexpected(ApiError(std::move(http.error())));

    http::ClientSettings upload_settings;
    // No total timeout, so a long upload is not cut off by request_timeout as JSON calls are.
    upload_settings.total_timeout = std::nullopt;
    upload_settings.http1_only = true;
    upload_settings.idle_connection_max_age = kUploadIdleMaxAge;
    upload_settings.tcp_keepalive_idle = kUploadKeepaliveIdle;
    upload_settings.max_idle_connections_per_host = kMaxIdlePerHost;
    upload_settings.upload_buffer_size = kUploadBufferSize;
    auto upload_http = http::Client::create(upload_settings);
    if (!upload_http) return std::unexpected(ApiError(std::move(upload_http.error())));

    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->origin = std::move(*origin);
    impl->http = std::move(*http);
    impl->upload_http = std::move(*upload_http);
    impl->auth = std::move(auth);
    impl->sleeper = [](std::chrono::milliseconds d) { return runtime::sleep_for(d); };
    // Uses new rather than make_shared because the constructor is private.
    return std::shared_ptr<ApiClient>(new ApiClient(std::move(impl)));
}

ApiClient::ApiClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiClient::~ApiClient() = default;

const std::string& ApiClient::base_url() const { return impl_->config.base_url; }
const std::string& ApiClient::origin() const { return impl_->origin; }
const ApiClientConfig& ApiClient::config() const { return impl_->config; }
http::Client& ApiClient::http() const { return *impl_->http; }
http::Client& ApiClient::upload_http() const { return *impl_->upload_http; }
const std::shared_ptr<AuthProvider>& ApiClient::auth() const { return impl_->auth; }

std::string ApiClient::api_url(std::string_view path) const {
    // A full URL is kept as is. send_with_retry still refuses it unless it is on the backend
    // origin.
    if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
    std::string_view base = impl_->config.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (path.starts_with('/')) path.remove_prefix(1);
    return fmt::format("{}/{}", base, path);
}

bool ApiClient::is_backend_origin(std::string_view url) const {
    // A URL with no origin (invalid) is never the backend's.
    auto origin = http::url_origin(url);
    return origin && *origin == impl_->origin;
}

Task<ApiResult<http::Headers>> ApiClient::authorized_headers() const {
    // Asked on every attempt, so a retry after reload() sends the new token.
    auto token = co_await impl_->auth->access_token();
    if (!token) co_return std::unexpected(ApiError(std::move(token.error())));
    std::string value = fmt::format("Bearer {}", *token);
    // Rejects bytes below 0x20 except tab, and DEL, so a token ending in "\r\n" cannot add header
    // lines. Bytes of 0x80 and above pass.
    const bool valid = std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
    if (!valid) co_return std::unexpected(ApiError(DecodeError{kInvalidTokenText}));
    http::Headers headers;
    headers.add("Authorization", std::move(value));
    co_return headers;
}

// Example with max_backoff 30 s: n=1 gives d=1 s and 500 to 1000 ms; n=3 gives d=4 s and 2000 to
// 4000 ms; n=6 gives 32 capped to 30 and 15000 to 30000 ms.
std::chrono::milliseconds ApiClient::backoff_delay(std::uint32_t n) const {
    using std::chrono::duration_cast;
    // The cap is in whole seconds, truncated: 1500 ms counts as 1 s, and anything under 1 s
    // becomes 0, then 1.
    std::uint64_t cap = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, duration_cast<std::chrono::seconds>(impl_->config.max_backoff).count()));
    if (cap == 0) cap = 1;
    const std::uint32_t exponent = n - 1;  // n = 0 wraps to a huge exponent: the cap
    std::uint64_t d = cap;
    // The exponent < 64 test keeps the shift defined. A larger exponent leaves d at the cap.
    if (exponent < 64) d = std::min<std::uint64_t>(std::uint64_t{1} << exponent, cap);
    // The delay is half of d plus a jitter of 0 to half, so it lies between d/2 and d.
    const std::uint64_t half = d * 1000 / 2;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // The jitter comes from the wall clock's nanoseconds modulo half+1, not from a random
    // generator. A clock before the epoch gives no jitter.
    const std::uint64_t jitter = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos) % (half + 1);
    return std::chrono::milliseconds(static_cast<std::int64_t>(half + jitter));
}

void ApiClient::set_sleeper_for_tests(Sleeper sleeper) { impl_->sleeper = std::move(sleeper); }

// attempt counts retries shared by transport errors and retryable statuses. With max_attempts 3
// there are at most two; with 0 or 1, none. The single 401 reload does not count.
Task<ApiResult<http::Response>> ApiClient::send_with_retry(http::Method method, std::string path,
                                                           Completion complete, ReplyBody reply_body) const {
    const std::string url = api_url(path);
    std::uint32_t attempt = 0;
    bool reloaded = false;
    for (;;) {
        auto headers = co_await authorized_headers();
        if (!headers) co_return std::unexpected(std::move(headers.error()));
        http::Request request;
        request.method = method;
        request.url = url;
        request.headers = std::move(*headers);
        // Set as the default before the completion runs, so a completion may raise or lower it.
        request.max_response_body = kDecodedReplyCap;
        // Runs on a freshly built request each attempt, so its edits (such as appending a query)
        // are applied once per request.
        if (complete) complete(request);
        // The token goes to the backend's own origin only, whatever the
        // path or the completion made of the URL.
        if (!is_backend_origin(request.url)) {
            co_return std::unexpected(ApiError(refused(fmt::format(
                "refusing to send the access token to {}: not the backend origin {}",
                http::url_origin(request.url).value_or("an invalid URL"), impl_->origin))));
        }
        // Read after the completion and before the request is moved into open_stream.
        const std::size_t body_cap = request.max_response_body;

        auto opened = co_await impl_->http->open_stream(std::move(request));
        if (!opened) {
            const http::HttpError& error = opened.error();
            // Only time-outs and connect failures are retried. Other transport errors, such as
            // Transfer or BodyTooLarge, are returned at once.
            if ((error.is_timeout() || error.is_connect()) && attempt + 1 < impl_->config.max_attempts) {
                ++attempt;
                log::warn(kClientTarget, "retrying after transport error",
                          {{"url", url}, {"error", error.display()}, {"attempt", attempt}});
                const auto delay = backoff_delay(attempt);
                co_await impl_->sleeper(delay);
                continue;
            }
            co_return std::unexpected(ApiError(std::move(opened.error())));
        }
        http::ResponseStream reply = std::move(*opened);
        const int status = reply.status();

        // A second 401 after the reload is not retryable, so it ends as a Status error with the
        // reply text.
        if (status == 401 && !reloaded) {
            log::debug(kClientTarget, "received 401, reloading auth token", {{"url", url}});
            // Drops the stream before awaiting reload, which abandons the transfer rather than
            // holding it open meanwhile.
            reply = http::ResponseStream();
            auto reload = co_await impl_->auth->reload();
            // A failed reload ends the call with the provider's error. Nothing is retried.
            if (!reload) co_return std::unexpected(ApiError(std::move(reload.error())));
            reloaded = true;
            continue;
        }
        if (is_success(status)) {
            http::Response response;
            response.status = status;
            response.headers = reply.headers();
            if (reply_body == ReplyBody::Discard) {
                // The backend has answered; what follows the head cannot
                // change that. A body too long (or broken) to be read here
                // leaves with its connection when the stream is dropped.
                co_await drain_reply_body(reply, kDecodedReplyCap);
                co_return response;
            }
            // Uses body_cap as the completion left it; a longer body comes back as the read's
            // error.
            auto body = co_await read_reply_body(reply, body_cap);
            if (!body) co_return std::unexpected(ApiError(std::move(body.error())));
            response.body = std::move(*body);
            co_return response;
        }
        if (is_retryable_status(status) && attempt + 1 < impl_->config.max_attempts) {
            ++attempt;
            log::warn(kClientTarget, "retrying after retryable status",
                      {{"url", url}, {"status", status}, {"attempt", attempt}});
            // As on 401, the stream is dropped before the back-off sleep.
            reply = http::ResponseStream();
            const auto delay = backoff_delay(attempt);
            co_await impl_->sleeper(delay);
            continue;
        }
        // The error body is read up to kReplyBodyCap and kept as text in the Status error.
        auto text = co_await read_reply_text(reply, kReplyBodyCap);
        co_return std::unexpected(ApiError(ApiError::Status{status, std::move(text)}));
    }
}

// --- endpoints -------------------------------------------------------------

std::string path_segment(std::string_view id) {
    // Only the exact ids "." and ".." are rewritten. "a.b" or "..." go through escape_path_segment
    // like any other id.
    if (id == "." || id == "..") {
        std::string out;
        for (std::size_t i = 0; i < id.size(); ++i) out += "%2E";
        return out;
    }
    return http::escape_path_segment(id);
}

namespace {

// The JSON body of an endpoint call, sent through the retry policy.
Task<ApiResult<http::Response>> send_json(const ApiClient& client, http::Method method, std::string path,
                                          std::string json) {
    // The completion adds the JSON body and Content-Type to every attempt.
    ApiClient::Completion complete = json_body(std::move(json));
    auto reply = co_await client.send_with_retry(method, std::move(path), std::move(complete));
    co_return reply;
}

// The same for a call whose reply body is not used: only its status counts.
Task<ApiResult<void>> send_json_discarding(const ApiClient& client, http::Method method, std::string path,
                                           std::string json) {
    ApiClient::Completion complete = json_body(std::move(json));
    auto reply = co_await client.send_with_retry(method, std::move(path), std::move(complete),
                                                 ApiClient::ReplyBody::Discard);
    // Only the error is kept. The Response with its empty body is dropped.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return ApiResult<void>{};
}

}  // namespace

Task<ApiResult<RecordingStartResponse>> ApiClient::recording_start(std::string org_id,
                                                                   RecordingStartRequest body) const {
    // Each id enters through path_segment, so it stays one segment of the path.
    std::string path = fmt::format("/org/{}/recording/start", path_segment(org_id));
    std::string json = to_json(body);
    auto reply = co_await send_json(*this, http::Method::Post, std::move(path), std::move(json));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Decoding runs once on the final 2xx body; a decode failure is not retried.
    co_return decode_reply(decode_recording_start_response(reply->body));
}

Task<ApiResult<void>> ApiClient::recording_end(std::string org_id, std::string which,
                                               RecordingEndRequest body) const {
    // `which` is not checked here. Whatever value is given is escaped like an id and sent as one
    // segment.
    std::string path = fmt::format("/org/{}/recording/{}", path_segment(org_id), path_segment(which));
    std::string json = to_json(body);
    auto done = co_await send_json_discarding(*this, http::Method::Post, std::move(path), std::move(json));
    co_return done;
}

Task<ApiResult<BatchRegisterResponse>> ApiClient::batch_register(std::string org_id,
                                                                 BatchRegisterRequest body) const {
    std::string path = fmt::format("/org/{}/recording/traces/batch-register", path_segment(org_id));
    std::string json = to_json(body);
    auto reply = co_await send_json(*this, http::Method::Post, std::move(path), std::move(json));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return decode_reply(decode_batch_register_response(reply->body));
}

Task<ApiResult<ResumableUploadUrlResponse>> ApiClient::resumable_upload_url(std::string org_id,
                                                                            std::string recording_id,
                                                                            ResumableUploadUrlQuery query) const {
    std::string path =
        fmt::format("/org/{}/recording/{}/resumable_upload_url", path_segment(org_id), path_segment(recording_id));
    // The query string is built once. Each attempt's fresh request gets "?" and the query appended
    // to the API URL.
    Completion complete = [query = to_query(query)](http::Request& request) {
        request.url += '?';
        request.url += query;
    };
    auto reply = co_await send_with_retry(http::Method::Get, std::move(path), std::move(complete));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return decode_reply(decode_resumable_upload_url_response(reply->body));
}

Task<ApiResult<void>> ApiClient::batch_update(std::string org_id, std::string recording_id,
                                              BatchUpdateRequest body) const {
    std::string path =
        fmt::format("/org/{}/recording/{}/traces/batch-update", path_segment(org_id), path_segment(recording_id));
    std::string json = to_json(body);
    auto done = co_await send_json_discarding(*this, http::Method::Put, std::move(path), std::move(json));
    co_return done;
}

Task<ApiResult<void>> ApiClient::traces_metadata(std::string org_id, std::string recording_id,
                                                 TracesMetadataRequest body) const {
    std::string path =
        fmt::format("/org/{}/recording/{}/traces-metadata", path_segment(org_id), path_segment(recording_id));
    std::string json = to_json(body);
    auto done = co_await send_json_discarding(*this, http::Method::Post, std::move(path), std::move(json));
    co_return done;
}

Task<ApiResult<void>> ApiClient::expected_trace_count(std::string org_id, std::string recording_id,
                                                      ExpectedTraceCountRequest body) const {
    std::string path =
        fmt::format("/org/{}/recording/{}/expected-trace-count", path_segment(org_id), path_segment(recording_id));
    std::string json = to_json(body);
    auto done = co_await send_json_discarding(*this, http::Method::Put, std::move(path), std::move(json));
    co_return done;
}

// --- start-up builder ------------------------------------------------------

std::expected<std::shared_ptr<ApiClient>, std::string> build_api_client(std::string api_url,
                                                                        std::filesystem::path auth_config_path) {
    // api_url is passed to the provider before it is moved into the config below.
    auto provider = FileAuthProvider::create(std::move(auth_config_path), api_url);
    if (!provider) {
        return std::unexpected(fmt::format("failed to construct auth provider: {}", provider.error().display()));
    }
    std::shared_ptr<AuthProvider> auth = std::move(*provider);
    ApiClientConfig config;
    config.base_url = std::move(api_url);
    // These three limits equal ApiClientConfig's own defaults.
    config.request_timeout = std::chrono::seconds(30);
    config.max_backoff = std::chrono::seconds(30);
    config.max_attempts = 3;
    auto client = ApiClient::create(std::move(config), std::move(auth));
    if (!client) return std::unexpected(fmt::format("failed to build api client: {}", client.error().display()));
    return std::move(*client);
}

}  // namespace vessard::api

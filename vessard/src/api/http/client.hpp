// The HTTP layer under every backend call: libcurl's multi interface driven
// by the daemon's runtime (socket and timer callbacks on the runtime's I/O
// context, no thread per request), awaited from coroutines.
//
//   auto client = http::Client::create(settings).value();
//   http::Request req;
//   req.method = http::Method::Post;
//   req.url = "https://backend.example/api/org/o/recording/start";
//   req.headers.add("Content-Type", "application/json");
//   req.body = http::Body::copy_of(std::move(json));
//   auto reply = co_await client->send(std::move(req));  // HttpResult<Response>
//
// Cancelling the awaiting task (JoinHandle::abort, a task group's cancel)
// removes the transfer from the multi handle at once and frees what it held.
// Only "https" URLs, and "http" to a loopback address, are ever fetched;
// redirects are not followed and no verbose output is produced.
// This header keeps Asio and curl out of its includers.
#pragma once

#include "vessard/src/runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessard::api::http {

using Duration = std::chrono::milliseconds;

enum class Method { Get, Head, Post, Put };
// "GET", "HEAD", "POST", "PUT"
std::string_view method_name(Method m);

// Header fields in arrival (or insertion) order; names compare without case.
class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };
    void add(std::string name, std::string value);
    // Replaces every field of that name with one field.
    void set(std::string name, std::string value);
    // The first field of that name, or null.
    const std::string* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// A request body shared without copying: `owner` keeps the bytes alive for
// as long as any attempt that sends them (one 16 MiB chunk buffer can back
// every retry of a chunk). An empty body sends no bytes.
struct Body {
    std::shared_ptr<const void> owner;
    const char* data = nullptr;
    std::size_t size = 0;

    static Body copy_of(std::string bytes);
    // `size` bytes from `offset` of a shared buffer.
    static Body slice(std::shared_ptr<const std::vector<char>> buffer, std::size_t offset, std::size_t size);
    std::string_view view() const { return {data, size}; }
};

// Transport settings of one client (one connection pool).
struct ClientSettings {
    // Covers connecting, sending and receiving the whole reply; none = no limit.
    std::optional<Duration> total_timeout;
    Duration connect_timeout{std::chrono::seconds(30)};
    // Never negotiate HTTP/2.
    bool http1_only = false;
    // HTTP/2 flow control that follows the measured bandwidth. libcurl has no
    // adaptive window; this is approximated by a large receive buffer.
    bool http2_adaptive_window = false;
    // An idle pooled connection is closed after this long.
    Duration idle_connection_max_age{std::chrono::seconds(90)};
    // TCP keep-alive probes start after this much idleness.
    Duration tcp_keepalive_idle{std::chrono::seconds(15)};
    std::size_t max_idle_connections_per_host = 128;
    // Bytes handed to the socket per send of a request body; none = libcurl's
    // default (64 KiB). Larger writes let a bulk upload keep a fast link full.
    std::optional<std::size_t> upload_buffer_size;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    Body body;
    // Overrides the client's total time-out for this request.
    std::optional<Duration> total_timeout;
    // Deadline for the status line and headers (the body may take longer).
    std::optional<Duration> headers_timeout;
    // Once the headers are in: the longest silence while the body is read.
    std::optional<Duration> body_idle_timeout;
    // send(): a reply body longer than this fails with BodyTooLarge.
    std::size_t max_response_body = 64 * 1024;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;
};

class HttpError {
public:
    enum class Kind {
        Timeout,       // a time-out of any kind
        Connect,       // the connection could not be established (refused, DNS, TLS handshake)
        Transfer,      // the exchange broke off (reset, malformed reply, ...)
        BodyTooLarge,  // the reply body exceeded the request's cap
        Refused,       // the URL's scheme or host is not allowed; nothing was sent
        Setup,         // the client or request could not be set up
        Cancelled,     // the stream's reader went away
    };
    HttpError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const { return kind_; }
    bool is_timeout() const { return kind_ == Kind::Timeout; }
    bool is_connect() const { return kind_ == Kind::Connect; }
    // The error's own text; never holds request headers or bodies.
    const std::string& display() const { return message_; }

private:
    Kind kind_;
    std::string message_;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

class ResponseStream;

class Client : public std::enable_shared_from_this<Client> {
public:
    // Needs a current runtime (runtime::Runtime::current()).
    static HttpResult<std::shared_ptr<Client>> create(ClientSettings settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the whole reply (at most max_response_body).
    runtime::Task<HttpResult<Response>> send(Request request);

    // Sends the request and returns once the reply's status and headers are
    // in. The body is then read piece by piece; the transfer is paused while
    // the reader does not ask for more (back-pressure), and dropping the
    // stream ends the transfer.
    runtime::Task<HttpResult<ResponseStream>> open_stream(Request request);

    const ClientSettings& settings() const;

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class ResponseStream {
public:
    ResponseStream();
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    int status() const;
    const Headers& headers() const;
    // The next piece of the body, or none at its end.
    runtime::Task<HttpResult<std::optional<std::string>>> next();

    struct State;
    explicit ResponseStream(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

// URL helpers.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without brackets
    std::uint16_t port = 0;  // the scheme's default when the URL names none
};
std::optional<UrlParts> parse_url(std::string_view url);
// "scheme://host:port" with the default port filled in; none for a URL that does not parse.
std::optional<std::string> url_origin(std::string_view url);
// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);
// "https", or "http" to a loopback host; every other URL is refused (Kind::Refused).
std::expected<void, HttpError> check_url_allowed(std::string_view url);
// One path segment: every byte but unreserved ones (letters, digits, "-._~") percent-encoded.
std::string escape_path_segment(std::string_view segment);
// The standard reason phrase ("Not Found"), or none for a code without one.
std::optional<std::string_view> reason_phrase(int status);
// "404 Not Found", or "599 <unknown status code>".
std::string status_text(int status);

}  // namespace vessard::api::http

// A loopback stand-in for the cloud backend, for tests and benchmarks: plain
// HTTP/1.1 on 127.0.0.1, on two ephemeral ports (the API's origin, and a
// "storage origin" that can hold the upload sessions), started in a few
// milliseconds and stopped (every connection closed, every thread joined) by
// its destructor, also while a notification stream is open or a reply hangs.
//
//   vessard::testing::TestBackend backend;            // well-behaved by default
//   env["KORVALITH_API_URL"] = backend.base_url();    // http://127.0.0.1:<port>/api
//   // config.json: {"api_key": backend.api_key(), "current_org_id": "org-1"}
//
//   backend.script(Endpoint::BatchRegister, Reply::status(503), 2);  // next two answer 503
//   backend.script(Endpoint::Upload, Reply::normal().reset_after(100));  // store, then cut the reply
//   backend.wait_for([&] { return backend.count(Endpoint::RecordingStart) == 1; }, 5s);
//   auto body = backend.requests_matching("POST", "/api/org/org-1/recording/start").at(0).json();
//   backend.push_frame(R"({"type":"STOP","payload":{"recording_id":"r"}})");
//   auto bytes = backend.object(recording_id, "RGB_IMAGES/cam/lossy.mp4");  // the uploaded file
//
// Default answers, every path below base_url():
//   POST /auth/verify-api-key           {"access_token": access_token()} for {"api_key": api_key()};
//                                        403 for another key, 400 for a body without one
//   POST /org/{org}/recording/start     {"id": "<fresh cloud recording id>"}
//   POST /org/{org}/recording/stop|cancel, PUT .../traces/batch-update, POST .../traces-metadata,
//   PUT .../expected-trace-count        {} (400 when the body is not a JSON object)
//   POST /org/{org}/recording/traces/batch-register
//                                        every trace registered with one fresh upload session per
//                                        cloud file (see set_registration_policy)
//   GET  /org/{org}/recording/{rid}/resumable_upload_url?filepath=&content_type=
//                                        {"url": "<fresh session URI>"}
//   HEAD|GET /status/health              200, no token needed
//   GET  /stream/org/{org}/recording/notifications
//                                        200 text/event-stream (chunked), kept open; the test
//                                        pushes bytes into it
// Every endpoint but verify-api-key and health wants "Authorization: Bearer
// <access_token()>" and answers 401 otherwise; so do upload sessions unless
// TestBackendOptions::check_upload_token is off. Unknown paths answer 404, a
// known path with another method 405. A scripted reply takes the place of all
// this (token check included); an outage takes the place of scripts. Both
// apply on either origin (routes match paths, whatever the port).
//
// Upload sessions live at <root>/upload/<id> (the same origin as the API), or,
// with TestBackendOptions::sessions_on_storage_origin (or
// set_sessions_on_storage_origin), at <storage root>/upload/<id> on the
// second listener. With TestBackendOptions::session_uri_padding the URI
// carries a long query string, as a signed URL does, which the routing
// ignores. A session answers only on its own origin (404 on the
// other). The storage origin serves nothing but its sessions, checks no
// token (a session URI is its own authorisation) and records its requests
// like the API's (RecordedRequest::storage_origin). Sessions follow the
// resumable protocol: PUT with Content-Range "bytes a-b/*" (a chunk),
// "bytes a-b/total" (the last chunk), "bytes */total" (empty final chunk or
// status query) or "bytes */*" (status query). An incomplete object
// answers 308 with "range: bytes=0-<last stored byte>" (no range header while
// nothing is stored); bytes the session already holds are not stored twice,
// so a chunk starting below the stored length gets a range "ahead" of it; a
// chunk starting past the stored length is not stored. The complete object
// answers 200 with "x-goog-hash: crc32c=<base64 of the big-endian CRC-32C>"
// and the body {"size": "<total>", "crc32c": "<same>"} (see set_crc_reply),
// and keeps answering so. An expired session answers 404 or 410.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vessard::testing {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The endpoints, for scripting and counting. Each stands for its method and
// path pattern below the API prefix ("*" is one path segment).
enum class Endpoint {
    VerifyApiKey,        // POST /api/auth/verify-api-key
    RecordingStart,      // POST /api/org/*/recording/start
    RecordingStop,       // POST /api/org/*/recording/stop
    RecordingCancel,     // POST /api/org/*/recording/cancel
    BatchRegister,       // POST /api/org/*/recording/traces/batch-register
    ResumableUploadUrl,  // GET  /api/org/*/recording/*/resumable_upload_url
    BatchUpdate,         // PUT  /api/org/*/recording/*/traces/batch-update
    TracesMetadata,      // POST /api/org/*/recording/*/traces-metadata
    ExpectedTraceCount,  // PUT  /api/org/*/recording/*/expected-trace-count
    Health,              // HEAD /api/status/health (GET is answered too, but not scripted)
    NotificationStream,  // GET  /api/stream/org/*/recording/notifications
    Upload,              // PUT  /upload/*
};
struct EndpointRoute {
    std::string_view method;
    std::string_view pattern;
};
EndpointRoute route_of(Endpoint e);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the backend received it.
struct RecordedRequest {
    std::uint64_t seq = 0;         // arrival order, from 1
    std::uint64_t connection = 0;  // the connection that carried it, numbered from 1 in accept order
    std::string method;     // "PUT"
    std::string path;       // the URL path as sent, e.g. "/api/org/o1/recording/start"
    std::string query;      // the raw query string, without '?'
    HeaderList headers;     // in arrival order, names as sent
    // The body; left empty for upload-session PUTs (see body_size and object()).
    std::string body;
    std::size_t body_size = 0;
    Clock::time_point received_at;  // when the whole request was in
    // The status answered: 0 while undecided, or when the connection was cut
    // before any status line went out.
    int status = 0;
    // Received on the storage origin's listener rather than the API's.
    bool storage_origin = false;

    // The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
    // The first query parameter of that name, form-decoded ('+' is a space).
    std::optional<std::string> query_param(std::string_view name) const;
    // The bearer token of the Authorization header.
    std::optional<std::string> bearer() const;
    // The body parsed as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
};

// What to answer to one request. Build with the static functions and refine
// with the chained ones:
//   Reply::status(503)
//   Reply::json(200, {{"id", "rec-x"}}).delayed(50ms)
//   Reply::normal().stall_after(10)          // the default answer, hung after 10 body bytes
//   Reply::status(500).processed()           // the request takes effect, the reply says 500
struct Reply {
    enum class Fault {
        None,
        // After the bytes below, close with a TCP reset.
        Reset,
        // After the bytes below, close cleanly (FIN) although the reply declared more.
        Close,
        // After the bytes below, send nothing until release_stalled() (then the
        // rest follows) or the backend stops or goes down.
        Stall,
        // Read only `cut_after` bytes of the request body, then reset; the
        // request has no effect and gets no reply.
        ResetWhileReceiving,
    };

    int code = 0;  // 0: the default answer (with its effects)
    HeaderList headers;
    std::string body;
    Millis delay{0};  // before the first byte of the reply
    Fault fault = Fault::None;
    // Reset, Close, Stall: none = nothing of the reply is sent; n = the status
    // line and headers, then the first n bytes of the body.
    // ResetWhileReceiving: the request body bytes read before the reset.
    std::optional<std::size_t> cut_after;
    // With a code: the request takes effect as by default (chunk stored, id
    // generated, sessions created) and this reply is sent instead.
    bool process = false;

    // The default answer; refine it with a delay or a fault.
    static Reply normal();
    // A status with an optional body (content type application/json when the body starts with '{' or '[').
    static Reply status(int code, std::string body = {});
    static Reply json(int code, const nlohmann::json& body);
    // A 308 naming the last stored byte ("range: bytes=0-<last>"), or none.
    static Reply resume_incomplete(std::optional<std::uint64_t> last_byte);
    // Resets the connection before anything of the reply is sent; the request
    // takes effect as by default (a reply lost on the way). For a reset
    // without effect use reset_while_receiving(0).
    static Reply reset();

    Reply with_header(std::string name, std::string value) &&;
    Reply delayed(Millis d) &&;
    Reply reset_after(std::size_t body_bytes) &&;
    Reply close_after(std::size_t body_bytes) &&;
    Reply stall_after(std::size_t body_bytes) &&;
    // Hangs before the status line.
    Reply stall() &&;
    Reply reset_while_receiving(std::size_t request_body_bytes) &&;
    Reply processed() &&;
};

// How the complete object's CRC-32C is reported.
enum class CrcReply {
    HeaderAndBody,  // x-goog-hash header and the body's "crc32c" (default)
    Header,         // x-goog-hash only; the body has no "crc32c"
    Body,           // the body's "crc32c" only
    None,           // neither
    WrongHeader,    // x-goog-hash only, holding the true CRC with its lowest bit flipped
    WrongBody,      // the body's "crc32c" only, flipped likewise
};

// How the backend is down.
enum class Outage {
    Refuse,       // both ports are closed: connections are refused; open ones are reset
    Reset,        // connections are accepted and reset at once; open ones are reset
    Unavailable,  // every request is answered 503
};

// The outcome of one trace of a batch-register request.
struct RegistrationDecision {
    enum class Kind {
        Register,             // registered, one fresh session per cloud file
        RegisterWithoutUris,  // registered with an empty upload_session_uris map
        Reject,               // listed in failed_traces, with `error` when set
        Omit,                 // not mentioned in the reply
    };
    Kind kind = Kind::Register;
    std::optional<std::string> error;
};
// Given one element of the request's "traces".
using RegistrationPolicy = std::function<RegistrationDecision(const nlohmann::json& trace)>;

// One upload session (the object bytes are read with object()).
struct UploadSession {
    std::string id;
    std::string uri;
    std::string org_id;
    std::string recording_id;
    std::string trace_id;  // empty when made by resumable_upload_url and no earlier session named it
    std::string filepath;
    std::string content_type;
    std::uint64_t stored = 0;              // bytes of the object held
    std::optional<std::uint64_t> total;    // once a final chunk declared it
    bool complete = false;
    int expired_status = 0;                // 404 or 410 once expired
    // Every body byte PUT to it and every PUT, re-sends and PUTs answered by
    // a script or cut by a fault included.
    std::uint64_t bytes_received = 0;
    std::uint32_t puts = 0;
    std::uint32_t crc32c = 0;              // of the stored bytes
    std::optional<Clock::time_point> completed_at;  // when the last byte was stored
};

struct TestBackendOptions {
    std::string api_key = "test-api-key";
    std::string access_token = "test-access-token";
    // Check the bearer token of upload-session PUTs as well.
    bool check_upload_token = true;
    // Keep the uploaded bytes (object() needs them); off for benchmarks that
    // only want sizes and CRCs.
    bool keep_object_bytes = true;
    // Each session URI handed out carries a query string of this many bytes,
    // as a signed URL does ("?X-Goog-Signature=<hex>"); the session routing
    // and session() ignore it. 0: bare URIs.
    std::size_t session_uri_padding = 0;
    // New upload sessions (registration and renewal) live on the storage
    // origin instead of the API's.
    bool sessions_on_storage_origin = false;
};

class TestBackend {
public:
    static constexpr std::size_t kAlways = std::numeric_limits<std::size_t>::max();

    TestBackend();
    explicit TestBackend(TestBackendOptions options);
    ~TestBackend();
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    std::uint16_t port() const;
    std::string root_url() const;  // "http://127.0.0.1:<port>"
    std::string base_url() const;  // root_url() + "/api"
    // The storage origin: its own port, "http://127.0.0.1:<storage_port>".
    std::uint16_t storage_port() const;
    std::string storage_root_url() const;
    // Where sessions made from now on live (see TestBackendOptions).
    void set_sessions_on_storage_origin(bool on);

    // --- credentials ------------------------------------------------------
    std::string api_key() const;
    std::string access_token() const;
    void set_api_key(std::string key);
    // The token verify-api-key hands out and the only one accepted from now on.
    void set_access_token(std::string token);

    // --- scripted replies ---------------------------------------------------
    // Queues `reply` for the next `times` requests matching the endpoint (or
    // the method and path pattern, "*" standing for one segment); kAlways
    // keeps it until clear_scripts(). Queued replies of one route are used in
    // order; a request is matched against the routes in the order they were
    // first scripted.
    void script(Endpoint e, Reply reply, std::size_t times = 1);
    void script(std::string method, std::string path_pattern, Reply reply, std::size_t times = 1);
    void clear_scripts();
    // Replies still queued (kAlways entries count once).
    std::size_t scripts_pending() const;

    // Replies hung by a Stall fault now, and their release (the rest of each reply is sent).
    std::size_t stalled_count() const;
    void release_stalled();

    // --- outages ------------------------------------------------------------
    // Down until come_up(), or for `duration` when given.
    void go_down(Outage how, std::optional<Millis> duration = std::nullopt);
    void come_up();
    bool is_down() const;

    // --- recorded requests --------------------------------------------------
    std::vector<RecordedRequest> requests() const;
    // Requests with this method (empty: any) whose path starts with `path_prefix`.
    std::vector<RecordedRequest> requests_matching(std::string_view method, std::string_view path_prefix) const;
    std::vector<RecordedRequest> requests_to(Endpoint e) const;
    std::size_t count(Endpoint e) const;
    void clear_requests();
    // TCP connections accepted so far (those reset by an outage included).
    std::size_t connections_accepted() const;
    // Calls `predicate` after every change of the backend's state (a request,
    // a stream opened or closed, ...) until it holds or `timeout` passes.
    // The predicate may call this backend's accessors.
    bool wait_for(const std::function<bool()>& predicate, Millis timeout) const;

    // --- registration and upload sessions -----------------------------------
    void set_registration_policy(RegistrationPolicy policy);  // empty: register every trace
    void set_crc_reply(CrcReply mode);
    std::vector<UploadSession> sessions() const;
    std::optional<UploadSession> session(std::string_view uri) const;
    // Opens a session directly, as registration would have.
    std::string create_session(std::string recording_id, std::string filepath, std::string trace_id = {},
                               std::string content_type = "application/json");
    // From now on the session answers `status` (404 or 410) to every PUT.
    void expire_session(std::string_view uri, int status = 404);
    // Replaces what the session holds (e.g. chunks an earlier run sent).
    void preload_session(std::string_view uri, std::string bytes);
    // The stored bytes of a session (complete or not).
    std::optional<std::string> session_bytes(std::string_view uri) const;
    // The bytes of the newest complete session of that artefact.
    std::optional<std::string> object(std::string_view recording_id, std::string_view filepath) const;

    // --- notification stream ------------------------------------------------
    std::size_t open_streams() const;
    std::size_t streams_opened() const;  // ever
    bool wait_for_stream(Millis timeout) const;
    // Pushing goes to every stream open at the time (none: dropped), in order.
    // Sends "data: <data>\n\n" in one write.
    void push_frame(std::string_view data);
    // Sends raw bytes in one write (one chunk) to every open stream.
    void push_raw(std::string bytes);
    // Sends each piece as its own write, pausing `gap` after each.
    void push_pieces(std::vector<std::string> pieces, Millis gap = Millis(0));
    // After the bytes pushed so far: end every open stream cleanly, or reset it.
    void end_streams();
    void reset_streams();
    // Bytes pushed but not yet written to a socket.
    std::size_t stream_backlog() const;

    // --- CRC-32C ------------------------------------------------------------
    static std::uint32_t crc32c(std::string_view bytes);
    // "crc32c" value form: base64 of the 4 big-endian bytes.
    static std::string crc32c_base64(std::uint32_t crc);

    // --- more faults ----------------------------------------------------------
    // The next `times` upload sessions to be PUT to while holding at least
    // `stored_bytes` (and not complete) expire at that PUT, which is answered
    // `status` (404 or 410) without effect; 0 bytes expires a session at its
    // first PUT. Sessions made later (renewals) are eligible as well. Each
    // call adds a rule; the first rule that fits a PUT is used.
    void expire_sessions_at(std::uint64_t stored_bytes, int status = 410, std::size_t times = 1);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vessard::testing

/*
 * An HTTP/1.1 server on loopback that plays the API and a separate storage origin for upload
 * sessions inside a test process. start() opens two listeners on free ports and an accept thread.
 * Each accepted connection gets its own thread that reads requests, records each one in a log, and
 * takes either a scripted Reply or the default handlers' answer, which it writes out, possibly
 * with a fault. All shared state lives in Impl under one mutex, and every change bumps a
 * generation counter that wait_for sleeps on. Outages go to the accept thread through an eventfd;
 * stalls, kills and stream pushes reach connection threads through their own eventfds.
 */
#include "tests/support/test_backend.hpp"

#include <arpa/inet.h>
#include <isa-l/crc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vessard::testing {

namespace {

// A head still without its blank line once the buffer passes this size ends the connection with no
// answer (read_head returns none).
constexpr std::size_t kMaxHead = 64 * 1024;
// 256 MiB: a larger Content-Length is answered 413 and the connection closed; a chunked body that
// would grow past it ends the connection.
constexpr std::size_t kMaxBody = std::size_t{256} << 20;
constexpr std::string_view kApiPrefix = "/api";
// Session paths are this prefix plus the session id; handlers take the id with
// substr(kUploadPrefix.size()).
constexpr std::string_view kUploadPrefix = "/upload/";

// --- text helpers -----------------------------------------------------------

char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII-only case-insensitive equality, used for header names and for tokens such as "chunked" and
// "close".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_char(a[i]) != lower_char(b[i])) return false;
    return true;
}

// Strips spaces and tabs at the front, and also a CR at the back, so a header value keeps no stray
// line ending.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "?X-Goog-Signature=" and hex digits, `size` bytes in all (at least the prefix).
std::string signature_query(std::size_t size) {
    // The size counts the prefix, which is 18 characters; asking for 20 gives the prefix plus
    // "3a", the first two digits of the cycle (i*7+3) mod 16. A size below 18 returns the prefix
    // alone.
    std::string query = "?X-Goog-Signature=";
    // Every i from 0 to 15 gives a different digit, so the filler is fixed from run to run yet
    // never one repeated character.
    for (std::size_t i = 0; query.size() < size; ++i) query += "0123456789abcdef"[(i * 7 + 3) % 16];
    return query;
}

// The first header with that name, compared case-insensitively, wins; the pointer is into
// `headers` and lives only as long as it does.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

// One leading slash is dropped, then every slash splits, so "/api/org/7" gives {"api","org","7"},
// a trailing slash adds an empty last segment and "" gives {""}.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// "*" in the pattern stands for exactly one non-empty segment.
bool path_matches(std::string_view pattern, std::string_view path) {
    const auto p = split_segments(pattern);
    const auto s = split_segments(path);
    if (p.size() != s.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == "*" ? s[i].empty() : p[i] != s[i]) return false;
    }
    return true;
}

// -1 marks a character that is not a hex digit, which url_decode uses to leave a bad escape as it
// is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; with `plus_is_space`, the form-urlencoded kind.
std::string url_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string form_decode(std::string_view s) { return url_decode(s, true); }

// Names are decoded before they are compared and the first match wins; "a=1&b" asked for "b" gives
// an empty string, and an absent name gives nullopt.
std::optional<std::string> find_query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Rejects empty text, any sign, trailing characters ("12x") and values past 2^64-1, which
// from_chars reports as out of range.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Reason phrases for the status line; a code not listed still goes out, with "Unknown".
std::string_view reason_of(int code) {
    switch (code) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 425: return "Too Early";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Unknown";
    }
}

// nlohmann escapes the text, so any message becomes a valid {"detail": ...} object.
std::string json_detail(std::string_view text) { return nlohmann::json{{"detail", text}}.dump(); }

// --- CRC-32C ----------------------------------------------------------------

std::uint32_t crc_extend(std::uint32_t crc, std::string_view bytes) {
    // The CRC is inverted going in and coming out, so the value of a prefix can be extended with
    // later bytes; append_locked relies on that to keep a session's CRC as its PUTs arrive.
    std::uint32_t state = ~crc;
    while (!bytes.empty()) {
        // crc32_iscsi takes an int length, so larger inputs are fed in 1 GiB slices.
        const auto n = std::min<std::size_t>(bytes.size(), 1u << 30);
        state = crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), static_cast<int>(n),
                            state);
        bytes.remove_prefix(n);
    }
    return ~state;
}

// Standard base64 with '=' padding: each group of three input bytes gives four characters, and a
// final single byte gives two characters plus "==".
std::string base64(const unsigned char* data, std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        const std::uint32_t b0 = data[i];
        const std::uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
        const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// --- sockets ----------------------------------------------------------------

void set_reset_on_close(int fd) {
    // Linger on with a zero timeout makes close() send a reset instead of a normal close and drop
    // anything still unsent.
    const linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// Loopback only. Port 0 lets the kernel choose, and the socket is non-blocking so accept_ready's
// loop ends once the backlog is empty. SO_REUSEADDR lets reconcile bind the same port again after
// a refusing outage.
int open_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The port actually bound, needed after binding to port 0.
std::uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Adds one to an eventfd counter, which makes it readable; drain_fd reads the counter back to zero
// so the next poll blocks again.
void signal_fd(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto r = ::write(fd, &one, sizeof one);
}

void drain_fd(int fd) {
    std::uint64_t v = 0;
    [[maybe_unused]] const auto r = ::read(fd, &v, sizeof v);
}

// --- HTTP pieces --------------------------------------------------------------

struct Request {
    // The connection's id, which ties logged requests to the socket they came on.
    std::uint64_t connection = 0;
    // True when the request came in on the storage origin's listener.
    bool storage = false;
    std::string method;
    std::string path;
    std::string query;
    std::string version;
    HeaderList headers;
    std::string body;
    // Kept apart from `body` because an upload's logged body is emptied while its size is still
    // recorded.
    std::size_t body_size = 0;
};

// What the backend answers; `stream` opens the notification stream instead
// of a fixed body.
struct Response {
    int code = 200;
    HeaderList headers;
    std::string body;
    // With `stream`, the head announces chunked encoding and serve_stream takes over the
    // connection.
    bool stream = false;
};

// The body need not be JSON; serialize_head picks the Content-Type from its first character.
Response json_response(int code, std::string body) {
    Response r;
    r.code = code;
    r.body = std::move(body);
    return r;
}

// Adds Content-Length from the body unless one is already set, but chunked encoding for a stream.
// A body starting with '{' or '[' is labelled application/json, any other non-empty body
// text/plain, and an empty one gets no Content-Type. For HEAD the length still describes the full
// body.
std::string serialize_head(const Response& r, bool close_after) {
    std::string head = "HTTP/1.1 " + std::to_string(r.code) + " " + std::string(reason_of(r.code)) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    if (r.stream) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (find_header(r.headers, "Content-Length") == nullptr) {
        head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    if (!r.body.empty() && find_header(r.headers, "Content-Type") == nullptr) {
        const bool json = r.body.front() == '{' || r.body.front() == '[';
        head += json ? "Content-Type: application/json\r\n" : "Content-Type: text/plain\r\n";
    }
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

std::string chunk_of(std::string_view bytes) {
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    // The size line is n bytes long, since snprintf returned its length; 10 bytes of data give
    // "a\r\n", the data and "\r\n".
    std::string out(size, static_cast<std::size_t>(n));
    out.append(bytes);
    out += "\r\n";
    return out;
}

// A Content-Range of an upload PUT: "bytes a-b/total", "bytes a-b/*",
// "bytes */total" or "bytes */*".
struct ContentRange {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    std::optional<std::uint64_t> total;
};

std::optional<ContentRange> parse_content_range(std::string_view v) {
    v = trim(v);
    // Only the "bytes " unit is taken, and it is matched case-sensitively.
    if (v.substr(0, 6) != "bytes ") return std::nullopt;
    v.remove_prefix(6);
    const auto slash = v.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto range = v.substr(0, slash);
    const auto total = v.substr(slash + 1);
    ContentRange cr;
    if (total != "*") {
        cr.total = parse_u64(total);
        if (!cr.total) return std::nullopt;
    }
    if (range != "*") {
        const auto dash = range.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        cr.first = parse_u64(range.substr(0, dash));
        cr.last = parse_u64(range.substr(dash + 1));
        if (!cr.first || !cr.last || *cr.last < *cr.first) return std::nullopt;
        // The last byte must fall inside a known total: "bytes 0-9/9" is rejected, "bytes 0-9/10"
        // accepted.
        if (cr.total && *cr.last >= *cr.total) return std::nullopt;
    }
    return cr;
}

// Six hex digits from 24 random bits, giving each backend its own infix for recording and session
// ids.
std::string random_tag() {
    std::random_device rd;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06x", rd() & 0xFFFFFFu);
    return buf;
}

}  // namespace

// --- public helpers -------------------------------------------------------------

EndpointRoute route_of(Endpoint e) {
    // Patterns use "*" for one path segment. Both handle and the request counters match against
    // these, so they must agree with the default handlers' path layout.
    switch (e) {
        case Endpoint::VerifyApiKey: return {"POST", "/api/auth/verify-api-key"};
        case Endpoint::RecordingStart: return {"POST", "/api/org/*/recording/start"};
        case Endpoint::RecordingStop: return {"POST", "/api/org/*/recording/stop"};
        case Endpoint::RecordingCancel: return {"POST", "/api/org/*/recording/cancel"};
        case Endpoint::BatchRegister: return {"POST", "/api/org/*/recording/traces/batch-register"};
        case Endpoint::ResumableUploadUrl: return {"GET", "/api/org/*/recording/*/resumable_upload_url"};
        case Endpoint::BatchUpdate: return {"PUT", "/api/org/*/recording/*/traces/batch-update"};
        case Endpoint::TracesMetadata: return {"POST", "/api/org/*/recording/*/traces-metadata"};
        case Endpoint::ExpectedTraceCount: return {"PUT", "/api/org/*/recording/*/expected-trace-count"};
        case Endpoint::Health: return {"HEAD", "/api/status/health"};
        case Endpoint::NotificationStream: return {"GET", "/api/stream/org/*/recording/notifications"};
        case Endpoint::Upload: return {"PUT", "/upload/*"};
    }
    // Reached only for a value outside the enumerators; the empty route matches no request method.
    return {"", ""};
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const auto* v = find_header(headers, name);
    return v != nullptr ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
    return find_query_param(query, name);
}

std::optional<std::string> RecordedRequest::bearer() const {
    const auto* v = find_header(headers, "Authorization");
    // The scheme must be exactly "Bearer " with that case; the rest of the header is returned as
    // is.
    if (v == nullptr || v->substr(0, 7) != "Bearer ") return std::nullopt;
    return v->substr(7);
}

// Parsed without throwing: an empty or invalid body gives nlohmann's discarded value instead of an
// exception.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

namespace {

// A cut_after of nullopt means the fault takes effect before any byte of the response is sent.
Reply with_fault(Reply r, Reply::Fault fault, std::optional<std::size_t> cut_after) {
    r.fault = fault;
    r.cut_after = cut_after;
    return r;
}

}  // namespace

// A code of 0 is what tells serve_one to let the default handler answer.
Reply Reply::normal() { return Reply{}; }

Reply Reply::status(int code, std::string body) {
    Reply r;
    r.code = code;
    r.body = std::move(body);
    return r;
}

Reply Reply::json(int code, const nlohmann::json& body) { return status(code, body.dump()); }

// The Range names the last stored byte inclusively, as incomplete_reply does; without one the
// reply says nothing is stored.
Reply Reply::resume_incomplete(std::optional<std::uint64_t> last_byte) {
    Reply r = status(308);
    if (last_byte) r.headers.emplace_back("Range", "bytes=0-" + std::to_string(*last_byte));
    return r;
}

// The connection is reset before any of the answer is written, and the request's logged status
// stays 0.
Reply Reply::reset() { return with_fault(Reply{}, Fault::Reset, std::nullopt); }

Reply Reply::with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

Reply Reply::delayed(Millis d) && {
    delay = d;
    return std::move(*this);
}

// The head and the first body_bytes bytes of the body are sent before the fault; with 10 and a
// 4-byte body, all 4 bytes go out first.
Reply Reply::reset_after(std::size_t body_bytes) && { return with_fault(std::move(*this), Fault::Reset, body_bytes); }
Reply Reply::close_after(std::size_t body_bytes) && { return with_fault(std::move(*this), Fault::Close, body_bytes); }
Reply Reply::stall_after(std::size_t body_bytes) && { return with_fault(std::move(*this), Fault::Stall, body_bytes); }
Reply Reply::stall() && { return with_fault(std::move(*this), Fault::Stall, std::nullopt); }
// Reads at most that many bytes of the request body, logs the request, and resets the connection
// without any answer.
Reply Reply::reset_while_receiving(std::size_t request_body_bytes) && {
    return with_fault(std::move(*this), Fault::ResetWhileReceiving, request_body_bytes);
}

// The default handler still runs, so session state changes, while this reply's code, headers and
// body replace what it answered.
Reply Reply::processed() && {
    process = true;
    return std::move(*this);
}

// Starts from a CRC of 0, so crc32c(a+b) equals crc_extend(crc32c(a), b).
std::uint32_t TestBackend::crc32c(std::string_view bytes) { return crc_extend(0, bytes); }

// The four bytes go in big-endian order, so the text is always eight characters, the last two
// being "==".
std::string TestBackend::crc32c_base64(std::uint32_t crc) {
    const unsigned char be[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                 static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    return base64(be, 4);
}

// --- the server -------------------------------------------------------------------

namespace {

// Bytes go out as one chunk followed by a pause, End sends the terminating chunk, and Reset aborts
// the connection.
struct StreamItem {
    enum class Kind { Bytes, End, Reset };
    Kind kind = Kind::Bytes;
    std::string bytes;
    // Time to wait after the bytes are written; it is interrupted when the connection is killed or
    // the backend stops.
    Millis pause_after{0};
};

struct Connection {
    std::uint64_t id = 0;
    // Set to -1 once serve or abort_connection has closed the socket, so the destructor does not
    // close it twice.
    int fd = -1;
    // An eventfd that interrupts the connection thread's poll when a control call changes this
    // connection's flags or queue.
    int wake_fd = -1;
    bool storage = false;  // accepted on the storage origin's listener
    // Runs serve and is joined by reap or stop, never while mu is held.
    std::thread thread;
    // Set after serve returns, outside mu, which is why it is atomic; reap joins only threads that
    // have set it.
    std::atomic<bool> done{false};
    // Guarded by the backend's mutex.
    bool killed = false;
    // True while the thread waits in stall() for release_stalled().
    bool stalled = false;
    bool released = false;
    bool streaming = false;
    // Items pushed by the test, consumed only while `streaming` is true.
    std::deque<StreamItem> stream_queue;

    void wake() const { signal_fd(wake_fd); }
    // The Connection goes away with the last shared_ptr, held either by conns or by its thread's
    // lambda.
    ~Connection() {
        if (fd >= 0) ::close(fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }
};

struct Session {
    UploadSession info;
    std::string data;
    // Copied from the option when the session is created, so later changes of the option leave
    // existing sessions where they are.
    bool on_storage = false;  // served by the storage origin only
};

// A listening socket: the API's origin, or the storage origin of upload sessions.
struct Listener {
    // Both listeners keep their port across outages, so the URLs handed out stay valid.
    int fd = -1;  // -1 while refusing
    std::uint16_t port = 0;
    bool storage = false;
};

// All scripts for one method and pattern, answered in the order they were added.
struct Route {
    std::string method;
    std::string pattern;
    struct Entry {
        Reply reply;
        // Uses left for this entry; the entry leaves the queue when this reaches zero, and kAlways
        // never counts down.
        std::size_t remaining;
    };
    std::deque<Entry> queue;
};

}  // namespace

struct TestBackend::Impl {
    explicit Impl(TestBackendOptions o) : opts(std::move(o)), tag(random_tag()) {}

    // --- state, all guarded by mu ---
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    // Grows on every state change so wait_for can tell that something happened since it last
    // looked.
    std::uint64_t generation = 0;

    TestBackendOptions opts;
    const std::string tag;
    std::uint16_t port = 0;
    std::string root;
    std::string storage_root;

    // Searched in insertion order; the first route with a matching method and pattern and a
    // non-empty queue answers.
    std::vector<Route> routes;
    std::optional<Outage> outage;
    std::optional<Clock::time_point> outage_until;
    // request_control raises the requested count and waits until the accept thread's reconcile
    // copies it into the applied count.
    std::uint64_t control_requested = 0;
    std::uint64_t control_applied = 0;

    // Always in seq order, because seq is taken and the entry appended under the same lock;
    // set_status's binary search relies on that.
    std::vector<RecordedRequest> log;
    std::uint64_t next_seq = 1;

    // Looked up by id from upload paths; session_order keeps creation order for listing and for
    // newest-first searches.
    std::map<std::string, Session> sessions;  // by id
    std::vector<std::string> session_order;
    std::uint64_t next_session = 1;
    std::uint64_t next_recording = 1;
    RegistrationPolicy policy;
    CrcReply crc_mode = CrcReply::HeaderAndBody;
    // Once a session has stored at least stored_bytes, its next PUT marks it expired with
    // `status`; `remaining` is how many sessions the rule may still mark.
    struct ExpiryRule {
        std::uint64_t stored_bytes = 0;
        int status = 410;
        std::size_t remaining = 0;
    };
    std::vector<ExpiryRule> expiry_rules;

    // Connections not yet reaped; stop swaps the list out so no new wake-ups reach threads that
    // are being joined.
    std::list<std::shared_ptr<Connection>> conns;
    // Also numbers connection ids from 1, counting the ones a reset outage drops at once.
    std::uint64_t connections_total = 0;
    // Counts every stream ever opened, unlike open_streams, which counts those open now.
    std::size_t streams_total = 0;

    // --- threads ---
    std::atomic<bool> stopping{false};
    // The API's listener and the storage origin's; owned by the accept thread once started.
    std::array<Listener, 2> listeners{};
    // Written by request_control and stop so the accept thread's poll wakes to apply outages or to
    // exit.
    int control_fd = -1;   // wakes the accept thread
    std::thread acceptor;

    // Callers must hold mu; wait_for and request_control both wake on this notification.
    void bump() {
        ++generation;
        changed.notify_all();
    }

    // --- lifecycle -------------------------------------------------------------

    void start() {
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            Listener& l = listeners[i];
            // Index 0 is the API's origin and index 1 the storage origin; accept_ready passes this
            // flag on to every connection.
            l.storage = i == 1;
            l.fd = open_listener(0);
            if (l.fd < 0) throw std::system_error(errno, std::system_category(), "test backend: listen");
            l.port = local_port(l.fd);
        }
        // The API's own port, which root and the endpoint URLs are built from.
        port = listeners[0].port;
        root = "http://127.0.0.1:" + std::to_string(port);
        storage_root = "http://127.0.0.1:" + std::to_string(listeners[1].port);
        control_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (control_fd < 0) throw std::system_error(errno, std::system_category(), "test backend: eventfd");
        // Started last, so the thread sees both listeners, both roots and the eventfd already set.
        acceptor = std::thread([this] { accept_loop(); });
    }

    // The accept thread is joined first so it adds no connections while the rest are woken and
    // joined outside mu. Joining under mu could hang, since serve takes mu at its end. Listener
    // fds are closed only after, because the accept thread owned them.
    void stop() {
        stopping = true;
        signal_fd(control_fd);
        if (acceptor.joinable()) acceptor.join();
        std::list<std::shared_ptr<Connection>> all;
        {
            std::lock_guard lk(mu);
            for (const auto& c : conns) c->wake();
            all.swap(conns);
            bump();
        }
        for (const auto& c : all)
            if (c->thread.joinable()) c->thread.join();
        for (const Listener& l : listeners)
            if (l.fd >= 0) ::close(l.fd);
        ::close(control_fd);
    }

    // Applies the wanted listener state (closed while refusing) and expires a
    // timed outage. Runs on the accept thread.
    void reconcile() {
        std::unique_lock lk(mu);
        // A timed outage ends here, on the accept thread, so listeners closed by a refusing outage
        // reopen in the same pass.
        if (outage_until && Clock::now() >= *outage_until) {
            outage.reset();
            outage_until.reset();
            bump();
        }
        // True with no outage at all, since an empty optional is never equal to Refuse.
        const bool want_listening = outage != Outage::Refuse;
        for (Listener& l : listeners) {
            if (!want_listening && l.fd >= 0) {
                ::close(l.fd);
                l.fd = -1;
            } else if (want_listening && l.fd < 0) {
                // Bound to the same port again; a failure is logged, and accept_loop retries every
                // 100 ms.
                l.fd = open_listener(l.port);
                if (l.fd < 0) std::fprintf(stderr, "test backend: cannot listen on port %u again\n", l.port);
            }
        }
        // Marks every control request made so far as done, which releases request_control's wait.
        control_applied = control_requested;
        changed.notify_all();
    }

    void accept_loop() {
        while (!stopping) {
            reconcile();
            int timeout = 1000;
            // A snapshot taken under mu, so the poll set is built without holding the lock.
            std::array<Listener, 2> open{};
            {
                std::lock_guard lk(mu);
                open = listeners;
                if (outage_until) {
                    // Wakes by the end of a timed outage: ceil plus 1 ms lands after the deadline,
                    // so 250.3 ms left gives 252. Long waits are capped at 1000 and past deadlines
                    // come out as 0.
                    const auto left = std::chrono::ceil<Millis>(*outage_until - Clock::now()).count();
                    timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
                }
            }
            // A negative fd is skipped by poll().
            if (open[0].fd < 0 && timeout == 1000) timeout = 100;  // retry a failed re-listen
            pollfd fds[3] = {{control_fd, POLLIN, 0}, {open[0].fd, POLLIN, 0}, {open[1].fd, POLLIN, 0}};
            const int n = ::poll(fds, 3, timeout);
            // Checked straight after the poll so stop's wake-up does not accept any more
            // connections.
            if (stopping) break;
            // Reset so that the next poll blocks until the next control request.
            if (n > 0 && (fds[0].revents & POLLIN) != 0) drain_fd(control_fd);
            for (std::size_t i = 0; i < open.size(); ++i) {
                if (open[i].fd >= 0 && n > 0 && (fds[i + 1].revents & POLLIN) != 0) {
                    accept_ready(open[i].fd, open[i].storage);
                }
            }
            // Run on every pass, so finished connection threads are joined within about a second
            // at most.
            reap();
        }
    }

    // Loops until accept4 fails, usually because the non-blocking backlog is empty, so one wake-up
    // takes every pending connection.
    void accept_ready(int lfd, bool storage) {
        while (true) {
            const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (cfd < 0) return;
            std::unique_lock lk(mu);
            ++connections_total;
            bump();
            // The connection is counted and then reset at once, without being read.
            if (outage == Outage::Reset) {
                set_reset_on_close(cfd);
                ::close(cfd);
                continue;
            }
            const int one = 1;
            ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto conn = std::make_shared<Connection>();
            conn->id = connections_total;
            conn->fd = cfd;
            conn->storage = storage;
            conn->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            conns.push_back(conn);
            // The lambda holds a shared_ptr, so the Connection outlives its removal from conns
            // until the thread ends.
            conn->thread = std::thread([this, conn] {
                serve(*conn);
                conn->done = true;
            });
        }
    }

    // Threads are joined outside mu, because a finishing serve still takes the lock.
    void reap() {
        std::list<std::shared_ptr<Connection>> finished;
        {
            std::lock_guard lk(mu);
            for (auto it = conns.begin(); it != conns.end();) {
                if ((*it)->done) {
                    finished.push_back(*it);
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& c : finished) c->thread.join();
    }

    // Blocks the test until the accept thread has applied the new listener state; stopping also
    // ends the wait.
    void request_control() {
        std::unique_lock lk(mu);
        const auto wanted = ++control_requested;
        signal_fd(control_fd);
        changed.wait(lk, [&] { return control_applied >= wanted || stopping; });
    }

    // Each flagged thread wakes, sees gone() true and ends the connection with a reset.
    void kill_all_locked() {
        for (const auto& c : conns) {
            c->killed = true;
            c->wake();
        }
    }

    // --- connection I/O --------------------------------------------------------------

    enum class Wait { Ready, Woken, Timeout };

    // Waits for `events` on the socket (none: only the wake fd) or a wake-up.
    static Wait wait_io(const Connection& c, short events, int timeout_ms) {
        pollfd fds[2] = {{c.wake_fd, POLLIN, 0}, {c.fd, events, 0}};
        const int n = ::poll(fds, events != 0 ? 2 : 1, timeout_ms);
        if (n <= 0) return Wait::Timeout;
        if ((fds[0].revents & POLLIN) != 0) {
            drain_fd(c.wake_fd);
            return Wait::Woken;
        }
        return Wait::Ready;
    }

    bool gone(const Connection& c) const {
        std::lock_guard lk(mu);
        return stopping || c.killed;
    }

    // Reads more bytes into `in`; false at the end of the connection.
    bool fill(Connection& c, std::string& in) {
        char buf[64 * 1024];
        while (true) {
            const auto r = ::recv(c.fd, buf, sizeof buf, 0);
            if (r > 0) {
                in.append(buf, static_cast<std::size_t>(r));
                return true;
            }
            if (r == 0) return false;
            if (errno != EAGAIN && errno != EINTR) return false;
            if (wait_io(c, POLLIN, -1) == Wait::Woken && gone(c)) return false;
        }
    }

    // Reads exactly `n` bytes, taking what `in` holds first.
    bool read_exact(Connection& c, std::string& in, std::string& out, std::size_t n) {
        const auto from_buffer = std::min(n, in.size());
        out.append(in, 0, from_buffer);
        in.erase(0, from_buffer);
        std::size_t have = from_buffer;
        const auto base = out.size() - from_buffer;
        out.resize(base + n);
        while (have < n) {
            const auto r = ::recv(c.fd, out.data() + base + have, n - have, 0);
            if (r > 0) {
                have += static_cast<std::size_t>(r);
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EINTR)) return false;
            if (wait_io(c, POLLIN, -1) == Wait::Woken && gone(c)) return false;
        }
        return true;
    }

    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a send returning 0
    // waits for writability.
    bool write_all(Connection& c, std::string_view bytes) {
        while (!bytes.empty()) {
            const auto r = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (r > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(r));
                continue;
            }
            if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (wait_io(c, POLLOUT, -1) == Wait::Woken && gone(c)) return false;
        }
        return true;
    }

    // Sleeps `d` unless the backend stops or the connection is killed first.
    bool pause(Connection& c, Millis d) {
        const auto until = Clock::now() + d;
        while (true) {
            if (gone(c)) return false;
            const auto left = std::chrono::ceil<Millis>(until - Clock::now()).count();
            if (left <= 0) return true;
            wait_io(c, 0, static_cast<int>(left));
        }
    }

    // Reads the request head; none at the end of the connection.
    std::optional<std::string> read_head(Connection& c, std::string& in) {
        while (true) {
            const auto end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto head = in.substr(0, end);
                in.erase(0, end + 4);
                return head;
            }
            if (in.size() > kMaxHead) return std::nullopt;
            if (!fill(c, in)) return std::nullopt;
        }
    }

    // The request line is split at its first and last space, so "GET /api/x?a=1 HTTP/1.1" gives
    // method GET, path /api/x, query a=1 and version HTTP/1.1. Each later line needs a colon, and
    // the version must start with "HTTP/".
    static bool parse_head(std::string_view head, Request& req) {
        auto line_end = head.find("\r\n");
        const auto request_line = head.substr(0, line_end);
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.rfind(' ');
        // A single space means there is no version.
        if (sp1 == std::string_view::npos || sp2 == sp1) return false;
        req.method = std::string(request_line.substr(0, sp1));
        const auto target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.version = std::string(request_line.substr(sp2 + 1));
        const auto q = target.find('?');
        req.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
        while (line_end != std::string_view::npos) {
            head.remove_prefix(line_end + 2);
            line_end = head.find("\r\n");
            const auto line = head.substr(0, line_end);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) return false;
            req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        }
        return req.version.substr(0, 5) == "HTTP/";
    }

    // Reads a chunked request body.
    bool read_chunked(Connection& c, std::string& in, std::string& out) {
        while (true) {
            std::size_t eol;
            while ((eol = in.find("\r\n")) == std::string::npos)
                if (!fill(c, in)) return false;
            std::size_t size = 0;
            const auto line = std::string_view(in).substr(0, eol);
            const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
            if (ec != std::errc() || p == line.data()) return false;
            in.erase(0, eol + 2);
            // Checked before the chunk is read, so an oversized chunk is never buffered.
            if (out.size() + size > kMaxBody) return false;
            if (size == 0) {
                // Trailers up to the empty line.
                while (true) {
                    while ((eol = in.find("\r\n")) == std::string::npos)
                        if (!fill(c, in)) return false;
                    const bool empty = eol == 0;
                    in.erase(0, eol + 2);
                    if (empty) return true;
                }
            }
            if (!read_exact(c, in, out, size)) return false;
            std::string crlf;
            // Each chunk must end in exactly CRLF, otherwise the body is malformed and the
            // connection ends.
            if (!read_exact(c, in, crlf, 2) || crlf != "\r\n") return false;
        }
    }

    // --- one connection ------------------------------------------------------------

    // Resets the connection once what was sent has reached the peer (a reset
    // would discard bytes still queued).
    void abort_connection(Connection& c) {
        for (int i = 0; i < 200; ++i) {
            int queued = 0;
            if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        set_reset_on_close(c.fd);
        ::close(c.fd);
        c.fd = -1;
    }

    // One loop per request on a kept-alive connection; `in` carries pipelined bytes over from one
    // request to the next.
    void serve(Connection& c) {
        std::string in;
        while (true) {
            auto head = read_head(c, in);
            if (!head) break;
            Request req;
            req.connection = c.id;
            req.storage = c.storage;
            // A malformed head gets a 400 with Connection: close, and the connection ends.
            if (!parse_head(*head, req)) {
                Response bad = json_response(400, json_detail("malformed request"));
                write_all(c, serialize_head(bad, true) + bad.body);
                break;
            }
            if (!serve_one(c, in, req)) break;
            if (gone(c)) break;
        }
        if (c.fd >= 0) {
            // A killed connection, or one on a stopping backend, ends with a reset instead of a
            // normal close.
            if (gone(c)) set_reset_on_close(c.fd);
            ::close(c.fd);
            c.fd = -1;
        }
        std::lock_guard lk(mu);
        // Cleared so that stalled_count stops counting this connection while it waits to be
        // reaped.
        if (c.stalled) c.stalled = false;
        bump();
    }

    // The reply for this request: a scripted one, the outage's 503, or none
    // (the default answer).
    std::optional<Reply> pick_reply(const Request& req) {
        std::lock_guard lk(mu);
        if (outage == Outage::Unavailable) return Reply::status(503, json_detail("service unavailable"));
        for (auto& route : routes) {
            if (route.queue.empty() || route.method != req.method || !path_matches(route.pattern, req.path)) continue;
            auto& entry = route.queue.front();
            Reply reply = entry.reply;
            if (entry.remaining != kAlways && --entry.remaining == 0) route.queue.pop_front();
            return reply;
        }
        return std::nullopt;
    }

    // Returns the seq so set_status can fill in the answer's code once the answer is chosen.
    std::uint64_t record(const Request& req) {
        std::lock_guard lk(mu);
        RecordedRequest r;
        r.seq = next_seq++;
        r.connection = req.connection;
        r.storage_origin = req.storage;
        r.method = req.method;
        r.path = req.path;
        r.query = req.query;
        r.headers = req.headers;
        r.body = req.body;
        r.body_size = req.body_size;
        r.received_at = Clock::now();
        log.push_back(std::move(r));
        bump();
        return log.back().seq;
    }

    // A seq whose entry clear_requests removed finds no match and is simply not updated.
    void set_status(std::uint64_t seq, int status) {
        std::lock_guard lk(mu);
        const auto it = std::lower_bound(log.begin(), log.end(), seq,
                                         [](const RecordedRequest& r, std::uint64_t s) { return r.seq < s; });
        if (it != log.end() && it->seq == seq) it->status = status;
        bump();
    }

    // Every PUT to a session counts, whatever it is answered.
    void count_upload(const Request& req) {
        std::lock_guard lk(mu);
        const auto it = sessions.find(req.path.substr(kUploadPrefix.size()));
        if (it == sessions.end() || it->second.on_storage != req.storage) return;
        it->second.info.bytes_received += req.body.size();
        ++it->second.info.puts;
        bump();
    }

    // Serves one request; false when the connection must end.
    bool serve_one(Connection& c, std::string& in, Request& req) {
        const auto scripted = pick_reply(req);
        const Reply reply = scripted.value_or(Reply::normal());

        std::optional<std::size_t> length;
        const bool chunked = [&] {
            const auto* te = find_header(req.headers, "Transfer-Encoding");
            return te != nullptr && iequals(trim(*te), "chunked");
        }();
        if (const auto* cl = find_header(req.headers, "Content-Length")) {
            length = parse_u64(trim(*cl));
            // A Content-Length that does not parse ends the connection without an answer.
            if (!length) return false;
        }
        if (length.value_or(0) > kMaxBody) {
            Response big = json_response(413, json_detail("body too large"));
            write_all(c, serialize_head(big, true) + big.body);
            return false;
        }
        // 100 Continue is sent before the body is read, even when a scripted error follows.
        if (const auto* expect = find_header(req.headers, "Expect"); expect && iequals(trim(*expect), "100-continue")) {
            if (!write_all(c, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
        }

        const bool is_upload = req.method == "PUT" && req.path.starts_with(kUploadPrefix);
        if (reply.fault == Reply::Fault::ResetWhileReceiving) {
            // Reads the smaller of the cut and Content-Length: a cut of 1000 with a 300-byte body
            // reads 300. A chunked request has no length here, so 0 bytes are read.
            const auto n = std::min(reply.cut_after.value_or(0), length.value_or(0));
            read_exact(c, in, req.body, n);
            req.body_size = req.body.size();
            if (is_upload) {
                count_upload(req);
                req.body.clear();
            }
            record(req);
            abort_connection(c);
            return false;
        }
        if (chunked) {
            if (!read_chunked(c, in, req.body)) return false;
        } else if (length && !read_exact(c, in, req.body, *length)) {
            return false;
        }
        req.body_size = req.body.size();

        // The log keeps only the size of an upload's body; the handler sees it all.
        std::string upload_body;
        if (is_upload) {
            count_upload(req);
            // Swapped out so the logged copy has an empty body while body_size keeps its length,
            // then swapped back for the handler.
            upload_body.swap(req.body);
        }
        const auto seq = record(req);
        if (is_upload) req.body.swap(upload_body);

        Response resp;
        // With processed(), the handler's effects on sessions stay, but its Response is thrown
        // away below.
        if (reply.code == 0 || reply.process) resp = handle(req);
        // A scripted code replaces the default answer completely; with code 0, the scripted
        // headers are added to the default ones.
        if (reply.code != 0) {
            resp = Response{};
            resp.code = reply.code;
            resp.headers = reply.headers;
            resp.body = reply.body;
        } else {
            for (const auto& h : reply.headers) resp.headers.push_back(h);
        }

        const bool client_close = [&] {
            const auto* conn = find_header(req.headers, "Connection");
            return (conn != nullptr && iequals(trim(*conn), "close")) || req.version == "HTTP/1.0";
        }();
        // Reset and close faults also put Connection: close in the head whenever the head is sent.
        const bool close_after = client_close || reply.fault == Reply::Fault::Reset || reply.fault == Reply::Fault::Close;

        // The delay comes before the status is logged and before any byte is sent; a kill during
        // it ends the connection.
        if (reply.delay.count() > 0 && !pause(c, reply.delay)) return false;
        // Logged as 0 when a fault strikes before the head, since the client then never sees a
        // status.
        set_status(seq, reply.fault != Reply::Fault::None && !reply.cut_after ? 0 : resp.code);

        const auto head = serialize_head(resp, close_after);
        const bool head_only = req.method == "HEAD";
        if (resp.stream) return serve_stream(c, head, reply);

        const std::string_view body = head_only ? std::string_view() : std::string_view(resp.body);
        if (reply.fault == Reply::Fault::None) {
            // Small bodies go out in one write together with the head; large ones are sent
            // separately, so they are not copied.
            const bool sent = body.size() < 64 * 1024 ? write_all(c, head + std::string(body))
                                                      : write_all(c, head) && write_all(c, body);
            return sent && !close_after;
        }
        // Never more than the body holds: a cut of 10 with a 4-byte body sends all 4 bytes.
        const std::size_t sent_body = reply.cut_after ? std::min(*reply.cut_after, body.size()) : 0;
        // With a cut, the head and the first bytes go out before the fault; without one, nothing
        // does.
        if (reply.cut_after && (!write_all(c, head) || !write_all(c, body.substr(0, sent_body)))) return false;
        switch (reply.fault) {
            case Reply::Fault::Reset:
                abort_connection(c);
                return false;
            case Reply::Fault::Close:
                ::shutdown(c.fd, SHUT_WR);
                return false;
            // A stall without a cut sends the head only after release_stalled(), and then the rest
            // of the body.
            case Reply::Fault::Stall: {
                if (!stall(c)) return false;
                if (!reply.cut_after && !write_all(c, head)) return false;
                if (!write_all(c, body.substr(sent_body))) return false;
                return !close_after;
            }
            default:
                return false;
        }
    }

    // Hangs until release_stalled(); false when the backend stops or the
    // connection is killed first.
    bool stall(Connection& c) {
        {
            std::lock_guard lk(mu);
            c.stalled = true;
            c.released = false;
            bump();
        }
        while (true) {
            {
                std::lock_guard lk(mu);
                if (stopping || c.killed) return false;
                if (c.released) {
                    c.stalled = false;
                    bump();
                    return true;
                }
            }
            // Waits only on the wake fd, so a client sending more bytes does not end the stall.
            wait_io(c, 0, -1);
        }
    }

    // The notification stream: headers now, then whatever the test pushes.
    bool serve_stream(Connection& c, const std::string& head, const Reply& reply) {
        if (reply.fault != Reply::Fault::None) {
            if (reply.cut_after && !write_all(c, head)) return false;
            if (reply.fault == Reply::Fault::Reset) abort_connection(c);
            if (reply.fault == Reply::Fault::Close) ::shutdown(c.fd, SHUT_WR);
            if (reply.fault != Reply::Fault::Stall || !stall(c)) return false;
            if (!reply.cut_after && !write_all(c, head)) return false;
        } else if (!write_all(c, head)) {
            return false;
        }
        {
            std::lock_guard lk(mu);
            c.streaming = true;
            // Items pushed before this point are dropped; push_items only queues onto connections
            // that are already streaming.
            c.stream_queue.clear();
            ++streams_total;
            bump();
        }
        // Every exit path clears the streaming flag and the queue under mu, so open_streams and
        // stream_backlog drop this connection at once.
        const auto leave = [&](bool keep) {
            std::lock_guard lk(mu);
            c.streaming = false;
            c.stream_queue.clear();
            bump();
            return keep;
        };
        while (true) {
            std::optional<StreamItem> item;
            bool ending = false;
            {
                std::lock_guard lk(mu);
                ending = stopping || c.killed;
                if (!ending && !c.stream_queue.empty()) {
                    item = std::move(c.stream_queue.front());
                    c.stream_queue.pop_front();
                }
            }
            if (ending) return leave(false);
            if (!item) {
                // Idle: watch for the client going away as well.
                if (wait_io(c, POLLIN, -1) == Wait::Ready) {
                    char probe[512];
                    const auto r = ::recv(c.fd, probe, sizeof probe, 0);
                    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return leave(false);
                }
                continue;
            }
            switch (item->kind) {
                case StreamItem::Kind::Bytes:
                    // Empty pieces are skipped, because a zero-size chunk would end the chunked
                    // body.
                    if (!item->bytes.empty() && !write_all(c, chunk_of(item->bytes))) return leave(false);
                    if (item->pause_after.count() > 0 && !pause(c, item->pause_after)) return leave(false);
                    break;
                case StreamItem::Kind::End:
                    // After the terminating chunk the connection stays open for the next request
                    // if the write worked.
                    return leave(write_all(c, "0\r\n\r\n"));
                case StreamItem::Kind::Reset:
                    abort_connection(c);
                    return leave(false);
            }
            std::lock_guard lk(mu);
            // Lets wait_for callers watching stream_backlog see the queue shrink.
            bump();  // the backlog shrank
        }
    }

    // --- default answers ---------------------------------------------------------------

    bool authorised(const Request& req) {
        const auto* v = find_header(req.headers, "Authorization");
        std::lock_guard lk(mu);
        return v != nullptr && *v == "Bearer " + opts.access_token;
    }

    static Response unauthorised() { return json_response(401, json_detail("invalid or missing bearer token")); }

    // The storage origin serves only upload PUTs, with no token. On the API origin, upload PUTs
    // need the token only with check_upload_token. /api paths are tried against kApi in order: a
    // matching path with the wrong method gives 405 unless a later endpoint matches, and Health
    // also takes GET.
    Response handle(const Request& req) {
        if (req.storage) {
            // The storage origin serves its upload sessions and nothing else;
            // their URIs are their authorisation, so no token is checked.
            if (req.method == "PUT" && req.path.starts_with(kUploadPrefix)) {
                return handle_upload(req, req.path.substr(kUploadPrefix.size()));
            }
            return json_response(404, json_detail("not found"));
        }
        if (req.method == "PUT" && req.path.starts_with(kUploadPrefix)) {
            if (opts.check_upload_token && !authorised(req)) return unauthorised();
            return handle_upload(req, req.path.substr(kUploadPrefix.size()));
        }
        if (!req.path.starts_with(kApiPrefix)) return json_response(404, json_detail("not found"));
        const auto segs = split_segments(req.path);
        static constexpr Endpoint kApi[] = {
            Endpoint::VerifyApiKey,   Endpoint::RecordingStart, Endpoint::RecordingStop,
            Endpoint::RecordingCancel, Endpoint::BatchRegister, Endpoint::ResumableUploadUrl,
            Endpoint::BatchUpdate,    Endpoint::TracesMetadata, Endpoint::ExpectedTraceCount,
            Endpoint::Health,         Endpoint::NotificationStream,
        };
        std::optional<Endpoint> path_only;
        for (const auto e : kApi) {
            const auto route = route_of(e);
            if (!path_matches(route.pattern, req.path)) continue;
            const bool method_ok = req.method == route.method || (e == Endpoint::Health && req.method == "GET");
            if (!method_ok) {
                path_only = e;
                continue;
            }
            // Only verify-api-key and health are served without a bearer token.
            if (e != Endpoint::VerifyApiKey && e != Endpoint::Health && !authorised(req)) return unauthorised();
            return handle_endpoint(e, req, segs);
        }
        if (path_only) return json_response(405, json_detail("method not allowed"));
        return json_response(404, json_detail("not found"));
    }

    Response handle_endpoint(Endpoint e, const Request& req, const std::vector<std::string_view>& segs) {
        // Parsed without throwing; an empty or invalid body is simply not an object.
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        const bool object_body = body.is_object();
        switch (e) {
            // An empty body, so serialize_head adds no Content-Type.
            case Endpoint::Health: return json_response(200, {});
            case Endpoint::VerifyApiKey: {
                if (!object_body || !body.contains("api_key") || !body["api_key"].is_string())
                    return json_response(400, json_detail("api_key missing"));
                std::lock_guard lk(mu);
                if (body["api_key"].get<std::string>() != opts.api_key)
                    return json_response(403, json_detail("invalid api key"));
                return json_response(200, nlohmann::json{{"access_token", opts.access_token}}.dump());
            }
            case Endpoint::RecordingStart: {
                if (!object_body) return json_response(400, json_detail("expected a JSON object"));
                std::lock_guard lk(mu);
                // Ids are "rec-", the tag, "-" and a counter from 1, unique within this backend.
                const auto id = "rec-" + tag + "-" + std::to_string(next_recording++);
                return json_response(200, nlohmann::json{{"id", id}}.dump());
            }
            case Endpoint::RecordingStop:
            case Endpoint::RecordingCancel:
            case Endpoint::BatchUpdate:
            case Endpoint::TracesMetadata:
            case Endpoint::ExpectedTraceCount:
                if (!object_body) return json_response(400, json_detail("expected a JSON object"));
                return json_response(200, "{}");
            // Segment 2 of "/api/org/<org>/recording/..." is the org id.
            case Endpoint::BatchRegister: return handle_register(body, url_decode(segs.at(2), false));
            case Endpoint::ResumableUploadUrl: {
                const auto filepath = find_query_param(req.query, "filepath");
                const auto content_type = find_query_param(req.query, "content_type");
                // content_type must be present but may be empty; filepath may not be empty.
                if (!filepath || filepath->empty() || !content_type)
                    return json_response(400, json_detail("filepath and content_type are required"));
                std::lock_guard lk(mu);
                // Segment 4 of "/api/org/<org>/recording/<rec>/resumable_upload_url" is the
                // recording id; the empty trace id makes new_session_locked look for one to
                // inherit.
                const auto uri = new_session_locked(url_decode(segs.at(2), false), url_decode(segs.at(4), false),
                                                    *filepath, {}, *content_type);
                return json_response(200, nlohmann::json{{"url", uri}}.dump());
            }
            case Endpoint::NotificationStream: {
                Response r;
                r.code = 200;
                r.stream = true;
                r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
                return r;
            }
            case Endpoint::Upload: break;
        }
        return json_response(404, json_detail("not found"));
    }

    // Every trace is checked before any session is made, so a malformed body creates nothing.
    Response handle_register(const nlohmann::json& body, const std::string& org) {
        const auto bad = [] { return json_response(400, json_detail("malformed batch-register body")); };
        if (!body.is_object() || !body.contains("traces") || !body["traces"].is_array()) return bad();
        for (const auto& t : body["traces"]) {
            if (!t.is_object() || !t.contains("trace_id") || !t["trace_id"].is_string() ||
                !t.contains("recording_id") || !t["recording_id"].is_string() || !t.contains("cloud_files") ||
                !t["cloud_files"].is_array())
                return bad();
            for (const auto& f : t["cloud_files"])
                if (!f.is_object() || !f.contains("filepath") || !f["filepath"].is_string() ||
                    !f.contains("content_type") || !f["content_type"].is_string())
                    return bad();
        }
        RegistrationPolicy decide;
        {
            std::lock_guard lk(mu);
            // Copied so the test's policy runs without mu held.
            decide = policy;
        }
        std::vector<RegistrationDecision> decisions;
        for (const auto& t : body["traces"]) decisions.push_back(decide ? decide(t) : RegistrationDecision{});

        auto registered = nlohmann::json::array();
        auto failed = nlohmann::json::array();
        std::lock_guard lk(mu);
        for (std::size_t i = 0; i < decisions.size(); ++i) {
            const auto& t = body["traces"][i];
            const auto trace_id = t["trace_id"].get<std::string>();
            switch (decisions[i].kind) {
                case RegistrationDecision::Kind::Register:
                // RegisterWithoutUris lists the trace with an empty upload_session_uris object.
                case RegistrationDecision::Kind::RegisterWithoutUris: {
                    auto uris = nlohmann::json::object();
                    if (decisions[i].kind == RegistrationDecision::Kind::Register) {
                        for (const auto& f : t["cloud_files"]) {
                            const auto fp = f["filepath"].get<std::string>();
                            uris[fp] = new_session_locked(org, t["recording_id"].get<std::string>(), fp, trace_id,
                                                          f["content_type"].get<std::string>());
                        }
                    }
                    registered.push_back({{"trace_id", trace_id}, {"upload_session_uris", uris}});
                    break;
                }
                case RegistrationDecision::Kind::Reject: {
                    nlohmann::json entry{{"trace_id", trace_id}};
                    if (decisions[i].error) entry["error"] = *decisions[i].error;
                    failed.push_back(std::move(entry));
                    break;
                }
                // Omitted traces appear in neither list.
                case RegistrationDecision::Kind::Omit: break;
            }
        }
        return json_response(200,
                             nlohmann::json{{"registered_traces", registered}, {"failed_traces", failed}}.dump());
    }

    // Caller holds mu. Without a trace id, the newest session with the same recording and filepath
    // that has one lends it. The URI takes its origin from the option at this moment, plus
    // signature filler when padding is set.
    std::string new_session_locked(std::string org, std::string recording_id, std::string filepath,
                                   std::string trace_id, std::string content_type) {
        if (trace_id.empty()) {
            // A fresh URI for an artefact registration already named keeps its trace id.
            for (auto it = session_order.rbegin(); it != session_order.rend(); ++it) {
                const auto& s = sessions.at(*it).info;
                if (s.recording_id == recording_id && s.filepath == filepath && !s.trace_id.empty()) {
                    trace_id = s.trace_id;
                    break;
                }
            }
        }
        const auto id = "u-" + tag + "-" + std::to_string(next_session++);
        Session s;
        s.on_storage = opts.sessions_on_storage_origin;
        s.info.id = id;
        // The id alone names the session; handle_upload looks it up from the path.
        s.info.uri = (s.on_storage ? storage_root : root) + std::string(kUploadPrefix) + id;
        if (opts.session_uri_padding > 0) s.info.uri += signature_query(opts.session_uri_padding);
        s.info.org_id = std::move(org);
        s.info.recording_id = std::move(recording_id);
        s.info.trace_id = std::move(trace_id);
        s.info.filepath = std::move(filepath);
        s.info.content_type = std::move(content_type);
        const auto uri = s.info.uri;
        sessions.emplace(id, std::move(s));
        session_order.push_back(id);
        bump();
        return uri;
    }

    // Ignores the query; the URI must start with one of the two origins' upload prefixes, and the
    // id found must belong to a session whose own URI has that origin. A known id on the wrong
    // origin gives null.
    Session* session_by_uri_locked(std::string_view uri) {
        // A signed URL's query is not part of the session's name.
        uri = uri.substr(0, uri.find('?'));
        for (const std::string* origin : {&root, &storage_root}) {
            const std::string prefix = *origin + std::string(kUploadPrefix);
            if (!uri.starts_with(prefix)) continue;
            const auto it = sessions.find(std::string(uri.substr(prefix.size())));
            if (it == sessions.end()) return nullptr;
            const std::string_view own = it->second.info.uri;
            if (own.substr(0, own.find('?')) != uri) return nullptr;
            return &it->second;
        }
        return nullptr;
    }

    Response final_reply_locked(const Session& s) {
        const auto crc = s.info.crc32c;
        // Differs only in the lowest bit, so the Wrong modes send a checksum that never matches.
        const auto flipped = crc ^ 1u;
        Response r;
        r.code = 200;
        // The size is sent as a decimal string.
        nlohmann::json body{{"name", s.info.filepath}, {"size", std::to_string(s.info.stored)}};
        switch (crc_mode) {
            case CrcReply::HeaderAndBody:
                r.headers.emplace_back("x-goog-hash", "crc32c=" + crc32c_base64(crc));
                body["crc32c"] = crc32c_base64(crc);
                break;
            case CrcReply::Header: r.headers.emplace_back("x-goog-hash", "crc32c=" + crc32c_base64(crc)); break;
            case CrcReply::Body: body["crc32c"] = crc32c_base64(crc); break;
            case CrcReply::None: break;
            case CrcReply::WrongHeader:
                r.headers.emplace_back("x-goog-hash", "crc32c=" + crc32c_base64(flipped));
                break;
            case CrcReply::WrongBody: body["crc32c"] = crc32c_base64(flipped); break;
        }
        r.body = body.dump();
        return r;
    }

    // The Range names the last stored byte inclusively, so 10 stored bytes give "bytes=0-9";
    // nothing stored gives no Range header.
    static Response incomplete_reply(const Session& s) {
        Response r;
        r.code = 308;
        if (s.info.stored > 0) r.headers.emplace_back("Range", "bytes=0-" + std::to_string(s.info.stored - 1));
        return r;
    }

    // The CRC and the count always grow; the bytes themselves are kept only with
    // keep_object_bytes.
    void append_locked(Session& s, std::string_view bytes) {
        if (bytes.empty()) return;
        s.info.crc32c = crc_extend(s.info.crc32c, bytes);
        s.info.stored += bytes.size();
        if (opts.keep_object_bytes) s.data.append(bytes);
    }

    // Order: origin check, expiry rules, Content-Range and body length checks, then a finished
    // session repeats its final reply. After that come total checks, appending the new part of the
    // range, and completion.
    Response handle_upload(const Request& req, std::string_view id) {
        std::lock_guard lk(mu);
        const auto it = sessions.find(std::string(id));
        // A session answers on its own origin only.
        if (it == sessions.end() || it->second.on_storage != req.storage) {
            return json_response(404, json_detail("no such upload session"));
        }
        Session& s = it->second;
        // Each rule marks at most this one session per PUT, and only one that is not finished, not
        // already expired and has stored at least the rule's bytes.
        for (auto& rule : expiry_rules) {
            if (s.info.expired_status != 0 || s.info.complete || rule.remaining == 0 ||
                s.info.stored < rule.stored_bytes)
                continue;
            s.info.expired_status = rule.status;
            --rule.remaining;
            bump();
        }
        if (s.info.expired_status != 0) return json_response(s.info.expired_status, json_detail("session expired"));
        const auto* cr_text = find_header(req.headers, "Content-Range");
        const auto cr = cr_text ? parse_content_range(*cr_text) : std::nullopt;
        if (!cr) return json_response(400, json_detail("missing or malformed Content-Range"));
        const std::uint64_t body_len = req.body.size();
        if (cr->first ? body_len != *cr->last - *cr->first + 1 : body_len != 0)
            return json_response(400, json_detail("body length does not match Content-Range"));
        if (s.info.complete) return final_reply_locked(s);
        if (cr->total) {
            if (s.info.total && *s.info.total != *cr->total)
                return json_response(400, json_detail("total size changed"));
            if (s.info.stored > *cr->total) return json_response(400, json_detail("total below stored size"));
        }
        // Only the part past what is stored is appended: with 10 stored, "bytes 5-14" appends 5
        // bytes, giving 15. A range starting past the stored end, or ending before it, stores
        // nothing.
        if (cr->first && *cr->first <= s.info.stored && *cr->last + 1 > s.info.stored) {
            append_locked(s, std::string_view(req.body).substr(s.info.stored - *cr->first));
        }
        if (cr->total) s.info.total = cr->total;
        if (s.info.total && s.info.stored == *s.info.total) {
            s.info.complete = true;
            s.info.completed_at = Clock::now();
            return final_reply_locked(s);
        }
        return incomplete_reply(s);
    }
};

// --- TestBackend ------------------------------------------------------------------

TestBackend::TestBackend() : TestBackend(TestBackendOptions{}) {}

// Listens before the constructor returns, so the URLs are usable at once.
TestBackend::TestBackend(TestBackendOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->start();
}

// Ends every connection and joins every thread.
TestBackend::~TestBackend() { impl_->stop(); }

std::uint16_t TestBackend::port() const { return impl_->port; }
std::string TestBackend::root_url() const { return impl_->root; }
std::string TestBackend::base_url() const { return impl_->root + std::string(kApiPrefix); }
// Safe to read without mu because a listener keeps its port across outages.
std::uint16_t TestBackend::storage_port() const { return impl_->listeners[1].port; }
std::string TestBackend::storage_root_url() const { return impl_->storage_root; }

// Only sessions created afterwards move; existing ones keep their origin.
void TestBackend::set_sessions_on_storage_origin(bool on) {
    std::lock_guard lk(impl_->mu);
    impl_->opts.sessions_on_storage_origin = on;
}

std::string TestBackend::api_key() const {
    std::lock_guard lk(impl_->mu);
    return impl_->opts.api_key;
}

std::string TestBackend::access_token() const {
    std::lock_guard lk(impl_->mu);
    return impl_->opts.access_token;
}

void TestBackend::set_api_key(std::string key) {
    std::lock_guard lk(impl_->mu);
    impl_->opts.api_key = std::move(key);
}

void TestBackend::set_access_token(std::string token) {
    std::lock_guard lk(impl_->mu);
    impl_->opts.access_token = std::move(token);
}

// Scripts for the endpoint's own pattern, the same pattern handle and count use.
void TestBackend::script(Endpoint e, Reply reply, std::size_t times) {
    const auto route = route_of(e);
    script(std::string(route.method), std::string(route.pattern), std::move(reply), times);
}

void TestBackend::script(std::string method, std::string path_pattern, Reply reply, std::size_t times) {
    if (times == 0) return;
    std::lock_guard lk(impl_->mu);
    auto it = std::find_if(impl_->routes.begin(), impl_->routes.end(),
                           [&](const Route& r) { return r.method == method && r.pattern == path_pattern; });
    if (it == impl_->routes.end()) {
        impl_->routes.push_back(Route{std::move(method), std::move(path_pattern), {}});
        it = std::prev(impl_->routes.end());
    }
    it->queue.push_back(Route::Entry{std::move(reply), times});
}

void TestBackend::clear_scripts() {
    std::lock_guard lk(impl_->mu);
    impl_->routes.clear();
}

// An entry with kAlways counts as one.
std::size_t TestBackend::scripts_pending() const {
    std::lock_guard lk(impl_->mu);
    std::size_t n = 0;
    for (const auto& r : impl_->routes)
        for (const auto& e : r.queue) n += e.remaining == kAlways ? 1 : e.remaining;
    return n;
}

std::size_t TestBackend::stalled_count() const {
    std::lock_guard lk(impl_->mu);
    return static_cast<std::size_t>(
        std::count_if(impl_->conns.begin(), impl_->conns.end(), [](const auto& c) { return c->stalled; }));
}

// Only connections stalled now are released; a later stall waits for another call.
void TestBackend::release_stalled() {
    std::lock_guard lk(impl_->mu);
    for (const auto& c : impl_->conns) {
        if (c->stalled) {
            c->released = true;
            c->wake();
        }
    }
}

// Refuse and Reset also kill open connections; Unavailable keeps them and answers 503. A duration
// ends the outage on the accept thread, and the call returns once the listeners reflect the new
// state.
void TestBackend::go_down(Outage how, std::optional<Millis> duration) {
    {
        std::lock_guard lk(impl_->mu);
        impl_->outage = how;
        impl_->outage_until.reset();
        if (duration) impl_->outage_until = Clock::now() + *duration;
        if (how != Outage::Unavailable) impl_->kill_all_locked();
        impl_->bump();
    }
    impl_->request_control();
}

// Returns once closed listeners are open again.
void TestBackend::come_up() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->outage.reset();
        impl_->outage_until.reset();
        impl_->bump();
    }
    impl_->request_control();
}

// A timed outage counts as down until the accept thread expires it.
bool TestBackend::is_down() const {
    std::lock_guard lk(impl_->mu);
    return impl_->outage.has_value();
}

// A copy, so the test reads it without racing the connection threads.
std::vector<RecordedRequest> TestBackend::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->log;
}

// An empty method matches any method; the prefix is compared literally, not as a pattern.
std::vector<RecordedRequest> TestBackend::requests_matching(std::string_view method,
                                                            std::string_view path_prefix) const {
    std::lock_guard lk(impl_->mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log)
        if ((method.empty() || r.method == method) && r.path.starts_with(path_prefix)) out.push_back(r);
    return out;
}

std::vector<RecordedRequest> TestBackend::requests_to(Endpoint e) const {
    const auto route = route_of(e);
    std::lock_guard lk(impl_->mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log)
        if (r.method == route.method && path_matches(route.pattern, r.path)) out.push_back(r);
    return out;
}

std::size_t TestBackend::count(Endpoint e) const {
    const auto route = route_of(e);
    std::lock_guard lk(impl_->mu);
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const auto& r) {
        return r.method == route.method && path_matches(route.pattern, r.path);
    }));
}

void TestBackend::clear_requests() {
    std::lock_guard lk(impl_->mu);
    impl_->log.clear();
    impl_->bump();
}

// The generation is read before the predicate runs, so a change between the predicate and the wait
// is not missed. The predicate runs without mu because it may call accessors that lock it, and at
// the deadline it gets one last check.
bool TestBackend::wait_for(const std::function<bool()>& predicate, Millis timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        std::uint64_t seen;
        {
            std::lock_guard lk(impl_->mu);
            seen = impl_->generation;
        }
        if (predicate()) return true;
        std::unique_lock lk(impl_->mu);
        if (!impl_->changed.wait_until(lk, deadline, [&] { return impl_->generation != seen; })) {
            lk.unlock();
            return predicate();
        }
    }
}

void TestBackend::set_registration_policy(RegistrationPolicy policy) {
    std::lock_guard lk(impl_->mu);
    impl_->policy = std::move(policy);
}

void TestBackend::set_crc_reply(CrcReply mode) {
    std::lock_guard lk(impl_->mu);
    impl_->crc_mode = mode;
}

// In creation order.
std::vector<UploadSession> TestBackend::sessions() const {
    std::lock_guard lk(impl_->mu);
    std::vector<UploadSession> out;
    for (const auto& id : impl_->session_order) out.push_back(impl_->sessions.at(id).info);
    return out;
}

std::optional<UploadSession> TestBackend::session(std::string_view uri) const {
    std::lock_guard lk(impl_->mu);
    const auto* s = impl_->session_by_uri_locked(uri);
    return s != nullptr ? std::optional<UploadSession>(s->info) : std::nullopt;
}

// The org is left empty, and an empty trace id can be inherited as in registration.
std::string TestBackend::create_session(std::string recording_id, std::string filepath, std::string trace_id,
                                        std::string content_type) {
    std::lock_guard lk(impl_->mu);
    return impl_->new_session_locked("", std::move(recording_id), std::move(filepath), std::move(trace_id),
                                     std::move(content_type));
}

// An unknown URI is ignored; the status answers the session's next PUT before anything else is
// checked.
void TestBackend::expire_session(std::string_view uri, int status) {
    std::lock_guard lk(impl_->mu);
    if (auto* s = impl_->session_by_uri_locked(uri)) s->info.expired_status = status;
    impl_->bump();
}

// Resets stored bytes, CRC and completion, then stores `bytes` as the first part; a known total
// and an expiry stay.
void TestBackend::preload_session(std::string_view uri, std::string bytes) {
    std::lock_guard lk(impl_->mu);
    auto* s = impl_->session_by_uri_locked(uri);
    if (s == nullptr) throw std::invalid_argument("test backend: no such upload session");
    s->data.clear();
    s->info.stored = 0;
    s->info.crc32c = 0;
    s->info.complete = false;
    impl_->append_locked(*s, bytes);
    impl_->bump();
}

// Null both for an unknown session and when bytes are not kept.
std::optional<std::string> TestBackend::session_bytes(std::string_view uri) const {
    std::lock_guard lk(impl_->mu);
    const auto* s = impl_->session_by_uri_locked(uri);
    if (s == nullptr || !impl_->opts.keep_object_bytes) return std::nullopt;
    return s->data;
}

// The newest finished session for that recording and filepath wins.
std::optional<std::string> TestBackend::object(std::string_view recording_id, std::string_view filepath) const {
    std::lock_guard lk(impl_->mu);
    if (!impl_->opts.keep_object_bytes) return std::nullopt;
    for (auto it = impl_->session_order.rbegin(); it != impl_->session_order.rend(); ++it) {
        const auto& s = impl_->sessions.at(*it);
        if (s.info.complete && s.info.recording_id == recording_id && s.info.filepath == filepath) return s.data;
    }
    return std::nullopt;
}

std::size_t TestBackend::connections_accepted() const {
    std::lock_guard lk(impl_->mu);
    return impl_->connections_total;
}

std::size_t TestBackend::open_streams() const {
    std::lock_guard lk(impl_->mu);
    return static_cast<std::size_t>(
        std::count_if(impl_->conns.begin(), impl_->conns.end(), [](const auto& c) { return c->streaming; }));
}

std::size_t TestBackend::streams_opened() const {
    std::lock_guard lk(impl_->mu);
    return impl_->streams_total;
}

// True as soon as at least one stream is open.
bool TestBackend::wait_for_stream(Millis timeout) const {
    return wait_for([this] { return open_streams() > 0; }, timeout);
}

namespace {

// Queues the items on every open stream.
void push_items(TestBackend::Impl& impl, std::vector<StreamItem> items) {
    std::lock_guard lk(impl.mu);
    for (const auto& c : impl.conns) {
        if (!c->streaming) continue;
        for (const auto& item : items) c->stream_queue.push_back(item);
        c->wake();
    }
    impl.bump();
}

}  // namespace

// A Server-Sent Events frame: "data: " plus the text plus a blank line.
void TestBackend::push_frame(std::string_view data) { push_raw("data: " + std::string(data) + "\n\n"); }

void TestBackend::push_raw(std::string bytes) { push_pieces({std::move(bytes)}); }

// Each piece goes out as its own chunk followed by a `gap` pause, which lets a test split frames
// across reads.
void TestBackend::push_pieces(std::vector<std::string> pieces, Millis gap) {
    std::vector<StreamItem> items;
    for (auto& p : pieces) items.push_back(StreamItem{StreamItem::Kind::Bytes, std::move(p), gap});
    push_items(*impl_, std::move(items));
}

void TestBackend::end_streams() { push_items(*impl_, {StreamItem{StreamItem::Kind::End, {}, Millis(0)}}); }

void TestBackend::reset_streams() { push_items(*impl_, {StreamItem{StreamItem::Kind::Reset, {}, Millis(0)}}); }

// Counts bytes still queued; End and Reset items add nothing.
std::size_t TestBackend::stream_backlog() const {
    std::lock_guard lk(impl_->mu);
    std::size_t n = 0;
    for (const auto& c : impl_->conns)
        for (const auto& item : c->stream_queue) n += item.bytes.size();
    return n;
}

// Adds a rule that handle_upload applies to at most `times` sessions.
void TestBackend::expire_sessions_at(std::uint64_t stored_bytes, int status, std::size_t times) {
    std::lock_guard lk(impl_->mu);
    impl_->expiry_rules.push_back(Impl::ExpiryRule{stored_bytes, status, times});
}

}  // namespace vessard::testing

#include "vessard/src/api/http/engine.hpp"

#include <boost/asio/post.hpp>
#include <poll.h>

#include <algorithm>
#include <vector>

namespace vessard::api::http::detail {

namespace {

HttpError setup_error(std::string what) {
    return HttpError(HttpError::Kind::Setup, "could not set up the request: " + std::move(what));
}

// libcurl's own text for a failed transfer, with a prefix naming the kind.
// libcurl's messages name hosts and ports, never header values or bodies.
HttpError curl_error(CURLcode code, const char* text) {
    std::string detail = (text != nullptr && text[0] != '\0') ? text : curl_easy_strerror(code);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError(HttpError::Kind::Timeout, "request timed out: " + detail);
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return HttpError(HttpError::Kind::Connect, "could not connect: " + detail);
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_FAILED_INIT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_OUT_OF_MEMORY:
            return setup_error(detail);
        default:
            return HttpError(HttpError::Kind::Transfer, "request failed: " + detail);
    }
}

long whole_ms(Duration d) { return static_cast<long>(std::max<Duration::rep>(d.count(), 1)); }
long whole_seconds_up(Duration d) {
    auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
    return static_cast<long>(std::max<decltype(s)>(s, 1));
}

// RFC 9110 token characters, for header names.
bool is_token(std::string_view name) {
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char c) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool is_field_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

Headers take_headers(std::vector<Headers::Field>& fields) {
    Headers headers;
    for (auto& f : fields) headers.add(std::move(f.name), std::move(f.value));
    fields.clear();
    return headers;
}

}  // namespace

// --- transfers ---------------------------------------------------------------

Transfer::Transfer(Mode m, const Strand& strand, std::weak_ptr<Engine> e)
    : mode(m), engine(std::move(e)), timer(strand) {}

Transfer::~Transfer() { release_curl(); }

void Transfer::release_curl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    easy = nullptr;
    if (header_list != nullptr) curl_slist_free_all(header_list);
    header_list = nullptr;
    url.reset();
    body = Body{};
}

// --- sockets -----------------------------------------------------------------

// One socket libcurl asked us to watch. The descriptor never owns the file
// descriptor: libcurl closes its sockets itself, always after telling us to
// stop watching them, and that is when the descriptor leaves the reactor.
struct Engine::Socket {
    Socket(const Strand& strand, curl_socket_t s) : fd(s), descriptor(strand) { register_fd(); }
    ~Socket() { unregister_fd(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void register_fd() {
        boost::system::error_code ec;
        descriptor.assign(fd, ec);
    }
    void unregister_fd() {
        if (descriptor.is_open()) (void)descriptor.release();
    }

    const curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool waiting_in = false;
    bool waiting_out = false;
    bool kicked = false;  // an action for readiness seen by poll() is posted
};

// --- the engine --------------------------------------------------------------

Engine::Engine(ClientSettings settings, asio::any_io_executor executor)
    : settings_(std::move(settings)), strand_(asio::make_strand(executor)), timer_(strand_) {}

HttpResult<std::shared_ptr<Engine>> Engine::create(ClientSettings settings, asio::any_io_executor executor) {
    ensure_curl_global();
    std::shared_ptr<Engine> engine(new Engine(std::move(settings), std::move(executor)));
    engine->multi_ = curl_multi_init();
    if (engine->multi_ == nullptr) {
        return std::unexpected(HttpError(HttpError::Kind::Setup, "could not set up the HTTP client"));
    }
    CURLM* m = engine->multi_;
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, engine.get());
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, engine.get());
    // libcurl keeps one cache of idle connections per multi handle, not one
    // per host; its size is the nearest thing to "idle connections per host"
    // (each client mostly talks to one host). A cap on connections per host
    // would limit concurrent requests instead, which is not wanted.
    if (engine->settings_.max_idle_connections_per_host > 0) {
        curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(engine->settings_.max_idle_connections_per_host));
    }
    return engine;
}

Engine::~Engine() {
    closing_ = true;
    for (auto& [raw, transfer] : running_) {
        curl_multi_remove_handle(multi_, transfer->easy);
        transfer->in_multi = false;
        transfer->release_curl();
        {
            std::lock_guard lock(transfer->mutex);
            transfer->view.finished = true;
            transfer->view.error = HttpError(HttpError::Kind::Cancelled, "the HTTP client was shut down");
        }
        transfer->waker->notify_one();
    }
    running_.clear();
    for (auto& [fd, socket] : sockets_) socket->unregister_fd();  // before libcurl closes them
    if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes the pooled connections
    sockets_.clear();
}

HttpResult<std::shared_ptr<Transfer>> Engine::prepare(Request request, Transfer::Mode mode) {
    auto checked = checked_url(request.url);
    if (!checked) return std::unexpected(checked.error());
    auto& [url, parts] = *checked;
    bool has_body = request.method == Method::Post || request.method == Method::Put;
    if (!has_body && request.body.size > 0) {
        return std::unexpected(setup_error(std::string(method_name(request.method)) + " request with a body"));
    }
    for (const auto& field : request.headers.fields()) {
        if (!is_token(field.name)) return std::unexpected(setup_error("invalid header name"));
        if (!is_field_value(field.value)) {
            return std::unexpected(setup_error("invalid value of header \"" + field.name + "\""));
        }
    }

    auto t = std::make_shared<Transfer>(mode, strand_, weak_from_this());
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return std::unexpected(setup_error("out of memory"));
    t->url = std::move(url);
    t->body = std::move(request.body);
    t->max_body = request.max_response_body;
    t->headers_timeout = request.headers_timeout;
    t->body_idle_timeout = request.body_idle_timeout;

    for (const auto& field : request.headers.fields()) {
        std::string line = field.value.empty() ? field.name + ";" : field.name + ": " + field.value;
        auto* grown = curl_slist_append(t->header_list, line.c_str());
        if (grown == nullptr) return std::unexpected(setup_error("out of memory"));
        t->header_list = grown;
    }
    auto suppress = [&](const char* name, const char* line) {
        if (request.headers.contains(name)) return true;
        auto* grown = curl_slist_append(t->header_list, line);
        if (grown != nullptr) t->header_list = grown;
        return grown != nullptr;
    };
    // No "Expect: 100-continue" round trip before a body; no form content
    // type made up for a body whose type the caller did not name.
    if (!suppress("Expect", "Expect:")) return std::unexpected(setup_error("out of memory"));
    if (has_body && !suppress("Content-Type", "Content-Type:")) return std::unexpected(setup_error("out of memory"));

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(t->easy, option, value);
    };
    set(CURLOPT_CURLU, t->url.get());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, t->error_text);
    set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
    set(CURLOPT_HEADERFUNCTION, &Engine::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
    set(CURLOPT_WRITEFUNCTION, &Engine::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HTTPHEADER, t->header_list);
    if (is_loopback_host(parts.host)) set(CURLOPT_PROXY, "");  // never through a proxy

    switch (request.method) {
        case Method::Get:
            set(CURLOPT_HTTPGET, 1L);
            break;
        case Method::Head:
            set(CURLOPT_NOBODY, 1L);
            break;
        case Method::Post:
        case Method::Put:
            // libcurl sends straight from the shared bytes, which the
            // transfer's Body keeps alive; never from a read callback of its
            // own (stdin by default).
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size));
            set(CURLOPT_POSTFIELDS, t->body.data != nullptr ? t->body.data : "");
            if (request.method == Method::Put) set(CURLOPT_CUSTOMREQUEST, "PUT");
            break;
    }

    const auto& s = settings_;
    auto total = request.total_timeout ? request.total_timeout : s.total_timeout;
    if (total) set(CURLOPT_TIMEOUT_MS, whole_ms(*total));
    set(CURLOPT_CONNECTTIMEOUT_MS, whole_ms(s.connect_timeout));
    set(CURLOPT_HTTP_VERSION, s.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    if (s.http2_adaptive_window) {
        // libcurl has no adaptive HTTP/2 flow control; it already opens large
        // stream windows. What remains is the receive buffer: a larger one
        // lets a fast connection hand over more per read.
        set(CURLOPT_BUFFERSIZE, 512L * 1024);
    }
    if (s.upload_buffer_size) set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(*s.upload_buffer_size));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, whole_seconds_up(s.tcp_keepalive_idle));
    set(CURLOPT_MAXAGE_CONN, whole_seconds_up(s.idle_connection_max_age));
    if (s.max_idle_connections_per_host == 0) set(CURLOPT_FORBID_REUSE, 1L);
    if (rc != CURLE_OK) return std::unexpected(curl_error(rc, nullptr));
    return t;
}

void Engine::start(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(transfer)] {
        if (t->abandoned || t->easy == nullptr) return;
        CURLMcode rc = curl_multi_add_handle(self->multi_, t->easy);
        if (rc != CURLM_OK) {
            t->release_curl();
            {
                std::lock_guard lock(t->mutex);
                t->view.finished = true;
                t->view.error = setup_error(curl_multi_strerror(rc));
            }
            t->waker->notify_one();
            return;
        }
        t->in_multi = true;
        self->running_.emplace(t.get(), t);
        if (t->headers_timeout) {
            t->headers_deadline = SteadyClock::now() + *t->headers_timeout;
            self->arm_transfer_timer(t, t->headers_deadline);
        }
        self->after_curl();
    });
}

void Engine::abandon(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(transfer)] {
        t->abandoned = true;
        if (!t->in_multi) return;
        self->finish(t, HttpError(HttpError::Kind::Cancelled, "the request was abandoned"));
        self->after_curl();
    });
}

void Engine::resume(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(transfer)] {
        if (!t->in_multi) return;
        t->held = false;
        t->last_body_data = SteadyClock::now();
        CURLcode rc = curl_easy_pause(t->easy, CURLPAUSE_CONT);
        if (rc != CURLE_OK) {
            auto error = t->own_error ? *t->own_error : curl_error(rc, t->error_text);
            self->finish(t, std::move(error));
        }
        self->after_curl();
    });
}

void Engine::act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    after_curl();
}

void Engine::after_curl() {
    collect_finished();
    watch_sockets();
}

void Engine::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURLcode code = msg->data.result;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        auto it = running_.find(raw);
        if (it == running_.end()) continue;
        auto t = it->second;
        std::optional<HttpError> error;
        if (t->own_error) {
            error = t->own_error;
        } else if (code != CURLE_OK) {
            error = curl_error(code, t->error_text);
        }
        finish(std::move(t), std::move(error));
    }
}

void Engine::finish(std::shared_ptr<Transfer> t, std::optional<HttpError> error) {
    if (!t->in_multi) return;
    t->in_multi = false;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(multi_, t->easy);
    t->release_curl();
    t->timer.cancel();
    {
        std::lock_guard lock(t->mutex);
        auto& v = t->view;
        if (!error && !v.headers_done) {
            v.headers_done = true;
            v.status = static_cast<int>(status);
            v.headers = take_headers(t->incoming_fields);
        }
        if (!error && t->mode == Transfer::Mode::Whole) v.body = std::move(t->incoming_body);
        v.finished = true;
        v.error = std::move(error);
    }
    t->waker->notify_one();
    running_.erase(t.get());
}

// libcurl's socket callback: start, change or stop watching one socket.
int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* engine, void*) {
    auto* self = static_cast<Engine*>(engine);
    if (what == CURL_POLL_REMOVE) {
        // Out of the reactor now, while the descriptor is still libcurl's
        // open socket: a wait handler may keep the Socket alive past the
        // close, and a release then would reach a reused descriptor number.
        if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
            it->second->unregister_fd();
            self->sockets_.erase(it);
        }
        return 0;
    }
    if (self->closing_) return 0;
    auto& socket = self->sockets_[fd];
    if (!socket) socket = std::make_shared<Socket>(self->strand_, fd);
    socket->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    return 0;  // the waits start in watch_sockets, once libcurl has returned
}

// Asio's reactor is edge-triggered and libcurl expects level-triggered
// readiness: a socket that still has data after libcurl's read (or room
// after its write) raises no new edge. So after every call into libcurl each
// watched socket gets its waits and is polled once; one that is ready
// already is acted on again from the strand.
void Engine::watch_sockets() {
    std::vector<pollfd> polled;
    for (auto& [fd, socket] : sockets_) {
        if ((socket->wanted & CURL_POLL_IN) && !socket->waiting_in) wait_on(socket, CURL_POLL_IN);
        if ((socket->wanted & CURL_POLL_OUT) && !socket->waiting_out) wait_on(socket, CURL_POLL_OUT);
        if (socket->wanted == 0 || socket->kicked) continue;
        short events = 0;
        if (socket->wanted & CURL_POLL_IN) events |= POLLIN;
        if (socket->wanted & CURL_POLL_OUT) events |= POLLOUT;
        polled.push_back(pollfd{fd, events, 0});
    }
    if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) return;
    for (const auto& p : polled) {
        if (p.revents == 0) continue;
        int events = 0;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) events |= CURL_CSELECT_IN;
        if (p.revents & POLLOUT) events |= CURL_CSELECT_OUT;
        if (p.revents & POLLERR) events |= CURL_CSELECT_ERR;
        auto socket = sockets_.at(p.fd);
        socket->kicked = true;
        asio::post(strand_, [weak = weak_from_this(), ws = std::weak_ptr<Socket>(socket), fd = p.fd, events] {
            auto self = weak.lock();
            auto s = ws.lock();
            if (!self || !s) return;
            s->kicked = false;
            self->act(fd, events);
        });
    }
}

void Engine::wait_on(const std::shared_ptr<Socket>& socket, int direction) {
    (direction == CURL_POLL_IN ? socket->waiting_in : socket->waiting_out) = true;
    auto type = direction == CURL_POLL_IN ? asio::posix::stream_descriptor::wait_read
                                          : asio::posix::stream_descriptor::wait_write;
    socket->descriptor.async_wait(
        type, [weak = weak_from_this(), ws = std::weak_ptr<Socket>(socket), direction](boost::system::error_code ec) {
            auto self = weak.lock();
            auto s = ws.lock();
            if (self && s) self->on_socket_ready(s, direction, ec);
        });
}

void Engine::on_socket_ready(const std::shared_ptr<Socket>& socket, int direction, boost::system::error_code ec) {
    (direction == CURL_POLL_IN ? socket->waiting_in : socket->waiting_out) = false;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        // The reactor lost the descriptor: register it afresh and let libcurl
        // look at the socket; watch_sockets re-arms the waits.
        socket->unregister_fd();
        socket->register_fd();
    }
    if ((socket->wanted & direction) == 0) return;
    act(socket->fd, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
}

// libcurl's timer callback: when to call it back for its own time-outs.
int Engine::on_timer(CURLM*, long timeout_ms, void* engine) {
    auto* self = static_cast<Engine*>(engine);
    if (self->closing_) return 0;
    if (timeout_ms < 0) {
        self->timer_.cancel();
        return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void Engine::arm_transfer_timer(const std::shared_ptr<Transfer>& t, SteadyClock::time_point at) {
    t->timer.expires_at(at);
    t->timer.async_wait(
        [weak = weak_from_this(), wt = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            auto transfer = wt.lock();
            if (self && transfer) self->on_transfer_timer(transfer);
        });
}

// The request's own deadlines: the headers', then the body's idle limit. A
// wake-up that is not due (the timer was moved meanwhile) changes nothing.
void Engine::on_transfer_timer(const std::shared_ptr<Transfer>& t) {
    if (!t->in_multi) return;
    auto now = SteadyClock::now();
    if (!t->headers_seen) {
        if (!t->headers_timeout || now < t->headers_deadline) return;
        finish(t, HttpError(HttpError::Kind::Timeout, "request timed out: no response headers within " +
                                                          std::to_string(t->headers_timeout->count()) + " ms"));
        after_curl();
        return;
    }
    if (!t->body_idle_timeout) return;
    if (t->held) {  // a stream's reader holds the body back: not the server's silence
        arm_transfer_timer(t, now + *t->body_idle_timeout);
        return;
    }
    if (now - t->last_body_data < *t->body_idle_timeout) {
        arm_transfer_timer(t, t->last_body_data + *t->body_idle_timeout);
        return;
    }
    finish(t, HttpError(HttpError::Kind::Timeout, "request timed out: no response body data for " +
                                                      std::to_string(t->body_idle_timeout->count()) + " ms"));
    after_curl();
}

// Response header lines, one per call: the status line, the fields, then an
// empty line. An informational (1xx) block is dropped; trailers after the
// final block are ignored.
std::size_t Engine::on_header(char* data, std::size_t size, std::size_t count, void* transfer) {
    auto* t = static_cast<Transfer*>(transfer);
    std::size_t n = size * count;
    if (t->headers_seen) return n;
    std::string_view line(data, n);
    auto& fields = t->incoming_fields;
    if (line.starts_with("HTTP/")) {
        fields.clear();
        return n;
    }
    std::string_view content = trim(line);
    if (!content.empty()) {
        if (line.front() == ' ' || line.front() == '\t') {
            // An obsolete folded continuation of the previous field.
            if (!fields.empty()) fields.back().value += " " + std::string(content);
        } else if (auto colon = content.find(':'); colon != std::string_view::npos) {
            fields.push_back({std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
        }
        return n;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
        fields.clear();
        return n;
    }
    t->headers_seen = true;
    auto headers = take_headers(fields);
    {
        std::lock_guard lock(t->mutex);
        t->view.headers_done = true;
        t->view.status = static_cast<int>(status);
        t->view.headers = std::move(headers);
    }
    if (t->mode == Transfer::Mode::Stream) t->waker->notify_one();
    auto self = t->engine.lock();
    if (self && t->body_idle_timeout) {
        t->last_body_data = SteadyClock::now();
        self->arm_transfer_timer(t->shared_from_this(), t->last_body_data + *t->body_idle_timeout);
    } else {
        t->timer.cancel();
    }
    return n;
}

std::size_t Engine::on_body(char* data, std::size_t size, std::size_t count, void* transfer) {
    auto* t = static_cast<Transfer*>(transfer);
    std::size_t n = size * count;
    t->last_body_data = SteadyClock::now();
    if (t->mode == Transfer::Mode::Whole) {
        if (n > t->max_body - t->incoming_body.size()) {
            t->own_error = HttpError(HttpError::Kind::BodyTooLarge,
                                     "response body exceeds " + std::to_string(t->max_body) + " bytes");
            return 0;  // ends the transfer
        }
        t->incoming_body.append(data, n);
        return n;
    }
    {
        std::lock_guard lock(t->mutex);
        if (t->view.body.size() >= kStreamBufferLimit) {
            t->view.paused = true;
            t->held = true;
            return CURL_WRITEFUNC_PAUSE;  // libcurl keeps this piece and stops reading
        }
        t->view.body.append(data, n);
    }
    t->waker->notify_one();
    return n;
}

}  // namespace vessard::api::http::detail

// Inside the HTTP layer: one libcurl multi handle driven by the runtime's I/O
// context, and the transfers it runs.
//
// Between its creation and its destruction (when nothing else holds it),
// every use of the multi handle, of a started easy handle and of the socket
// watches happens on the engine's strand: libcurl's socket and timer
// callbacks are answered with Asio descriptor waits and one steady timer on
// that strand. The awaiting side (a task in send(), a stream's reader) only
// posts work to the strand and reads the transfer's `view` under its mutex,
// woken through the transfer's waker.
#pragma once

#include "vessard/src/api/http/client.hpp"
#include "vessard/src/api/http/url.hpp"
#include "vessard/src/runtime/notify.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vessard::api::http::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using SteadyClock = std::chrono::steady_clock;

// A stream holds back at most this much unread body; past it the transfer is
// paused until the reader takes what is there.
inline constexpr std::size_t kStreamBufferLimit = 256 * 1024;

// What the awaiting side sees of a transfer (under Transfer::mutex).
struct TransferView {
    bool headers_done = false;  // status and headers are in
    bool finished = false;      // the transfer is over; `error` tells how
    int status = 0;
    Headers headers;
    // send(): the whole body, once finished. A stream: what the reader has
    // not taken yet.
    std::string body;
    bool paused = false;  // a stream's transfer waits for the reader
    std::optional<HttpError> error;
};

class Engine;

struct Transfer : std::enable_shared_from_this<Transfer> {
    enum class Mode { Whole, Stream };
    Transfer(Mode mode, const Strand& strand, std::weak_ptr<Engine> engine);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Frees the easy handle and what it refers to (not in the multi handle).
    void release_curl();

    const Mode mode;
    const std::weak_ptr<Engine> engine;

    // Fixed before the start.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    UrlHandle url;
    Body body;  // its owner keeps the request bytes alive while they are sent
    std::size_t max_body = 0;
    std::optional<Duration> headers_timeout;
    std::optional<Duration> body_idle_timeout;
    char error_text[CURL_ERROR_SIZE] = {};

    // On the engine's strand only.
    asio::steady_timer timer;  // the headers deadline, then the body's idle limit
    SteadyClock::time_point headers_deadline;
    SteadyClock::time_point last_body_data;
    bool abandoned = false;
    bool in_multi = false;
    bool headers_seen = false;  // the final header block has ended
    bool held = false;          // a stream's transfer is paused until the reader resumes it
    std::vector<Headers::Field> incoming_fields;
    std::string incoming_body;  // send(): the body read so far
    std::optional<HttpError> own_error;  // why a callback stopped the transfer

    std::mutex mutex;
    TransferView view;
    const runtime::Waker waker = runtime::make_waker();
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    static HttpResult<std::shared_ptr<Engine>> create(ClientSettings settings, asio::any_io_executor executor);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const ClientSettings& settings() const { return settings_; }

    // The transfer of a request, ready to start; nothing is sent yet. Refused
    // URLs and malformed requests end here.
    HttpResult<std::shared_ptr<Transfer>> prepare(Request request, Transfer::Mode mode);

    // From any thread: runs the transfer; ends it at once (Kind::Cancelled)
    // and frees its handle; lets a paused stream go on.
    void start(std::shared_ptr<Transfer> transfer);
    void abandon(std::shared_ptr<Transfer> transfer);
    void resume(std::shared_ptr<Transfer> transfer);

    struct Socket;

private:
    Engine(ClientSettings settings, asio::any_io_executor executor);

    // On the strand.
    void act(curl_socket_t fd, int events);
    void after_curl();
    void collect_finished();
    void finish(std::shared_ptr<Transfer> transfer, std::optional<HttpError> error);
    void watch_sockets();
    void wait_on(const std::shared_ptr<Socket>& socket, int direction);
    void on_socket_ready(const std::shared_ptr<Socket>& socket, int direction, boost::system::error_code ec);
    void arm_transfer_timer(const std::shared_ptr<Transfer>& transfer, SteadyClock::time_point at);
    void on_transfer_timer(const std::shared_ptr<Transfer>& transfer);

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* engine, void* socket);
    static int on_timer(CURLM* multi, long timeout_ms, void* engine);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* transfer);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* transfer);

    ClientSettings settings_;
    Strand strand_;
    CURLM* multi_ = nullptr;
    asio::steady_timer timer_;
    bool closing_ = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> running_;
};

}  // namespace vessard::api::http::detail

// The HTTP client against real loopback servers: round trips, shared bodies,
// time-outs, refusals, cancellation, connection reuse and streamed replies.
#include "tests/api/http/loopback_server.hpp"
#include "tests/runtime/support.hpp"
#include "vessard/src/api/http/client.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/task_group.hpp"
#include "vessard/src/runtime/time.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

using namespace vessard::api::http;
using namespace std::chrono_literals;
using http_test::LoopbackServer;
using kit_test::Watchdog;
using vessard::runtime::Runtime;
using vessard::runtime::sleep_for;
using vessard::runtime::spawn;
using vessard::runtime::Task;

namespace {

// Carried in the Authorization header and sometimes the body of requests whose errors are then
// checked; expect_no_secret searches for its "s3cret" part, so a change to this value needs the
// same change there.
constexpr const char* kSecret = "Bearer s3cret-token";

// Only method, URL and body are set; headers, time-outs and the reply cap keep whatever a default
// Request holds.
Request make_request(Method method, std::string url, Body body = {}) {
    Request r;
    r.method = method;
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

// Throws with the error's display text instead of returning an empty pointer, so callers use the
// result without checking it.
std::shared_ptr<Client> new_client(ClientSettings settings = {}) {
    auto client = Client::create(std::move(settings));
    if (!client) throw std::runtime_error(client.error().display());
    return *client;
}

// An error's text never carries what the request carried.
void expect_no_secret(const HttpError& e) {
    // Only the display text is searched, and only for the "s3cret" part of kSecret.
    EXPECT_EQ(e.display().find("s3cret"), std::string::npos) << e.display();
}

// byte k of the test streams: a period that no piece size lines up with.
char pattern_byte(std::size_t k) { return static_cast<char>(k % 251); }
// Built once, on first use, as 1 MiB plus 251 bytes, so a comparison that starts at any phase 0 to
// 250 still has a full 1 MiB to read: phase 250 plus 1 MiB ends exactly at the last byte.
const std::string& pattern() {
    static const std::string p = [] {
        std::string s((1 << 20) + 251, '\0');
        // Byte i is i % 251, so the stream byte at any offset k is found here at k % 251.
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = pattern_byte(i);
        return s;
    }();
    return p;
}
// True when `piece` is the pattern from offset `at`.
bool matches_pattern(std::string_view piece, std::size_t at) {
    // Compares at most 1 MiB per step, the most pattern() holds past any phase, restarting each
    // step at phase (at + done) % 251. Example: a 3 MiB piece at at = 10 compares from phase 10,
    // then 159 (1048576 % 251 is 149), then 57. An empty piece matches.
    for (std::size_t done = 0; done < piece.size();) {
        std::size_t n = std::min<std::size_t>(piece.size() - done, 1 << 20);
        if (std::memcmp(piece.data() + done, pattern().data() + (at + done) % 251, n) != 0) return false;
        done += n;
    }
    return true;
}

// A loopback port nobody listens on.
int closed_port() {
    // Binding to port 0, from the zeroed addr, lets the kernel choose a free loopback port;
    // getsockname reads it back. The socket is closed without ever listening, so nothing accepts
    // on that port afterwards.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Waits (from a task) until `done` holds; false after `limit`.
template <typename F>
Task<bool> eventually(F done, std::chrono::milliseconds limit = 20s) {
    // done() is checked before the deadline, so a condition that already holds returns true at
    // once; false comes only once the steady clock has passed `until`, polling every 5 ms in
    // between.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) co_return false;
        co_await sleep_for(5ms);
    }
    co_return true;
}

// A reply of unknown length: `count` times `piece`, `gap` apart.
void reply_in_pieces(httplib::Response& res, std::string piece, std::size_t count, std::chrono::milliseconds gap) {
    // httplib passes the count of bytes already sent as offset; once it reaches piece.size() *
    // count the reply ends. Example: "x", 8 ends on the ninth call at offset 8. Each write is
    // preceded by `gap` on the server thread, and a failed write stops the provider. An empty
    // piece ends the reply at once.
    res.set_chunked_content_provider("text/plain", [piece, count, gap](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= piece.size() * count) {
            sink.done();
            return true;
        }
        std::this_thread::sleep_for(gap);
        return sink.write(piece.data(), piece.size());
    });
}

// Echoes what arrived: method, the headers the tests look at, the body.
void add_echo(httplib::Server& s) {
    // A missing Authorization header comes back as an empty value, while a missing Content-Type or
    // Expect comes back as "(none)", so tests can tell absent from empty. The body is the method,
    // a colon and the received body.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Method", req.method);
        res.set_header("X-Saw-Authorization", req.get_header_value("Authorization"));
        res.set_header("X-Saw-Content-Type", req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "(none)");
        res.set_header("X-Saw-Expect", req.has_header("Expect") ? req.get_header_value("Expect") : "(none)");
        res.set_content(req.method + ":" + req.body, "text/plain");
    };
    // No Head route is registered, yet the HEAD case expects X-Method HEAD and Content-Length 5,
    // the length of "HEAD:", so HEAD requests reach this handler through the Get route.
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
}

}  // namespace

// A loopback server that echoes on "/echo" (tests add routes, then start it),
// and a runtime per run.
class HttpClientTest : public ::testing::Test {
protected:
    // "/echo" is registered here, before each test adds its own routes and calls srv.start().
    HttpClientTest() { add_echo(srv.server()); }

    template <typename F>
    void run(F body, std::size_t threads = 2) {
        // A fresh runtime for each call; block_on returns only after the body's task ends, so
        // state the server's handlers wrote can be checked once run returns.
        Runtime rt(threads);
        rt.block_on(std::move(body));
    }

    Watchdog dog{"http client test"};
    LoopbackServer srv;
};

TEST_F(HttpClientTest, RoundTripsCarryHeadersAndBodies) {
    srv.start();
    run([&]() -> Task<void> {
        auto client = new_client();
        struct Case {
            Method method;
            std::string body;
            const char* content_type;  // sent by the caller, or null
            std::string reply_body;
            const char* server_content_type;
        };
        // The explicit length 11 keeps the embedded NUL and the CR LF; a constructor from a C
        // string would stop after "raw".
        std::string binary("raw\0bytes\r\n", 11);
        // reply_body is the method, a colon and the body sent; "(none)" for a POST without a
        // caller Content-Type shows the client adds no Content-Type of its own, and HEAD expects
        // an empty body.
        const Case cases[] = {
            {Method::Get, "", nullptr, "GET:", "(none)"},
            {Method::Post, "{\"a\":1}", "application/json", "POST:{\"a\":1}", "application/json"},
            {Method::Post, "", nullptr, "POST:", "(none)"},
            {Method::Put, binary, nullptr, "PUT:" + binary, "(none)"},
            {Method::Head, "", nullptr, "", "(none)"},
        };
        for (const auto& c : cases) {
            // GET and HEAD get a copy of an empty string; the Setup refusal of a GET with a body
            // only applies to a non-empty body, as the "x" case of RefusedRequestsSendNothing
            // shows.
            auto req = make_request(c.method, srv.url("/echo"), Body::copy_of(c.body));
            req.headers.add("Authorization", "Bearer abc");
            if (c.content_type) req.headers.add("Content-Type", c.content_type);
            auto reply = co_await client->send(std::move(req));
            std::string what(method_name(c.method));
            // continue rather than stopping, so one failing method still lets the other cases run.
            if (!reply) {
                ADD_FAILURE() << what << ": " << reply.error().display();
                continue;
            }
            EXPECT_EQ(reply->status, 200) << what;
            EXPECT_EQ(reply->body, c.reply_body) << what;
            // Reply headers are found whatever the case of their names.
            const std::string* method = reply->headers.find("x-method");
            CO_ASSERT_TRUE(method != nullptr);
            EXPECT_EQ(*method, what);
            EXPECT_EQ(*reply->headers.find("X-SAW-AUTHORIZATION"), "Bearer abc") << what;
            EXPECT_EQ(*reply->headers.find("X-Saw-Content-Type"), c.server_content_type) << what;
            EXPECT_EQ(*reply->headers.find("X-Saw-Expect"), "(none)") << what;
            // The server computed "HEAD:" as the content, so the length is 5 while the received
            // body stays empty.
            if (c.method == Method::Head) {
                // The length of the body a GET would get, and no body.
                EXPECT_EQ(*reply->headers.find("Content-Length"), "5");
            }
        }
        // Another status than 200 is a reply like any other.
        auto missing = make_request(Method::Get, srv.url("/nowhere"));
        // Nothing is registered at "/nowhere", so httplib answers 404, and send returns it as a
        // reply, not as an error.
        auto not_found = co_await client->send(std::move(missing));
        EXPECT_TRUE(not_found && not_found->status == 404);
    });
}

// Checks that slices of one shared buffer are sent byte for byte, without an Expect header, and
// that the buffer is let go afterwards.
TEST_F(HttpClientTest, SharedSixteenMebibyteBodyIsSentIntactWithoutExpect) {
    constexpr std::size_t kSize = 16 << 20;
    auto buffer = std::make_shared<std::vector<char>>(kSize);
    // Byte i is pattern_byte(i * 7 + i / 4096), so the bytes shift every 4096 bytes; a slice sent
    // from the wrong offset or a repeated block fails the memcmp in the handler.
    for (std::size_t i = 0; i < kSize; ++i) (*buffer)[i] = pattern_byte(i * 7 + i / 4096);
    std::shared_ptr<const std::vector<char>> shared = std::move(buffer);

    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> arrived;  // offset header, intact
    // Raised to 64 MiB so httplib accepts the 16 MiB bodies.
    srv.server().set_payload_max_length(64 << 20);
    srv.server().Put("/chunk", [&](const httplib::Request& req, httplib::Response& res) {
        // X-Offset tells the handler where in the buffer the body should start; the bounds test
        // runs before memcmp, so an oversized body is never compared past the buffer's end.
        std::size_t offset = std::stoul(req.get_header_value("X-Offset"));
        bool intact = offset + req.body.size() <= kSize &&
                      std::memcmp(req.body.data(), shared->data() + offset, req.body.size()) == 0;
        std::lock_guard lock(mutex);
        arrived.emplace_back(std::to_string(req.body.size()) + "@" + std::to_string(offset) + " expect=" +
                                 (req.has_header("Expect") ? "yes" : "no"),
                             intact);
        res.status = 200;
    });
    srv.start();
    run([&]() -> Task<void> {
        // http1_only keeps the exchange on HTTP/1.1, where an Expect header could be sent; the
        // server records whether each part carried one.
        auto client = new_client(ClientSettings{.http1_only = true});
        // The whole buffer twice (a retried chunk), then a slice of it.
        struct Part {
            std::size_t offset, size;
        };
        // The second full send repeats the first, as a retried chunk would; the slice starts at
        // 1000 and stops 4000 bytes short of the end, so Body::slice must send exactly that range.
        for (auto part : {Part{0, kSize}, Part{0, kSize}, Part{1000, kSize - 5000}}) {
            auto req = make_request(Method::Put, srv.url("/chunk"), Body::slice(shared, part.offset, part.size));
            req.headers.add("X-Offset", std::to_string(part.offset));
            req.headers.add("Content-Type", "application/octet-stream");
            auto reply = co_await client->send(std::move(req));
            EXPECT_TRUE(reply && reply->status == 200) << (reply ? "" : reply.error().display());
        }
    });
    std::lock_guard lock(mutex);
    ASSERT_EQ(arrived.size(), 3u);
    EXPECT_EQ(arrived[0].first, std::to_string(kSize) + "@0 expect=no");
    EXPECT_EQ(arrived[1].first, std::to_string(kSize) + "@0 expect=no");
    EXPECT_EQ(arrived[2].first, std::to_string(kSize - 5000) + "@1000 expect=no");
    for (const auto& [what, intact] : arrived) EXPECT_TRUE(intact) << what;
    // The handler captures `shared` by reference and adds no owner, so a count of 1 means every
    // Body made from it was released by the time run returned.
    EXPECT_EQ(shared.use_count(), 1);  // the transfers let go of the buffer
}

TEST_F(HttpClientTest, EachDeadlineEndsItsKindOfStall) {
    // Handlers that wait on the gate are held until it is released; the test body never releases
    // it.
    auto& gate = srv.gate();
    // No reply until the test ends.
    srv.server().Get("/no-headers", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.set_content("late", "text/plain");
    });
    // Headers and a first piece, then silence.
    srv.server().Get("/stalled-body", [&](const httplib::Request&, httplib::Response& res) {
        // The headers and "first" go out at once, then the provider blocks on the gate, so the
        // body stalls after its first piece.
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            sink.write("first", 5);
            gate.wait();
            sink.done();
            return true;
        });
    });
    // A body that keeps coming, a piece every 50 ms, for longer than the
    // headers deadline.
    srv.server().Get("/steady-body", [&](const httplib::Request&, httplib::Response& res) {
        // Eight one-byte pieces 50 ms apart take about 400 ms, longer than the case's 200 ms
        // headers deadline, yet each gap is far under its 2000 ms idle limit; the case expects
        // "xxxxxxxx".
        reply_in_pieces(res, "x", 8, 50ms);
    });
    srv.start();
    run([&]() -> Task<void> {
        auto client = new_client();
        struct Case {
            const char* name;
            const char* path;
            std::optional<Duration> total, headers, body_idle;
            const char* error;  // the display text's start, or null for success
        };
        // For the total deadline only the prefix is checked; the headers and body-idle texts name
        // the 300 ms configured in their case.
        const Case cases[] = {
            {"total", "/no-headers", 300ms, {}, {}, "request timed out: "},
            {"total over the body", "/stalled-body", 300ms, {}, {}, "request timed out: "},
            {"headers", "/no-headers", {}, 300ms, {}, "request timed out: no response headers within 300 ms"},
            {"body idle", "/stalled-body", {}, {}, 300ms, "request timed out: no response body data for 300 ms"},
            {"headers deadline is not a body deadline", "/steady-body", {}, 200ms, 2000ms, nullptr},
        };
        for (const auto& c : cases) {
            auto req = make_request(Method::Get, srv.url(c.path));
            // kSecret in Authorization lets each time-out's text be checked for leaks.
            req.headers.add("Authorization", kSecret);
            req.total_timeout = c.total;
            req.headers_timeout = c.headers;
            req.body_idle_timeout = c.body_idle;
            auto reply = co_await client->send(std::move(req));
            if (!c.error) {
                EXPECT_TRUE(reply && reply->body == "xxxxxxxx") << c.name << ": " << (reply ? reply->body : reply.error().display());
                continue;
            }
            if (reply) {
                ADD_FAILURE() << c.name << ": no time-out";
                continue;
            }
            // All three deadline kinds report is_timeout; only the text tells them apart.
            EXPECT_TRUE(reply.error().is_timeout()) << c.name;
            EXPECT_TRUE(reply.error().display().starts_with(c.error)) << c.name << ": " << reply.error().display();
            expect_no_secret(reply.error());
        }
    });
}

TEST_F(HttpClientTest, BrokenExchangesHaveTheirKinds) {
    // Promises 1000 bytes, sends 10 and hangs up.
    srv.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        // The provider's length of 1000 is sent as Content-Length; returning false after 10 bytes
        // ends the reply, so the client gets a body short of its declared length.
        res.set_content_provider(1000, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write("0123456789", 10);
            return false;
        });
    });
    srv.start();
    // Taken before run, so the request goes to a port with no listener; the expected error is a
    // connect error, not a time-out.
    int refused_port = closed_port();
    run([&]() -> Task<void> {
        auto client = new_client(ClientSettings{.connect_timeout = 5000ms});
        auto refused = make_request(Method::Post, "http://127.0.0.1:" + std::to_string(refused_port) + "/x",
                                    Body::copy_of(kSecret));
        refused.headers.add("Authorization", kSecret);
        auto no_server = co_await client->send(std::move(refused));
        CO_ASSERT_TRUE(!no_server);
        EXPECT_TRUE(no_server.error().is_connect()) << no_server.error().display();
        EXPECT_TRUE(no_server.error().display().starts_with("could not connect: ")) << no_server.error().display();
        expect_no_secret(no_server.error());

        // send on a cut body must fail with Transfer, not hand back the 10 bytes as a whole reply.
        auto cut = make_request(Method::Get, srv.url("/cut"));
        auto cut_short = co_await client->send(std::move(cut));
        CO_ASSERT_TRUE(!cut_short);
        EXPECT_EQ(cut_short.error().kind(), HttpError::Kind::Transfer) << cut_short.error().display();
        EXPECT_TRUE(cut_short.error().display().starts_with("request failed: ")) << cut_short.error().display();

        // A stream hands over what came, then the error.
        auto cut_again = make_request(Method::Get, srv.url("/cut"));
        auto stream = co_await client->open_stream(std::move(cut_again));
        CO_ASSERT_TRUE(stream.has_value());
        std::string got;
        // next() gives an error, an empty value for a clean end, or a piece; the test requires the
        // 10 bytes first, then Transfer, and never a clean end.
        for (;;) {
            auto piece = co_await stream->next();
            if (!piece) {
                EXPECT_EQ(piece.error().kind(), HttpError::Kind::Transfer);
                break;
            }
            if (!*piece) {
                ADD_FAILURE() << "a cut reply ended as if complete";
                break;
            }
            got += **piece;
        }
        EXPECT_EQ(got, "0123456789");
    });
}

TEST_F(HttpClientTest, ReplyBodyCap) {
    srv.server().Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
        // The reply has n bytes of 'b' and a known Content-Length.
        res.set_content(std::string(std::stoul(req.get_param_value("n")), 'b'), "text/plain");
    });
    // Of unknown length: 5000 bytes in pieces.
    srv.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        // No declared length: ten pieces of 500 bytes, 5000 in all, so the cap must be found while
        // the body is read.
        reply_in_pieces(res, std::string(500, 'c'), 10, 0ms);
    });
    srv.start();
    run([&]() -> Task<void> {
        auto client = new_client();
        struct Case {
            std::string path;
            bool fits;
        };
        // The cap of 1000 is inclusive: 1000 fits, 1001 does not; the error text is the same for a
        // declared length and a counted one.
        const Case cases[] = {
            {"/bytes?n=0", true}, {"/bytes?n=999", true}, {"/bytes?n=1000", true},
            {"/bytes?n=1001", false}, {"/bytes?n=1000000", false}, {"/chunked", false},
        };
        for (const auto& c : cases) {
            auto req = make_request(Method::Get, srv.url(c.path));
            req.max_response_body = 1000;
            auto reply = co_await client->send(std::move(req));
            if (c.fits) {
                EXPECT_TRUE(reply.has_value()) << c.path;
                continue;
            }
            CO_ASSERT_TRUE(!reply);
            EXPECT_EQ(reply.error().kind(), HttpError::Kind::BodyTooLarge) << c.path;
            EXPECT_EQ(reply.error().display(), "response body exceeds 1000 bytes");
        }
    });
}

TEST_F(HttpClientTest, RefusedRequestsSendNothing) {
    srv.start();
    std::string port = std::to_string(srv.port());
    run([&]() -> Task<void> {
        auto client = new_client();
        // Each of these would reach the loopback server if it were let through.
        struct Case {
            std::string url;
            HttpError::Kind kind;
        };
        const Case cases[] = {
            {"ftp://127.0.0.1:" + port + "/echo", HttpError::Kind::Refused},
            {"gopher://127.0.0.1:" + port + "/echo", HttpError::Kind::Refused},
            {"dict://127.0.0.1:" + port + "/echo", HttpError::Kind::Refused},
            {"telnet://127.0.0.1:" + port, HttpError::Kind::Refused},
            {"file:///etc/hostname", HttpError::Kind::Refused},
            {"127.0.0.1:" + port + "/echo", HttpError::Kind::Refused},
            {"http://0.0.0.0:" + port + "/echo", HttpError::Kind::Refused},
            {"HTTP://[::ffff:127.0.0.1]:" + port + "/echo", HttpError::Kind::Refused},
        };
        for (const auto& c : cases) {
            auto req = make_request(Method::Post, c.url, Body::copy_of("payload"));
            req.headers.add("Authorization", kSecret);
            auto reply = co_await client->send(std::move(req));
            CO_ASSERT_TRUE(!reply);
            EXPECT_EQ(reply.error().kind(), c.kind) << c.url << ": " << reply.error().display();
            expect_no_secret(reply.error());
            // open_stream must refuse the same URL with the same kind as send.
            auto stream_req = make_request(Method::Get, c.url);
            auto stream = co_await client->open_stream(std::move(stream_req));
            EXPECT_TRUE(!stream && stream.error().kind() == c.kind) << c.url;
        }
        // Malformed requests to an allowed URL are not sent either.
        auto split = make_request(Method::Get, srv.url("/echo"));
        // The CR LF in a header value would start a new header line; bad_name has a space in the
        // name; the GET carries a non-empty body. Each must fail with Setup.
        split.headers.add("Authorization", std::string(kSecret) + "\r\nX-Injected: 1");
        auto bad_name = make_request(Method::Get, srv.url("/echo"));
        bad_name.headers.add("Bad Name", "v");
        auto get_with_body = make_request(Method::Get, srv.url("/echo"), Body::copy_of("x"));
        for (auto* req : {&split, &bad_name, &get_with_body}) {
            auto reply = co_await client->send(std::move(*req));
            CO_ASSERT_TRUE(!reply);
            EXPECT_EQ(reply.error().kind(), HttpError::Kind::Setup) << reply.error().display();
            expect_no_secret(reply.error());
        }
    });
    // A request count of zero shows that none of the refusals, including those aimed at this
    // server, reached it.
    EXPECT_EQ(srv.requests(), 0);
}

TEST_F(HttpClientTest, AbortingATaskMidBodyDropsItsTransferAtOnce) {
    std::atomic<bool> body_started{false};
    std::atomic<bool> client_went_away{false};
    // 64 KiB, then a byte every 20 ms until the client hangs up.
    srv.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        // The first call writes 64 KiB and records whether that write succeeded; each later call
        // waits 20 ms on the gate (stopping if it is released) and writes one byte, and a failed
        // write means the client closed the connection.
        res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                std::string first(64 * 1024, 't');
                body_started = sink.write(first.data(), first.size());
                return true;
            }
            if (srv.gate().wait(20ms)) return false;
            if (!sink.write("t", 1)) {
                client_went_away = true;
                return false;
            }
            return true;
        });
    });
    srv.start();
    run([&]() -> Task<void> {
        auto client = new_client();
        // The send runs in its own task so it can be aborted; the lambda holds its own copy of the
        // client pointer.
        auto task = spawn([client, url = srv.url("/trickle")]() -> Task<HttpResult<Response>> {
            auto req = make_request(Method::Get, url);
            // Raised to 64 MiB so the reply cap cannot end the trickle before the abort does.
            req.max_response_body = 64 << 20;
            co_return co_await client->send(std::move(req));
        });
        bool started = co_await eventually([&] { return body_started.load(); });
        CO_ASSERT_TRUE(started);
        // About two more one-byte writes arrive, so the abort lands while the body is still being
        // read.
        co_await sleep_for(50ms);  // well inside the body
        task.abort();
        auto joined = co_await task.join();
        CO_ASSERT_TRUE(!joined);
        EXPECT_TRUE(joined.error().is_cancelled());
        // The connection is closed while the task's client lives on.
        bool gone = co_await eventually([&] { return client_went_away.load(); });
        EXPECT_TRUE(gone);
        // And the client still works.
        auto again = make_request(Method::Get, srv.url("/echo"));
        auto reply = co_await client->send(std::move(again));
        EXPECT_TRUE(reply && reply->body == "GET:");
    });
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
    srv.start();
    run([&]() -> Task<void> {
        auto client = new_client();
        // Alternates GET and POST; the first failure ends the loop, so one broken connection
        // yields one failure, not a thousand.
        for (int i = 0; i < 1000; ++i) {
            auto req = i % 2 == 0 ? make_request(Method::Get, srv.url("/echo"))
                                  : make_request(Method::Post, srv.url("/echo"), Body::copy_of("{\"i\":" + std::to_string(i) + "}"));
            auto reply = co_await client->send(std::move(req));
            if (!reply || reply->status != 200) {
                ADD_FAILURE() << "request " << i << ": " << (reply ? std::to_string(reply->status) : reply.error().display());
                co_return;
            }
        }
    });
    // One connection for 1000 requests means each request after the first reused the connection
    // left idle by the one before.
    EXPECT_EQ(srv.requests(), 1000);
    EXPECT_EQ(srv.connections(), 1u);
}

TEST_F(HttpClientTest, WithoutIdleConnectionsEachRequestConnectsAfresh) {
    srv.start();
    run([&]() -> Task<void> {
        // With no idle connections kept, each connection is closed after its reply, so five
        // requests need five connections.
        auto client = new_client(ClientSettings{.max_idle_connections_per_host = 0});
        for (int i = 0; i < 5; ++i) {
            auto req = make_request(Method::Get, srv.url("/echo"));
            auto reply = co_await client->send(std::move(req));
            EXPECT_TRUE(reply.has_value());
        }
    });
    EXPECT_EQ(srv.connections(), 5u);
}

TEST_F(HttpClientTest, ConcurrentRequestsEachGetTheirOwnReply) {
    // A pool of 40 threads lets the server handle all 32 tasks' connections at once.
    srv.server().new_task_queue = [] { return new httplib::ThreadPool(40); };
    srv.start();
    run([&]() -> Task<void> {
        auto client = new_client();
        vessard::runtime::TaskGroup<int> group;
        for (int t = 0; t < 32; ++t) {
            group.spawn([client, t, url = srv.url("/echo")]() -> Task<int> {
                int wrong = 0;
                for (int i = 0; i < 10; ++i) {
                    // Each body holds t and i plus t * 100 bytes of 'p', so a reply handed to the
                    // wrong request, or cut short, differs from "POST:" plus the body sent.
                    std::string body = std::to_string(t) + "/" + std::to_string(i) + std::string(t * 100, 'p');
                    auto req = make_request(Method::Post, url, Body::copy_of(body));
                    auto reply = co_await client->send(std::move(req));
                    if (!reply || reply->body != "POST:" + body) ++wrong;
                }
                co_return wrong;
            });
        }
        int wrong = 0;
        while (auto done = co_await group.join_next()) wrong += done->value_or(100);
        EXPECT_EQ(wrong, 0);
    }, 4);
    // 32 tasks send 10 requests each; at most 32 sends are in flight, so reuse keeps connections
    // at 32 or fewer.
    EXPECT_EQ(srv.requests(), 320);
    EXPECT_LE(srv.connections(), 32u);
}

TEST_F(HttpClientTest, StreamedReplyIsPausedWhileTheReaderWaits) {
    // 96 MiB in 64 KiB blocks, 1536 writes if the reader keeps up.
    constexpr std::size_t kTotal = 96 << 20;
    constexpr std::size_t kBlock = 64 * 1024;
    std::atomic<std::size_t> written{0};
    srv.server().Get("/flood", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= kTotal) {
                sink.done();
                return true;
            }
            // offset % 251 is at most 250, so the 64 KiB read stays inside pattern(); `written`
            // grows only after a write succeeds.
            if (!sink.write(pattern().data() + offset % 251, kBlock)) return false;
            written += kBlock;
            return true;
        });
    });
    srv.start();
    run([&]() -> Task<void> {
        auto client = new_client();
        auto req = make_request(Method::Get, srv.url("/flood"));
        auto stream = co_await client->open_stream(std::move(req));
        CO_ASSERT_TRUE(stream.has_value());
        EXPECT_EQ(stream->status(), 200);
        EXPECT_EQ(*stream->headers().find("content-type"), "application/octet-stream");
        auto first = co_await stream->next();
        CO_ASSERT_TRUE(first && *first && !(*first)->empty());
        std::size_t read = (*first)->size();
        bool in_order = matches_pattern(**first, 0);

        // The reader stops asking: the server's writes stall once the
        // buffers between are full, well short of the whole reply.
        std::size_t before = 0;
        // Polls every 100 ms, at most 200 times (20 s), and stops at the first 100 ms in which
        // `written` did not change, meaning the server's writes are blocked.
        for (int i = 0; i < 200; ++i) {
            before = written.load();
            co_await sleep_for(100ms);
            if (written.load() == before) break;
        }
        std::size_t stalled_at = written.load();
        std::printf("server writes stalled after %zu KiB of %zu KiB\n", stalled_at >> 10, kTotal >> 10);
        // Equal values show the loop ended because writes stopped, not because its 200 rounds ran
        // out.
        EXPECT_EQ(stalled_at, before);
        EXPECT_LT(stalled_at, kTotal / 2);

        // Then everything arrives, in order, in bounded pieces.
        std::size_t largest = 0;
        for (;;) {
            auto piece = co_await stream->next();
            if (!piece) {
                ADD_FAILURE() << piece.error().display();
                break;
            }
            if (!*piece) break;
            // read is the absolute offset of the next piece, so each piece is matched at its own
            // place in the stream.
            in_order = in_order && matches_pattern(**piece, read);
            read += (*piece)->size();
            largest = std::max(largest, (*piece)->size());
        }
        EXPECT_EQ(read, kTotal);
        EXPECT_TRUE(in_order);
        EXPECT_LE(largest, std::size_t{1} << 20);
        // After the end, next keeps reporting a clean end rather than an error.
        auto after_end = co_await stream->next();
        EXPECT_TRUE(after_end && !*after_end);
    });
}

TEST_F(HttpClientTest, BodyIdleLimitDoesNotCountTheReadersOwnPause) {
    // More than a stream holds back, written at once: while the reader
    // waits, the rest of the reply sits in the buffers and the transfer is
    // paused, with nothing for the server left to do.
    constexpr std::size_t kSize = 384 * 1024;
    srv.server().Get("/burst", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= kSize) {
                sink.done();
                return true;
            }
            // The whole 384 KiB goes out in the first call; the next call sees offset equal to
            // kSize and ends the reply.
            return sink.write(pattern().data(), kSize);
        });
    });
    srv.start();
    run([&]() -> Task<void> {
        auto client = new_client();
        auto req = make_request(Method::Get, srv.url("/burst"));
        // Wide enough that a loaded machine's slow server never trips it
        // while the burst is still arriving.
        req.body_idle_timeout = 1500ms;
        auto stream = co_await client->open_stream(std::move(req));
        CO_ASSERT_TRUE(stream.has_value());
        // 4.5 s is three idle limits of 1500 ms in which no body byte moves; the whole body must
        // still arrive, so time the transfer is paused for the reader does not count as idle.
        co_await sleep_for(4500ms);  // three idle limits
        std::string body;
        for (;;) {
            auto piece = co_await stream->next();
            if (!piece) {
                ADD_FAILURE() << piece.error().display();
                break;
            }
            if (!*piece) break;
            body += **piece;
        }
        EXPECT_EQ(body.size(), kSize);
        EXPECT_TRUE(matches_pattern(body, 0));
    });
}

TEST_F(HttpClientTest, DroppingAStreamEndsItsTransfer) {
    std::atomic<bool> ended{false};
    // An endless event stream: a frame every 10 ms until the client hangs up.
    srv.server().Get("/events", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
            // A failed write means the client closed the connection; ended records it.
            if (!sink.write("data: tick\n\n", 12)) {
                ended = true;
                return false;
            }
            // Stops the stream if the gate is released within 10 ms, otherwise writes another
            // frame.
            return !srv.gate().wait(10ms);
        });
    });
    srv.start();
    run([&]() -> Task<void> {
        auto client = new_client();
        {
            auto req = make_request(Method::Get, srv.url("/events"));
            auto stream = co_await client->open_stream(std::move(req));
            CO_ASSERT_TRUE(stream.has_value());
            auto piece = co_await stream->next();
            CO_ASSERT_TRUE(piece && *piece);
            EXPECT_TRUE((*piece)->starts_with("data: tick\n\n"));
        }
        // ended shows the dropped stream closed its connection; the following request checks that
        // the client still works afterwards.
        bool gone = co_await eventually([&] { return ended.load(); });
        EXPECT_TRUE(gone);
        auto again = make_request(Method::Get, srv.url("/echo"));
        auto reply = co_await client->send(std::move(again));
        EXPECT_TRUE(reply && reply->body == "GET:");
    });
}

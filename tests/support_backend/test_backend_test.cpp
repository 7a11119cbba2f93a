// The loopback test backend, spoken to over raw sockets (to see exactly what
// it sends) and through libcurl (the daemon's own HTTP stack).
#include "tests/support/test_backend.hpp"
#include "tests/support_backend/raw_http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::RawConnection;
using testkit::RawResponse;
using vessard::testing::CrcReply;
using vessard::testing::Endpoint;
using vessard::testing::Outage;
using vessard::testing::RegistrationDecision;
using vessard::testing::Reply;
using vessard::testing::TestBackend;
using vessard::testing::TestBackendOptions;
using End = RawConnection::End;

// Ends in CRLF so it can be joined with other whole header lines into the `extra` argument, which
// request() inserts unchanged after the Host line.
std::string bearer(const TestBackend& b) { return "Authorization: Bearer " + b.access_token() + "\r\n"; }

// One request on a fresh connection.
std::optional<RawResponse> call(const TestBackend& b, std::string_view method, std::string_view target,
                                std::string_view body = {}, std::string_view extra = {}) {
    // A connection of its own per call, closed by the destructor once the reply is read, so each
    // call counts as one more accepted connection. If connect fails the socket is -1, send()
    // fails, and the call yields nullopt.
    RawConnection c(b.port());
    if (!c.request(method, target, body, extra)) return std::nullopt;
    // A HEAD reply carries Content-Length but no body. Without the flag, read_response would wait
    // for that many bytes and end in nullopt after its timeout.
    return c.read_response(method == "HEAD");
}

// -1 stands for "no reply" (refused, cut or timed out). It fails any comparison with a real status
// and avoids touching an empty optional.
int status_of(const std::optional<RawResponse>& r) { return r ? r->status : -1; }

std::string upload_target(const TestBackend& b, const std::string& uri) { return uri.substr(b.root_url().size()); }

// A chunk PUT to an upload session.
std::optional<RawResponse> put_chunk(const TestBackend& b, const std::string& uri, std::string_view range,
                                     std::string_view body) {
    // The token comes first. Content-Range is sent only for a non-empty range, which lets a case
    // send a PUT with no Content-Range at all.
    std::string extra = bearer(b);
    if (!range.empty()) extra += "Content-Range: " + std::string(range) + "\r\n";
    return call(b, "PUT", upload_target(b, uri), body, extra);
}

// Backends are built and destroyed one after another, each at the end of its iteration. Each must
// already answer on its own port when construction ends, since the health check follows at once.
TEST(TestBackend, EachOfManyBackendsServesAtOnce) {
    // Tests create one backend each; every one must be listening when its
    // constructor returns, on a port of its own.
    for (int i = 0; i < 50; ++i) {
        TestBackend b;
        ASSERT_EQ(b.base_url(), "http://127.0.0.1:" + std::to_string(b.port()) + "/api");
        // The health route needs no token, so a bare HEAD must get 200.
        ASSERT_EQ(status_of(call(b, "HEAD", "/api/status/health")), 200) << "backend " << i;
    }
}

// Covers the three kinds of client the destructor could block on: an idle kept-alive connection,
// an open notification stream, and a request whose reply is held back.
TEST(TestBackend, DestructionEndsIdleConnectionsStreamsAndStalledReplies) {
    auto b = std::make_unique<TestBackend>();
    RawConnection idle(b->port());
    ASSERT_TRUE(idle.request("HEAD", "/api/status/health"));
    // The whole reply was read, so this connection is now idle but still open on both sides.
    ASSERT_EQ(status_of(idle.read_response(true)), 200);  // now idle, kept alive

    RawConnection stream(b->port());
    ASSERT_TRUE(stream.request("GET", "/api/stream/org/o/recording/notifications", {}, bearer(*b)));
    // Only the head is read; the chunked stream body stays open.
    ASSERT_EQ(status_of(stream.read_head()), 200);

    // The default answer is held after 3 bytes. Waiting until stalled_count() reaches 1 makes sure
    // a reply is actually blocked before destruction starts.
    b->script(Endpoint::RecordingStart, Reply::normal().stall_after(3));
    RawConnection stalled(b->port());
    ASSERT_TRUE(stalled.request("POST", "/api/org/o/recording/start", "{}", bearer(*b)));
    ASSERT_TRUE(b->wait_for([&] { return b->stalled_count() == 1; }, 10s));

    const auto t0 = std::chrono::steady_clock::now();
    // reset() runs the TestBackend destructor, which is what the timer around it measures.
    b.reset();
    // Wide margin: the fault this guards against is a destructor that waits
    // for clients (forever, or a keep-alive time-out of several seconds).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // Each client must see its connection end, either Eof or Reset, within 2 s. Timeout would mean
    // the backend left that socket open after destruction.
    for (auto* c : {&idle, &stream, &stalled}) EXPECT_NE(c->drain(2s), End::Timeout);
}

TEST(TestBackend, DefaultAnswersCarryARecordingThroughRegistrationAndUpload) {
    TestBackend b;
    // All requests below share this socket, so connections_accepted() must end at 1 and every
    // recorded request must carry connection 1.
    RawConnection c(b.port());  // one kept-alive connection for the whole road
    const auto auth = bearer(b);

    ASSERT_TRUE(c.request("POST", "/api/auth/verify-api-key", R"({"api_key":"test-api-key"})"));
    auto r = c.read_response();
    ASSERT_EQ(status_of(r), 200);
    // The key exchange hands back the backend's default token, which bearer() then uses for the
    // rest of the test.
    EXPECT_EQ(json::parse(r->body), (json{{"access_token", "test-access-token"}}));

    std::vector<std::string> ids;
    // Two identical start requests must still get distinct recording ids.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.request("POST", "/api/org/org-1/recording/start",
                              R"({"robot_id":"r","instance":0,"dataset_id":"d","start_time":1.5})", auth));
        r = c.read_response();
        ASSERT_EQ(status_of(r), 200);
        ids.push_back(json::parse(r->body).at("id").get<std::string>());
    }
    EXPECT_NE(ids[0], ids[1]);
    const auto& rid = ids[0];

    // Two traces and three cloud files in all: t1 has one, t2 has two. The reply must therefore
    // name three upload sessions.
    const json reg = {{"traces",
                       {{{"recording_id", rid},
                         {"data_type", "JOINT_POSITIONS"},
                         {"trace_id", "t1"},
                         {"cloud_files", {{{"filepath", "JOINT_POSITIONS/_/trace.json"}, {"content_type", "application/json"}}}}},
                        {{"recording_id", rid},
                         {"data_type", "RGB_IMAGES"},
                         {"trace_id", "t2"},
                         {"cloud_files",
                          {{{"filepath", "RGB_IMAGES/cam/lossy.mp4"}, {"content_type", "video/mp4"}},
                           {{"filepath", "RGB_IMAGES/cam/trace.json"}, {"content_type", "application/json"}}}},
                         {"codec", "h264_medium"}}}}};
    ASSERT_TRUE(c.request("POST", "/api/org/org-1/recording/traces/batch-register", reg.dump(), auth));
    r = c.read_response();
    ASSERT_EQ(status_of(r), 200);
    const auto reply = json::parse(r->body);
    EXPECT_EQ(reply.at("failed_traces"), json::array());
    ASSERT_EQ(reply.at("registered_traces").size(), 2u);
    const auto& t2 = reply["registered_traces"][1];
    EXPECT_EQ(t2.at("trace_id"), "t2");
    ASSERT_EQ(t2.at("upload_session_uris").size(), 2u);
    const auto lossy_uri = t2["upload_session_uris"].at("RGB_IMAGES/cam/lossy.mp4").get<std::string>();
    EXPECT_TRUE(lossy_uri.starts_with(b.root_url() + "/upload/")) << lossy_uri;
    // One session per cloud file across both traces: 1 + 2 = 3.
    ASSERT_EQ(b.sessions().size(), 3u);
    const auto lossy = b.session(lossy_uri);
    ASSERT_TRUE(lossy);
    EXPECT_EQ(lossy->org_id, "org-1");
    EXPECT_EQ(lossy->recording_id, rid);
    EXPECT_EQ(lossy->trace_id, "t2");
    EXPECT_EQ(lossy->content_type, "video/mp4");

    // The artefact in two chunks over the same connection.
    const std::string bytes = "0123456789abcdefghij";
    ASSERT_TRUE(c.request("PUT", upload_target(b, lossy_uri), bytes.substr(0, 12),
                          auth + "Content-Range: bytes 0-11/*\r\n"));
    r = c.read_response();
    ASSERT_EQ(status_of(r), 308);
    EXPECT_EQ(r->header("Range"), "bytes=0-11");
    ASSERT_TRUE(c.request("PUT", upload_target(b, lossy_uri), bytes.substr(12),
                          auth + "Content-Range: bytes 12-19/20\r\n"));
    r = c.read_response();
    ASSERT_EQ(status_of(r), 200);
    EXPECT_EQ(r->header("x-goog-hash"), "crc32c=" + TestBackend::crc32c_base64(TestBackend::crc32c(bytes)));
    EXPECT_EQ(b.object(rid, "RGB_IMAGES/cam/lossy.mp4"), bytes);
    // The trace.json session got no PUT, so no object exists for it.
    EXPECT_EQ(b.object(rid, "RGB_IMAGES/cam/trace.json"), std::nullopt);  // never completed

    // A fresh session for the same artefact keeps its trace id.
    ASSERT_TRUE(c.request("GET",
                          "/api/org/org-1/recording/" + rid +
                              "/resumable_upload_url?filepath=RGB_IMAGES%2Fcam%2Flossy+1.mp4&content_type=video%2Fmp4",
                          {}, auth));
    r = c.read_response();
    ASSERT_EQ(status_of(r), 200);
    const auto fresh = b.session(json::parse(r->body).at("url").get<std::string>());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->filepath, "RGB_IMAGES/cam/lossy 1.mp4");
    EXPECT_EQ(fresh->content_type, "video/mp4");
    // A new session starts with nothing stored.
    EXPECT_EQ(fresh->stored, 0u);

    // The reporting endpoints accept JSON objects.
    const std::vector<std::pair<std::string, std::string>> reports = {
        {"PUT", "/api/org/org-1/recording/" + rid + "/traces/batch-update"},
        {"POST", "/api/org/org-1/recording/" + rid + "/traces-metadata"},
        {"PUT", "/api/org/org-1/recording/" + rid + "/expected-trace-count"},
        {"POST", "/api/org/org-1/recording/stop"},
        {"POST", "/api/org/org-1/recording/cancel"},
    };
    // Each route gets a valid JSON object (200) and then a non-JSON body (400). Both are recorded,
    // which is why BatchUpdate is counted twice further down.
    for (const auto& [method, path] : reports) {
        ASSERT_TRUE(c.request(method, path, R"({"k":1})", auth));
        EXPECT_EQ(status_of(c.read_response()), 200) << method << " " << path;
        ASSERT_TRUE(c.request(method, path, "not json", auth));
        EXPECT_EQ(status_of(c.read_response()), 400) << method << " " << path;
    }

    ASSERT_TRUE(c.request("HEAD", "/api/status/health"));
    EXPECT_EQ(status_of(c.read_response(true)), 200);
    // A known path with the wrong method gets 405, while an unknown path gets 404.
    ASSERT_TRUE(c.request("GET", "/api/org/org-1/recording/start", {}, auth));
    EXPECT_EQ(status_of(c.read_response()), 405);
    ASSERT_TRUE(c.request("GET", "/api/nothing/here", {}, auth));
    EXPECT_EQ(status_of(c.read_response()), 404);

    // What was recorded, decoded.
    const auto starts = b.requests_to(Endpoint::RecordingStart);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].json().at("start_time"), 1.5);
    EXPECT_EQ(starts[0].bearer(), "test-access-token");
    EXPECT_EQ(starts[0].status, 200);
    // seq grows in arrival order.
    EXPECT_LT(starts[0].seq, starts[1].seq);
    const auto urls = b.requests_to(Endpoint::ResumableUploadUrl);
    ASSERT_EQ(urls.size(), 1u);
    // query_param returns the decoded value, and nullopt for a name not in the query.
    EXPECT_EQ(urls[0].query_param("filepath"), "RGB_IMAGES/cam/lossy 1.mp4");
    EXPECT_EQ(urls[0].query_param("missing"), std::nullopt);
    // Selected by method and a path fragment: the two chunk PUTs. The second carried 20 - 12 = 8
    // bytes.
    const auto puts = b.requests_matching("PUT", "/upload/");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].body_size, 8u);
    EXPECT_EQ(puts[1].header("content-range"), "bytes 12-19/20");
    // Two batch-update requests came from the reporting loop, one valid and one rejected.
    EXPECT_EQ(b.count(Endpoint::BatchUpdate), 2u);
    EXPECT_EQ(b.connections_accepted(), 1u);
    for (const auto& req : b.requests()) EXPECT_EQ(req.connection, 1u);
}

// Each route must refuse three kinds of bad authorization with 401: no header, a wrong token, and
// the right token without the "Bearer" scheme. Only the right bearer token gets 200.
TEST(TestBackend, TokenIsCheckedWhereTheBackendWants) {
    TestBackend b;
    struct Case {
        std::string method, target, body;
    };
    const std::vector<Case> authenticated = {
        {"POST", "/api/org/o/recording/start", "{}"},
        {"POST", "/api/org/o/recording/stop", "{}"},
        {"POST", "/api/org/o/recording/cancel", "{}"},
        {"POST", "/api/org/o/recording/traces/batch-register", R"({"traces":[]})"},
        {"GET", "/api/org/o/recording/r/resumable_upload_url?filepath=a&content_type=b", ""},
        {"PUT", "/api/org/o/recording/r/traces/batch-update", R"({"updates":{}})"},
        {"POST", "/api/org/o/recording/r/traces-metadata", R"({"traces":{}})"},
        {"PUT", "/api/org/o/recording/r/expected-trace-count", R"({"expected_trace_count":1})"},
    };
    for (const auto& c : authenticated) {
        SCOPED_TRACE(c.method + " " + c.target);
        EXPECT_EQ(status_of(call(b, c.method, c.target, c.body)), 401);
        EXPECT_EQ(status_of(call(b, c.method, c.target, c.body, "Authorization: Bearer nope\r\n")), 401);
        EXPECT_EQ(status_of(call(b, c.method, c.target, c.body, "Authorization: test-access-token\r\n")), 401);
        EXPECT_EQ(status_of(call(b, c.method, c.target, c.body, bearer(b))), 200);
    }
    // The health route stays open without a token.
    EXPECT_EQ(status_of(call(b, "HEAD", "/api/status/health")), 200);

    // A rotated token: the key exchange hands out the new one, the old one is refused.
    b.set_access_token("rotated");
    const auto exchange = call(b, "POST", "/api/auth/verify-api-key", R"({"api_key":"test-api-key"})");
    ASSERT_EQ(status_of(exchange), 200);
    EXPECT_EQ(json::parse(exchange->body).at("access_token"), "rotated");
    EXPECT_EQ(status_of(call(b, "POST", "/api/org/o/recording/start", "{}", "Authorization: Bearer test-access-token\r\n")),
              401);
    EXPECT_EQ(status_of(call(b, "POST", "/api/org/o/recording/start", "{}", "Authorization: Bearer rotated\r\n")), 200);
    // A wrong key gives 403, while a body lacking "api_key" gives 400.
    EXPECT_EQ(status_of(call(b, "POST", "/api/auth/verify-api-key", R"({"api_key":"other"})")), 403);
    EXPECT_EQ(status_of(call(b, "POST", "/api/auth/verify-api-key", R"({"key":"test-api-key"})")), 400);

    // Upload sessions check the token unless told not to.
    const auto uri = b.create_session("r", "f");
    // With the default options the upload PUT needs a token, so this bare status query gets 401.
    EXPECT_EQ(status_of(call(b, "PUT", upload_target(b, uri), "", "Content-Range: bytes */*\r\n")), 401);
    // A second backend with upload token checks off answers the same bare query with 308 (nothing
    // stored yet).
    TestBackendOptions lax;
    lax.check_upload_token = false;
    TestBackend open_uploads(lax);
    const auto open_uri = open_uploads.create_session("r", "f");
    EXPECT_EQ(status_of(call(open_uploads, "PUT", upload_target(open_uploads, open_uri), "",
                             "Content-Range: bytes */*\r\n")),
              308);
}

// Scripts queue per route. The count argument is the number of uses and defaults to one, so 2 + 1
// = 3 are pending here.
TEST(TestBackend, ScriptedRepliesAreUsedInOrderThenTheDefaultReturns) {
    TestBackend b;
    const auto auth = bearer(b);
    const std::string update = "/api/org/o/recording/r/traces/batch-update";
    b.script(Endpoint::BatchUpdate, Reply::status(503), 2);
    b.script(Endpoint::BatchUpdate, Reply::json(200, {{"x", 1}}).with_header("X-Extra", "yes"));
    EXPECT_EQ(b.scripts_pending(), 3u);

    // Start has no script, so it gets its default 200.
    EXPECT_EQ(status_of(call(b, "POST", "/api/org/o/recording/start", "{}", auth)), 200);  // other routes untouched
    EXPECT_EQ(status_of(call(b, "PUT", update, "{}", auth)), 503);
    // The scripted 503 comes back even without a token, which shows the script is applied before
    // authentication.
    EXPECT_EQ(status_of(call(b, "PUT", update, "{}")), 503);  // a script wins over the token check
    const auto third = call(b, "PUT", update, "{}", auth);
    ASSERT_EQ(status_of(third), 200);
    EXPECT_EQ(third->body, R"({"x":1})");
    EXPECT_EQ(third->header("X-Extra"), "yes");
    // Reply::json adds the JSON content type next to the extra header.
    EXPECT_EQ(third->header("Content-Type"), "application/json");
    const auto fourth = call(b, "PUT", update, "{}", auth);
    EXPECT_EQ(status_of(fourth), 200);
    // With the queue spent, the route is back to its default answer, body "{}".
    EXPECT_EQ(fourth->body, "{}");
    EXPECT_EQ(b.scripts_pending(), 0u);

    std::vector<int> statuses;
    // The recorded status is the one actually sent, scripted or default.
    for (const auto& r : b.requests_to(Endpoint::BatchUpdate)) statuses.push_back(r.status);
    EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));

    // Routes are tried in the order they were first scripted; kAlways stays.
    b.script("POST", "/api/org/special/recording/start", Reply::status(500));
    b.script(Endpoint::RecordingStart, Reply::status(502), TestBackend::kAlways);
    EXPECT_EQ(status_of(call(b, "POST", "/api/org/special/recording/start", "{}", auth)), 500);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(status_of(call(b, "POST", "/api/org/special/recording/start", "{}", auth)), 502);
    EXPECT_EQ(b.scripts_pending(), 1u);
    b.clear_scripts();
    EXPECT_EQ(status_of(call(b, "POST", "/api/org/special/recording/start", "{}", auth)), 200);

    // A processed reply lets the request take effect under another status.
    const auto uri = b.create_session("r", "f");
    // With processed() the chunk is stored (4 bytes) even though the client sees 503.
    b.script(Endpoint::Upload, Reply::status(503).processed());
    EXPECT_EQ(status_of(put_chunk(b, uri, "bytes 0-3/*", "abcd")), 503);
    EXPECT_EQ(b.session(uri)->stored, 4u);
    // A plain 503 leaves stored at 4, yet bytes_received still rises to 4 + 4 = 8. It counts body
    // bytes read whatever the outcome.
    b.script(Endpoint::Upload, Reply::status(503));
    EXPECT_EQ(status_of(put_chunk(b, uri, "bytes 4-7/*", "efgh")), 503);
    EXPECT_EQ(b.session(uri)->stored, 4u);
    EXPECT_EQ(b.session(uri)->bytes_received, 8u);
}

// Each case scripts one fault on start, then reads until the connection ends. It checks how far
// the reply got and what status the backend recorded.
TEST(TestBackend, FaultsCutTheReplyWhereScripted) {
    TestBackend b;
    const auto auth = bearer(b);
    const std::string body(100, 'x');
    const std::string target = "/api/org/o/recording/start";

    struct Case {
        const char* name;
        Reply reply;
        bool head_expected;
        // Counted after the blank line that ends the head.
        std::size_t body_bytes;  // received before the end
        End end;
        // 0 means the backend recorded no status, because no head was sent.
        int recorded_status;
    };
    std::vector<Case> cases;
    cases.push_back({"reset at once", Reply::reset(), false, 0, End::Reset, 0});
    cases.push_back({"reset mid-body", Reply::status(200, body).reset_after(5), true, 5, End::Reset, 200});
    cases.push_back({"close mid-body", Reply::status(200, body).close_after(7), true, 7, End::Eof, 200});
    // reset_after(0) sends the default head and then resets before any body byte.
    cases.push_back({"default answer reset after its head", Reply::normal().reset_after(0), true, 0, End::Reset, 200});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that requests()[0] below is this case's request.
        b.clear_requests();
        b.script(Endpoint::RecordingStart, c.reply);
        RawConnection conn(b.port());
        ASSERT_TRUE(conn.request("POST", target, "{}", auth));
        // drain() keeps every byte in the buffer, so the checks below see the whole cut reply.
        const auto end = conn.drain(5s);
        EXPECT_EQ(end, c.end);
        const auto& got = conn.buffered();
        const auto head_end = got.find("\r\n\r\n");
        EXPECT_EQ(head_end != std::string::npos, c.head_expected) << got;
        if (head_end != std::string::npos) {
            // Bytes after the "\r\n\r\n": total size minus head length minus the 4 separator
            // bytes.
            EXPECT_EQ(got.size() - head_end - 4, c.body_bytes);
        }
        ASSERT_EQ(b.requests().size(), 1u);
        EXPECT_EQ(b.requests()[0].status, c.recorded_status);
    }

    // A delay holds the whole reply back.
    b.script(Endpoint::RecordingStart, Reply::status(201).delayed(150ms));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(call(b, "POST", target, "{}", auth)), 201);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);

    // A stall mid-body: nothing more until released, then the rest; the
    // connection stays usable.
    b.script(Endpoint::RecordingStart, Reply::status(200, body).stall_after(4));
    RawConnection stalled(b.port());
    ASSERT_TRUE(stalled.request("POST", target, "{}", auth));
    auto head = stalled.read_head();
    ASSERT_EQ(status_of(head), 200);
    // Waiting for the stall before the silence check makes the 200 ms Timeout show a held reply
    // rather than a slow one.
    ASSERT_TRUE(b.wait_for([&] { return b.stalled_count() == 1; }, 10s));
    while (stalled.buffered().size() < 4) ASSERT_EQ(stalled.fill(5s), End::Open);
    EXPECT_EQ(stalled.fill(200ms), End::Timeout);
    // read_head removed the head from the buffer, so only the 4 body bytes remain.
    EXPECT_EQ(stalled.buffered(), "xxxx");
    b.release_stalled();
    while (stalled.buffered().size() < body.size()) ASSERT_EQ(stalled.fill(5s), End::Open);
    // take_buffered empties the buffer, so the next read_response starts at the next reply's
    // status line.
    EXPECT_EQ(stalled.take_buffered(), body);
    // Releasing ends the stall, and the count returns to zero.
    EXPECT_TRUE(b.wait_for([&] { return b.stalled_count() == 0; }, 10s));
    // The 100 bytes matched the Content-Length, so the keep-alive connection can carry another
    // request.
    ASSERT_TRUE(stalled.request("HEAD", "/api/status/health"));
    EXPECT_EQ(status_of(stalled.read_response(true)), 200);

    // A stall before the status line.
    b.script(Endpoint::RecordingStart, Reply::normal().stall());
    RawConnection silent(b.port());
    ASSERT_TRUE(silent.request("POST", target, "{}", auth));
    ASSERT_TRUE(b.wait_for([&] { return b.stalled_count() == 1; }, 10s));
    EXPECT_EQ(silent.fill(200ms), End::Timeout);
    b.release_stalled();
    // Once released, the full default start reply arrives, including its "id".
    const auto late = silent.read_response();
    ASSERT_EQ(status_of(late), 200);
    EXPECT_TRUE(json::parse(late->body).contains("id"));

    // A reset while the request body comes in: no effect, no reply.
    const auto uri = b.create_session("r", "f");
    // The backend reads 10 of the 100 body bytes and then resets. Nothing is stored and no reply
    // is sent, so the recorded status is 0 and body_size is 10.
    b.script(Endpoint::Upload, Reply::normal().reset_while_receiving(10));
    RawConnection upload(b.port());
    ASSERT_TRUE(upload.request("PUT", upload_target(b, uri), std::string(100, 'y'),
                               auth + "Content-Range: bytes 0-99/*\r\n"));
    EXPECT_EQ(upload.drain(5s), End::Reset);
    EXPECT_TRUE(upload.buffered().empty());
    EXPECT_EQ(b.session(uri)->stored, 0u);
    EXPECT_EQ(b.session(uri)->bytes_received, 10u);
    const auto puts = b.requests_to(Endpoint::Upload);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body_size, 10u);
    EXPECT_EQ(puts[0].status, 0);
}

// The steps run in order on one session, and each step's expected reply depends on what earlier
// steps stored.
TEST(TestBackend, UploadSessionFollowsTheResumableProtocol) {
    TestBackend b;
    // The third argument sets the session's trace id.
    const auto uri = b.create_session("rec", "DT/_/trace.json", "t1");
    struct Step {
        const char* range;
        std::string body;
        int status;
        std::optional<std::string> range_reply;
    };
    const std::vector<Step> steps = {
        {"bytes */*", "", 308, std::nullopt},                // nothing stored: no range
        {"bytes 0-9/*", "0123456789", 308, "bytes=0-9"},
        {"bytes */*", "", 308, "bytes=0-9"},                 // status query
        {"bytes 20-24/*", "abcde", 308, "bytes=0-9"},        // past the stored end: not stored
        {"bytes 5-14/*", "56789ABCDE", 308, "bytes=0-14"},   // overlap: only the new part stored
        {"bytes 0-4/*", "01234", 308, "bytes=0-14"},         // the server is ahead of this chunk
        {"bytes 15-19/*", "FGHI", 400, std::nullopt},        // body shorter than the range
        {"bytes 15-19/20", "FGHIJ", 200, std::nullopt},      // the last chunk
        {"bytes */20", "", 200, std::nullopt},               // complete stays complete
    };
    const std::string object = "0123456789ABCDEFGHIJ";
    // Every body byte sent is summed, including rejected and already-stored ones: 10 + 5 + 10 + 5
    // + 4 + 5 = 39. bytes_received must equal this sum, while stored ends at 20.
    std::uint64_t sent = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.range);
        const auto r = put_chunk(b, uri, s.range, s.body);
        sent += s.body.size();
        ASSERT_EQ(status_of(r), s.status) << r->body;
        // The 20-24 chunk leaves a gap after byte 9, so it is not stored. The 5-14 chunk overlaps
        // stored bytes 5-9, so only 10-14 are appended, giving "bytes=0-14". The 4-byte body
        // against the 5-byte range 15-19 gets 400.
        EXPECT_EQ(r->header("Range"), s.range_reply);
        if (s.status == 200) {
            EXPECT_EQ(r->header("x-goog-hash"), "crc32c=" + TestBackend::crc32c_base64(TestBackend::crc32c(object)));
            EXPECT_EQ(json::parse(r->body).at("size"), "20");
        }
    }
    const auto s = b.session(uri);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->complete);
    EXPECT_EQ(s->stored, 20u);
    EXPECT_EQ(s->total, 20u);
    EXPECT_EQ(s->bytes_received, sent);
    // Every PUT counts, whatever its status: nine in all.
    EXPECT_EQ(s->puts, steps.size());
    EXPECT_EQ(s->crc32c, TestBackend::crc32c(object));
    EXPECT_EQ(b.session_bytes(uri), object);
    EXPECT_EQ(b.object("rec", "DT/_/trace.json"), object);

    // One-request cases, each on a fresh session.
    struct Single {
        const char* name;
        std::function<void(const std::string& uri)> prepare;
        // The PUTs run in order, and only the reply to the last one is checked.
        std::vector<std::pair<std::string, std::string>> puts;  // range, body; the last one is judged
        int status;
        std::optional<std::string> range_reply;
    };
    // "final query short of the total" stores 2 bytes, then declares a total of 5. The session is
    // not complete, so it gets 308 with "bytes=0-1". The preloaded 30 bytes already cover 0-9, so
    // that chunk also gets 308, reporting "bytes=0-29".
    const std::vector<Single> singles = {
        {"whole object at once", nullptr, {{"bytes 0-8/9", "123456789"}}, 200, std::nullopt},
        {"empty object", nullptr, {{"bytes */0", ""}}, 200, std::nullopt},
        {"no Content-Range", nullptr, {{"", "abc"}}, 400, std::nullopt},
        {"reversed range", nullptr, {{"bytes 5-2/*", "abcd"}}, 400, std::nullopt},
        {"range past the total", nullptr, {{"bytes 0-9/5", "0123456789"}}, 400, std::nullopt},
        {"not bytes", nullptr, {{"items 0-1/2", "ab"}}, 400, std::nullopt},
        {"total changes", nullptr, {{"bytes 0-1/10", "ab"}, {"bytes 2-3/12", "cd"}}, 400, std::nullopt},
        {"final query short of the total", nullptr, {{"bytes 0-1/*", "ab"}, {"bytes */5", ""}}, 308, "bytes=0-1"},
        {"expired 404", [&](const std::string& u) { b.expire_session(u); }, {{"bytes 0-1/*", "ab"}}, 404,
         std::nullopt},
        {"expired 410", [&](const std::string& u) { b.expire_session(u, 410); }, {{"bytes 0-1/*", "ab"}}, 410,
         std::nullopt},
        {"preloaded: ahead of the first chunk",
         [&](const std::string& u) { b.preload_session(u, std::string(30, 'p')); },
         {{"bytes 0-9/*", std::string(10, 'p')}},
         308,
         "bytes=0-29"},
    };
    for (const auto& c : singles) {
        SCOPED_TRACE(c.name);
        // The case name goes into the filepath so each session is distinct.
        const auto u = b.create_session("rec", std::string("x/") + c.name);
        if (c.prepare) c.prepare(u);
        std::optional<RawResponse> r;
        for (const auto& [range, body] : c.puts) r = put_chunk(b, u, range, body);
        ASSERT_EQ(status_of(r), c.status);
        EXPECT_EQ(r->header("Range"), c.range_reply);
    }
    // A session path the backend never made gets 404.
    EXPECT_EQ(status_of(put_chunk(b, b.root_url() + "/upload/unknown", "bytes */*", "")), 404);
}

TEST(TestBackend, CrcOfTheCompleteObjectIsReportedAsConfigured) {
    // The CRC-32C check value for "123456789". The empty string gives 0.
    EXPECT_EQ(TestBackend::crc32c("123456789"), 0xE3069283u);
    EXPECT_EQ(TestBackend::crc32c(""), 0u);
    EXPECT_EQ(TestBackend::crc32c_base64(0xE3069283u), "4waSgw==");
    EXPECT_EQ(TestBackend::crc32c_base64(0), "AAAAAA==");
    const std::string good = "4waSgw==";
    // Differs from the good CRC only in its lowest bit, so the Wrong* modes send a well-formed but
    // incorrect hash.
    const std::string flipped = TestBackend::crc32c_base64(0xE3069282u);

    struct Case {
        CrcReply mode;
        std::optional<std::string> header;  // x-goog-hash
        std::optional<std::string> body;    // the body's "crc32c"
    };
    const std::vector<Case> cases = {
        {CrcReply::HeaderAndBody, "crc32c=" + good, good},
        {CrcReply::Header, "crc32c=" + good, std::nullopt},
        {CrcReply::Body, std::nullopt, good},
        {CrcReply::None, std::nullopt, std::nullopt},
        {CrcReply::WrongHeader, "crc32c=" + flipped, std::nullopt},
        {CrcReply::WrongBody, std::nullopt, flipped},
    };
    TestBackend b;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        b.set_crc_reply(c.mode);
        // The mode number goes into the filepath so each mode gets its own fresh session.
        const auto uri = b.create_session("r", "f" + std::to_string(static_cast<int>(c.mode)));
        const auto r = put_chunk(b, uri, "bytes 0-8/9", "123456789");
        ASSERT_EQ(status_of(r), 200);
        EXPECT_EQ(r->header("x-goog-hash"), c.header);
        const auto body = json::parse(r->body);
        // An absent "crc32c" key maps to nullopt, so the modes that omit it from the body compare
        // equal.
        EXPECT_EQ(body.contains("crc32c") ? std::optional(body["crc32c"].get<std::string>()) : std::nullopt, c.body);
    }
}

TEST(TestBackend, NotificationStreamSendsEachPushedPieceAsItsOwnWrite) {
    TestBackend b;
    const std::string path = "/api/stream/org/o/recording/notifications";
    // The stream route needs a token like the other API routes.
    EXPECT_EQ(status_of(call(b, "GET", path)), 401);

    RawConnection c(b.port());
    ASSERT_TRUE(c.request("GET", path, {}, bearer(b) + "Accept: text/event-stream\r\n"));
    const auto head = c.read_head();
    ASSERT_EQ(status_of(head), 200);
    EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
    // Pushes reach only streams the backend has registered, so the test waits for this one before
    // pushing.
    ASSERT_TRUE(b.wait_for_stream(10s));
    EXPECT_EQ(b.open_streams(), 1u);

    // A frame split in three, a whole frame, then a clean end.
    const std::vector<std::string> pieces = {"data: {\"type\":", "\"STOP\"}\r\n", "\r\n"};
    // Pieces pushed 5 ms apart must each come back as their own chunk, unmerged. push_frame wraps
    // its text as "data: ...\n\n".
    b.push_pieces(pieces, 5ms);
    b.push_frame(R"({"type":"START"})");
    for (const auto& p : pieces) EXPECT_EQ(c.read_chunk(), p);
    EXPECT_EQ(c.read_chunk(), "data: {\"type\":\"START\"}\n\n");
    // A clean end sends the zero-size last chunk, which read_chunk returns as "".
    b.end_streams();
    EXPECT_EQ(c.read_chunk(), "");
    ASSERT_TRUE(b.wait_for([&] { return b.open_streams() == 0; }, 10s));
    EXPECT_EQ(b.stream_backlog(), 0u);
    // The connection outlives a cleanly ended stream.
    ASSERT_TRUE(c.request("HEAD", "/api/status/health"));
    EXPECT_EQ(status_of(c.read_response(true)), 200);

    // A reset stream, and a scripted refusal.
    RawConnection second(b.port());
    ASSERT_TRUE(second.request("GET", path, {}, bearer(b)));
    ASSERT_EQ(status_of(second.read_head()), 200);
    ASSERT_TRUE(b.wait_for_stream(10s));
    // A frame pushed before the reset is still delivered, and the reset follows it.
    b.push_frame("last");
    b.reset_streams();
    EXPECT_EQ(second.read_chunk(), "data: last\n\n");
    EXPECT_EQ(second.drain(5s), End::Reset);
    b.script(Endpoint::NotificationStream, Reply::status(503));
    EXPECT_EQ(status_of(call(b, "GET", path, {}, bearer(b))), 503);
    // Only the two accepted streams count as opened. The route saw four requests: the tokenless
    // 401, both streams, and the scripted 503.
    EXPECT_EQ(b.streams_opened(), 2u);
    EXPECT_EQ(b.count(Endpoint::NotificationStream), 4u);

    // A client that goes away is noticed.
    {
        RawConnection gone(b.port());
        ASSERT_TRUE(gone.request("GET", path, {}, bearer(b)));
        ASSERT_EQ(status_of(gone.read_head()), 200);
        ASSERT_TRUE(b.wait_for_stream(10s));
    }
    EXPECT_TRUE(b.wait_for([&] { return b.open_streams() == 0; }, 10s));
}

TEST(TestBackend, OutagesRefuseResetOrAnswer503ThenRecover) {
    TestBackend b;
    RawConnection open(b.port());
    ASSERT_TRUE(open.request("HEAD", "/api/status/health"));
    ASSERT_EQ(status_of(open.read_response(true)), 200);

    // Refuse cuts open connections and stops accepting, so a new connect fails with ECONNREFUSED.
    b.go_down(Outage::Refuse);
    EXPECT_TRUE(b.is_down());
    EXPECT_NE(open.drain(5s), End::Timeout);  // open connections are cut
    RawConnection refused(b.port());
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.connect_errno(), ECONNREFUSED);
    b.come_up();
    // After come_up the same port accepts again.
    EXPECT_EQ(status_of(call(b, "HEAD", "/api/status/health")), 200);  // the same port again

    // Reset accepts the connection, which is counted, then ends it without sending a byte. The
    // request's result is ignored because the socket may already be gone.
    b.go_down(Outage::Reset);
    const auto accepted = b.connections_accepted();
    RawConnection reset(b.port());
    ASSERT_TRUE(reset.connected());
    reset.request("HEAD", "/api/status/health");
    EXPECT_NE(reset.drain(5s), End::Timeout);
    EXPECT_TRUE(reset.buffered().empty());
    EXPECT_EQ(b.connections_accepted(), accepted + 1);

    // Unavailable answers 503 to every route, including the health check and token-checked routes.
    b.go_down(Outage::Unavailable);
    EXPECT_EQ(status_of(call(b, "HEAD", "/api/status/health")), 503);
    EXPECT_EQ(status_of(call(b, "POST", "/api/org/o/recording/start", "{}", bearer(b))), 503);
    b.come_up();
    EXPECT_EQ(status_of(call(b, "POST", "/api/org/o/recording/start", "{}", bearer(b))), 200);

    // A timed outage ends by itself.
    b.go_down(Outage::Refuse, 100ms);
    // A temporary connection; only the failed connect matters here.
    EXPECT_FALSE(RawConnection(b.port()).connected());
    ASSERT_TRUE(b.wait_for([&] { return !b.is_down(); }, 10s));
    EXPECT_EQ(status_of(call(b, "HEAD", "/api/status/health")), 200);
}

TEST(TestBackend, RegistrationPolicyDecidesEachTrace) {
    TestBackend b;
    // The policy is called for each trace. A default-constructed decision registers the trace as
    // usual.
    b.set_registration_policy([](const json& trace) {
        const auto id = trace.at("trace_id").get<std::string>();
        using K = RegistrationDecision::Kind;
        if (id == "empty") return RegistrationDecision{K::RegisterWithoutUris, {}};
        if (id == "refused") return RegistrationDecision{K::Reject, "quota exceeded"};
        if (id == "refused-silently") return RegistrationDecision{K::Reject, {}};
        if (id == "dropped") return RegistrationDecision{K::Omit, {}};
        return RegistrationDecision{};
    });
    json traces = json::array();
    for (const auto* id : {"ok", "empty", "refused", "refused-silently", "dropped"})
        traces.push_back({{"recording_id", "r"},
                          {"data_type", "D"},
                          {"trace_id", id},
                          {"cloud_files", {{{"filepath", std::string("D/") + id + "/trace.json"},
                                            {"content_type", "application/json"}}}}});
    // From the five traces: "ok" gets one session URI, "empty" is registered with an empty URI
    // map, both rejections land in failed_traces, and "dropped" appears in neither list.
    const auto r = call(b, "POST", "/api/org/o/recording/traces/batch-register", json{{"traces", traces}}.dump(),
                        bearer(b));
    ASSERT_EQ(status_of(r), 200);
    const auto reply = json::parse(r->body);
    ASSERT_EQ(reply.at("registered_traces").size(), 2u);
    EXPECT_EQ(reply["registered_traces"][0].at("trace_id"), "ok");
    EXPECT_EQ(reply["registered_traces"][0].at("upload_session_uris").size(), 1u);
    EXPECT_EQ(reply["registered_traces"][1],
              (json{{"trace_id", "empty"}, {"upload_session_uris", json::object()}}));
    EXPECT_EQ(reply.at("failed_traces"), (json::array({{{"trace_id", "refused"}, {"error", "quota exceeded"}},
                                                       {{"trace_id", "refused-silently"}}})));
    // Only "ok" gets a session, since "empty" is registered without URIs.
    EXPECT_EQ(b.sessions().size(), 1u);

    // A trace without the required fields makes the whole batch answer 400.
    EXPECT_EQ(status_of(call(b, "POST", "/api/org/o/recording/traces/batch-register",
                             R"({"traces":[{"trace_id":"t"}]})", bearer(b))),
              400);
}

// libcurl, as the daemon uses it: a 16 MiB chunk and the rest on one reused
// connection, with curl's own "Expect: 100-continue" for large bodies.
TEST(TestBackend, LibcurlUploadsLargeChunksOverOneConnection) {
    TestBackend b;
    const auto uri = b.create_session("r", "big.mp4");
    // 20 MiB of seeded pseudo-random bytes, so every run sends the same data. The split at 16 MiB
    // leaves 4 MiB for the last chunk.
    std::string bytes(20 << 20, '\0');
    std::mt19937_64 rng(7);
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    const std::size_t split = 16 << 20;

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    struct Reply {
        long status = 0;
        std::string headers;
        long new_connections = 0;
    };
    // The same easy handle serves both PUTs, so libcurl can reuse its connection.
    // CURLINFO_NUM_CONNECTS reports how many new connections a transfer opened.
    const auto put = [&](std::size_t from, std::size_t to, const std::string& range) {
        Reply r;
        curl_slist* hdrs = nullptr;
        hdrs = curl_slist_append(hdrs, ("Content-Range: " + range).c_str());
        hdrs = curl_slist_append(hdrs, ("Authorization: Bearer " + b.access_token()).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, uri.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        // POSTFIELDS points into `bytes` without copying, so `bytes` must stay alive through each
        // perform call. With CUSTOMREQUEST "PUT" the body goes out as a PUT.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes.data() + from);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(to - from));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
        // The unary + turns the captureless lambda into a plain function pointer, which is what
        // the variadic curl_easy_setopt needs.
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
            static_cast<std::string*>(out)->append(p, s * n);
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
        // The body is discarded by reporting all bytes as taken; returning fewer would make
        // libcurl abort the transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        const auto rc = curl_easy_perform(curl);
        EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &r.new_connections);
        curl_slist_free_all(hdrs);
        return r;
    };
    const auto first = put(0, split, "bytes 0-" + std::to_string(split - 1) + "/*");
    EXPECT_EQ(first.status, 308);
    // 16 << 20 is 16777216 bytes, so the inclusive range ends at 16777215.
    EXPECT_NE(first.headers.find("Range: bytes=0-16777215\r\n"), std::string::npos) << first.headers;
    // The range is "bytes 16777216-20971519/20971520", which completes the object.
    const auto last = put(split, bytes.size(),
                          "bytes " + std::to_string(split) + "-" + std::to_string(bytes.size() - 1) + "/" +
                              std::to_string(bytes.size()));
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.new_connections, 0);  // the first connection was reused
    EXPECT_NE(last.headers.find("x-goog-hash: crc32c=" + TestBackend::crc32c_base64(TestBackend::crc32c(bytes))),
              std::string::npos);
    curl_easy_cleanup(curl);

    const auto s = b.session(uri);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->complete);
    EXPECT_EQ(s->bytes_received, bytes.size());
    // A plain == comparison, so a failure does not print two 20 MiB strings.
    EXPECT_TRUE(b.object("r", "big.mp4") == bytes);
}

// The storage origin: a port of its own that serves the sessions made there,
// without a token, and nothing else; a session answers on its own origin only.
TEST(TestBackend, StorageOriginServesItsOwnSessionsWithoutAToken) {
    // With this option on, sessions are made on a second port, the storage origin.
    TestBackendOptions options;
    options.sessions_on_storage_origin = true;
    TestBackend b(options);
    ASSERT_NE(b.storage_port(), b.port());
    EXPECT_EQ(b.storage_root_url(), "http://127.0.0.1:" + std::to_string(b.storage_port()));
    const auto stored_uri = b.create_session("r", "RGB_IMAGES/_/trace.json");
    ASSERT_TRUE(stored_uri.starts_with(b.storage_root_url() + "/upload/")) << stored_uri;
    // The switch affects only sessions made afterwards, so the next session gets a URI on the API
    // origin.
    b.set_sessions_on_storage_origin(false);
    const auto api_uri = b.create_session("r", "RGB_IMAGES/_/lossy.mp4");
    ASSERT_TRUE(api_uri.starts_with(b.root_url() + "/upload/")) << api_uri;

    // Each check uses a fresh connection on the given port and returns the status, or -1 for no
    // reply.
    const auto on = [&](std::uint16_t port, std::string_view method, const std::string& target, std::string extra,
                        std::string_view body = {}) {
        RawConnection c(port);
        EXPECT_TRUE(c.request(method, target, body, extra));
        return status_of(c.read_response(false));
    };
    // Takes the "/upload/..." part, so either origin's URI can be sent to either port.
    const auto path = [](const std::string& uri) { return uri.substr(uri.find("/upload/")); };
    // Its own session, no token needed: a chunk, then the status query with the total.
    EXPECT_EQ(on(b.storage_port(), "PUT", path(stored_uri), "Content-Range: bytes 0-3/*\r\n", "abcd"), 308);
    EXPECT_EQ(on(b.storage_port(), "PUT", path(stored_uri), "Content-Range: bytes */4\r\n"), 200);
    EXPECT_TRUE(b.session(stored_uri)->complete);
    EXPECT_EQ(b.session(stored_uri)->bytes_received, 4u);
    EXPECT_EQ(b.session(stored_uri)->puts, 2u);
    // Neither origin answers for the other's sessions; the storage origin has no API.
    EXPECT_EQ(on(b.port(), "PUT", path(stored_uri), bearer(b) + "Content-Range: bytes */4\r\n"), 404);
    EXPECT_EQ(on(b.storage_port(), "PUT", path(api_uri), "Content-Range: bytes */4\r\n"), 404);
    EXPECT_EQ(on(b.storage_port(), "POST", "/api/org/o/recording/start", bearer(b), "{}"), 404);
    // The 404 on the storage port did not count as a PUT to the API session.
    EXPECT_EQ(b.session(api_uri)->puts, 0u);
    EXPECT_EQ(b.session(stored_uri)->puts, 2u);

    std::vector<bool> origins;
    for (const auto& r : b.requests()) origins.push_back(r.storage_origin);
    // Five requests were recorded in order: two storage PUTs, the API-port PUT, the storage PUT
    // for the API session, and the storage POST. Only the first storage PUT lacked a token.
    EXPECT_EQ(origins, (std::vector<bool>{true, true, false, true, true}));
    EXPECT_FALSE(b.requests().at(0).header("Authorization").has_value());
    EXPECT_TRUE(b.requests().at(4).header("Authorization").has_value());

    // An outage takes both ports down.
    b.go_down(vessard::testing::Outage::Refuse);
    EXPECT_FALSE(RawConnection(b.storage_port()).connected());
    b.come_up();
    EXPECT_EQ(on(b.storage_port(), "PUT", path(stored_uri), "Content-Range: bytes */4\r\n"), 200);
}

}  // namespace

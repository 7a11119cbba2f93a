// Every endpoint as the backend receives it, the decoded replies, the
// escaped ids, and where a bearer token may and may not go.
#include "support.hpp"

#include "vessard/src/api/reply_body.hpp"

#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

namespace {

using namespace api_client_test;

// Each case makes one call on a client holding the backend's token. It then checks the single
// request the backend recorded for that endpoint: method, path, query, body byte for byte,
// Content-Type only when there is a body, and the bearer header.
TEST_F(ApiClientTest, EndpointsAsTheBackendReceivesThem) {
    struct Case {
        const char* name;
        Endpoint endpoint;
        std::function<Task<std::string>(const api::ApiClient&)> call;  // the call's error text, or ""
        std::string method;
        std::string path;
        std::string query;
        std::string body;  // empty: no body and no Content-Type
    };
    // Gives an empty text on success and the error's display otherwise, so a failed call shows its
    // reason in the check inside the loop.
    auto text_of = [](const auto& result) { return result ? std::string() : result.error().display(); };
    const Case cases[] = {
        {"start", Endpoint::RecordingStart,
         [&](const api::ApiClient& c) -> Task<std::string> {
             std::string org = "org-1";
             // The quotes in the robot id come out escaped in the body. The negative instance
             // stays negative, and the whole-number start time keeps its ".0".
             api::RecordingStartRequest body{"robot \"7\"", -2, "ds-1", 1700000000.0};
             auto r = co_await c.recording_start(std::move(org), std::move(body));
             co_return text_of(r);
         },
         "POST", "/api/org/org-1/recording/start", "",
         R"({"robot_id":"robot \"7\"","instance":-2,"dataset_id":"ds-1","start_time":1700000000.0})"},
        {"stop", Endpoint::RecordingStop,
         [&](const api::ApiClient& c) -> Task<std::string> {
             std::string org = "org-1";
             // recording_end takes the last path segment from `which`: "stop" here and "cancel" in
             // the next case, with the same body shape.
             std::string which = "stop";
             api::RecordingEndRequest body{"rec-1", 1700000001.25};
             auto r = co_await c.recording_end(std::move(org), std::move(which), std::move(body));
             co_return text_of(r);
         },
         "POST", "/api/org/org-1/recording/stop", "", R"({"recording_id":"rec-1","end_time":1700000001.25})"},
        {"cancel", Endpoint::RecordingCancel,
         [&](const api::ApiClient& c) -> Task<std::string> {
             std::string org = "org-1";
             std::string which = "cancel";
             api::RecordingEndRequest body{"rec-1", 2.0};
             auto r = co_await c.recording_end(std::move(org), std::move(which), std::move(body));
             co_return text_of(r);
         },
         "POST", "/api/org/org-1/recording/cancel", "", R"({"recording_id":"rec-1","end_time":2.0})"},
        {"batch-register", Endpoint::BatchRegister,
         [&](const api::ApiClient& c) -> Task<std::string> {
             std::string org = "org-1";
             api::BatchRegisterRequest body;
             // The trailing nullopt member is left out of the expected JSON entirely, not written
             // as null.
             body.traces.push_back({"rec-1", "JSON", "t-1", {{"t-1/trace.json", "application/json"}}, std::nullopt});
             auto r = co_await c.batch_register(std::move(org), std::move(body));
             // Besides the request, the decoded reply must list exactly the one trace as
             // registered.
             if (r && (r->registered_traces.size() != 1 || r->registered_traces[0].trace_id != "t-1")) {
                 co_return "unexpected registration reply";
             }
             co_return text_of(r);
         },
         "POST", "/api/org/org-1/recording/traces/batch-register", "",
         R"({"traces":[{"recording_id":"rec-1","data_type":"JSON","trace_id":"t-1","cloud_files":[{"filepath":"t-1/trace.json","content_type":"application/json"}]}]})"},
        {"resumable upload url", Endpoint::ResumableUploadUrl,
         [&](const api::ApiClient& c) -> Task<std::string> {
             std::string org = "org-1";
             std::string rec = "rec-1";
             // A GET with its values in the query string: the space becomes '+' and each '/'
             // becomes %2F. There is no body, and so no Content-Type.
             api::ResumableUploadUrlQuery query{"RGB IMAGES/cam/lossy.mp4", "video/mp4"};
             auto r = co_await c.resumable_upload_url(std::move(org), std::move(rec), std::move(query));
             // An empty session url in a decoded reply counts as a failure of this case.
             if (r && r->url.empty()) co_return "empty session url";
             co_return text_of(r);
         },
         "GET", "/api/org/org-1/recording/rec-1/resumable_upload_url",
         "filepath=RGB+IMAGES%2Fcam%2Flossy.mp4&content_type=video%2Fmp4", ""},
        {"batch-update", Endpoint::BatchUpdate,
         [&](const api::ApiClient& c) -> Task<std::string> {
             std::string org = "org-1";
             std::string rec = "rec-1";
             api::BatchUpdateRequest body;
             // The status is written as UPLOAD_STARTED, the updates form an object keyed by trace
             // id, and the nullopt member is omitted.
             body.updates.push_back({"t-1", {api::BackendTraceStatus::UploadStarted, 10, std::nullopt}});
             auto r = co_await c.batch_update(std::move(org), std::move(rec), std::move(body));
             co_return text_of(r);
         },
         "PUT", "/api/org/org-1/recording/rec-1/traces/batch-update", "",
         R"({"updates":{"t-1":{"status":"UPLOAD_STARTED","uploaded_bytes":10}}})"},
        {"traces-metadata", Endpoint::TracesMetadata,
         [&](const api::ApiClient& c) -> Task<std::string> {
             std::string org = "org-1";
             std::string rec = "rec-1";
             // The traces map each trace id to the number sent, 1234 here.
             api::TracesMetadataRequest body{{{"t-1", 1234}}};
             auto r = co_await c.traces_metadata(std::move(org), std::move(rec), std::move(body));
             co_return text_of(r);
         },
         "POST", "/api/org/org-1/recording/rec-1/traces-metadata", "", R"({"traces":{"t-1":1234}})"},
        {"expected-trace-count", Endpoint::ExpectedTraceCount,
         [&](const api::ApiClient& c) -> Task<std::string> {
             std::string org = "org-1";
             std::string rec = "rec-1";
             api::ExpectedTraceCountRequest body{5};
             auto r = co_await c.expected_trace_count(std::move(org), std::move(rec), std::move(body));
             co_return text_of(r);
         },
         "PUT", "/api/org/org-1/recording/rec-1/expected-trace-count", "", R"({"expected_trace_count":5})"},
    };
    // The backend's token is stored first, so every request must carry it as its bearer.
    store_backend_token();
    auto api = client();
    for (const auto& c : cases) {
        // Clearing the recorded requests lets requests_to see only this case's call.
        backend.clear_requests();
        auto error = run([&]() { return c.call(*api); });
        EXPECT_EQ(error, "") << c.name;
        const auto received = backend.requests_to(c.endpoint);
        ASSERT_EQ(received.size(), 1u) << c.name;
        const auto& r = received[0];
        EXPECT_EQ(r.method, c.method) << c.name;
        EXPECT_EQ(r.path, c.path) << c.name;
        EXPECT_EQ(r.query, c.query) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_EQ(r.header("Content-Type"),
                  c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"))
            << c.name;
        // Every endpoint sends the same bearer header, built from the stored token.
        EXPECT_EQ(r.header("Authorization"), "Bearer " + backend.access_token()) << c.name;
    }
}

// Replies that reach the decoder but do not fit the start-recording record fail with Decode: a
// missing id, an empty 201 body, and two JSON values one after the other.
TEST_F(ApiClientTest, UndecodableRepliesAreDecodeErrors) {
    struct Case {
        Reply reply;
        std::string display;
    };
    const Case cases[] = {
        {Reply::status(200, "{}"), "failed to decode backend response: missing field `id` at line 1 column 2"},
        {Reply::status(201, ""), "failed to decode backend response: "},
        {Reply::status(200, R"({"id":"r"} {"id":"s"})"), "failed to decode backend response: trailing characters"},
    };
    store_backend_token();
    auto api = client();
    for (const auto& c : cases) {
        backend.script(Endpoint::RecordingStart, c.reply);
        auto result = run([&]() { return start_recording(*api); });
        ASSERT_FALSE(result.has_value()) << c.display;
        EXPECT_EQ(result.error().kind(), api::ApiError::Kind::Decode) << result.error().display();
        // starts_with is used because the empty-body text carries the parser's own message after
        // the prefix.
        EXPECT_TRUE(result.error().display().starts_with(c.display)) << result.error().display();
    }

    // A reply over the cap is a transport failure, not a truncated record.
    backend.script(Endpoint::RecordingStart, Reply::json(200, {{"id", std::string(api::kDecodedReplyCap, 'r')}}));
    // The reply's id alone is kDecodedReplyCap bytes long. With its JSON around it the body
    // exceeds the cap, and the read stops as BodyTooLarge.
    auto result = run([&]() { return start_recording(*api); });
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), api::ApiError::Kind::Transport);
    EXPECT_EQ(result.error().transport()->kind(), http::HttpError::Kind::BodyTooLarge);
}

// A call whose reply is discarded succeeds on its 2xx status, whatever the
// body: longer than any cap, or broken off after the head. A body not read to
// its end leaves with its connection: the next call, on a fresh connection,
// is not confused by the rest of it. A body read whole keeps the connection.
TEST_F(ApiClientTest, DiscardedRepliesSucceedOnTheirStatusWhateverTheirBody) {
    using Call = std::function<Task<api::ApiResult<void>>(const api::ApiClient&)>;
    // Pairs a label, the endpoint whose requests are counted, and the call that reaches it.
    struct Endpoint_ {
        const char* name;
        Endpoint endpoint;
        Call call;
    };
    const Endpoint_ endpoints[] = {
        {"stop", Endpoint::RecordingStop,
         [](const api::ApiClient& c) -> Task<api::ApiResult<void>> {
             std::string org = "org-1";
             std::string which = "stop";
             api::RecordingEndRequest body{"rec-1", 1.0};
             auto r = co_await c.recording_end(std::move(org), std::move(which), std::move(body));
             co_return r;
         }},
        {"cancel", Endpoint::RecordingCancel,
         [](const api::ApiClient& c) -> Task<api::ApiResult<void>> {
             std::string org = "org-1";
             std::string which = "cancel";
             api::RecordingEndRequest body{"rec-1", 1.0};
             auto r = co_await c.recording_end(std::move(org), std::move(which), std::move(body));
             co_return r;
         }},
        {"batch-update", Endpoint::BatchUpdate,
         [](const api::ApiClient& c) -> Task<api::ApiResult<void>> {
             std::string org = "org-1";
             std::string rec = "rec-1";
             api::BatchUpdateRequest body;
             body.updates.push_back({"t-1", {api::BackendTraceStatus::UploadComplete, 10, std::nullopt}});
             auto r = co_await c.batch_update(std::move(org), std::move(rec), std::move(body));
             co_return r;
         }},
        {"traces-metadata", Endpoint::TracesMetadata,
         [](const api::ApiClient& c) -> Task<api::ApiResult<void>> {
             std::string org = "org-1";
             std::string rec = "rec-1";
             api::TracesMetadataRequest body{{{"t-1", 1}}};
             auto r = co_await c.traces_metadata(std::move(org), std::move(rec), std::move(body));
             co_return r;
         }},
        {"expected-trace-count", Endpoint::ExpectedTraceCount,
         [](const api::ApiClient& c) -> Task<api::ApiResult<void>> {
             std::string org = "org-1";
             std::string rec = "rec-1";
             api::ExpectedTraceCountRequest body{3};
             auto r = co_await c.expected_trace_count(std::move(org), std::move(rec), std::move(body));
             co_return r;
         }},
    };
    // An echo of a 70 KB batch, as a backend may send it.
    const std::string echo = R"({"updated":")" + std::string(70'000, 'u') + R"("})";
    // keeps_connection says whether the second call is expected on the same connection as the
    // first.
    struct Body {
        const char* name;
        Reply reply;
        bool keeps_connection;
    };
    // The empty and 70 KB bodies are read to their end and keep the connection. Three bodies do
    // not: the one of 8 << 20 = 8,388,608 bytes, the one closed 1000 bytes in, and the one reset
    // 10 bytes in, so the next call opens a new connection. The last also shows that 202 counts
    // like 200.
    const Body bodies[] = {
        {"empty", Reply::status(200), true},
        {"70 KB", Reply::status(200, echo), true},
        {"8 MiB", Reply::status(200, std::string(8 << 20, 'z')), false},
        {"cut off after the head", Reply::status(200, echo).close_after(1000), false},
        {"reset after the head", Reply::status(202, echo).reset_after(10), false},
    };
    store_backend_token();
    auto api = client();
    // Five endpoints times five bodies gives 25 pairs, each called twice. The first call meets the
    // scripted body, and the second must succeed as well.
    for (const auto& e : endpoints) {
        for (const auto& b : bodies) {
            const std::string label = std::string(e.name) + ", " + b.name;
            backend.clear_requests();
            backend.script(e.endpoint, b.reply);
            auto result = run([&]() { return e.call(*api); });
            EXPECT_TRUE(result.has_value()) << label << ": " << (result ? "" : result.error().display());
            auto again = run([&]() { return e.call(*api); });
            EXPECT_TRUE(again.has_value()) << label << ": " << (again ? "" : again.error().display());
            const auto received = backend.requests_to(e.endpoint);
            ASSERT_EQ(received.size(), 2u) << label;  // one each: nothing was retried
            // The two requests' recorded connections match exactly when the body was read whole.
            EXPECT_EQ(received[1].connection == received[0].connection, b.keeps_connection) << label;
        }
    }
    // No pair led to a retry, so no backoff delay was ever recorded.
    EXPECT_TRUE(delays.delays().empty());

    // A refusal still fails, with its text.
    backend.script(Endpoint::BatchUpdate, Reply::status(409, echo));
    // endpoints[2] is batch-update, answered 409 with the 70 KB echo. The call fails as a Status
    // error, and the body it keeps is cut to kReplyBodyCap bytes.
    auto refused = run([&]() { return endpoints[2].call(*api); });
    ASSERT_FALSE(refused.has_value());
    ASSERT_EQ(refused.error().kind(), api::ApiError::Kind::Status);
    EXPECT_EQ(refused.error().status()->body.size(), api::kReplyBodyCap);
}

// A batch registration of 48 video-sized traces, each with three signed
// session URIs of about 900 bytes, is answered with well over 64 KiB; the
// whole reply is decoded.
TEST_F(ApiClientTest, LargeRegistrationReplyIsDecodedWhole) {
    // A second backend whose issued session URIs are padded by 900 bytes each; the client below is
    // pointed at it.
    vessard::testing::TestBackendOptions options;
    options.session_uri_padding = 900;
    TestBackend signing(options);
    store_backend_token();
    api::ApiClientConfig config;
    config.base_url = signing.base_url();
    auto api = client(config);

    api::BatchRegisterRequest request;
    for (int i = 0; i < 48; ++i) {
        // The ids run from trace-00 to trace-47, each with three files, so 48 × 3 = 144 session
        // URIs are expected.
        const std::string id = fmt::format("trace-{:02}", i);
        request.traces.push_back({"rec-1", "RGB_IMAGES", id,
                                  {{id + "/lossy.mp4", "video/mp4"},
                                   {id + "/lossless.mp4", "video/mp4"},
                                   {id + "/trace.json", "application/json"}},
                                  "h264"});
    }
    auto result = run([&]() -> Task<api::ApiResult<api::BatchRegisterResponse>> {
        std::string org = "org-1";
        // A copy is moved into the call, which leaves `request` unchanged.
        api::BatchRegisterRequest body = request;
        auto r = co_await api->batch_register(std::move(org), std::move(body));
        co_return r;
    });
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_EQ(result->registered_traces.size(), 48u);
    EXPECT_TRUE(result->failed_traces.empty());
    std::size_t uris = 0;
    for (const auto& t : result->registered_traces) {
        ASSERT_EQ(t.upload_session_uris.size(), 3u) << t.trace_id;
        for (const auto& [path, uri] : t.upload_session_uris) {
            // Each URI must be at least as long as the padding, must be one the backend issued,
            // and must be paired with the filepath it was issued for. This shows no URI was cut or
            // swapped in decoding.
            EXPECT_GE(uri.size(), 900u) << path;
            const auto session = signing.session(uri);
            ASSERT_TRUE(session.has_value()) << uri;
            EXPECT_EQ(session->uri, uri);
            EXPECT_EQ(session->filepath, path);
            ++uris;
        }
    }
    EXPECT_EQ(uris, 144u);
    // One request: the large reply came from a single call, not from a repeat.
    EXPECT_EQ(signing.count(Endpoint::BatchRegister), 1u);
}

// Each id is escaped as a single path segment. '/' becomes %2F, the dot segments ".." and "."
// become %2E, '?' and '#' are escaped so nothing lands in a query or fragment, a space becomes
// %20, and '%' itself becomes %25, so "r%2F" is sent as r%252F.
TEST_F(ApiClientTest, IdsTravelAsOneEscapedSegment) {
    struct Case {
        std::string org_id;
        std::string recording_id;
        std::string path;
    };
    const Case cases[] = {
        {"a/b", "r/../../x", "/api/org/a%2Fb/recording/r%2F..%2F..%2Fx/traces-metadata"},
        {"..", ".", "/api/org/%2E%2E/recording/%2E/traces-metadata"},
        {"?x", "#y", "/api/org/%3Fx/recording/%23y/traces-metadata"},
        {"o 1", "r%2F", "/api/org/o%201/recording/r%252F/traces-metadata"},
    };
    store_backend_token();
    auto api = client();
    for (const auto& c : cases) {
        backend.clear_requests();
        auto result = run([&]() -> Task<api::ApiResult<void>> {
            std::string org = c.org_id;
            std::string rec = c.recording_id;
            api::TracesMetadataRequest body;
            auto r = co_await api->traces_metadata(std::move(org), std::move(rec), std::move(body));
            co_return r;
        });
        // The backend routes it as traces-metadata of exactly these ids.
        EXPECT_TRUE(result.has_value()) << c.path << ": " << (result ? "" : result.error().display());
        const auto received = backend.requests();
        ASSERT_EQ(received.size(), 1u) << c.path;
        EXPECT_EQ(received[0].path, c.path);
        // Nothing from the ids reaches the query string.
        EXPECT_EQ(received[0].query, "") << c.path;
    }
}

// A bearer request to another origin is refused before it is sent. Three cases are tried: a full
// URL to a second backend, a completion that rewrites the URL afterwards, and the backend's own
// host and port under https. Neither backend receives anything.
TEST_F(ApiClientTest, TokenNeverLeavesTheBackendOrigin) {
    store_backend_token();
    TestBackend other;
    auto api = client();
    // Sends a GET through send_with_retry. The completion, when given, may edit the built request
    // before it goes out.
    auto send = [&](std::string path, api::ApiClient::Completion complete) {
        return run([&]() -> Task<api::ApiResult<http::Response>> {
            auto p = path;
            auto c = complete;
            auto r = co_await api->send_with_retry(http::Method::Get, std::move(p), std::move(c));
            co_return r;
        });
    };
    const std::string other_url = other.base_url() + "/org/o/recording/start";
    struct Case {
        std::string path;
        api::ApiClient::Completion complete;
    };
    const Case cases[] = {
        {other_url, nullptr},
        {"/org/o/recording/start", [&](http::Request& r) { r.url = other_url; }},
        // Same host, other scheme: http and https are different origins.
        {"https://127.0.0.1:" + std::to_string(backend.port()) + "/api/org/o/recording/start", nullptr},
    };
    for (const auto& c : cases) {
        auto result = send(c.path, c.complete);
        // Each one fails as a Transport error of kind Refused.
        ASSERT_FALSE(result.has_value()) << c.path;
        ASSERT_EQ(result.error().kind(), api::ApiError::Kind::Transport) << c.path;
        EXPECT_EQ(result.error().transport()->kind(), http::HttpError::Kind::Refused) << result.error().display();
    }
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(backend.requests().empty());

    // A full URL on the backend's own origin is fine.
    auto own = send(backend.base_url() + "/status/health", nullptr);
    // A full URL is accepted when its origin matches the backend's.
    EXPECT_TRUE(own.has_value()) << (own ? "" : own.error().display());
}

// A stored token containing CR LF is turned down while the headers are built. The call fails as
// Decode with a fixed text, nothing is sent, no retry delay is taken, and nothing is logged.
TEST_F(ApiClientTest, ControlByteTokenFailsBeforeSending) {
    write_config({{"access_token", "tok\r\nX-Injected: 1"}});
    auto api = client();
    vessard_shared::log::ScopedCapture cap;
    auto result = run([&]() -> Task<api::ApiResult<void>> {
        std::string org = "org-1";
        std::string rec = "rec-1";
        api::ExpectedTraceCountRequest body{1};
        auto r = co_await api->expected_trace_count(std::move(org), std::move(rec), std::move(body));
        co_return r;
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), api::ApiError::Kind::Decode);
    EXPECT_EQ(result.error().display(),
              "failed to decode backend response: bearer token contains invalid header characters");
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(delays.delays().empty());
    EXPECT_TRUE(cap.log().events().empty());
}

// A tab, an empty token and bytes of 0x80 and above pass. LF, CR, NUL, the other control bytes and
// DEL (0x7F) are refused.
TEST_F(ApiClientTest, AuthorizedHeadersByToken) {
    struct Case {
        std::string token;
        bool valid;
    };
    const Case cases[] = {
        {"abc", true},         {"", true},       {"a\tb", true},  {"caf\xC3\xA9", true}, {"\xFF", true},
        {"a\nb", false},       {"a\rb", false},  {std::string("a\0b", 3), false},
        {"\x01", false},       {"\x1F", false},  {"a\x7F", false},
    };
    for (const auto& c : cases) {
        auto auth = std::make_shared<FixedTokenProvider>(c.token);
        auto api = client({}, auth);
        auto headers = run([&]() { return api->authorized_headers(); });
        if (c.valid) {
            ASSERT_TRUE(headers.has_value()) << c.token;
            // A valid token yields exactly one header, Authorization, set to "Bearer " followed by
            // the token, even when the token is empty.
            ASSERT_EQ(headers->fields().size(), 1u);
            EXPECT_EQ(headers->fields()[0].name, "Authorization");
            EXPECT_EQ(headers->fields()[0].value, "Bearer " + c.token);
        } else {
            ASSERT_FALSE(headers.has_value()) << c.token;
            EXPECT_EQ(headers.error().display(),
                      "failed to decode backend response: bearer token contains invalid header characters");
        }
    }
}

TEST_F(ApiClientTest, ApiUrlJoinsBaseAndPath) {
    struct Case {
        std::string base;
        std::string path;
        std::string url;
    };
    const Case cases[] = {
        {"https://b.example/api", "/org/o", "https://b.example/api/org/o"},
        {"https://b.example/api///", "/org/o", "https://b.example/api/org/o"},
        {"https://b.example/api/", "org/o", "https://b.example/api/org/o"},
        {"https://b.example/api", "//org", "https://b.example/api//org"},
        {"https://b.example/api", "https://elsewhere.example/x", "https://elsewhere.example/x"},
        {"https://b.example/api", "http://elsewhere.example/x", "http://elsewhere.example/x"},
        {"https://b.example/api", "HTTPS://elsewhere.example/x", "https://b.example/api/HTTPS://elsewhere.example/x"},
    };
    for (const auto& c : cases) {
        api::ApiClientConfig config;
        config.base_url = c.base;
        auto api = client(config, std::make_shared<FixedTokenProvider>("t"));
        EXPECT_EQ(api->api_url(c.path), c.url) << c.base << " + " << c.path;
    }
}

// The origin is scheme, host and port, with 443 filled in for https. Host case does not matter.
// Each of these counts as another origin: another port, another scheme, a longer host ending in
// the same name, a user part before '@' naming the host, the host only in the path, a non-URL, and
// an empty string.
TEST_F(ApiClientTest, BackendOriginIsSchemeHostAndPort) {
    api::ApiClientConfig config;
    config.base_url = "https://b.example/api";
    auto api = client(config, std::make_shared<FixedTokenProvider>("t"));
    EXPECT_EQ(api->origin(), "https://b.example:443");
    struct Case {
        std::string url;
        bool same;
    };
    const Case cases[] = {
        {"https://b.example/other/path?q=1", true},
        {"https://b.example:443/x", true},
        {"https://B.EXAMPLE/x", true},
        {"https://b.example:8443/x", false},
        {"http://b.example/x", false},
        {"https://b.example.evil.example/x", false},
        {"https://b.example@evil.example/x", false},
        {"https://evil.example/b.example", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(api->is_backend_origin(c.url), c.same) << c.url;
}

TEST_F(ApiClientTest, BaseUrlsThatWouldLeakCredentialsAreRefused) {
    struct Case {
        std::string base;
        bool accepted;
    };
    const Case cases[] = {
        {"https://b.example/api", true},
        {"http://127.0.0.1:8080/api", true},
        {"http://localhost/api", true},
        {"http://[::1]:9/api", true},
        {"http://b.example/api", false},
        {"http://10.0.0.1/api", false},
        {"ftp://b.example/api", false},
        {"file:///etc/passwd", false},
        {"b.example/api", false},
    };
    for (const auto& c : cases) {
        api::ApiClientConfig config;
        config.base_url = c.base;
        auto made = api::ApiClient::create(config, std::make_shared<FixedTokenProvider>("t"));
        EXPECT_EQ(made.has_value(), c.accepted) << c.base;
        if (!made) {
            // A refusal is a Transport error of kind Refused whose text names the base.
            EXPECT_EQ(made.error().kind(), api::ApiError::Kind::Transport) << c.base;
            EXPECT_EQ(made.error().transport()->kind(), http::HttpError::Kind::Refused) << c.base;
            EXPECT_NE(made.error().display().find(c.base), std::string::npos) << made.error().display();
        }
        // build_api_client applies the same rule and reports a refusal as plain text with a fixed
        // prefix.
        auto built = api::build_api_client(c.base, config_path);
        EXPECT_EQ(built.has_value(), c.accepted) << c.base;
        if (!built) {
            EXPECT_TRUE(built.error().starts_with("failed to build api client: ")) << built.error();
        }
    }
}

}  // namespace

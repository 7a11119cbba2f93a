// The retry policy of every JSON call: which replies are retried, how often,
// the one token reload on 401, the back-off delays and the log events.
#include "support.hpp"

#include "vessard_shared/src/log.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

using namespace api_client_test;
namespace log = vessard_shared::log;

// A stop notice: its reply is discarded, so only the status decides.
Task<api::ApiResult<void>> send_stop(const api::ApiClient& client) {
    std::string org = "org-1";
    std::string which = "stop";
    api::RecordingEndRequest body{"rec-1", 1700000000.5};
    // Retries and the single token reload happen inside recording_end, so this one await yields
    // only the outcome of the last attempt.
    auto result = co_await client.recording_end(std::move(org), std::move(which), std::move(body));
    co_return result;
}

// Collects the "attempt" field of each captured event with this message, in log order; an event
// without the field yields "?", so it shows up as a mismatch instead of being dropped.
std::vector<std::string> attempts_of(const log::CapturedLog& captured, std::string_view message) {
    std::vector<std::string> out;
    for (const auto& e : captured.events()) {
        if (e.message == message) out.push_back(e.field("attempt").value_or("?"));
    }
    return out;
}

TEST_F(ApiClientTest, RetryTable) {
    struct Case {
        std::vector<int> replies;  // in order; the backend's default answer (200) after them
        int requests;              // requests the backend sees
        int final_status;          // 0: success
        int retry_warnings;
        int reloads;               // DEBUG "received 401, reloading auth token"
    };
    // Traced for the last row: 503 warns with attempt 1, 401 triggers the reload without a
    // warning, the next 503 warns with attempt 2, and the final 503 ends the call, giving 4
    // requests and a failure carrying "reply 3"; 501 is the only 5xx here that is never retried.
    const Case cases[] = {
        {{503, 503, 503}, 3, 503, 2, 0},
        {{408}, 2, 0, 1, 0},
        {{425}, 2, 0, 1, 0},
        {{429}, 2, 0, 1, 0},
        {{500}, 2, 0, 1, 0},
        {{502}, 2, 0, 1, 0},
        {{504, 504}, 3, 0, 2, 0},
        {{501}, 1, 501, 0, 0},
        {{400}, 1, 400, 0, 0},
        {{404}, 1, 404, 0, 0},
        {{409}, 1, 409, 0, 0},
        {{401}, 2, 0, 0, 1},
        {{401, 401}, 2, 401, 0, 1},
        {{503, 401, 503, 503}, 4, 503, 2, 1},
    };
    // One client serves every row, and the {401} row is followed by rows that reload again, so the
    // one-reload limit is counted per call rather than per client.
    store_backend_token();
    auto api = client();
    for (const auto& c : cases) {
        std::string label;
        for (int s : c.replies) label += std::to_string(s) + " ";
        // Without both clears, request counts and unconsumed scripted replies from the previous
        // row would leak into this one.
        backend.clear_requests();
        backend.clear_scripts();
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            // Each scripted reply is used once, in order; after the last one the backend falls
            // back to its default 200.
            backend.script(Endpoint::RecordingStop, Reply::status(c.replies[i], "reply " + std::to_string(i)));
        }
        // The capture lives only for this loop iteration, so each row sees just its own log
        // events.
        log::ScopedCapture cap;
        // The delay recorder is never cleared between rows, so only its growth during this call is
        // compared.
        const auto before = delays.delays().size();
        auto result = run([&]() { return send_stop(*api); });

        EXPECT_EQ(backend.count(Endpoint::RecordingStop), static_cast<std::size_t>(c.requests)) << label;
        if (c.final_status == 0) {
            EXPECT_TRUE(result.has_value()) << label << (result ? "" : result.error().display());
        } else {
            ASSERT_FALSE(result.has_value()) << label;
            ASSERT_EQ(result.error().kind(), api::ApiError::Kind::Status) << label;
            EXPECT_EQ(result.error().status()->status, c.final_status) << label;
            // The text of the last reply, not of an earlier one.
            EXPECT_EQ(result.error().status()->body, "reply " + std::to_string(c.replies.size() - 1)) << label;
        }
        std::vector<std::string> expected_attempts;
        for (int i = 1; i <= c.retry_warnings; ++i) expected_attempts.push_back(std::to_string(i));
        EXPECT_EQ(attempts_of(cap.log(), "retrying after retryable status"), expected_attempts) << label;
        EXPECT_EQ(attempts_of(cap.log(), "received 401, reloading auth token").size(),
                  static_cast<std::size_t>(c.reloads))
            << label;
        // Exactly one back-off delay per retry warning; the {401} row shows that a token reload
        // adds no delay.
        EXPECT_EQ(delays.delays().size() - before, static_cast<std::size_t>(c.retry_warnings)) << label;
    }
}

TEST_F(ApiClientTest, RetryWarningNamesUrlStatusAndAttemptInOrder) {
    store_backend_token();
    auto api = client();
    // Two scripted 503s and then the default 200, so the call succeeds on its third request after
    // two delays.
    backend.script(Endpoint::RecordingStop, Reply::status(503), 2);
    log::ScopedCapture cap;
    auto result = run([&]() { return send_stop(*api); });
    ASSERT_TRUE(result.has_value());

    auto warning = cap.log().find("retrying after retryable status");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->level, log::Level::Warn);
    EXPECT_EQ(warning->target, "vessard::api::client");
    // The field count and order are pinned: url, then status, then attempt.
    ASSERT_EQ(warning->fields.size(), 3u);
    EXPECT_EQ(warning->fields[0].key, "url");
    EXPECT_EQ(warning->fields[0].value, backend.base_url() + "/org/org-1/recording/stop");
    EXPECT_EQ(warning->fields[1].key, "status");
    EXPECT_EQ(warning->fields[1].value, "503");
    EXPECT_EQ(warning->fields[2].key, "attempt");
    EXPECT_EQ(warning->fields[2].value, "1");

    // First retry waits 500..1000 ms, the second 1000..2000 ms.
    const auto waited = delays.delays();
    ASSERT_EQ(waited.size(), 2u);
    EXPECT_GE(waited[0], 500ms);
    EXPECT_LE(waited[0], 1000ms);
    EXPECT_GE(waited[1], 1000ms);
    EXPECT_LE(waited[1], 2000ms);
}

TEST_F(ApiClientTest, TimeoutOnEveryAttemptIsRetriedThenTransport) {
    store_backend_token();
    api::ApiClientConfig config;
    // The timeout applies to each attempt: a reply that stalls on every try gives 3 requests, the
    // same attempt limit as the 503 rows.
    config.request_timeout = 300ms;
    auto api = client(config);
    backend.script(Endpoint::RecordingStop, Reply::normal().stall(), TestBackend::kAlways);
    log::ScopedCapture cap;
    auto result = run([&]() { return send_stop(*api); });

    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), api::ApiError::Kind::Transport);
    EXPECT_TRUE(result.error().transport()->is_timeout()) << result.error().display();
    EXPECT_EQ(backend.count(Endpoint::RecordingStop), 3u);
    EXPECT_EQ(attempts_of(cap.log(), "retrying after transport error"), (std::vector<std::string>{"1", "2"}));
    auto warning = cap.log().find("retrying after transport error");
    ASSERT_TRUE(warning.has_value());
    ASSERT_EQ(warning->fields.size(), 3u);
    EXPECT_EQ(warning->fields[0].key, "url");
    EXPECT_EQ(warning->fields[1].key, "error");
    // The error text must not be empty, but its wording is not pinned.
    EXPECT_FALSE(warning->fields[1].value.empty());
    EXPECT_EQ(warning->fields[2].key, "attempt");
}

TEST_F(ApiClientTest, ReplyStalledMidBodyEndsWithTimeout) {
    store_backend_token();
    api::ApiClientConfig config;
    config.request_timeout = 300ms;
    auto api = client(config);
    // A 200 reply that stalls part-way must still time out, so the timeout covers reading the body
    // and not just the start of the reply.
    backend.script(Endpoint::RecordingStart, Reply::json(200, {{"id", "rec-1"}}).stall_after(3));
    auto result = run([&]() { return start_recording(*api); });
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), api::ApiError::Kind::Transport);
    EXPECT_TRUE(result.error().transport()->is_timeout()) << result.error().display();
}

TEST_F(ApiClientTest, ConnectionRefusedIsRetriedThenTransport) {
    store_backend_token();
    auto api = client();
    // With connections refused, the error is classed as a connect failure and retried twice, each
    // retry with a back-off delay.
    backend.go_down(vessard::testing::Outage::Refuse);
    log::ScopedCapture cap;
    auto result = run([&]() { return send_stop(*api); });

    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), api::ApiError::Kind::Transport);
    EXPECT_TRUE(result.error().transport()->is_connect()) << result.error().display();
    EXPECT_EQ(attempts_of(cap.log(), "retrying after transport error"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(delays.delays().size(), 2u);
}

TEST_F(ApiClientTest, BrokenReplyIsNotRetried) {
    store_backend_token();
    auto api = client();
    // Although the reset reply is scripted for every request, only one request is made: unlike a
    // timeout or a refused connection, a broken reply is never retried and causes no delay.
    backend.script(Endpoint::RecordingStop, Reply::reset(), TestBackend::kAlways);
    log::ScopedCapture cap;
    auto result = run([&]() { return send_stop(*api); });

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), api::ApiError::Kind::Transport);
    EXPECT_EQ(backend.count(Endpoint::RecordingStop), 1u);
    EXPECT_FALSE(cap.log().contains("retrying after transport error"));
    EXPECT_TRUE(delays.delays().empty());
}

TEST_F(ApiClientTest, FinalFailureTextIsCappedAndLossy) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // 200 KiB of body must come back as exactly 64 KiB, and invalid bytes must become U+FFFD (EF
    // BF BD in UTF-8), one per bad byte.
    const std::string huge(200 * 1024, 'x');
    const Case cases[] = {
        {"bad \xff\xfe bytes", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
        {huge, std::string(64 * 1024, 'x')},
        {"", ""},
    };
    store_backend_token();
    auto api = client();
    for (const auto& c : cases) {
        // 400 is not retried, so each row uses exactly its one scripted reply.
        backend.script(Endpoint::RecordingStop, Reply::status(400, c.body));
        auto result = run([&]() { return send_stop(*api); });
        ASSERT_FALSE(result.has_value());
        ASSERT_EQ(result.error().kind(), api::ApiError::Kind::Status) << result.error().display();
        EXPECT_EQ(result.error().status()->body, c.expected);
    }
    backend.script(Endpoint::RecordingStop, Reply::status(404, "no such recording"));
    auto result = run([&]() { return send_stop(*api); });
    ASSERT_FALSE(result.has_value());
    // The display text adds the reason phrase for the status before the body; the debug form
    // quotes the body.
    EXPECT_EQ(result.error().display(), "backend responded with HTTP 404 Not Found: no such recording");
    EXPECT_EQ(result.error().debug(), "Status { status: 404, body: \"no such recording\" }");
}

TEST_F(ApiClientTest, BackoffDelays) {
    struct Case {
        std::chrono::milliseconds max_backoff;
        std::uint32_t retry;
        std::chrono::milliseconds low, high;
    };
    // The ceiling is 2^(retry-1) seconds, limited by the cap, and each draw falls between half the
    // ceiling and the full ceiling. For example, retry 6 gives 32 s, which the 30 s cap reduces to
    // 15..30 s. Huge retry numbers also hit the cap. A zero cap acts as 1 s, and 1999 ms is cut
    // down to 1 s, so retry 2 stays at 0.5..1 s.
    const Case cases[] = {
        {30s, 1, 500ms, 1000ms},
        {30s, 2, 1000ms, 2000ms},
        {30s, 3, 2000ms, 4000ms},
        {30s, 5, 8000ms, 16000ms},
        {30s, 6, 15000ms, 30000ms},   // 32 s is over the cap
        {30s, 65, 15000ms, 30000ms},  // an exponent of 64 or more
        {30s, 4000000000u, 15000ms, 30000ms},
        {0s, 1, 500ms, 1000ms},       // no cap counts as 1 s
        {0s, 3, 500ms, 1000ms},
        {1999ms, 2, 500ms, 1000ms},   // whole seconds only
        {3s, 2, 1000ms, 2000ms},
    };
    for (const auto& c : cases) {
        api::ApiClientConfig config;
        config.max_backoff = c.max_backoff;
        // backoff_delay calls no endpoint, so a fixed token provider is enough here and no backend
        // token is stored.
        auto api = client(config, std::make_shared<FixedTokenProvider>("t"));
        // The jitter follows the wall clock: look at several draws.
        for (int i = 0; i < 20; ++i) {
            // Both bounds are inclusive, and every one of the 20 draws must fall within them.
            const auto d = api->backoff_delay(c.retry);
            EXPECT_GE(d, c.low) << c.max_backoff.count() << " ms, retry " << c.retry;
            EXPECT_LE(d, c.high) << c.max_backoff.count() << " ms, retry " << c.retry;
        }
    }
}

}  // namespace

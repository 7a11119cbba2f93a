// The file-backed token provider: where the token comes from, the key
// exchange, the cache and its reload, the lock across the exchange, and the
// provider's error texts.
#include "support.hpp"

#include "vessard/src/runtime/task_group.hpp"

#include <fmt/format.h>

namespace {

using namespace api_client_test;

// Awaits the provider's access_token once and returns its result, so each test can drive the
// provider through run().
Task<api::AuthResult<std::string>> token_of(api::AuthProvider& auth) {
    auto token = co_await auth.access_token();
    co_return token;
}

// With both fields in the config, access_token is returned exactly as stored and no verify-api-key
// exchange is made.
TEST_F(ApiClientTest, StoredTokenWinsOverTheApiKey) {
    write_config({{"api_key", backend.api_key()}, {"access_token", "stored-token"}});
    auto auth = provider();
    auto token = run([&]() { return token_of(*auth); });
    ASSERT_TRUE(token.has_value()) << token.error().display();
    EXPECT_EQ(*token, "stored-token");
    EXPECT_EQ(backend.count(Endpoint::VerifyApiKey), 0u);
}

// An empty access_token string counts as present, not missing. It is returned as the token instead
// of being reported as a Missing error, even with api_key null.
TEST_F(ApiClientTest, EmptyStoredTokenIsAToken) {
    write_config({{"access_token", ""}, {"api_key", nullptr}});
    auto auth = provider();
    auto token = run([&]() { return token_of(*auth); });
    ASSERT_TRUE(token.has_value()) << token.error().display();
    EXPECT_EQ(*token, "");
}

// Two calls on one provider make a single exchange; the second is answered from the cache.
TEST_F(ApiClientTest, ApiKeyIsExchangedOnceAndCached) {
    write_config({{"api_key", backend.api_key()}, {"current_org_id", "org-1"}});
    // Trailing slashes of the base URL are not doubled into the exchange URL.
    auto auth = provider(backend.base_url() + "//");
    auto first = run([&]() { return token_of(*auth); });
    auto second = run([&]() { return token_of(*auth); });
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(*first, backend.access_token());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);

    // The exchange is a JSON POST carrying only the api key, sent without any Authorization
    // header.
    const auto exchanges = backend.requests_to(Endpoint::VerifyApiKey);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].method, "POST");
    EXPECT_EQ(exchanges[0].path, "/api/auth/verify-api-key");
    EXPECT_EQ(exchanges[0].body, R"({"api_key":"test-api-key"})");
    EXPECT_EQ(exchanges[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(exchanges[0].header("Authorization").has_value());
}

// The first call exchanges the key. After the backend rotates its token, the second call's first
// request is rejected with 401. The provider then reloads and exchanges again, and the request is
// repeated with the new token.
TEST_F(ApiClientTest, RejectedTokenIsReloadedAndTheKeyExchangedAgain) {
    write_config({{"api_key", backend.api_key()}});
    auto api = client();
    auto call = [&]() -> Task<api::ApiResult<void>> {
        std::string org = "org-1";
        std::string rec = "rec-1";
        api::ExpectedTraceCountRequest body{3};
        auto r = co_await api->expected_trace_count(std::move(org), std::move(rec), std::move(body));
        co_return r;
    };
    ASSERT_TRUE(run(call).has_value());
    backend.set_access_token("rotated-token");
    auto result = run(call);
    ASSERT_TRUE(result.has_value()) << result.error().display();

    EXPECT_EQ(backend.count(Endpoint::VerifyApiKey), 2u);
    const auto calls = backend.requests_to(Endpoint::ExpectedTraceCount);
    // Three requests in all: one for the first call, and two for the second (the rejected one and
    // its repeat).
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].status, 401);
    EXPECT_EQ(calls[2].bearer(), "rotated-token");
    EXPECT_TRUE(delays.delays().empty());  // a 401 is not a retry
}

// A stored token rejected with 401 is reloaded from the same file, so the repeat carries the same
// token. The second 401 is then returned as a Status error.
TEST_F(ApiClientTest, StoredTokenRejectedTwiceFailsWithTheSecond401) {
    write_config({{"access_token", "stale"}, {"api_key", backend.api_key()}});
    auto api = client();
    auto result = run([&]() -> Task<api::ApiResult<void>> {
        std::string org = "org-1";
        std::string rec = "rec-1";
        api::TracesMetadataRequest body;
        auto r = co_await api->traces_metadata(std::move(org), std::move(rec), std::move(body));
        co_return r;
    });
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), api::ApiError::Kind::Status);
    EXPECT_EQ(result.error().status()->status, 401);
    EXPECT_EQ(backend.count(Endpoint::TracesMetadata), 2u);
    EXPECT_EQ(backend.count(Endpoint::VerifyApiKey), 0u);  // the stored token is never replaced by an exchange
}

TEST_F(ApiClientTest, ConcurrentCallersShareOneExchange) {
    write_config({{"api_key", backend.api_key()}});
    // The exchange reply is held back 150 ms so that all eight callers ask while it is still in
    // flight.
    backend.script(Endpoint::VerifyApiKey, Reply::normal().delayed(150ms));
    auto auth = provider();
    constexpr int kCallers = 8;
    auto tokens = run([&]() -> Task<std::vector<std::string>> {
        std::vector<vessard::runtime::JoinHandle<api::AuthResult<std::string>>> handles;
        for (int i = 0; i < kCallers; ++i) {
            // Each spawned task captures its own copy of the shared provider pointer.
            handles.push_back(vessard::runtime::spawn([auth]() { return token_of(*auth); }));
        }
        std::vector<std::string> out;
        for (auto& h : handles) {
            auto joined = co_await h.join();
            // A failed join or a failed token becomes "<failed>", so the comparison below shows
            // which caller failed.
            out.push_back(joined && *joined ? **joined : std::string("<failed>"));
        }
        co_return out;
    });
    EXPECT_EQ(tokens, std::vector<std::string>(kCallers, backend.access_token()));
    // Later callers wait for the first exchange's result instead of starting exchanges of their
    // own.
    EXPECT_EQ(backend.count(Endpoint::VerifyApiKey), 1u);
}

// A provider made before the config file exists fails with Io. The same provider reads the file
// once it appears, so the failed read was not cached.
TEST_F(ApiClientTest, ConfigFileCreatedLaterIsPickedUpWithoutRestart) {
    auto auth = provider();
    auto missing = run([&]() { return token_of(*auth); });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), api::AuthError::Kind::Io);

    write_config({{"api_key", backend.api_key()}});
    auto token = run([&]() { return token_of(*auth); });
    ASSERT_TRUE(token.has_value()) << token.error().display();
    EXPECT_EQ(*token, backend.access_token());
}

TEST_F(ApiClientTest, ProviderErrorTexts) {
    struct Case {
        const char* name;
        std::string config;        // empty: no file
        std::function<void()> script;
        api::AuthError::Kind kind;
        std::string display;       // with {path} and {url}
        bool has_cause;
    };
    // The exchange URL as the error texts name it.
    const std::string url = backend.base_url() + "/auth/verify-api-key";
    const std::string key_config = nlohmann::json{{"api_key", backend.api_key()}}.dump();
    // The body is 4095 'a's, a two-byte pair, then 100 'b's. The expected 403 text ends with the
    // 4095 'a's, so the shown body stops before the pair rather than between its two bytes.
    // Nothing after the pair is kept.
    const std::string long_body = std::string(4095, 'a') + "\xC3\xA9" + std::string(100, 'b');
    const Case cases[] = {
        {"no file", "", [] {}, api::AuthError::Kind::Io,
         "failed to read auth config {path}: No such file or directory (os error 2)", true},
        {"not json", "{\"api_key\": ", [] {}, api::AuthError::Kind::Parse,
         "failed to parse auth config {path}: ", true},
        {"empty object", "{}", [] {}, api::AuthError::Kind::Missing,
         "auth config {path} is missing an access token", false},
        {"both null", R"({"api_key": null, "access_token": null})", [] {}, api::AuthError::Kind::Missing,
         "auth config {path} is missing an access token", false},
        {"exchange refused", key_config, [&] { backend.go_down(vessard::testing::Outage::Refuse); },
         api::AuthError::Kind::ExchangeTransport, "verify-api-key request to {url} failed: ", true},
        {"exchange 403", key_config, [&] { backend.script(Endpoint::VerifyApiKey, Reply::status(403, long_body)); },
         api::AuthError::Kind::ExchangeStatus,
         "verify-api-key at {url} returned HTTP 403 Forbidden: " + std::string(4095, 'a'), false},
        {"exchange without token", key_config,
         [&] { backend.script(Endpoint::VerifyApiKey, Reply::json(200, nlohmann::json::object())); },
         api::AuthError::Kind::ExchangeMissingToken, "verify-api-key at {url} returned no access_token", false},
        {"exchange with null token", key_config,
         [&] { backend.script(Endpoint::VerifyApiKey, Reply::status(200, R"({"access_token":null})")); },
         api::AuthError::Kind::ExchangeMissingToken, "verify-api-key at {url} returned no access_token", false},
        {"exchange reply not json", key_config,
         [&] { backend.script(Endpoint::VerifyApiKey, Reply::status(200, "<html>")); },
         api::AuthError::Kind::ExchangeTransport, "verify-api-key request to {url} failed: ", true},
    };
    // Each case starts over: no config file unless the case has one, the backend up with no
    // scripts, then the case's own script and a fresh provider.
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(config_path, ec);
        if (!c.config.empty()) write_config_bytes(c.config);
        backend.come_up();
        backend.clear_scripts();
        c.script();
        auto auth = provider();
        auto token = run([&]() { return token_of(*auth); });
        ASSERT_FALSE(token.has_value()) << c.name;
        const auto& error = token.error();
        EXPECT_EQ(error.kind(), c.kind) << c.name;
        // fmt::runtime is needed because the pattern is a runtime string. The named arguments fill
        // in {path} and {url}.
        const std::string expected =
            fmt::format(fmt::runtime(c.display), fmt::arg("path", config_path.string()), fmt::arg("url", url));
        // Texts ending in ": " carry the cause after it.
        if (expected.ends_with(": ")) {
            EXPECT_TRUE(error.display().starts_with(expected)) << c.name << ": " << error.display();
            EXPECT_GT(error.display().size(), expected.size()) << c.name;
        } else {
            EXPECT_EQ(error.display(), expected) << c.name;
        }
        // Whether a cause is present is checked against the table. When one is present, it is the
        // tail of the displayed text.
        EXPECT_EQ(error.cause().has_value(), c.has_cause) << c.name;
        if (error.cause()) {
            EXPECT_TRUE(error.display().ends_with(*error.cause())) << c.name;
        }
    }
}

// Each unusable file is rejected with the listed kind. Neither the displayed text nor the debug
// text of the error contains the marker value written into the file.
TEST_F(ApiClientTest, UnusableConfigFilesGiveErrorsWithoutTheSecrets) {
    struct Case {
        const char* name;
        std::string bytes;
        api::AuthError::Kind kind;
        std::string cause;  // empty: any
    };
    // The pad of 2 << 20 = 2,097,152 spaces takes the last file over 1 MiB, and it fails as Io
    // with errno 27 rather than as a parse error. The other files all fail as Parse, a repeated
    // key included.
    const Case cases[] = {
        {"not UTF-8", "{\"access_token\": \"sekret\xff\xfe\"}", api::AuthError::Kind::Parse, ""},
        {"a bare text", "\"sekret\"", api::AuthError::Kind::Parse, ""},
        {"a number", "1234567", api::AuthError::Kind::Parse, ""},
        {"key twice", R"({"api_key": "sekret", "api_key": "sekret2"})", api::AuthError::Kind::Parse, ""},
        {"token not a text", R"({"access_token": ["sekret"]})", api::AuthError::Kind::Parse, ""},
        {"trailing garbage", R"({"access_token": "sekret"} sekret)", api::AuthError::Kind::Parse, ""},
        {"deep nesting", std::string(100000, '[') + "\"sekret\"", api::AuthError::Kind::Parse, ""},
        {"over 1 MiB", R"({"access_token": "sekret", "pad": ")" + std::string(2 << 20, ' ') + "\"}",
         api::AuthError::Kind::Io, "File too large (os error 27)"},
    };
    for (const auto& c : cases) {
        write_config_bytes(c.bytes);
        auto auth = provider();
        auto token = run([&]() { return token_of(*auth); });
        ASSERT_FALSE(token.has_value()) << c.name;
        EXPECT_EQ(token.error().kind(), c.kind) << c.name << ": " << token.error().display();
        // An empty expected cause accepts any cause.
        if (!c.cause.empty()) {
            EXPECT_EQ(token.error().cause(), c.cause) << c.name;
        }
        EXPECT_EQ(token.error().display().find("sekret"), std::string::npos)
            << c.name << ": " << token.error().display();
        EXPECT_EQ(token.error().debug().find("sekret"), std::string::npos) << c.name;
    }

    // A directory in place of the file.
    std::error_code ec;
    // A directory at the config path fails the read with errno 21, and the text names the path.
    fs::remove(config_path, ec);
    fs::create_directories(config_path);
    auto auth = provider();
    auto token = run([&]() { return token_of(*auth); });
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().display(),
              fmt::format("failed to read auth config {}: Is a directory (os error 21)", config_path.string()));
}

// A 503 from the exchange fails the call with ExchangeStatus and leaves nothing cached. The next
// call exchanges again, and its success shows the scripted 503 answered only the first exchange.
TEST_F(ApiClientTest, FailedFetchLeavesTheCacheEmpty) {
    write_config({{"api_key", backend.api_key()}});
    backend.script(Endpoint::VerifyApiKey, Reply::status(503));
    auto auth = provider();
    auto failed = run([&]() { return token_of(*auth); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), api::AuthError::Kind::ExchangeStatus);
    auto token = run([&]() { return token_of(*auth); });
    ASSERT_TRUE(token.has_value()) << token.error().display();
    EXPECT_EQ(backend.count(Endpoint::VerifyApiKey), 2u);
}

}  // namespace

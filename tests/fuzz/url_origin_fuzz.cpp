// Fuzz target: URLs from replies and the notification stream, and ids that
// become path segments. Input: a URL, LF, an id.
//
// - An origin is its own origin and parses to the same parts.
// - A URL the HTTP layer lets through is https, or plain http to a loopback
//   host.
// - The client's origin check (whether a URL may receive the token) passes
//   only URLs whose scheme, host and port are the backend's.
// - An id becomes one path segment: unreserved bytes and %XX escapes that
//   decode to the id, never a dot segment, so an endpoint path built with it
//   parses to exactly that path on the backend's origin.
#include "tests/fuzz/fuzz_input.hpp"
#include "tests/support/fixed_token.hpp"
#include "vessard/src/api/client.hpp"
#include "vessard/src/api/http/url.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace api = vessard::api;
namespace http = vessard::api::http;
using fuzz_support::require;

namespace {

constexpr const char* kBackendBase = "https://api.vessard.test:8443/v1/";
constexpr const char* kBackendHost = "api.vessard.test";
constexpr std::uint16_t kBackendPort = 8443;

// Built on the first input, not before: the fuzzer forks its runs after
// start-up, and the runtime's threads would not survive the fork.
const api::ApiClient& backend_client() {
    static vessard::runtime::Runtime runtime{1};
    static const std::shared_ptr<api::ApiClient> client = [] {
        api::ApiClientConfig config;
        config.base_url = kBackendBase;
        auto made = api::ApiClient::create(config, std::make_shared<testkit::FixedTokenProvider>("token"));
        require(made.has_value());
        return std::move(*made);
    }();
    return *client;
}

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void check_url(std::string_view url, const api::ApiClient& client) {
    const auto parts = http::parse_url(url);
    const auto origin = http::url_origin(url);
    require(parts.has_value() == origin.has_value());
    if (origin) {
        require(http::url_origin(*origin) == origin);
        const auto again = http::parse_url(*origin);
        require(again && again->scheme == parts->scheme && again->host == parts->host && again->port == parts->port);
    }
    if (http::check_url_allowed(url)) {
        require(parts.has_value());
        require(parts->scheme == "https" || (parts->scheme == "http" && http::is_loopback_host(parts->host)));
    }
    if (client.is_backend_origin(url)) {
        require(parts && parts->scheme == "https" && parts->host == kBackendHost && parts->port == kBackendPort);
    }
}

void check_segment(std::string_view id, const api::ApiClient& client) {
    const std::string segment = api::path_segment(id);
    require(!segment.empty() || id.empty());
    require(segment != "." && segment != "..");
    std::string decoded;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            require(unreserved(segment[i]));
            decoded.push_back(segment[i]);
            continue;
        }
        require(i + 2 < segment.size());
        const int high = hex_value(segment[i + 1]);
        const int low = hex_value(segment[i + 2]);
        require(high >= 0 && low >= 0);
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    require(decoded == id);

    if (id.empty()) return;
    const std::string path = "/org/" + segment + "/recording";
    const std::string url = client.api_url(path);
    require(client.is_backend_origin(url));
    const auto handle = http::detail::parse_curl_url(url);
    require(handle != nullptr);
    char* parsed = nullptr;
    require(curl_url_get(handle.get(), CURLUPART_PATH, &parsed, 0) == CURLUE_OK && parsed != nullptr);
    const std::string parsed_path(parsed);
    curl_free(parsed);
    require(parsed_path == "/v1" + path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_support::FuzzInput input(data, size);
    const std::string_view url = input.until('\n');
    const std::string_view id = input.rest();
    const api::ApiClient& client = backend_client();
    check_url(url, client);
    check_segment(id, client);
    return 0;
}

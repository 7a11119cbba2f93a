/*
 * Provides bearer tokens from a config file and formats their errors. access_token holds a
 * one-permit semaphore and returns the cached token if there is one. Otherwise load_token reads
 * the file on a blocking thread, decodes it, and either returns the stored access token or
 * exchanges the API key with a POST to the verify-api-key endpoint. Only a successful result is
 * cached. reload takes the same permit and drops the cache, so the next access_token reads the
 * file again. AuthError's display, debug and cause each dispatch on the variant's alternative.
 */
#include "vessard/src/api/auth.hpp"

#include "vessard/src/api/config_file.hpp"
#include "vessard/src/api/records.hpp"
#include "vessard/src/api/reply_body.hpp"
#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/semaphore.hpp"
#include "vessard_shared/src/config/text.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

namespace vessard::api {

namespace fs = std::filesystem;
using runtime::Task;
using vessard_shared::config::text::debug_quoted;

namespace {

// Appended after trailing slashes are trimmed from the base URL.
constexpr const char* kVerifyApiKeyPath = "/auth/verify-api-key";
// The part of a refused exchange's reply kept in the error.
constexpr std::size_t kExchangeBodyCap = 4096;
// Set as the HTTP client's total timeout in create, so it bounds every exchange.
constexpr std::chrono::seconds kExchangeTimeout{30};

std::string trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

}  // namespace

// --- AuthError -------------------------------------------------------------

std::string AuthError::display() const {
    // One overload per alternative, so adding an alternative to Value without adding an overload
    // here fails to compile.
    struct Visitor {
        std::string operator()(const Io& e) const {
            return fmt::format("failed to read auth config {}: {}", e.path.string(), e.source);
        }
        std::string operator()(const Parse& e) const {
            return fmt::format("failed to parse auth config {}: {}", e.path.string(), e.source);
        }
        std::string operator()(const Missing& e) const {
            return fmt::format("auth config {} is missing an access token", e.path.string());
        }
        std::string operator()(const ExchangeTransport& e) const {
            return fmt::format("verify-api-key request to {} failed: {}", e.url, e.source);
        }
        std::string operator()(const ExchangeStatus& e) const {
            // Display shows the status text, while debug prints the raw number.
            return fmt::format("verify-api-key at {} returned HTTP {}: {}", e.url, http::status_text(e.status),
                               e.body);
        }
        std::string operator()(const ExchangeMissingToken& e) const {
            return fmt::format("verify-api-key at {} returned no access_token", e.url);
        }
    };
    return std::visit(Visitor{}, value_);
}

std::string AuthError::debug() const {
    struct Visitor {
        std::string operator()(const Io& e) const {
            return fmt::format("Io {{ path: {}, source: {} }}", debug_quoted(e.path.string()), debug_quoted(e.source));
        }
        std::string operator()(const Parse& e) const {
            return fmt::format("Parse {{ path: {}, source: {} }}", debug_quoted(e.path.string()),
                               debug_quoted(e.source));
        }
        std::string operator()(const Missing& e) const {
            return fmt::format("Missing {{ path: {} }}", debug_quoted(e.path.string()));
        }
        std::string operator()(const ExchangeTransport& e) const {
            return fmt::format("ExchangeTransport {{ url: {}, source: {} }}", debug_quoted(e.url),
                               debug_quoted(e.source));
        }
        std::string operator()(const ExchangeStatus& e) const {
            return fmt::format("ExchangeStatus {{ url: {}, status: {}, body: {} }}", debug_quoted(e.url), e.status,
                               debug_quoted(e.body));
        }
        std::string operator()(const ExchangeMissingToken& e) const {
            return fmt::format("ExchangeMissingToken {{ url: {} }}", debug_quoted(e.url));
        }
    };
    return std::visit(Visitor{}, value_);
}

// Only the three alternatives that carry a source report a cause. ExchangeStatus's body is not
// treated as one.
std::optional<std::string> AuthError::cause() const {
    if (const auto* e = std::get_if<Io>(&value_)) return e->source;
    if (const auto* e = std::get_if<Parse>(&value_)) return e->source;
    if (const auto* e = std::get_if<ExchangeTransport>(&value_)) return e->source;
    return std::nullopt;
}

// --- FileAuthProvider ------------------------------------------------------

struct FileAuthProvider::Impl {
    fs::path config_path;
    std::string base_url;
    std::shared_ptr<http::Client> http;
    // One permit, handed out in request order; held across the file read and
    // the key exchange, and guards `cached_token`.
    std::shared_ptr<runtime::Semaphore> token_lock = runtime::Semaphore::create(1);
    // Set only after a successful load. Errors are not cached, so the next call tries again.
    std::optional<std::string> cached_token;

    Task<AuthResult<std::string>> load_token();
    Task<AuthResult<std::string>> exchange_api_key(std::string api_key);
};

// The only failure here is creating the HTTP client. It is reported as ExchangeTransport with an
// empty url, since no request was made.
AuthResult<std::shared_ptr<FileAuthProvider>> FileAuthProvider::create(fs::path config_path, std::string base_url) {
    http::ClientSettings settings;
    settings.total_timeout = kExchangeTimeout;
    auto client = http::Client::create(settings);
    if (!client) return std::unexpected(AuthError(AuthError::ExchangeTransport{"", client.error().display()}));
    auto impl = std::make_unique<Impl>();
    impl->config_path = std::move(config_path);
    impl->base_url = std::move(base_url);
    impl->http = std::move(*client);
    // Plain new is used because the constructor is private and make_shared cannot reach it.
    return std::shared_ptr<FileAuthProvider>(new FileAuthProvider(std::move(impl)));
}

FileAuthProvider::FileAuthProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileAuthProvider::~FileAuthProvider() = default;

// The permit is held across the whole load, including the network exchange. Concurrent callers
// therefore wait in turn and at most one load runs, and once it succeeds the rest are served from
// the cache.
Task<AuthResult<std::string>> FileAuthProvider::access_token() {
    auto permit = co_await impl_->token_lock->acquire();
    if (impl_->cached_token) co_return *impl_->cached_token;
    auto token = co_await impl_->load_token();
    if (token) impl_->cached_token = *token;
    co_return token;
}

// Waits for any in-flight load to finish first, so a load that completes and caches its token
// cannot refill the cache after this reset.
Task<AuthResult<void>> FileAuthProvider::reload() {
    auto permit = co_await impl_->token_lock->acquire();
    impl_->cached_token.reset();
    co_return AuthResult<void>{};
}

Task<AuthResult<std::string>> FileAuthProvider::Impl::load_token() {
    // The path is copied into the job so the blocking thread never refers to Impl.
    std::function<std::expected<std::string, std::string>()> job = [path = config_path] {
        return read_config_file(path);
    };
    // There are two layers of failure: `read` fails if spawn_blocking itself fails, and `*read`
    // fails if read_config_file fails. Both are reported as Io.
    auto read = co_await runtime::spawn_blocking(std::move(job));
    if (!read) co_return std::unexpected(AuthError(AuthError::Io{config_path, read.error().display()}));
    if (!*read) co_return std::unexpected(AuthError(AuthError::Io{config_path, std::move(read->error())}));

    auto config = decode_auth_config(**read);
    if (!config) co_return std::unexpected(AuthError(AuthError::Parse{config_path, std::move(config.error().message)}));
    // A stored access token takes precedence, so when the file has both, the API key is never
    // exchanged.
    if (config->access_token) co_return std::move(*config->access_token);
    if (config->api_key) {
        // The exchanged token is not written back to the file; it is only cached in memory by
        // access_token.
        auto exchanged = co_await exchange_api_key(std::move(*config->api_key));
        co_return exchanged;
    }
    co_return std::unexpected(AuthError(AuthError::Missing{config_path}));
}

Task<AuthResult<std::string>> FileAuthProvider::Impl::exchange_api_key(std::string api_key) {
    const std::string url = trim_trailing_slashes(base_url) + kVerifyApiKeyPath;
    http::Request request;
    request.method = http::Method::Post;
    request.url = url;
    request.headers.add("Content-Type", "application/json");
    request.body = http::Body::copy_of(to_json(VerifyApiKeyRequest{std::move(api_key)}));

    auto opened = co_await http->open_stream(std::move(request));
    if (!opened) co_return std::unexpected(AuthError(AuthError::ExchangeTransport{url, opened.error().display()}));
    http::ResponseStream reply = std::move(*opened);
    const int status = reply.status();
    // A non-2xx reply has its body read as text, capped at 4096 bytes, and kept in the error for
    // display.
    if (status < 200 || status > 299) {
        auto body = co_await read_reply_text(reply, kExchangeBodyCap);
        co_return std::unexpected(AuthError(AuthError::ExchangeStatus{url, status, std::move(body)}));
    }
    // A body that fails to read or decode on a 2xx reply is also reported as ExchangeTransport.
    auto body = co_await read_reply_body(reply, kReplyBodyCap);
    if (!body) co_return std::unexpected(AuthError(AuthError::ExchangeTransport{url, body.error().display()}));
    auto decoded = decode_verify_api_key_response(*body);
    if (!decoded) {
        co_return std::unexpected(AuthError(AuthError::ExchangeTransport{url, std::move(decoded.error().message)}));
    }
    // A reply that decodes but has no token gets its own kind.
    if (!decoded->access_token) co_return std::unexpected(AuthError(AuthError::ExchangeMissingToken{url}));
    co_return std::move(*decoded->access_token);
}

}  // namespace vessard::api

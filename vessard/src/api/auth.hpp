// The access-token provider: the bearer token of every backend request,
// taken from the user's config.json (a stored access token, or the API key
// exchanged once at /auth/verify-api-key) and cached until a 401 reloads it.
// Log target: vessard::api::auth.
#pragma once

#include "vessard/src/api/http/client.hpp"
#include "vessard/src/runtime/task.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace vessard::api {

class AuthError {
public:
    enum class Kind { Io, Parse, Missing, ExchangeTransport, ExchangeStatus, ExchangeMissingToken };
    struct Io {
        std::filesystem::path path;
        std::string source;  // read_config_file's text, e.g. "... (os error 2)" or "not a regular file"
    };
    struct Parse {
        std::filesystem::path path;
        std::string source;  // the decoder's message ("... at line L column C")
    };
    struct Missing {
        std::filesystem::path path;
    };
    struct ExchangeTransport {
        std::string url;
        std::string source;
    };
    struct ExchangeStatus {
        std::string url;
        int status = 0;
        std::string body;  // at most 4096 bytes
    };
    struct ExchangeMissingToken {
        std::string url;
    };
    using Value = std::variant<Io, Parse, Missing, ExchangeTransport, ExchangeStatus, ExchangeMissingToken>;

    AuthError(Value v) : value_(std::move(v)) {}
    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Value& value() const { return value_; }
    // The texts of the variants, e.g. "auth config {path} is missing an access token".
    std::string display() const;
    std::string debug() const;
    // The cause's text (Io, Parse, ExchangeTransport), else none.
    std::optional<std::string> cause() const;

private:
    Value value_;
};

template <typename T>
using AuthResult = std::expected<T, AuthError>;

class AuthProvider {
public:
    virtual ~AuthProvider() = default;
    virtual runtime::Task<AuthResult<std::string>> access_token() = 0;
    // Forgets the cached token.
    virtual runtime::Task<AuthResult<void>> reload() = 0;
};

class FileAuthProvider final : public AuthProvider {
public:
    static AuthResult<std::shared_ptr<FileAuthProvider>> create(std::filesystem::path config_path,
                                                                std::string base_url);
    ~FileAuthProvider() override;

    runtime::Task<AuthResult<std::string>> access_token() override;
    runtime::Task<AuthResult<void>> reload() override;

    struct Impl;

private:
    explicit FileAuthProvider(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vessard::api

// A token provider for tests that hands out one fixed token and whose reload
// changes nothing.
#pragma once

#include "vessard/src/api/auth.hpp"
#include "vessard/src/runtime/task.hpp"

#include <string>
#include <utility>

namespace testkit {

class FixedTokenProvider final : public vessard::api::AuthProvider {
public:
    explicit FixedTokenProvider(std::string token) : token_(std::move(token)) {}
    vessard::runtime::Task<vessard::api::AuthResult<std::string>> access_token() override { co_return token_; }
    vessard::runtime::Task<vessard::api::AuthResult<void>> reload() override {
        co_return vessard::api::AuthResult<void>{};
    }

private:
    std::string token_;
};

}  // namespace testkit

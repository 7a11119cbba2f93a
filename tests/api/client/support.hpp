// Fixtures of the API client suite: a runtime, a config.json in a temporary
// directory, clients on the loopback test backend with a back-off sleeper
// that records instead of waiting, and a scripted token provider.
#pragma once

#include "tests/support/fixed_token.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_backend.hpp"
#include "vessard/src/api/auth.hpp"
#include "vessard/src/api/client.hpp"
#include "vessard/src/runtime/task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace api_client_test {

namespace api = vessard::api;
namespace http = vessard::api::http;
namespace fs = std::filesystem;
using vessard::runtime::Runtime;
using vessard::runtime::Task;
using vessard::testing::Endpoint;
using vessard::testing::Reply;
using vessard::testing::TestBackend;
using namespace std::chrono_literals;

// The back-off delays a client asked for, in order.
class DelayLog {
public:
    api::ApiClient::Sleeper sleeper() {
        return [this](std::chrono::milliseconds d) -> Task<void> {
            {
                std::lock_guard lock(mutex_);
                delays_.push_back(d);
            }
            co_return;
        };
    }
    std::vector<std::chrono::milliseconds> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> delays_;
};

using testkit::FixedTokenProvider;

// A start notice of org-1; its reply is decoded.
inline Task<api::ApiResult<api::RecordingStartResponse>> start_recording(const api::ApiClient& client) {
    std::string org = "org-1";
    api::RecordingStartRequest body{"robot", 0, "ds", 1.0};
    auto result = co_await client.recording_start(std::move(org), std::move(body));
    co_return result;
}

// A runtime, a config.json path and a test backend per test.
class ApiClientTest : public ::testing::Test {
protected:
    Runtime rt{2};
    testkit::TempDir dir{"vessard-api-client"};
    fs::path config_path = dir.path() / ".korvalith" / "config.json";
    TestBackend backend;
    DelayLog delays;

    void write_config(const nlohmann::json& config) { testkit::write_file(config_path, config.dump()); }
    void write_config_bytes(std::string_view bytes) { testkit::write_file(config_path, bytes); }
    // config.json with the backend's stored token.
    void store_backend_token() { write_config({{"access_token", backend.access_token()}}); }

    std::shared_ptr<api::FileAuthProvider> provider(std::string base_url = {}) {
        auto made = api::FileAuthProvider::create(config_path, base_url.empty() ? backend.base_url() : base_url);
        EXPECT_TRUE(made.has_value());
        return *made;
    }

    // A client on the backend with the file-backed provider and the recording sleeper.
    std::shared_ptr<api::ApiClient> client(api::ApiClientConfig config = {},
                                           std::shared_ptr<api::AuthProvider> auth = nullptr) {
        if (config.base_url.empty()) config.base_url = backend.base_url();
        if (!auth) auth = provider(config.base_url);
        auto made = api::ApiClient::create(std::move(config), std::move(auth));
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().display());
        (*made)->set_sleeper_for_tests(delays.sleeper());
        return *made;
    }

    template <typename F>
    auto run(F f) {
        return rt.block_on(std::move(f));
    }
};

}  // namespace api_client_test

// Fixture of the registration suite: a real temporary store, the loopback
// test backend behind a real API client, the event bus, and the org-id and
// configuration cells the coordinator reads.
#pragma once

#include "tests/state/state_test_support.hpp"
#include "tests/support/files.hpp"
#include "tests/support/test_backend.hpp"
#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/coordinators/registration.hpp"
#include "vessard/src/runtime/watch.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard_shared/src/config/daemon_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace registration_test {

namespace api = vessard::api;
namespace coord = vessard::cloud::coordinators;
namespace ev = vessard::state::events;
namespace watch = vessard::runtime::watch;
using namespace state_test;
using namespace std::chrono_literals;
using vessard::runtime::Task;
using vessard::testing::Endpoint;
using vessard::testing::RegistrationDecision;
using vessard::testing::Reply;
using vessard::testing::TestBackend;
using vessard_shared::config::DaemonConfig;
using OrgId = std::optional<std::string>;

inline constexpr const char* kOrg = "org-1";

class Registration : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        const fs::path config_json = dir.path() / "config.json";
        testkit::write_file(config_json, nlohmann::json{{"api_key", backend.api_key()}}.dump());
        auto built = api::build_api_client(backend.base_url(), config_json);
        ASSERT_TRUE(built.has_value()) << built.error();
        client = *built;
        // Retries of the request policy go on at once.
        client->set_sleeper_for_tests([](std::chrono::milliseconds) -> Task<void> { co_return; });
        bus_rx.emplace(ev::subscribe_event_bus(bus));
    }
    void TearDown() override {
        coordinator.reset();
        client.reset();
        StoreFixture::TearDown();
    }

    // The coordinator's steps, driven one by one.
    coord::RegistrationCoordinator& c() {
        if (!coordinator) coordinator.emplace(*store, bus, client, org_rx, config_rx, pacing, batch_pacing);
        return *coordinator;
    }
    std::uint32_t setbacks(const std::string& trace_id) { return c().setback_count(trace_id); }
    // One drain with no settle age (a rolled-back trace is claimed again at once).
    void drain() {
        run([&]() -> Task<void> { co_await c().drain_registrations(0ms); });
    }

    // A recording row, with a cloud id when given.
    std::int64_t recording(std::optional<std::string> cloud_id) {
        auto row = store->with_writer_blocking(
            [](sqlite::Database& db) { return ops::create_recording(db, "bot", 0, std::nullopt, 1); });
        EXPECT_TRUE(row.has_value());
        if (cloud_id) {
            auto set = store->with_writer_blocking([&](sqlite::Database& db) {
                return ops::set_recording_id(db, row->recording_index, *cloud_id);
            });
            EXPECT_TRUE(set.has_value());
        }
        return row->recording_index;
    }
    // A trace pending registration, settled long ago.
    void trace(const std::string& id, std::int64_t recording_index, std::optional<std::string> data_type,
               std::optional<std::string> name = std::nullopt, std::optional<std::string> codec = std::nullopt,
               const std::string& write = "written") {
        seed_trace(id, recording_index, write, "pending", "pending", seconds_ago(60));
        auto text = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
        sql("UPDATE traces SET data_type = " + text(data_type) + ", data_type_name = " + text(name) +
            ", video_codec = " + text(codec) + " WHERE trace_id = '" + id + "'");
    }
    std::string col(const std::string& id, const std::string& column) {
        return scalar_text("SELECT " + column + " FROM traces WHERE trace_id = '" + id + "'").value_or("NULL");
    }
    std::vector<ev::StateEvent> events() {
        std::vector<ev::StateEvent> out;
        for (auto e = bus_rx->try_recv(); e; e = bus_rx->try_recv()) out.push_back(std::move(*e));
        return out;
    }
    template <typename E>
    std::vector<std::string> event_ids(const std::vector<ev::StateEvent>& all) {
        std::vector<std::string> ids;
        for (const auto& e : all)
            if (const auto* x = std::get_if<E>(&e)) ids.push_back(x->trace_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // The "traces" of every batch-register request, in arrival order.
    std::vector<nlohmann::json> registered_bodies() {
        std::vector<nlohmann::json> out;
        for (const auto& r : backend.requests_to(Endpoint::BatchRegister)) out.push_back(r.json()["traces"]);
        return out;
    }

    TestBackend backend;
    std::shared_ptr<api::ApiClient> client;
    ev::EventBus bus = ev::new_event_bus();
    std::optional<ev::EventReceiver> bus_rx;
    std::pair<watch::Sender<OrgId>, watch::Receiver<OrgId>> org = watch::channel<OrgId>(kOrg);
    watch::Receiver<OrgId> org_rx = org.second;
    std::pair<watch::Sender<DaemonConfig>, watch::Receiver<DaemonConfig>> config =
        watch::channel(DaemonConfig{});
    watch::Receiver<DaemonConfig> config_rx = config.second;
    // The uploader's pauses, which promotion honours.
    coord::SharedRetryPacing pacing = std::make_shared<coord::RetryPacing>();
    // The pause of a batch that could not be sent (set before the first c()).
    coord::RetryPacingSettings batch_pacing{};
    std::optional<coord::RegistrationCoordinator> coordinator;
};

}  // namespace registration_test

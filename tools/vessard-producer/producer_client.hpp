// Producer side of the daemon's messaging protocol: opens the commands service
// and the three query services, publishes encoded envelopes and asks queries.
//
//   auto p = ProducerClient::open();
//   p->wait_for_daemon(5s);
//   p->publish(ipc::StartRecording{...});
//   auto h = p->health(1, 2s);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "messaging/src/tidepool.hpp"
#include "vessard_shared/src/ipc_messages.hpp"

namespace vessard::producer {

namespace ipc = vessard_shared::ipc;

struct ProducerOptions {
    std::string node_name;              // default "vessard-producer-<pid>"
    uint64_t max_envelope_len = 1 << 20;
    tidepool::WhenFull when_full = tidepool::WhenFull::Block;  // back-pressure by default
    std::optional<uint64_t> block_timeout_ms;
    uint64_t drain_on_drop_ms = 5000;   // on close, wait this long for the daemon to take everything
};

class ProducerClient {
public:
    // Opens (or creates) the four services under the layer's global configuration.
    static std::expected<ProducerClient, std::string> open(const ProducerOptions& options = {});

    // Encodes and publishes one envelope. The result is the number of daemons
    // reached (0 when none listens: the envelope is gone).
    std::expected<size_t, std::string> publish(const ipc::Envelope& envelope);
    // Waits until a daemon's subscriber is connected.
    bool wait_for_daemon(std::chrono::milliseconds timeout);
    // Waits until the daemon has taken every envelope published so far.
    bool flush(std::chrono::milliseconds timeout);

    std::expected<ipc::RecordingStateReply, std::string> recording_state(const std::string& robot_id, int64_t robot_instance,
                                                                          std::chrono::milliseconds timeout);
    std::expected<ipc::HealthReply, std::string> health(uint64_t request_id, std::chrono::milliseconds timeout);
    std::expected<ipc::VersionReply, std::string> version(uint64_t request_id, std::chrono::milliseconds timeout);

    const tidepool::Node& node() const { return node_; }

private:
    ProducerClient(tidepool::Node node, tidepool::PubSubService commands, tidepool::Publisher publisher,
                   tidepool::RequestResponseService state_svc, tidepool::Client state,
                   tidepool::RequestResponseService health_svc, tidepool::Client health,
                   tidepool::RequestResponseService version_svc, tidepool::Client version);

    tidepool::Node node_;
    tidepool::PubSubService commands_service_;
    tidepool::Publisher publisher_;
    tidepool::RequestResponseService state_service_;
    tidepool::Client state_;
    tidepool::RequestResponseService health_service_;
    tidepool::Client health_;
    tidepool::RequestResponseService version_service_;
    tidepool::Client version_;
};

}  // namespace vessard::producer

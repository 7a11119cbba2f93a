// The daemon's endpoint in the shared-memory messaging layer: one node per
// daemon process, the commands publish-subscribe service with the daemon's
// subscriber, and the recording-state, health and version request-response
// services with the daemon's server on each.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "messaging/src/tidepool.hpp"

namespace vessard::ipc {

inline constexpr std::string_view kNodeNamePrefix = "korvalith-vessard-";
inline constexpr std::string_view kCommandsService = "korvalith/vessard/commands";
inline constexpr std::string_view kRecordingStateService = "korvalith/vessard/recording_state";
inline constexpr std::string_view kHealthService = "korvalith/vessard/health";
inline constexpr std::string_view kVersionService = "korvalith/vessard/version";

inline constexpr uint64_t kRecordingStateMaxResponse = 4096;
inline constexpr uint64_t kHealthMaxResponse = 1024;
inline constexpr uint64_t kVersionMaxResponse = 1024;

// What the daemon requests of the commands service. Producers request the same
// (inline, so producer programs can use them without the daemon's code).
inline tidepool::PubSubSettings commands_service_settings() {
    tidepool::PubSubSettings s;
    s.payload_type = tidepool::kBytesPayload;
    s.safe_overflow = false;
    s.max_subscriber_buffer = 64;
    s.max_publishers = 128;
    s.max_subscribers = 1;
    s.max_nodes = 512;
    return s;
}

// What the daemon requests of each query service.
inline tidepool::RequestResponseSettings query_service_settings() {
    tidepool::RequestResponseSettings s;
    s.request_type = tidepool::kBytesPayload;
    s.response_type = tidepool::kBytesPayload;
    s.max_clients = 128;
    s.max_servers = 1;
    s.max_nodes = 512;
    return s;
}

class IpcTransportError {
public:
    enum class Kind { NodeCreate, InvalidNodeName, InvalidServiceName, ServiceOpen, SubscriberCreate, ServerCreate };

    static IpcTransportError node_create(std::string detail) { return {Kind::NodeCreate, {}, std::move(detail)}; }
    static IpcTransportError invalid_node_name(std::string name, std::string detail) {
        return {Kind::InvalidNodeName, std::move(name), std::move(detail)};
    }
    static IpcTransportError invalid_service_name(std::string name, std::string detail) {
        return {Kind::InvalidServiceName, std::move(name), std::move(detail)};
    }
    static IpcTransportError service_open(std::string name, std::string detail) {
        return {Kind::ServiceOpen, std::move(name), std::move(detail)};
    }
    static IpcTransportError subscriber_create(std::string name, std::string detail) {
        return {Kind::SubscriberCreate, std::move(name), std::move(detail)};
    }
    static IpcTransportError server_create(std::string name, std::string detail) {
        return {Kind::ServerCreate, std::move(name), std::move(detail)};
    }

    Kind kind() const { return kind_; }
    // The node name or full service name concerned (empty for NodeCreate).
    const std::string& name() const { return name_; }
    // The messaging layer's own error text.
    const std::string& detail() const { return detail_; }

    // "failed to create tidepool node: ...", "invalid node name '...': ...",
    // "invalid service name '...': ...", "failed to open service '...': ...",
    // "failed to create subscriber on '...': ...", "failed to create server on '...': ...".
    std::string display() const;
    // NodeCreate("..."), ServiceOpen { name: "...", detail: "..." }, ...
    std::string debug() const;

private:
    IpcTransportError(Kind k, std::string name, std::string detail)
        : kind_(k), name_(std::move(name)), detail_(std::move(detail)) {}
    Kind kind_;
    std::string name_;
    std::string detail_;
};

// Owned by the listener; dropping it releases the ports, services and node.
struct IpcTransport {
    tidepool::Node node;
    tidepool::PubSubService commands_service;
    tidepool::Subscriber commands;
    tidepool::RequestResponseService recording_state_service;
    tidepool::Server recording_state;
    tidepool::RequestResponseService health_service;
    tidepool::Server health;
    tidepool::RequestResponseService version_service;
    tidepool::Server version;
};

// Creates the node "korvalith-vessard-<pid>" under the layer's global
// configuration and opens (or creates) the four services with the daemon's
// ports. The first failure is returned; whatever was opened before is dropped.
std::expected<IpcTransport, IpcTransportError> open_ipc_transport();

}  // namespace vessard::ipc

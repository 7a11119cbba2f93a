/*
 * Builds the daemon's endpoint in the messaging layer and turns its failures into readable text.
 * open_ipc_transport validates and creates a node named after the process id, opens the commands
 * publish-subscribe service with one subscriber, and then calls open_query once for each of the
 * recording-state, health and version services. Each call validates the name, opens or creates the
 * service and makes a server with that service's response cap. Every step returns at its first
 * failure as an IpcTransportError, whose display and debug forms use quoted for the debug output.
 */
#include "vessard/src/ipc/transport.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

namespace vessard::ipc {
namespace {

// A text in the quoted, escaped form of a structural debug print.
std::string quoted(const std::string& s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    // Bytes are read as unsigned char, so bytes from 0x80 up compare as large values and are
    // copied unchanged. Only the quote, the backslash, the three named whitespace escapes and the
    // remaining control bytes are changed.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 16) out += hex[c >> 4];
                    out += hex[c & 15];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// One request-response service to open, and the largest response in bytes its server may send; the
// name is a view, so it must stay valid for the call.
struct Query {
    std::string_view name;
    uint64_t max_response;
};

// Runs three steps in order: check the name, open or create the service with
// query_service_settings, then create the server with max_response_len set to q.max_response. The
// error kind (InvalidServiceName, ServiceOpen or ServerCreate) tells which step failed. On success
// the caller must keep both the service and the server of the pair.
std::expected<std::pair<tidepool::RequestResponseService, tidepool::Server>, IpcTransportError> open_query(
    const tidepool::Node& node, Query q) {
    // The view is copied once into an owned string, which is used for validation, for opening and
    // for every error value built below.
    std::string name(q.name);
    if (auto v = tidepool::validate_service_name(name); !v)
        return std::unexpected(IpcTransportError::invalid_service_name(name, v.error().display()));
    auto svc = tidepool::RequestResponseService::open_or_create(node, name, query_service_settings());
    if (!svc) return std::unexpected(IpcTransportError::service_open(name, svc.error().display()));
    auto server = svc->server({.max_response_len = q.max_response});
    if (!server) return std::unexpected(IpcTransportError::server_create(name, server.error().display()));
    return std::pair{std::move(*svc), std::move(*server)};
}

}  // namespace

// NodeCreate carries no name, so its message names the layer instead. The final return is reached
// only for a kind outside the listed enumerators.
std::string IpcTransportError::display() const {
    switch (kind_) {
        case Kind::NodeCreate:
            return "failed to create " + std::string(tidepool::layer_name()) + " node: " + detail_;
        case Kind::InvalidNodeName: return "invalid node name '" + name_ + "': " + detail_;
        case Kind::InvalidServiceName: return "invalid service name '" + name_ + "': " + detail_;
        case Kind::ServiceOpen: return "failed to open service '" + name_ + "': " + detail_;
        case Kind::SubscriberCreate: return "failed to create subscriber on '" + name_ + "': " + detail_;
        case Kind::ServerCreate: return "failed to create server on '" + name_ + "': " + detail_;
    }
    return detail_;
}

// NodeCreate prints only its detail, because its name is always empty. Every other kind prints
// both fields, escaped by quoted. For example, ServiceOpen with name a and a detail ending in a
// newline prints the newline as backslash-n inside the quotes.
std::string IpcTransportError::debug() const {
    const char* variant = "";
    switch (kind_) {
        case Kind::NodeCreate: return "NodeCreate(" + quoted(detail_) + ")";
        case Kind::InvalidNodeName: variant = "InvalidNodeName"; break;
        case Kind::InvalidServiceName: variant = "InvalidServiceName"; break;
        case Kind::ServiceOpen: variant = "ServiceOpen"; break;
        case Kind::SubscriberCreate: variant = "SubscriberCreate"; break;
        case Kind::ServerCreate: variant = "ServerCreate"; break;
    }
    return std::string(variant) + " { name: " + quoted(name_) + ", detail: " + quoted(detail_) + " }";
}

// Steps run in this order: node, commands service, its subscriber, then the three query services.
// An early return destroys the locals already built, which releases what was opened before the
// failure.
std::expected<IpcTransport, IpcTransportError> open_ipc_transport() {
    // The pid suffix gives each process its own node name: pid 4242 gives korvalith-vessard-4242.
    std::string node_name = std::string(kNodeNamePrefix) + std::to_string(::getpid());
    if (auto v = tidepool::validate_node_name(node_name); !v)
        return std::unexpected(IpcTransportError::invalid_node_name(node_name, v.error().display()));
    auto node = tidepool::Node::create(node_name, tidepool::global_config());
    if (!node) return std::unexpected(IpcTransportError::node_create(node.error().display()));

    std::string commands(kCommandsService);
    if (auto v = tidepool::validate_service_name(commands); !v)
        return std::unexpected(IpcTransportError::invalid_service_name(commands, v.error().display()));
    // The commands service is opened with the same settings producers request. Those settings
    // allow at most one subscriber, which is the one created below.
    auto commands_service = tidepool::PubSubService::open_or_create(*node, commands, commands_service_settings());
    if (!commands_service) return std::unexpected(IpcTransportError::service_open(commands, commands_service.error().display()));
    auto subscriber = commands_service->subscriber();
    if (!subscriber) return std::unexpected(IpcTransportError::subscriber_create(commands, subscriber.error().display()));

    // The three query services are opened one after another; the first one that fails stops the
    // rest, and its error is passed on unchanged.
    auto recording_state = open_query(*node, {kRecordingStateService, kRecordingStateMaxResponse});
    if (!recording_state) return std::unexpected(recording_state.error());
    auto health = open_query(*node, {kHealthService, kHealthMaxResponse});
    if (!health) return std::unexpected(health.error());
    auto version = open_query(*node, {kVersionService, kVersionMaxResponse});
    if (!version) return std::unexpected(version.error());

    // Aggregate initialisation is positional, so this order must match the field order declared in
    // IpcTransport.
    return IpcTransport{std::move(*node),
                        std::move(*commands_service),
                        std::move(*subscriber),
                        std::move(recording_state->first),
                        std::move(recording_state->second),
                        std::move(health->first),
                        std::move(health->second),
                        std::move(version->first),
                        std::move(version->second)};
}

}  // namespace vessard::ipc

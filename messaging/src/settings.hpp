// Settings of services and ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tidepool {

// Payload type name of variable-length byte slices.
inline constexpr const char* kBytesPayload = "bytes";

struct PubSubSettings {
    std::string payload_type = kBytesPayload;
    bool safe_overflow = false;           // a full buffer drops its oldest unread sample
    uint64_t max_subscriber_buffer = 16;  // samples a subscriber may have unreleased
    uint64_t max_publishers = 16;
    uint64_t max_subscribers = 4;
    uint64_t max_nodes = 64;
};

struct RequestResponseSettings {
    std::string request_type = kBytesPayload;
    std::string response_type = kBytesPayload;
    uint64_t max_clients = 16;
    uint64_t max_servers = 2;
    uint64_t max_nodes = 64;
};

// What a publisher does when a subscriber's buffer is full and the service
// does not overflow.
enum class WhenFull {
    Block,  // wait and retry until there is room; SubscriberGone if it leaves or dies
    Fail,   // BufferFull at once
};

struct PublisherOptions {
    uint64_t max_slice_len = 1 << 20;  // largest sample this publisher loans
    WhenFull when_full = WhenFull::Block;
    std::optional<uint64_t> block_timeout_ms;  // Block: give up with BufferFull after this
    uint64_t drain_on_drop_ms = 1000;          // wait for subscribers to take what was sent
};

struct SubscriberOptions {
    std::optional<uint64_t> buffer_size;  // default: the service's maximum
};

struct ServerOptions {
    uint64_t max_response_len = 4096;  // static: longer responses cannot be loaned
};

struct ClientOptions {
    uint64_t max_request_len = 64 * 1024;
    uint64_t max_pending = 4;  // requests (and responses) buffered per server
};

}  // namespace tidepool

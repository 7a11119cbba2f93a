// Internal: a connection segment holds the rings between two ports. It is
// created by the publisher (publish-subscribe: one ring) or the client
// (request-response: request ring, then response ring) and named
//   <prefix>n<creator node id>_<creator port nonce>_<peer port nonce>
// so the dead-node sweep finds every segment of a node by its prefix.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "messaging/src/error.hpp"
#include "messaging/src/ring.hpp"
#include "messaging/src/sys.hpp"

namespace tidepool::detail {

enum class ConnKind : uint32_t { PubSub = 1, RequestResponse = 2 };

struct ConnHeader {
    uint64_t magic;
    uint32_t version;
    uint32_t kind;
    uint64_t owner_nonce;
    uint64_t peer_nonce;
    uint32_t ring_count;
    uint32_t reserved0;
    uint64_t reserved[3];
    RingCtl rings[2];
};

struct RingSpec {
    uint64_t capacity;
    uint64_t max_samples;
    bool overflow;
};

std::string connection_name(const Config& config, uint64_t owner_node, uint64_t owner_nonce, uint64_t peer_nonce);

std::expected<Mapping, Error> create_connection(const std::string& name, mode_t mode, ConnKind kind, uint64_t owner_nonce,
                                                uint64_t peer_nonce, const std::vector<RingSpec>& rings);
// Opens and validates a peer's connection; `missing` tells a segment that does not exist yet.
std::expected<Mapping, Error> open_connection(const std::string& name, ConnKind kind, uint64_t owner_nonce,
                                              uint64_t peer_nonce, unsigned ring_count, bool* missing);

inline RingCtl* ring_of(const Mapping& m, unsigned i) { return &reinterpret_cast<ConnHeader*>(m.data())->rings[i]; }

}  // namespace tidepool::detail

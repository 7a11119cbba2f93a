// Internal: the port plumbing both messaging patterns share. A service has
// two slot groups: "a" (publishers, clients) and "b" (subscribers, servers).
// An "a" port creates one connection segment per "b" port and a "b" port
// opens the segments made for it; both follow the service generation to
// notice peers coming and going.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messaging/src/connection.hpp"
#include "messaging/src/error.hpp"
#include "messaging/src/ring.hpp"
#include "messaging/src/service_state.hpp"

namespace tidepool::detail {

// How often a waiting port checks whether its peers' processes still live.
inline constexpr uint64_t kLivenessEveryNs = 2'000'000;

// True when a liveness check is due at `now` (at most once every
// kLivenessEveryNs); moves `next_check` on when it is.
inline bool liveness_due(uint64_t now, uint64_t& next_check) {
    const bool due = now >= next_check;
    if (due) next_check = now + kLivenessEveryNs;
    return due;
}

// Validates `name` and opens or creates the service it names with the
// pattern and settings in `d`.
std::expected<std::shared_ptr<ServiceState>, Error> open_named_service(const std::shared_ptr<NodeState>& node,
                                                                       std::string_view name, ServiceDescriptor d);

// A port slot this process claimed.
struct ClaimedPort {
    size_t slot = 0;
    uint64_t nonce = 0;
};

// Claims one of the `count` slots at `slots` for a new port; `full` with
// "service '<name>' already has its maximum number of <ports> (<count>)"
// when every slot is taken.
std::expected<ClaimedPort, Error> claim_port(ServiceState& svc, PortSlot* slots, uint64_t count, uint64_t param,
                                             ErrorKind full, std::string_view ports);

// An active port of the other slot group.
struct Peer {
    size_t slot = 0;
    uint64_t nonce = 0;
    uint64_t owner = 0;  // node id
};

// True when the port in `slot` is ready and its node is not being reclaimed.
bool slot_active(const PortSlot& slot, Peer& peer);

// Connections name their peer by `peer_slot` and `peer_nonce`.

// True when the peer port of `conn` has left (its slot was freed or reused).
template <class Conn>
bool peer_left(const PortSlot* slots, const Conn& conn) {
    return slots[conn.peer_slot].nonce.load(std::memory_order_acquire) != conn.peer_nonce;
}

// The active ports among the `count` slots at `slots` that none of `conns`
// is connected to yet.
template <class Conns>
std::vector<Peer> new_peers(const PortSlot* slots, uint64_t count, const Conns& conns) {
    std::vector<Peer> found;
    for (size_t j = 0; j < count; ++j) {
        Peer peer;
        peer.slot = j;
        if (!slot_active(slots[j], peer)) continue;
        const bool known = std::any_of(conns.begin(), conns.end(), [&](const auto& c) {
            return c->peer_slot == j && c->peer_nonce == peer.nonce;
        });
        if (!known) found.push_back(peer);
    }
    return found;
}

// The "b" side's rescan: marks the connections whose "a" peer left as
// closing (they retire once drained) and opens the connection segment every
// new "a" peer made for the port `own_nonce`. `attach(peer, mapping)` checks
// an opened segment and gives the connection. A segment that does not exist
// yet is no failure (its creator bumps the generation once it does); the
// first other failure is returned after every peer was tried.
template <class Conn, class Attach>
std::expected<void, Error> open_new_connections(const ServiceState& svc, uint64_t own_nonce, ConnKind kind,
                                                unsigned ring_count, std::vector<std::shared_ptr<Conn>>& conns,
                                                Attach attach) {
    for (auto& c : conns)
        if (peer_left(svc.a, *c)) c->closing = true;
    std::optional<Error> failure;
    const auto& cfg = svc.config();
    for (const auto& peer : new_peers(svc.a, svc.desc.max_a(), conns)) {
        bool missing = false;
        auto map = open_connection(connection_name(cfg, peer.owner, peer.nonce, own_nonce), kind, peer.nonce,
                                   own_nonce, ring_count, &missing);
        if (!map) {
            if (!missing && !failure) failure = map.error();
            continue;
        }
        std::expected<std::shared_ptr<Conn>, Error> c = attach(peer, std::move(*map));
        if (!c) {
            if (!failure) failure = std::move(c.error());
            continue;
        }
        conns.push_back(std::move(*c));
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// True when the peer port in `slot` (identified by `nonce`) has left or,
// with `check_process`, when its process died (the slot is freed then).
bool peer_gone(const ServiceState& svc, PortSlot& slot, uint64_t nonce, bool check_process);

// The next record of the connections' `ring` readers, taken round robin
// starting at `next`. A connection whose ring is corrupt is dropped with an
// error naming the `peer` kind; connections marked `closing` are retired once
// their ring is empty.
template <class Conn>
std::expected<std::optional<std::pair<std::shared_ptr<Conn>, RingReader::Record>>, Error> take_round_robin(
    std::vector<std::shared_ptr<Conn>>& conns, size_t& next, RingReader Conn::*ring, const std::string& service,
    std::string_view peer) {
    const size_t n = conns.size();
    bool retire = false;
    for (size_t k = 0; k < n; ++k) {
        const size_t i = (next + k) % n;
        auto& c = conns[i];
        auto t = ((*c).*ring).try_take();
        if (!t) {
            auto err = t.error();
            conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
            return std::unexpected(Error(err.kind(), "dropped a " + std::string(peer) + " of service '" + service +
                                                         "': " + err.display()));
        }
        if (*t) {
            next = i + 1;
            return std::make_optional(std::make_pair(c, **t));
        }
        if (c->closing) retire = true;
    }
    if (retire) std::erase_if(conns, [&](const auto& c) { return c->closing && ((*c).*ring).empty(); });
    return std::nullopt;
}

}  // namespace tidepool::detail

// Internal: service descriptors, the shared service header with its port
// slots, and opening, attaching to and removing services.
//
// A service is
//   - its descriptor <runtime>/services/<hash>.service (immutable text),
//     created under a temporary name and linked into place;
//   - its lock file <runtime>/services/<hash>.lock, flocked while a process
//     opens, attaches to, detaches from or removes the service (the kernel
//     releases it when a holder dies; it is never deleted, to keep flock sound);
//   - its header segment <prefix>s<hash>: a generation counter and the node
//     and port slots.
// It is removed when the last node detaches.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/src/error.hpp"
#include "messaging/src/settings.hpp"
#include "messaging/src/sys.hpp"

namespace tidepool::detail {

struct NodeState;

enum class Pattern : uint32_t { PublishSubscribe = 1, RequestResponse = 2 };
const char* pattern_name(Pattern p);

struct ServiceDescriptor {
    std::string name;
    Pattern pattern = Pattern::PublishSubscribe;
    PubSubSettings pubsub;
    RequestResponseSettings rr;

    uint64_t max_nodes() const { return pattern == Pattern::PublishSubscribe ? pubsub.max_nodes : rr.max_nodes; }
    // Slot groups: publishers/clients ("a") and subscribers/servers ("b").
    uint64_t max_a() const { return pattern == Pattern::PublishSubscribe ? pubsub.max_publishers : rr.max_clients; }
    uint64_t max_b() const { return pattern == Pattern::PublishSubscribe ? pubsub.max_subscribers : rr.max_servers; }

    std::string serialize() const;
    static std::optional<ServiceDescriptor> parse(std::string_view text);
};

// Empty when the existing service accepts the request, else the reason.
std::optional<std::string> incompatibility(const ServiceDescriptor& existing, const ServiceDescriptor& requested);
std::optional<std::string> invalid_settings(const ServiceDescriptor& d);

inline constexpr uint64_t kReclaiming = ~0ull;

struct PortSlot {
    std::atomic<uint64_t> owner;  // node id; 0 free; kReclaiming while being freed
    std::atomic<uint64_t> nonce;  // the port's id; 0 until the port is ready
    std::atomic<uint64_t> param;  // publisher: -; subscriber: buffer size; server: max response; client: max request
    std::atomic<uint64_t> pid;
};

struct ServiceHeader {
    uint64_t magic;
    uint32_t version;
    uint32_t pattern;
    uint64_t name_hash;
    uint64_t max_nodes;
    uint64_t max_a;
    uint64_t max_b;
    uint64_t total_size;
    alignas(64) std::atomic<uint64_t> generation;  // bumped on every port arrival or departure
    char pad[56];
};

struct ServiceLayout {
    uint64_t nodes_offset, a_offset, b_offset, total;
    static ServiceLayout of(const ServiceDescriptor& d);
};

struct ServiceState {
    std::shared_ptr<NodeState> node;
    ServiceDescriptor desc;
    uint64_t hash = 0;
    Mapping map;
    ServiceHeader* hdr = nullptr;
    std::atomic<uint64_t>* node_slots = nullptr;
    PortSlot* a = nullptr;
    PortSlot* b = nullptr;
    size_t node_slot = 0;

    ~ServiceState();
    const Config& config() const;
    std::atomic<uint64_t>& generation() const { return hdr->generation; }
    void bump() const { hdr->generation.fetch_add(1, std::memory_order_acq_rel); }
};

std::expected<std::shared_ptr<ServiceState>, Error> open_or_create_service(const std::shared_ptr<NodeState>& node,
                                                                           const ServiceDescriptor& requested);

// Claims a free slot (reclaiming slots of dead nodes when none is free).
std::optional<size_t> claim_port_slot(ServiceState& s, PortSlot* slots, uint64_t count, uint64_t param);
void release_port_slot(ServiceState& s, PortSlot& slot);
// Frees the slot when its owner node is dead; true when it did.
bool reclaim_if_dead(const Config& config, ServiceHeader* hdr, PortSlot& slot);

// File and segment names of a service.
std::string service_hash_hex(std::string_view name);
std::string service_segment(const Config& config, const std::string& hash_hex);

// Used by the sweep: under the service's lock, frees every slot the dead node
// holds and removes the service when no node is attached any more. False when
// something could not be done.
bool detach_dead_node(const Config& config, const std::string& hash_hex, uint64_t node_id);
// Used by the sweep: the nodes attached to the service now (empty when its
// descriptor or header cannot be read).
std::vector<uint64_t> attached_nodes(const Config& config, const std::string& hash_hex);
// Used by the sweep: under the service's lock, removes the header segment of
// a service that has no descriptor (what a remover that died between its two
// unlinks leaves). True when nothing of that kind stays.
bool remove_header_without_descriptor(const Config& config, const std::string& hash_hex);

}  // namespace tidepool::detail

/*
 * Holds the shared steps behind both patterns: opening a service by a validated name, claiming a
 * port slot, and reading a slot to tell live, new and departed peers apart.
 */
#include "messaging/src/ports.hpp"

#include "messaging/src/names.hpp"

namespace tidepool::detail {

std::expected<std::shared_ptr<ServiceState>, Error> open_named_service(const std::shared_ptr<NodeState>& node,
                                                                       std::string_view name, ServiceDescriptor d) {
    if (auto v = validate_service_name(name); !v) return std::unexpected(v.error());
    // The validated name replaces whatever name `d` carried.
    d.name = std::string(name);
    return open_or_create_service(node, d);
}

std::expected<ClaimedPort, Error> claim_port(ServiceState& svc, PortSlot* slots, uint64_t count, uint64_t param,
                                             ErrorKind full, std::string_view ports) {
    auto slot = claim_port_slot(svc, slots, count, param);
    if (!slot)
        return std::unexpected(Error(full, "service '" + svc.desc.name + "' already has its maximum number of " +
                                               std::string(ports) + " (" + std::to_string(count) + ")"));
    // Connections later compare this nonce to tell this port from a later one in the same slot.
    return ClaimedPort{*slot, slots[*slot].nonce.load(std::memory_order_relaxed)};
}

bool slot_active(const PortSlot& slot, Peer& peer) {
    peer.nonce = slot.nonce.load(std::memory_order_acquire);
    peer.owner = slot.owner.load(std::memory_order_acquire);
    // A zero nonce or owner, or an owner equal to kReclaiming, counts as inactive.
    return peer.nonce != 0 && peer.owner != 0 && peer.owner != kReclaiming;
}

bool peer_gone(const ServiceState& svc, PortSlot& slot, uint64_t nonce, bool check_process) {
    // A changed nonce means the slot was freed or reused. With the nonce unchanged, the process is
    // probed only when `check_process` is set.
    if (slot.nonce.load(std::memory_order_acquire) != nonce) return true;
    return check_process && reclaim_if_dead(svc.config(), svc.hdr, slot);
}

}  // namespace tidepool::detail

/*
 * Creates and opens the shared-memory segments that carry a connection's rings, with a header at
 * offset 0 and ring data from byte 4096 on. create_connection sizes the segment, initialises the
 * header and every ring, and only then publishes the magic with a release store. open_connection
 * reads the magic with acquire ordering, treats 0 as not ready yet, and then checks every header
 * field and each ring against what the caller expects before returning the mapping.
 */
#include "messaging/src/connection.hpp"

#include <new>

namespace tidepool::detail {
namespace {
constexpr uint64_t kConnMagic = 0x74696465436f6e6eull;  // "tideConn"
constexpr uint32_t kConnVersion = 1;
constexpr uint64_t kFirstData = 4096;
}  // namespace

std::string connection_name(const Config& config, uint64_t owner_node, uint64_t owner_nonce, uint64_t peer_nonce) {
    // The owner and peer nonces follow the node's segment prefix in hex, joined by '_'.
    return node_segment_prefix(config, owner_node) + hex64(owner_nonce) + "_" + hex64(peer_nonce);
}

std::expected<Mapping, Error> create_connection(const std::string& name, mode_t mode, ConnKind kind, uint64_t owner_nonce,
                                                uint64_t peer_nonce, const std::vector<RingSpec>& rings) {
    // The segment size is 4096 plus every ring's capacity; for example, rings of 65536 and 16384
    // bytes give 86016 bytes.
    uint64_t size = kFirstData;
    for (const auto& r : rings) size += r.capacity;
    auto map = shm_create(name, size, mode);
    if (!map) return map;
    // Placement new value-initialises the header, so magic reads 0 until the release store below.
    auto* h = new (map->data()) ConnHeader{};
    h->version = kConnVersion;
    h->kind = static_cast<uint32_t>(kind);
    h->owner_nonce = owner_nonce;
    h->peer_nonce = peer_nonce;
    h->ring_count = static_cast<uint32_t>(rings.size());
    uint64_t offset = kFirstData;
    for (size_t i = 0; i < rings.size(); ++i) {
        // Each ring's data starts where the previous ring's ends, beginning at 4096.
        init_ring(&h->rings[i], rings[i].capacity, offset, rings[i].max_samples, rings[i].overflow);
        offset += rings[i].capacity;
    }
    // Published last: a peer that opens the segment earlier sees magic 0.
    __atomic_store_n(&h->magic, kConnMagic, __ATOMIC_RELEASE);
    return map;
}

std::expected<Mapping, Error> open_connection(const std::string& name, ConnKind kind, uint64_t owner_nonce,
                                              uint64_t peer_nonce, unsigned ring_count, bool* missing) {
    auto map = shm_open_existing(name, kFirstData, missing);
    if (!map) return map;
    const auto* h = reinterpret_cast<const ConnHeader*>(map->data());
    uint64_t magic = __atomic_load_n(&h->magic, __ATOMIC_ACQUIRE);
    // The acquire load pairs with the creator's release store, so a non-zero magic means every
    // field written before it is visible.
    if (magic == 0) {
        // Setting `missing` lets the caller treat a half-built segment like one that does not
        // exist yet.
        if (missing != nullptr) *missing = true;  // still being set up by its creator
        return std::unexpected(Error(ErrorKind::CorruptConnection, "connection segment /" + name + " is not ready"));
    }
    bool ok = magic == kConnMagic && h->version == kConnVersion && h->kind == static_cast<uint32_t>(kind) &&
              h->owner_nonce == owner_nonce && h->peer_nonce == peer_nonce && h->ring_count == ring_count;
    // Each ring is checked against the mapping's size, and checking stops at the first failure.
    for (unsigned i = 0; ok && i < ring_count; ++i) ok = ring_sane(&h->rings[i], map->size());
    if (!ok) return std::unexpected(Error(ErrorKind::CorruptConnection, "connection segment /" + name + " is damaged"));
    return map;
}

}  // namespace tidepool::detail

/*
 * Manages named services kept in a shared memory header segment plus a text descriptor file, both
 * named by a hash of the service name. open_or_create_service takes the service's file lock and
 * reads an existing descriptor, checking it against the request. It then maps or creates the
 * header segment with its node and port slot arrays, claims a node slot, and caches the resulting
 * ServiceState per node. Port slots are claimed and freed by compare-and-swap on their owner word,
 * and arrivals, departures and reclaims bump the header's generation counter. The sweep helpers at
 * the end take the same lock to detach dead nodes and to remove services or orphaned segments once
 * no node is attached.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "messaging/src/node_state.hpp"
#include "messaging/src/service_state.hpp"

namespace tidepool::detail {
namespace {

// Checked by map_header, together with the version, before any other field of an existing header
// is trusted.
constexpr uint64_t kServiceMagic = 0x7469646570534856ull;  // "tidepSHV"
constexpr uint32_t kServiceVersion = 1;
// Upper bound shared by every capacity checked in invalid_settings, so a descriptor cannot ask for
// an arbitrarily large segment.
constexpr uint64_t kMaxCount = 65536;
// First line of every descriptor; parse rejects text whose first line differs from it in any way.
constexpr const char* kDescriptorHead = "tidepool-service 1";

// Rounds up to the next multiple of 64 so each region of the segment starts on a 64-byte boundary;
// 100 becomes 128, 64 stays 64 and 0 stays 0.
uint64_t round64(uint64_t n) { return (n + 63) & ~uint64_t{63}; }

std::filesystem::path descriptor_path(const Config& c, const std::string& hash_hex) {
    return c.services_dir() / (hash_hex + ".service");
}
std::filesystem::path lock_path(const Config& c, const std::string& hash_hex) {
    return c.services_dir() / (hash_hex + ".lock");
}

// Reads a whole small file; nullopt with errno set on failure.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    // O_NOFOLLOW makes open fail when the path is a symbolic link.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // Interrupted reads are retried rather than reported.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Caps the text at 64 KiB; anything larger is refused with EFBIG instead of being parsed.
        if (out.size() > 65536) {
            errno = EFBIG;
            return std::nullopt;
        }
    }
    return out;
}

bool parse_u64(std::string_view s, uint64_t& out) {
    // Nineteen digits at most keep the value below 2^64: the largest, 9999999999999999999, is
    // about 1e19 against a limit of about 1.8e19, so the multiply-add never wraps. Empty text,
    // signs and spaces are refused.
    if (s.empty() || s.size() > 19) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// Builds the reason for a capacity that is too small; describe("publishers", 16, 32) gives "its
// maximum publishers is 16, below the requested 32".
std::string describe(const char* what, uint64_t have, uint64_t want) {
    return std::string("its maximum ") + what + " is " + std::to_string(have) + ", below the requested " +
           std::to_string(want);
}

// Removes the descriptor and the header segment; false when one of them stays.
bool remove_service_files(const Config& c, const std::string& hash_hex) {
    bool ok = true;
    // A descriptor that is already gone counts as removed; any other unlink failure makes the
    // result false, but the segment removal is still attempted.
    if (::unlink(descriptor_path(c, hash_hex).c_str()) != 0 && errno != ENOENT) ok = false;
    if (shm_remove(service_segment(c, hash_hex)) != 0) ok = false;
    return ok;
}

// Scans all max_nodes entries; any nonzero entry is an attached node id.
bool any_node_attached(const ServiceHeader* hdr, const std::atomic<uint64_t>* nodes) {
    for (uint64_t i = 0; i < hdr->max_nodes; ++i)
        if (nodes[i].load(std::memory_order_acquire) != 0) return true;
    return false;
}

// Mapping of a header segment plus pointers into it: the header, the node id array and the two
// port slot arrays placed by ServiceLayout.
struct Mapped {
    Mapping map;
    ServiceHeader* hdr;
    std::atomic<uint64_t>* nodes;
    PortSlot* a;
    PortSlot* b;
};

// Maps the header segment and checks it against the descriptor.
std::expected<Mapped, Error> map_header(const Config& c, const std::string& hash_hex, const ServiceDescriptor& d,
                                        bool* missing) {
    auto layout = ServiceLayout::of(d);
    // Only the header's size is demanded here; the size check below confirms that the mapping also
    // covers the slot arrays.
    auto map = shm_open_existing(service_segment(c, hash_hex), sizeof(ServiceHeader), missing);
    if (!map) return std::unexpected(map.error());
    auto* hdr = reinterpret_cast<ServiceHeader*>(map->data());
    // Any disagreement in identity, pattern, capacities or total size, or a mapping shorter than
    // the layout, is reported as a corrupt service rather than repaired.
    if (hdr->magic != kServiceMagic || hdr->version != kServiceVersion ||
        hdr->pattern != static_cast<uint32_t>(d.pattern) || hdr->max_nodes != d.max_nodes() || hdr->max_a != d.max_a() ||
        hdr->max_b != d.max_b() || hdr->total_size != layout.total || map->size() < layout.total)
        return std::unexpected(
            Error(ErrorKind::CorruptService, "the shared header of service '" + d.name + "' does not match its descriptor"));
    Mapped m{std::move(*map), hdr, nullptr, nullptr, nullptr};
    m.nodes = reinterpret_cast<std::atomic<uint64_t>*>(m.map.data() + layout.nodes_offset);
    m.a = reinterpret_cast<PortSlot*>(m.map.data() + layout.a_offset);
    m.b = reinterpret_cast<PortSlot*>(m.map.data() + layout.b_offset);
    return m;
}

std::expected<Mapped, Error> create_service_files(const Config& c, const std::string& hash_hex,
                                                  const ServiceDescriptor& d) {
    auto layout = ServiceLayout::of(d);
    auto seg = service_segment(c, hash_hex);
    // Runs under the service lock while no descriptor exists, so a segment already under this name
    // is a leftover and is discarded before a fresh one is created.
    shm_remove(seg);  // a leftover without descriptor is stale (we hold the lock)
    auto map = shm_create(seg, layout.total, c.file_mode);
    if (!map) return std::unexpected(map.error());
    // Placement-new value-initializes the header, so fields not set below, including pad, start at
    // zero.
    auto* hdr = new (map->data()) ServiceHeader{};
    hdr->magic = kServiceMagic;
    hdr->version = kServiceVersion;
    hdr->pattern = static_cast<uint32_t>(d.pattern);
    hdr->name_hash = fnv1a64(d.name);
    hdr->max_nodes = d.max_nodes();
    hdr->max_a = d.max_a();
    hdr->max_b = d.max_b();
    hdr->total_size = layout.total;
    hdr->generation.store(1, std::memory_order_relaxed);
    Mapped m{std::move(*map), hdr, nullptr, nullptr, nullptr};
    m.nodes = reinterpret_cast<std::atomic<uint64_t>*>(m.map.data() + layout.nodes_offset);
    // Every node slot starts at 0, meaning free, which claim_node_slot relies on.
    for (uint64_t i = 0; i < d.max_nodes(); ++i) new (&m.nodes[i]) std::atomic<uint64_t>(0);
    m.a = reinterpret_cast<PortSlot*>(m.map.data() + layout.a_offset);
    m.b = reinterpret_cast<PortSlot*>(m.map.data() + layout.b_offset);
    // Port slots are value-initialized so owner and nonce read 0: free and not ready.
    for (uint64_t i = 0; i < d.max_a(); ++i) new (&m.a[i]) PortSlot{};
    for (uint64_t i = 0; i < d.max_b(); ++i) new (&m.b[i]) PortSlot{};

    // The descriptor appears atomically: written under a private name, then linked.
    auto final_path = descriptor_path(c, hash_hex);
    // The leading dot hides the temporary name, and the random part keeps it distinct from other
    // creators' files so O_EXCL below does not collide.
    auto tmp = c.services_dir() / ("." + hash_hex + "." + hex64(random_nonzero_u64()) + ".tmp");
    auto text = d.serialize();
    // O_EXCL refuses an existing file; the fchmod that follows sets file_mode exactly, because the
    // mode given to open is reduced by the process umask.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, c.file_mode));
    int err = 0;
    if (!fd) err = errno;
    else if (::fchmod(fd.get(), c.file_mode) != 0) err = errno;
    else if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) err = errno ? errno : EIO;
    else if (::link(tmp.c_str(), final_path.c_str()) != 0) err = errno;
    // The temporary name is removed whenever it was created, whether the link succeeded or not; on
    // success the descriptor stays under its final name.
    if (fd) ::unlink(tmp.c_str());
    // On any failure the new segment is removed too, so no header is left behind without its
    // descriptor.
    if (err != 0) {
        shm_remove(seg);
        return std::unexpected(io_error("creating the descriptor of service '" + d.name + "'", err));
    }
    return m;
}

// Claims a node slot by swapping 0 for node_id; returns false when all max_nodes slots are still
// occupied after one round of freeing the slots of dead nodes.
bool claim_node_slot(const Config& c, Mapped& m, uint64_t node_id, size_t& out) {
    for (int pass = 0; pass < 2; ++pass) {
        for (uint64_t i = 0; i < m.hdr->max_nodes; ++i) {
            uint64_t expected = 0;
            if (m.nodes[i].compare_exchange_strong(expected, node_id, std::memory_order_acq_rel)) {
                out = i;
                return true;
            }
        }
        // Full: free the slots of dead nodes and try once more.
        for (uint64_t i = 0; i < m.hdr->max_nodes; ++i) {
            uint64_t owner = m.nodes[i].load(std::memory_order_acquire);
            // The caller's own id is never judged here, and the compare-exchange clears a slot
            // only while it still holds the same dead owner.
            if (owner != 0 && owner != node_id && node_liveness(c, owner) == Liveness::Dead)
                m.nodes[i].compare_exchange_strong(owner, 0, std::memory_order_acq_rel);
        }
    }
    return false;
}

}  // namespace

// Any value other than PublishSubscribe is named request_response.
const char* pattern_name(Pattern p) {
    return p == Pattern::PublishSubscribe ? "publish_subscribe" : "request_response";
}

// Writes the head line, then one key=value line per field, each ended by the newline that parse
// requires. A default publish-subscribe descriptor named x gives name=x,
// pattern=publish_subscribe, payload_type=bytes, safe_overflow=0, max_subscriber_buffer=16,
// max_publishers=16, max_subscribers=4 and max_nodes=64.
std::string ServiceDescriptor::serialize() const {
    std::string s = std::string(kDescriptorHead) + "\nname=" + name + "\npattern=" + pattern_name(pattern) + "\n";
    auto kv = [&](const char* k, const std::string& v) { s += std::string(k) + "=" + v + "\n"; };
    if (pattern == Pattern::PublishSubscribe) {
        kv("payload_type", pubsub.payload_type);
        kv("safe_overflow", pubsub.safe_overflow ? "1" : "0");
        kv("max_subscriber_buffer", std::to_string(pubsub.max_subscriber_buffer));
        kv("max_publishers", std::to_string(pubsub.max_publishers));
        kv("max_subscribers", std::to_string(pubsub.max_subscribers));
        kv("max_nodes", std::to_string(pubsub.max_nodes));
    } else {
        kv("request_type", rr.request_type);
        kv("response_type", rr.response_type);
        kv("max_clients", std::to_string(rr.max_clients));
        kv("max_servers", std::to_string(rr.max_servers));
        kv("max_nodes", std::to_string(rr.max_nodes));
    }
    return s;
}

// Rejects text whose first line is not the head, any line without '=', unknown keys, bad values,
// and a last line without a newline. Empty text fails because the head is never seen.
std::optional<ServiceDescriptor> ServiceDescriptor::parse(std::string_view text) {
    ServiceDescriptor d;
    bool head = false, have_name = false, have_pattern = false;
    unsigned numbers = 0, strings = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) return std::nullopt;  // truncated
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!head) {
            if (line != kDescriptorHead) return std::nullopt;
            head = true;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
        uint64_t n = 0;
        // Shared numeric parser: stores the value in the given field and counts it toward
        // completeness.
        auto num = [&](uint64_t& field) {
            if (!parse_u64(v, n)) return false;
            field = n;
            ++numbers;
            return true;
        };
        bool ok = true;
        if (k == "name") d.name = std::string(v), have_name = true;
        else if (k == "pattern") {
            have_pattern = true;
            if (v == "publish_subscribe") d.pattern = Pattern::PublishSubscribe;
            else if (v == "request_response") d.pattern = Pattern::RequestResponse;
            else ok = false;
        } else if (k == "payload_type") d.pubsub.payload_type = std::string(v), ++strings;
        else if (k == "request_type") d.rr.request_type = std::string(v), ++strings;
        else if (k == "response_type") d.rr.response_type = std::string(v), ++strings;
        else if (k == "safe_overflow") {
            ok = v == "0" || v == "1";
            d.pubsub.safe_overflow = v == "1";
            ++numbers;
        } else if (k == "max_subscriber_buffer") ok = num(d.pubsub.max_subscriber_buffer);
        else if (k == "max_publishers") ok = num(d.pubsub.max_publishers);
        else if (k == "max_subscribers") ok = num(d.pubsub.max_subscribers);
        else if (k == "max_clients") ok = num(d.rr.max_clients);
        else if (k == "max_servers") ok = num(d.rr.max_servers);
        else if (k == "max_nodes") {
            // max_nodes is written into both settings blocks because the pattern line may come
            // before or after it, and max_nodes() picks the block by pattern.
            ok = parse_u64(v, n);
            d.pubsub.max_nodes = d.rr.max_nodes = n;
            ++numbers;
        } else ok = false;
        if (!ok) return std::nullopt;
    }
    if (!head || !have_name || !have_pattern) return std::nullopt;
    // Counts must match serialize exactly: publish-subscribe has one type name and five numeric
    // fields, safe_overflow included, and request-response has two type names and three numbers.
    // Keys of the other pattern raise the counts, so the text counts as incomplete.
    bool complete = d.pattern == Pattern::PublishSubscribe ? (strings == 1 && numbers == 5) : (strings == 2 && numbers == 3);
    // Parsed values must also pass the limits applied to requests, so a descriptor with
    // max_nodes=0 is rejected.
    if (!complete || invalid_settings(d)) return std::nullopt;
    return d;
}

// Returns the first problem found as a sentence fragment, or nullopt when every limit holds.
std::optional<std::string> invalid_settings(const ServiceDescriptor& d) {
    auto check = [](const char* what, uint64_t v) -> std::optional<std::string> {
        // Each capacity must lie in 1..65536; max_publishers 0, for example, yields "the maximum
        // publishers must lie between 1 and 65536, not 0".
        if (v == 0 || v > kMaxCount)
            return std::string("the maximum ") + what + " must lie between 1 and " + std::to_string(kMaxCount) + ", not " +
                   std::to_string(v);
        return std::nullopt;
    };
    // Type names must be 1 to 255 printable ASCII characters from space to tilde; a newline would
    // split the line-based descriptor.
    auto type_ok = [](const std::string& t) {
        if (t.empty() || t.size() > 255) return false;
        for (char c : t)
            if (c < 0x20 || c > 0x7e) return false;
        return true;
    };
    if (d.pattern == Pattern::PublishSubscribe) {
        if (!type_ok(d.pubsub.payload_type)) return std::string("the payload type name is not printable text of 1 to 255 characters");
        const std::pair<const char*, uint64_t> limits[] = {{"subscriber buffer", d.pubsub.max_subscriber_buffer},
                                                           {"publishers", d.pubsub.max_publishers},
                                                           {"subscribers", d.pubsub.max_subscribers},
                                                           {"nodes", d.pubsub.max_nodes}};
        for (const auto& [what, v] : limits)
            if (auto r = check(what, v)) return r;
    } else {
        if (!type_ok(d.rr.request_type) || !type_ok(d.rr.response_type))
            return std::string("the request or response type name is not printable text of 1 to 255 characters");
        const std::pair<const char*, uint64_t> limits[] = {
            {"clients", d.rr.max_clients}, {"servers", d.rr.max_servers}, {"nodes", d.rr.max_nodes}};
        for (const auto& [what, v] : limits)
            if (auto r = check(what, v)) return r;
    }
    return std::nullopt;
}

// The check is one-sided: pattern, type names and safe_overflow must match exactly, while each
// capacity of the existing service need only be at least the requested one. An existing
// max_publishers of 16 accepts a request for 8 but refuses one for 32.
std::optional<std::string> incompatibility(const ServiceDescriptor& have, const ServiceDescriptor& want) {
    if (have.pattern != want.pattern)
        return std::string("it is a ") + pattern_name(have.pattern) + " service, not " + pattern_name(want.pattern);
    if (have.pattern == Pattern::PublishSubscribe) {
        const auto &h = have.pubsub, &w = want.pubsub;
        if (h.payload_type != w.payload_type)
            return "its payload type is '" + h.payload_type + "', not '" + w.payload_type + "'";
        if (h.safe_overflow != w.safe_overflow)
            return std::string("its safe overflow is ") + (h.safe_overflow ? "on" : "off") + ", not " +
                   (w.safe_overflow ? "on" : "off");
        if (h.max_subscriber_buffer < w.max_subscriber_buffer)
            return describe("subscriber buffer", h.max_subscriber_buffer, w.max_subscriber_buffer);
        if (h.max_publishers < w.max_publishers) return describe("publishers", h.max_publishers, w.max_publishers);
        if (h.max_subscribers < w.max_subscribers) return describe("subscribers", h.max_subscribers, w.max_subscribers);
        if (h.max_nodes < w.max_nodes) return describe("nodes", h.max_nodes, w.max_nodes);
    } else {
        const auto &h = have.rr, &w = want.rr;
        if (h.request_type != w.request_type) return "its request type is '" + h.request_type + "', not '" + w.request_type + "'";
        if (h.response_type != w.response_type)
            return "its response type is '" + h.response_type + "', not '" + w.response_type + "'";
        if (h.max_clients < w.max_clients) return describe("clients", h.max_clients, w.max_clients);
        if (h.max_servers < w.max_servers) return describe("servers", h.max_servers, w.max_servers);
        if (h.max_nodes < w.max_nodes) return describe("nodes", h.max_nodes, w.max_nodes);
    }
    return std::nullopt;
}

// Lays out the header, then 8 bytes per node id, then the a and b port slot arrays, rounding each
// region up to 64 bytes. With a 128-byte header and 64 nodes, a_offset is round64(128 + 512) =
// 640.
ServiceLayout ServiceLayout::of(const ServiceDescriptor& d) {
    ServiceLayout l{};
    l.nodes_offset = sizeof(ServiceHeader);
    l.a_offset = round64(l.nodes_offset + 8 * d.max_nodes());
    l.b_offset = round64(l.a_offset + sizeof(PortSlot) * d.max_a());
    l.total = round64(l.b_offset + sizeof(PortSlot) * d.max_b());
    return l;
}

// Files and segments are named by the 64-bit FNV-1a hash of the name, so two names can share them;
// open_or_create_service catches that by comparing the stored name.
std::string service_hash_hex(std::string_view name) { return hex64(fnv1a64(name)); }

std::string service_segment(const Config& config, const std::string& hash_hex) {
    return config.shm_prefix + "s" + hash_hex;
}

const Config& ServiceState::config() const { return node->config; }

// A state that never got a header was never attached and has nothing to release. Otherwise the
// node's slot is cleared, and under the service lock the descriptor and segment are removed when
// no node remains attached.
ServiceState::~ServiceState() {
    if (hdr == nullptr) return;
    const auto& c = config();
    auto hex = hex64(hash);
    auto lock = lock_file(lock_path(c, hex), c.file_mode);
    // The slot is cleared even when the lock could not be taken; only the removal depends on the
    // lock.
    node_slots[node_slot].store(0, std::memory_order_release);
    if (lock && !any_node_attached(hdr, node_slots)) remove_service_files(c, hex);
}

std::expected<std::shared_ptr<ServiceState>, Error> open_or_create_service(const std::shared_ptr<NodeState>& node,
                                                                           const ServiceDescriptor& requested) {
    const Config& c = node->config;
    if (auto bad = invalid_settings(requested))
        return std::unexpected(Error(ErrorKind::InvalidSettings, "invalid settings for service '" + requested.name + "': " + *bad));
    // The per-node cache and the on-disk names are both keyed by this hash.
    uint64_t hash = fnv1a64(requested.name);
    auto hex = hex64(hash);
    auto refuse = [&](const std::string& reason) {
        return std::unexpected(Error(ErrorKind::IncompatibleService, "service '" + requested.name +
                                                                          "' exists with settings incompatible with the request: " +
                                                                          reason));
    };

    // A node attaches once per service; later opens share the state.
    {
        std::lock_guard g(node->mu);
        // An entry whose lock() yields nothing is passed over, and the service is opened afresh
        // below.
        if (auto it = node->services.find(hash); it != node->services.end()) {
            if (auto s = it->second.lock()) {
                // Same hash but a different name means two names collide, and the request is
                // refused.
                if (s->desc.name != requested.name)
                    return std::unexpected(Error(ErrorKind::CorruptService, "service name '" + requested.name +
                                                                                "' collides with '" + s->desc.name + "'"));
                if (auto why = incompatibility(s->desc, requested)) return refuse(*why);
                return s;
            }
        }
    }

    if (auto r = ensure_layout(c); !r) return std::unexpected(r.error());
    // Reading the descriptor, mapping or creating the segment and claiming the node slot all
    // happen while this lock object is in scope, so concurrent openers and the sweep see a
    // consistent descriptor and header.
    auto lock = lock_file(lock_path(c, hex), c.file_mode);
    if (!lock) return std::unexpected(lock.error());

    auto path = descriptor_path(c, hex);
    std::optional<Mapped> mapped;
    // desc becomes the existing descriptor when one is found, so the state carries the service's
    // real capacities, which may exceed the request.
    ServiceDescriptor desc = requested;
    if (auto text = read_file(path)) {
        auto existing = ServiceDescriptor::parse(*text);
        bool stale = false;
        if (existing) {
            if (existing->name != requested.name)
                return std::unexpected(Error(ErrorKind::CorruptService, "service name '" + requested.name +
                                                                            "' collides with '" + existing->name + "'"));
            if (auto why = incompatibility(*existing, requested)) return refuse(*why);
            bool missing = false;
            auto m = map_header(c, hex, *existing, &missing);
            if (m) {
                mapped = std::move(*m);
                desc = *existing;
            } else if (missing) {
                stale = true;  // a remover died between its two unlinks
            } else {
                return std::unexpected(m.error());
            }
        } else {
            // A damaged descriptor can only be replaced when no live node is attached;
            // without a readable descriptor that cannot be checked, so refuse.
            return std::unexpected(
                Error(ErrorKind::CorruptService, "the descriptor of service '" + requested.name + "' (" + path.string() +
                                                     ") is damaged; remove the layer's state to recover"));
        }
        // If the stale files cannot be removed, opening fails rather than creating over them.
        if (stale && !remove_service_files(c, hex))
            return std::unexpected(io_error("removing the stale descriptor of service '" + requested.name + "'", errno));
    } else if (errno != ENOENT) {
        return std::unexpected(io_error("reading the descriptor of service '" + requested.name + "'", errno));
    }
    // No mapping here means either no descriptor existed or a stale one was removed; either way
    // the service is created with the requested settings.
    if (!mapped) {
        auto m = create_service_files(c, hex, requested);
        if (!m) return std::unexpected(m.error());
        mapped = std::move(*m);
    }

    size_t slot = 0;
    // When every node slot is held by a live node the open fails, and the files are removed only
    // if no node is attached at that moment.
    if (!claim_node_slot(c, *mapped, node->id, slot)) {
        bool empty = !any_node_attached(mapped->hdr, mapped->nodes);
        if (empty) remove_service_files(c, hex);
        return std::unexpected(Error(ErrorKind::MaxNodesReached, "service '" + requested.name + "' already has its maximum of " +
                                                                     std::to_string(desc.max_nodes()) + " nodes"));
    }
    // The state takes the mapping last; the raw pointers copied above point into it.
    auto s = std::make_shared<ServiceState>();
    s->node = node;
    s->desc = desc;
    s->hash = hash;
    s->hdr = mapped->hdr;
    s->node_slots = mapped->nodes;
    s->a = mapped->a;
    s->b = mapped->b;
    s->node_slot = slot;
    s->map = std::move(mapped->map);
    {
        std::lock_guard g(node->mu);
        // Registers the new state so later opens by this node share it.
        node->services[hash] = s;
    }
    return s;
}

// Ownership is taken first, then param and pid are written, and nonce is stored last with release,
// so a reader that loads a nonzero nonce with acquire also sees the other fields. A second pass
// runs only when reclaiming freed at least one slot of a dead node.
std::optional<size_t> claim_port_slot(ServiceState& s, PortSlot* slots, uint64_t count, uint64_t param) {
    for (int pass = 0; pass < 2; ++pass) {
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t expected = 0;
            if (slots[i].owner.compare_exchange_strong(expected, s.node->id, std::memory_order_acq_rel)) {
                slots[i].param.store(param, std::memory_order_relaxed);
                slots[i].pid.store(static_cast<uint64_t>(::getpid()), std::memory_order_relaxed);
                slots[i].nonce.store(random_nonzero_u64(), std::memory_order_release);
                return i;
            }
        }
        bool freed = false;
        for (uint64_t i = 0; i < count; ++i) freed |= reclaim_if_dead(s.config(), s.hdr, slots[i]);
        if (!freed) break;
    }
    return std::nullopt;
}

// Clears fields in the reverse order of claiming. The nonce goes to 0 first so the port stops
// looking ready, and the owner is released last so the slot cannot be claimed while it is still
// being cleared. Generation is then bumped.
void release_port_slot(ServiceState& s, PortSlot& slot) {
    slot.nonce.store(0, std::memory_order_release);
    slot.param.store(0, std::memory_order_relaxed);
    slot.owner.store(0, std::memory_order_release);
    s.bump();
}

// Owner 0 means free and kReclaiming means another caller is freeing the slot; both are skipped.
// The compare-exchange to kReclaiming lets only one caller clear a dead owner's slot, and it fails
// if the owner changed since the load.
bool reclaim_if_dead(const Config& config, ServiceHeader* hdr, PortSlot& slot) {
    uint64_t owner = slot.owner.load(std::memory_order_acquire);
    if (owner == 0 || owner == kReclaiming) return false;
    if (node_liveness(config, owner) != Liveness::Dead) return false;
    if (!slot.owner.compare_exchange_strong(owner, kReclaiming, std::memory_order_acq_rel)) return false;
    slot.nonce.store(0, std::memory_order_release);
    slot.param.store(0, std::memory_order_relaxed);
    slot.owner.store(0, std::memory_order_release);
    // True is returned only when this call cleared the slot.
    hdr->generation.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// Reads the node slots under the service lock; any failure along the way yields an empty list.
std::vector<uint64_t> attached_nodes(const Config& c, const std::string& hex) {
    std::vector<uint64_t> ids;
    auto lock = lock_file(lock_path(c, hex), c.file_mode);
    if (!lock) return ids;
    auto text = read_file(descriptor_path(c, hex));
    if (!text) return ids;
    auto desc = ServiceDescriptor::parse(*text);
    if (!desc) return ids;
    auto m = map_header(c, hex, *desc, nullptr);
    if (!m) return ids;
    for (uint64_t i = 0; i < m->hdr->max_nodes; ++i) {
        const uint64_t id = m->nodes[i].load(std::memory_order_acquire);
        if (id != 0) ids.push_back(id);
    }
    return ids;
}

bool remove_header_without_descriptor(const Config& c, const std::string& hex) {
    auto lock = lock_file(lock_path(c, hex), c.file_mode);
    if (!lock) return false;
    // The segment is removed only when access reports ENOENT for the descriptor; an existing
    // descriptor, or any other error, returns true and leaves the segment alone.
    if (::access(descriptor_path(c, hex).c_str(), F_OK) == 0 || errno != ENOENT) return true;  // not an orphan
    return shm_remove(service_segment(c, hex)) == 0;
}

bool detach_dead_node(const Config& c, const std::string& hex, uint64_t node_id) {
    auto lock = lock_file(lock_path(c, hex), c.file_mode);
    if (!lock) return false;
    auto text = read_file(descriptor_path(c, hex));
    // A missing descriptor makes the segment stale, so it is removed; a descriptor that cannot be
    // read for another reason returns false.
    if (!text) {
        if (errno != ENOENT) return false;
        return shm_remove(service_segment(c, hex)) == 0;  // a header without descriptor is stale
    }
    auto desc = ServiceDescriptor::parse(*text);
    if (!desc) return true;  // not ours to judge; open refuses it with a clear message
    bool missing = false;
    auto m = map_header(c, hex, *desc, &missing);
    // A descriptor without its header segment is removed; a header that exists but does not match
    // returns false.
    if (!m) return missing ? remove_service_files(c, hex) : false;
    bool changed = false;
    for (uint64_t i = 0; i < m->hdr->max_nodes; ++i) {
        uint64_t expected = node_id;
        changed |= m->nodes[i].compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
    // Port slots of both groups owned by node_id pass through kReclaiming, as in reclaim_if_dead,
    // so a concurrent reclaimer cannot clear them at the same time.
    for (auto [slots, n] : {std::pair{m->a, m->hdr->max_a}, std::pair{m->b, m->hdr->max_b}}) {
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t expected = node_id;
            if (slots[i].owner.compare_exchange_strong(expected, kReclaiming, std::memory_order_acq_rel)) {
                slots[i].nonce.store(0, std::memory_order_release);
                slots[i].param.store(0, std::memory_order_relaxed);
                slots[i].owner.store(0, std::memory_order_release);
                changed = true;
            }
        }
    }
    // Generation is bumped once for all the slots cleared, so watchers notice the departures.
    if (changed) m->hdr->generation.fetch_add(1, std::memory_order_acq_rel);
    // With no node left attached the whole service is removed, and the result is that of the
    // removal.
    if (!any_node_attached(m->hdr, m->nodes)) return remove_service_files(c, hex);
    return true;
}

}  // namespace tidepool::detail

/*
 * Implements publish-subscribe over a service's port slots: publishers claim "a" slots and
 * subscribers claim "b" slots. On each loan a publisher refreshes against the service generation.
 * For each new subscriber it creates a shared-memory segment with one ring, then bumps the
 * generation; it removes the segments of subscribers that left. A subscriber rescans when the
 * generation moves, opening the segments made for its nonce, and takes records round robin. A
 * SampleMut writes either straight into the only connection's ring or into a scratch buffer copied
 * into every ring at send. A Sample keeps its connection alive until it releases its record.
 */
#include "messaging/src/pubsub.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "messaging/src/connection.hpp"
#include "messaging/src/node_state.hpp"
#include "messaging/src/ports.hpp"
#include "messaging/src/service_state.hpp"

namespace tidepool {

namespace detail {

// The segment name is kept so the segment can be removed when the subscriber leaves or the
// publisher is destroyed.
struct PubConn {
    size_t peer_slot;  // the subscriber's
    uint64_t peer_nonce;
    std::string segment;
    Mapping map;
    RingWriter writer;
};

// Held by shared_ptr so a Sample can keep the mapping alive after the connection is retired.
struct SubConn {
    size_t peer_slot;  // the publisher's
    uint64_t peer_nonce;
    Mapping map;
    RingReader reader;
    bool closing = false;
};

}  // namespace detail

using detail::PortSlot;

// ---------------------------------------------------------------- service

std::expected<PubSubService, Error> PubSubService::open_or_create(const Node& node, std::string_view name,
                                                                  const PubSubSettings& settings) {
    detail::ServiceDescriptor d;
    d.pattern = detail::Pattern::PublishSubscribe;
    d.pubsub = settings;
    auto s = detail::open_named_service(node.state(), name, std::move(d));
    if (!s) return std::unexpected(s.error());
    return PubSubService(std::move(*s));
}

const std::string& PubSubService::name() const { return state_->desc.name; }
const PubSubSettings& PubSubService::settings() const { return state_->desc.pubsub; }

// ---------------------------------------------------------------- publisher

struct Publisher::Impl {
    std::shared_ptr<detail::ServiceState> svc;
    PublisherOptions opts;
    size_t slot = 0;
    bool claimed = false;  // the slot is ours to release
    uint64_t nonce = 0;
    // Also stored as this publisher's slot param when the port is claimed.
    uint64_t ring_capacity = 0;
    uint64_t seen_gen = 0;
    std::vector<std::unique_ptr<detail::PubConn>> conns;
    // Grows to the largest multi-subscriber loan and never shrinks.
    std::vector<std::byte> scratch;
    // Enforces one loan at a time; cleared by send() or by an unsent SampleMut's destructor.
    bool loaned = false;

    // Drains first so subscribers can still take pending samples, then releases the slot, then
    // removes the segments.
    ~Impl() {
        if (!claimed) return;
        drain(opts.drain_on_drop_ms);
        detail::release_port_slot(*svc, svc->a[slot]);
        for (auto& c : conns) detail::shm_remove(c->segment);
    }

    // Erases by pointer identity; `c` must not be used afterwards.
    void drop(detail::PubConn* c) {
        detail::shm_remove(c->segment);
        std::erase_if(conns, [&](const auto& p) { return p.get() == c; });
    }

    // Follows subscriber arrivals and departures; costs one atomic load when
    // nothing changed.
    std::expected<void, Error> refresh() {
        uint64_t g = svc->generation().load(std::memory_order_acquire);
        if (g == seen_gen) return {};
        // Walks backwards because drop() erases from `conns`, which keeps the lower indices valid.
        for (size_t i = conns.size(); i-- > 0;) {
            if (detail::peer_left(svc->b, *conns[i])) drop(conns[i].get());
        }
        bool created = false;
        const auto& cfg = svc->config();
        for (const auto& sub : detail::new_peers(svc->b, svc->desc.max_b(), conns)) {
            uint64_t buffer = svc->b[sub.slot].param.load(std::memory_order_relaxed);
            // The subscriber's slot param is its requested buffer size; 0 or anything above the
            // service maximum is clamped. With a maximum of 8, a param of 0 gives 8.
            if (buffer == 0 || buffer > svc->desc.pubsub.max_subscriber_buffer) buffer = svc->desc.pubsub.max_subscriber_buffer;
            auto name = detail::connection_name(cfg, svc->node->id, nonce, sub.nonce);
            // Removes any leftover segment with this name (this node id, this publisher nonce, the
            // subscriber nonce) before creating it afresh.
            detail::shm_remove(name);
            auto map = detail::create_connection(name, cfg.file_mode, detail::ConnKind::PubSub, nonce, sub.nonce,
                                                 {{ring_capacity, buffer, svc->desc.pubsub.safe_overflow}});
            if (!map) return std::unexpected(map.error());  // seen_gen stays: retried on the next loan
            auto c = std::make_unique<detail::PubConn>();
            c->peer_slot = sub.slot;
            c->peer_nonce = sub.nonce;
            c->segment = name;
            c->map = std::move(*map);
            c->writer = detail::RingWriter(detail::ring_of(c->map, 0), c->map.data());
            conns.push_back(std::move(c));
            created = true;
        }
        if (created) svc->bump();  // tells the subscribers to look
        // `g` was read before this scan, so any bump made meanwhile, including the one just above,
        // makes the next refresh scan once more.
        seen_gen = g;
        return {};
    }

    // True when the subscriber of `c` left or died (its slot is freed then).
    bool subscriber_gone(const detail::PubConn& c, bool check_process) {
        return detail::peer_gone(*svc, svc->b[c.peer_slot], c.peer_nonce, check_process);
    }

    std::expected<detail::RingWriter::Reservation, Error> reserve(detail::PubConn& c, uint64_t len) {
        // A record that could never fit fails at once instead of waiting forever.
        if (!c.writer.fits(len))
            return std::unexpected(Error(ErrorKind::LoanTooLarge, "a sample of " + std::to_string(len) +
                                                                      " bytes does not fit the connection's ring of " +
                                                                      std::to_string(c.writer.capacity()) + " bytes"));
        detail::Backoff backoff;
        uint64_t start = 0, next_check = 0;
        for (;;) {
            if (auto r = c.writer.try_reserve(len)) return *r;
            // When the writer reports overflow, dropping the oldest unread record makes room and
            // the reservation is retried.
            if (c.writer.overflow() && c.writer.drop_oldest_unread()) continue;
            if (opts.when_full == WhenFull::Fail)
                return std::unexpected(Error(ErrorKind::BufferFull, "the subscriber's buffer on service '" + svc->desc.name +
                                                                        "' is full"));
            uint64_t now = detail::now_ns();
            // The first liveness probe comes half a period after the wait starts, then one every
            // period: with 2,000,000 ns that is 1 ms in, then every 2 ms.
            if (start == 0) start = now, next_check = now + detail::kLivenessEveryNs / 2;
            // The nonce is compared on every pass; the process is probed only when due.
            if (subscriber_gone(c, detail::liveness_due(now, next_check))) {
                // Removes `c` from `conns`, which is why send() iterates over a copy of the
                // pointers.
                drop(&c);
                return std::unexpected(Error(ErrorKind::SubscriberGone, "the subscriber of service '" + svc->desc.name +
                                                                            "' went away while its buffer was full"));
            }
            // The timeout is in ms and compared in ns: 5 ms becomes 5,000,000 ns.
            if (opts.block_timeout_ms && now - start >= *opts.block_timeout_ms * 1'000'000)
                return std::unexpected(Error(ErrorKind::BufferFull, "the subscriber's buffer on service '" + svc->desc.name +
                                                                        "' stayed full for " +
                                                                        std::to_string(*opts.block_timeout_ms) + " ms"));
            backoff.wait();
        }
    }

    bool drain(uint64_t timeout_ms) {
        uint64_t deadline = detail::now_ns() + timeout_ms * 1'000'000;
        // Zero makes the first pass probe the subscribers' processes.
        uint64_t next_check = 0;
        detail::Backoff backoff;
        for (;;) {
            bool pending = false;
            uint64_t now = detail::now_ns();
            bool check = detail::liveness_due(now, next_check);
            for (auto& c : conns)
                if (!c->writer.drained() && !subscriber_gone(*c, check)) pending = true;
            if (!pending) return true;
            // With a timeout of 0 a single pass decides: true only if nothing was pending.
            if (now >= deadline) return false;
            backoff.wait();
        }
    }
};

Publisher::Publisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Publisher::Publisher(Publisher&&) noexcept = default;
Publisher& Publisher::operator=(Publisher&&) noexcept = default;
Publisher::~Publisher() = default;

std::expected<Publisher, Error> PubSubService::publisher(const PublisherOptions& options) const {
    // The upper bound is 2^32 − 4096 = 4,294,963,200 bytes.
    if (options.max_slice_len == 0 || options.max_slice_len > (uint64_t{1} << 32) - 4096)
        return std::unexpected(Error(ErrorKind::InvalidSettings, "a publisher's max_slice_len must lie between 1 and 4 GiB"));
    auto impl = std::make_unique<Publisher::Impl>();
    impl->svc = state_;
    impl->opts = options;
    impl->ring_capacity = detail::ring_capacity_for(options.max_slice_len, 64 * 1024);
    auto port = detail::claim_port(*state_, state_->a, state_->desc.max_a(), impl->ring_capacity,
                                   ErrorKind::MaxPublishersReached, "publishers");
    if (!port) return std::unexpected(port.error());
    impl->slot = port->slot;
    impl->claimed = true;
    impl->nonce = port->nonce;
    if (auto r = impl->refresh(); !r) return std::unexpected(r.error());  // the destructor frees the slot
    // Announces the new publisher; subscribers rescan and open the segments refresh() just
    // created.
    state_->bump();
    return Publisher(std::move(impl));
}

std::expected<SampleMut, Error> Publisher::loan(size_t len) {
    auto& p = *impl_;
    if (p.loaned)
        return std::unexpected(Error(ErrorKind::LoanInProgress, "the publisher already has a sample on loan"));
    if (len > p.opts.max_slice_len)
        return std::unexpected(Error(ErrorKind::LoanTooLarge, "a sample of " + std::to_string(len) +
                                                                  " bytes exceeds the publisher's maximum of " +
                                                                  std::to_string(p.opts.max_slice_len) + " bytes"));
    // Refreshes before choosing a path, so the subscriber count it relies on is current.
    if (auto r = p.refresh(); !r) return std::unexpected(r.error());
    // With exactly one subscriber the loan lies in its ring (zero copy) and may block or fail by
    // `when_full`.
    if (p.conns.size() == 1) {
        auto* c = p.conns.front().get();
        auto res = p.reserve(*c, len);
        if (!res) return std::unexpected(res.error());
        p.loaned = true;
        return SampleMut(&p, res->payload, len, c, res->pad, res->total);
    }
    // No subscriber or several: the sample is written once and copied at send.
    if (p.scratch.size() < len) p.scratch.resize(len);
    p.loaned = true;
    return SampleMut(&p, p.scratch.data(), len, nullptr, 0, 0);
}

std::expected<size_t, Error> Publisher::send_copy(std::span<const std::byte> bytes) {
    auto s = loan(bytes.size());
    if (!s) return std::unexpected(s.error());
    if (!bytes.empty()) std::memcpy(s->payload().data(), bytes.data(), bytes.size());
    return std::move(*s).send();
}

std::expected<size_t, Error> Publisher::subscriber_count() {
    if (auto r = impl_->refresh(); !r) return std::unexpected(r.error());
    return impl_->conns.size();
}

bool Publisher::drain(uint64_t timeout_ms) { return impl_->drain(timeout_ms); }

SampleMut::SampleMut(Publisher::Impl* pub, std::byte* data, size_t len, void* conn, uint64_t pad, uint64_t total)
    : pub_(pub), data_(data), len_(len), conn_(conn), pad_(pad), total_(total) {}

// The source is marked dead so its destructor does not clear the publisher's loan flag.
SampleMut::SampleMut(SampleMut&& o) noexcept
    : pub_(o.pub_), data_(o.data_), len_(o.len_), conn_(o.conn_), pad_(o.pad_), total_(o.total_), live_(o.live_) {
    o.live_ = false;
}

SampleMut::~SampleMut() {
    // An unsent sample only clears the flag; nothing is committed to a ring.
    if (live_) pub_->loaned = false;
}

std::expected<size_t, Error> SampleMut::send() && {
    if (!live_) return std::unexpected(Error(ErrorKind::LoanInProgress, "the sample was already sent"));
    live_ = false;
    auto& p = *pub_;
    // Cleared before writing, so a new loan is allowed even when delivery fails.
    p.loaned = false;
    if (conn_ != nullptr) {
        auto* c = static_cast<detail::PubConn*>(conn_);
        detail::RingWriter::Reservation r{pad_, total_, data_, len_};
        c->writer.commit(r, detail::kRecordSample, 0);
        // The single-ring path always reports one subscriber reached.
        return 1;
    }
    size_t delivered = 0;
    std::optional<Error> first_error;
    // A snapshot, since reserve() may drop a connection from `p.conns`.
    std::vector<detail::PubConn*> targets;
    for (auto& c : p.conns) targets.push_back(c.get());
    for (auto* c : targets) {
        auto r = p.reserve(*c, len_);
        if (!r) {
            if (!first_error) first_error = r.error();
            continue;
        }
        if (len_ != 0) std::memcpy(r->payload, data_, len_);
        c->writer.commit(*r, detail::kRecordSample, 0);
        ++delivered;
    }
    // An error is returned only when no subscriber was reached. With three subscribers and one
    // full under WhenFull::Fail, the result is 2. With none, it is 0.
    if (delivered == 0 && first_error) return std::unexpected(*first_error);
    return delivered;
}

// ---------------------------------------------------------------- subscriber

struct Subscriber::Impl {
    std::shared_ptr<detail::ServiceState> svc;
    size_t slot = 0;
    bool claimed = false;  // the slot is ours to release
    uint64_t nonce = 0;
    uint64_t seen_gen = 0;
    std::vector<std::shared_ptr<detail::SubConn>> conns;
    // Index where the next round-robin take starts.
    size_t next = 0;

    ~Impl() {
        if (claimed) detail::release_port_slot(*svc, svc->b[slot]);
    }

    std::expected<void, Error> rescan(uint64_t g) {
        seen_gen = g;
        return detail::open_new_connections(
            *svc, nonce, detail::ConnKind::PubSub, 1, conns,
            [](const detail::Peer& pub, detail::Mapping map) -> std::expected<std::shared_ptr<detail::SubConn>, Error> {
                auto c = std::make_shared<detail::SubConn>();
                c->peer_slot = pub.slot;
                c->peer_nonce = pub.nonce;
                c->map = std::move(map);
                c->reader = detail::RingReader(detail::ring_of(c->map, 0), c->map.data());
                return c;
            });
    }
};

Subscriber::Subscriber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Subscriber::Subscriber(Subscriber&&) noexcept = default;
Subscriber& Subscriber::operator=(Subscriber&&) noexcept = default;
Subscriber::~Subscriber() = default;

std::expected<Subscriber, Error> PubSubService::subscriber(const SubscriberOptions& options) const {
    uint64_t max = state_->desc.pubsub.max_subscriber_buffer;
    // Without a requested size the service maximum is used; with a maximum of 8, a request of 9
    // fails.
    uint64_t buffer = options.buffer_size.value_or(max);
    if (buffer == 0 || buffer > max)
        return std::unexpected(Error(ErrorKind::InvalidSettings, "a subscriber buffer of " + std::to_string(buffer) +
                                                                     " samples is outside 1 to " + std::to_string(max)));
    auto impl = std::make_unique<Subscriber::Impl>();
    impl->svc = state_;
    // The buffer size becomes the slot param that publishers read when they size this subscriber's
    // ring.
    auto port = detail::claim_port(*state_, state_->b, state_->desc.max_b(), buffer, ErrorKind::MaxSubscribersReached,
                                   "subscribers");
    if (!port) return std::unexpected(port.error());
    impl->slot = port->slot;
    impl->claimed = true;
    impl->nonce = port->nonce;
    // Tells publishers to create a segment for this subscriber at their next refresh.
    state_->bump();
    impl->seen_gen = 0;  // first receive scans the publishers
    return Subscriber(std::move(impl));
}

std::expected<std::optional<Sample>, Error> Subscriber::receive() {
    auto& s = *impl_;
    uint64_t g = s.svc->generation().load(std::memory_order_acquire);
    // Rescans only when the generation moved; otherwise a poll just tries the rings.
    if (g != s.seen_gen) {
        if (auto r = s.rescan(g); !r) return std::unexpected(r.error());
    }
    auto taken = detail::take_round_robin(s.conns, s.next, &detail::SubConn::reader, s.svc->desc.name, "publisher");
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::optional<Sample>{};
    auto& [c, rec] = **taken;
    // The Sample holds the connection, so its ring stays mapped even if the connection is retired.
    return std::optional<Sample>(Sample(std::move(c), rec.payload, rec.len, rec.start));
}

// Releases the slot but keeps the open connections readable; `claimed` is cleared so the
// destructor does not release the slot again.
void Subscriber::stop_intake() {
    auto& s = *impl_;
    if (!s.claimed) return;
    detail::release_port_slot(*s.svc, s.svc->b[s.slot]);
    s.claimed = false;
}

// Counts every open connection, including closing ones not yet retired, without rescanning.
size_t Subscriber::publisher_count() const { return impl_->conns.size(); }

Sample::Sample(std::shared_ptr<detail::SubConn> conn, const std::byte* data, size_t len, uint64_t start)
    : conn_(std::move(conn)), data_(data), len_(len), start_(start) {}
Sample::Sample(Sample&& o) noexcept
    : conn_(std::move(o.conn_)), data_(o.data_), len_(o.len_), start_(o.start_) {}
// Releases the record this sample already held before taking over `o`'s.
Sample& Sample::operator=(Sample&& o) noexcept {
    if (this != &o) {
        release();
        conn_ = std::move(o.conn_);
        data_ = o.data_;
        len_ = o.len_;
        start_ = o.start_;
    }
    return *this;
}
Sample::~Sample() { release(); }

void Sample::release() {
    if (!conn_) return;
    // Returns the record's space to the ring by its start offset; the reset makes any later call a
    // no-op.
    conn_->reader.release(start_);
    conn_.reset();
    data_ = nullptr;
    len_ = 0;
}

}  // namespace tidepool

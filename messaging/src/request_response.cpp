/*
 * Implements request-response messaging over shared-memory rings. Servers and clients claim port
 * slots on a shared service state, and each client creates one segment per server, holding a
 * request ring and a response ring. The server side never waits: receive() maps new client
 * segments when the service generation changes and takes requests round-robin. Each ActiveRequest
 * may loan one response, and dropping it unanswered writes a no-response marker. The client sends
 * a request tagged with a fresh id to each server it can reach, then polls them all until the
 * first matching response, a drop, a departure or the deadline.
 */
#include "messaging/src/request_response.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "messaging/src/connection.hpp"
#include "messaging/src/node_state.hpp"
#include "messaging/src/ports.hpp"
#include "messaging/src/service_state.hpp"

namespace tidepool {

namespace detail {

// Ring 0 carries requests (client to server), ring 1 responses.
struct ClientConn {
    // Slot of the server among the service's b ports; together with peer_nonce it tells whether
    // that server is gone.
    size_t peer_slot;  // the server's
    uint64_t peer_nonce;
    // Shared-memory name this client created; it is removed when the connection is dropped or the
    // client is destroyed.
    std::string segment;
    Mapping map;
    RingWriter requests;
    RingReader responses;
};

// Server's view of one client's segment: requests are read from ring 0 and responses written to
// ring 1.
struct ServerConn {
    size_t peer_slot;  // the client's
    uint64_t peer_nonce;
    Mapping map;
    RingReader requests;
    RingWriter responses;
    bool closing = false;
    // True while a ResponseMut holds a reservation in the response ring. A RingWriter allows one
    // reservation at a time, and several ActiveRequests can share this connection.
    bool loaned = false;
};

// Per-request state owned by ActiveRequest. ResponseMut points at it, so the request must outlive
// its loan. conn keeps the mapping alive while data points into its request ring.
struct RequestState {
    std::shared_ptr<ServerConn> conn;
    const std::byte* data;
    size_t len;
    // start is the record's ring position, the handle passed to release(); tag is the client's
    // request id, echoed in the response.
    uint64_t start;
    uint64_t tag;
    uint64_t max_response;
    bool responded = false;
};

namespace {
// Upper bound (1 GiB) for both a server's max_response_len and a client's max_request_len; clients
// also skip servers advertising a larger value.
constexpr uint64_t kMaxResponseLimit = uint64_t{1} << 30;
}  // namespace

}  // namespace detail

// ---------------------------------------------------------------- service

std::expected<RequestResponseService, Error> RequestResponseService::open_or_create(
    const Node& node, std::string_view name, const RequestResponseSettings& settings) {
    // Builds a request-response descriptor from the settings and lets open_named_service open the
    // existing service or create it.
    detail::ServiceDescriptor d;
    d.pattern = detail::Pattern::RequestResponse;
    d.rr = settings;
    auto s = detail::open_named_service(node.state(), name, std::move(d));
    if (!s) return std::unexpected(s.error());
    return RequestResponseService(std::move(*s));
}

const std::string& RequestResponseService::name() const { return state_->desc.name; }
const RequestResponseSettings& RequestResponseService::settings() const { return state_->desc.rr; }

// ---------------------------------------------------------------- server

struct Server::Impl {
    std::shared_ptr<detail::ServiceState> svc;
    // Index of this server's port in svc->b.
    size_t slot = 0;
    bool claimed = false;  // the slot is ours to release
    uint64_t nonce = 0;
    uint64_t max_response = 0;
    // seen_gen is the service generation last scanned; next is the round-robin cursor for
    // take_round_robin.
    uint64_t seen_gen = 0;
    std::vector<std::shared_ptr<detail::ServerConn>> conns;
    size_t next = 0;

    ~Impl() {
        if (claimed) detail::release_port_slot(*svc, svc->b[slot]);
    }

    std::expected<void, Error> rescan(uint64_t g) {
        seen_gen = g;
        // Maps each new client segment with two rings; the lambda turns a mapping into a
        // ServerConn or rejects it.
        return detail::open_new_connections(
            *svc, nonce, detail::ConnKind::RequestResponse, 2, conns,
            [&](const detail::Peer& cli,
                detail::Mapping map) -> std::expected<std::shared_ptr<detail::ServerConn>, Error> {
                // The client sized ring 1 from this server's advertised max_response; a ring whose
                // always-accepted payload is smaller could not take every response this server may
                // loan. Example: for 1024 bytes the client makes a 4096-byte ring, and
                // max_payload_for(4096) = 2016.
                if (detail::max_payload_for(detail::ring_of(map, 1)->capacity) < max_response)
                    return std::unexpected(Error(ErrorKind::CorruptConnection,
                                                 "a client of service '" + svc->desc.name +
                                                     "' offers a response ring too small for " +
                                                     std::to_string(max_response) + " bytes"));
                auto c = std::make_shared<detail::ServerConn>();
                c->peer_slot = cli.slot;
                c->peer_nonce = cli.nonce;
                c->map = std::move(map);
                // Mirror of ClientConn: ring 0 is read as requests, ring 1 written as responses.
                c->requests = detail::RingReader(detail::ring_of(c->map, 0), c->map.data());
                c->responses = detail::RingWriter(detail::ring_of(c->map, 1), c->map.data());
                return c;
            });
    }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, Error> RequestResponseService::server(const ServerOptions& options) const {
    // Rejects zero and anything above kMaxResponseLimit before a port is claimed, so invalid
    // options take no slot.
    if (options.max_response_len == 0 || options.max_response_len > detail::kMaxResponseLimit)
        return std::unexpected(Error(ErrorKind::InvalidSettings, "a server's max_response_len must lie between 1 and 1 GiB"));
    auto impl = std::make_unique<Server::Impl>();
    impl->svc = state_;
    impl->max_response = options.max_response_len;
    // Claims a slot among the b ports and publishes max_response_len as its parameter, which
    // clients read in refresh to size the response ring.
    auto port = detail::claim_port(*state_, state_->b, state_->desc.max_b(), options.max_response_len,
                                   ErrorKind::MaxServersReached, "servers");
    if (!port) return std::unexpected(port.error());
    impl->slot = port->slot;
    impl->claimed = true;
    impl->nonce = port->nonce;
    // Bumps the service generation so clients notice the new server and create connections to it.
    state_->bump();
    return Server(std::move(impl));
}

uint64_t Server::max_response_len() const { return impl_->max_response; }

std::expected<std::optional<ActiveRequest>, Error> Server::receive() {
    auto& s = *impl_;
    // A changed generation means ports came or went, so connections are rescanned before taking.
    uint64_t g = s.svc->generation().load(std::memory_order_acquire);
    if (g != s.seen_gen) {
        if (auto r = s.rescan(g); !r) return std::unexpected(r.error());
    }
    // Takes the next request round-robin starting at next; an error is passed on, and an empty
    // optional means nothing is pending.
    auto taken = detail::take_round_robin(s.conns, s.next, &detail::ServerConn::requests, s.svc->desc.name, "client");
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::optional<ActiveRequest>{};
    auto& [c, rec] = **taken;
    // The request record stays held in the request ring until the ActiveRequest is destroyed; data
    // points into the ring itself.
    auto st = std::make_unique<detail::RequestState>();
    st->conn = std::move(c);
    st->data = rec.payload;
    st->len = rec.len;
    st->start = rec.start;
    st->tag = rec.tag;
    // Copied so loan_response can check the limit without reaching the Server.
    st->max_response = s.max_response;
    return std::optional<ActiveRequest>(ActiveRequest(std::move(st)));
}

ActiveRequest::ActiveRequest(std::unique_ptr<detail::RequestState> s) : state_(std::move(s)) {}
ActiveRequest::ActiveRequest(ActiveRequest&&) noexcept = default;
ActiveRequest& ActiveRequest::operator=(ActiveRequest&&) noexcept = default;

ActiveRequest::~ActiveRequest() {
    // A moved-from request has no state and does nothing.
    if (!state_) return;
    auto& c = *state_->conn;
    // Skipped when a response was sent, or when a loan on this connection is still open, since the
    // ring writer allows only one reservation.
    if (!state_->responded && !c.loaned) {
        // Final answer: no response will come. A client without room times out instead.
        if (auto r = c.responses.try_reserve(0)) c.responses.commit(*r, detail::kRecordNoResponse, state_->tag);
    }
    // Frees the request record in the client's request ring; a ring frees held records only in
    // taking order.
    c.requests.release(state_->start);
}

std::span<const std::byte> ActiveRequest::payload() const { return {state_->data, state_->len}; }

std::expected<ResponseMut, Error> ActiveRequest::loan_response(size_t len) {
    auto& st = *state_;
    // Checked in order: size against this server's limit, then whether already answered, then
    // whether this connection already has a loan out.
    if (len > st.max_response)
        return std::unexpected(Error(ErrorKind::LoanTooLarge, "a response of " + std::to_string(len) +
                                                                  " bytes exceeds the server's maximum response size of " +
                                                                  std::to_string(st.max_response) + " bytes"));
    if (st.responded) return std::unexpected(Error(ErrorKind::LoanInProgress, "the request was already answered"));
    if (st.conn->loaned)
        return std::unexpected(Error(ErrorKind::LoanInProgress, "another response to this client is on loan"));
    // try_reserve never waits; a ring without room, or with its record limit reached, gives
    // BufferFull.
    auto r = st.conn->responses.try_reserve(len);
    if (!r) return std::unexpected(Error(ErrorKind::BufferFull, "the client's response buffer is full"));
    // Cleared again by send() or by the ResponseMut's destructor.
    st.conn->loaned = true;
    // The ResponseMut keeps a raw pointer to this request's state, plus the reservation's pad and
    // total that send() needs to commit.
    return ResponseMut(&st, r->payload, len, r->pad, r->total);
}

ResponseMut::ResponseMut(detail::RequestState* req, std::byte* data, size_t len, uint64_t pad, uint64_t total)
    : req_(req), data_(data), len_(len), pad_(pad), total_(total) {}
// Moving leaves the source not live, so only one of the two clears the loan flag.
ResponseMut::ResponseMut(ResponseMut&& o) noexcept
    : req_(o.req_), data_(o.data_), len_(o.len_), pad_(o.pad_), total_(o.total_), live_(o.live_) {
    o.live_ = false;
}
// Dropping an unsent loan only clears the flag: nothing was committed, so the reserved space stays
// free and the request can still be answered or dropped.
ResponseMut::~ResponseMut() {
    if (live_) req_->conn->loaned = false;
}

// Callable once, on an rvalue; a second send reports LoanInProgress.
std::expected<void, Error> ResponseMut::send() && {
    if (!live_) return std::unexpected(Error(ErrorKind::LoanInProgress, "the response was already sent"));
    live_ = false;
    auto& c = *req_->conn;
    c.loaned = false;
    // Rebuilds the reservation in field order pad, total, payload, len; commit uses pad, total and
    // len.
    detail::RingWriter::Reservation r{pad_, total_, data_, len_};
    // The tag carries the client's request id, which request() compares with its own.
    c.responses.commit(r, detail::kRecordSample, req_->tag);
    // Prevents the ActiveRequest's destructor from writing a no-response marker.
    req_->responded = true;
    return {};
}

// ---------------------------------------------------------------- client

struct Client::Impl {
    std::shared_ptr<detail::ServiceState> svc;
    ClientOptions opts;
    // Index of this client's port in svc->a.
    size_t slot = 0;
    bool claimed = false;  // the slot is ours to release
    uint64_t nonce = 0;
    uint64_t seen_gen = 0;
    // Last request id; the first request gets 1, and each later one a fresh id, so older answers
    // can be told apart as stale.
    uint64_t next_id = 0;
    std::vector<std::shared_ptr<detail::ClientConn>> conns;

    ~Impl() {
        if (!claimed) return;
        // The client created every segment in conns, so it removes their names when it goes.
        detail::release_port_slot(*svc, svc->a[slot]);
        for (auto& c : conns) detail::shm_remove(c->segment);
    }

    // Removes the segment name and forgets the connection; anyone still holding the shared_ptr,
    // such as a Response, keeps the ClientConn object.
    void drop(const detail::ClientConn* c) {
        detail::shm_remove(c->segment);
        std::erase_if(conns, [&](const auto& p) { return p.get() == c; });
    }

    std::expected<void, Error> refresh() {
        uint64_t g = svc->generation().load(std::memory_order_acquire);
        // Nothing to do until the generation changes, which keeps repeated calls cheap.
        if (g == seen_gen) return {};
        // Walks backwards because drop erases from conns; indices not yet visited stay valid.
        for (size_t i = conns.size(); i-- > 0;)
            if (detail::peer_left(svc->b, *conns[i])) drop(conns[i].get());
        bool created = false;
        const auto& cfg = svc->config();
        for (const auto& srv : detail::new_peers(svc->b, svc->desc.max_b(), conns)) {
            // The server's max_response_len, published through its port parameter; zero or above
            // the limit skips that server.
            uint64_t max_response = svc->b[srv.slot].param.load(std::memory_order_relaxed);
            if (max_response == 0 || max_response > detail::kMaxResponseLimit) continue;
            auto name = detail::connection_name(cfg, svc->node->id, nonce, srv.nonce);
            // Clears any leftover segment of the same name before creating it.
            detail::shm_remove(name);
            // Ring 0 holds up to max_pending requests sized for max_request_len; ring 1 is sized
            // for the server's maximum response and allows max_pending + 1 records. Neither ring
            // overflows.
            auto map = detail::create_connection(
                name, cfg.file_mode, detail::ConnKind::RequestResponse, nonce, srv.nonce,
                {{detail::ring_capacity_for(opts.max_request_len), opts.max_pending, false},
                 {detail::ring_capacity_for(max_response), opts.max_pending + 1, false}});
            // seen_gen stays unchanged on failure, so the next call scans again.
            if (!map) return std::unexpected(map.error());
            auto c = std::make_shared<detail::ClientConn>();
            c->peer_slot = srv.slot;
            c->peer_nonce = srv.nonce;
            c->segment = name;
            c->map = std::move(*map);
            c->requests = detail::RingWriter(detail::ring_of(c->map, 0), c->map.data());
            c->responses = detail::RingReader(detail::ring_of(c->map, 1), c->map.data());
            conns.push_back(std::move(c));
            created = true;
        }
        // Bumps the generation so servers rescan and map the new segments.
        if (created) svc->bump();
        seen_gen = g;
        return {};
    }

    // check_process is passed on to peer_gone; request() sets it only when liveness_due says a
    // check is due.
    bool server_gone(const detail::ClientConn& c, bool check_process) {
        return detail::peer_gone(*svc, svc->b[c.peer_slot], c.peer_nonce, check_process);
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, Error> RequestResponseService::client(const ClientOptions& options) const {
    // Requests share the 1 GiB limit; max_pending must lie in 1..4096.
    if (options.max_request_len == 0 || options.max_request_len > detail::kMaxResponseLimit || options.max_pending == 0 ||
        options.max_pending > 4096)
        return std::unexpected(Error(ErrorKind::InvalidSettings,
                                     "a client's max_request_len must lie between 1 and 1 GiB and max_pending between 1 and 4096"));
    auto impl = std::make_unique<Client::Impl>();
    impl->svc = state_;
    impl->opts = options;
    // The client slot's parameter is its max_request_len.
    auto port = detail::claim_port(*state_, state_->a, state_->desc.max_a(), options.max_request_len,
                                   ErrorKind::MaxClientsReached, "clients");
    if (!port) return std::unexpected(port.error());
    impl->slot = port->slot;
    impl->claimed = true;
    impl->nonce = port->nonce;
    // Connects to existing servers before announcing itself; on failure impl's destructor releases
    // the slot and removes segments made so far.
    if (auto r = impl->refresh(); !r) return std::unexpected(r.error());
    // Lets servers rescan and map this client's segments.
    state_->bump();
    return Client(std::move(impl));
}

std::expected<size_t, Error> Client::server_count() {
    if (auto r = impl_->refresh(); !r) return std::unexpected(r.error());
    return impl_->conns.size();
}

std::expected<Response, Error> Client::request(std::span<const std::byte> bytes, std::chrono::milliseconds timeout) {
    auto& s = *impl_;
    const auto& name = s.svc->desc.name;
    if (bytes.size() > s.opts.max_request_len)
        return std::unexpected(Error(ErrorKind::LoanTooLarge, "a request of " + std::to_string(bytes.size()) +
                                                                  " bytes exceeds the client's maximum of " +
                                                                  std::to_string(s.opts.max_request_len) + " bytes"));
    // Picks up servers that appeared or left since the last call.
    if (auto r = s.refresh(); !r) return std::unexpected(r.error());
    if (s.conns.empty())
        return std::unexpected(Error(ErrorKind::NoServer, "no server is attached to service '" + name + "'"));
    // Used as the record tag; responses with any other tag answer earlier requests.
    uint64_t id = ++s.next_id;
    uint64_t start = detail::now_ns();
    // Negative timeouts count as zero, making the deadline the start time. Example: 500 ms gives
    // start + 500,000,000 ns.
    uint64_t deadline = start + static_cast<uint64_t>(timeout.count() < 0 ? 0 : timeout.count()) * 1'000'000;
    auto timed_out = [&] {
        return Error(ErrorKind::Timeout, "no response from service '" + name + "' within " +
                                             std::to_string(timeout.count()) + " ms");
    };

    struct Target {
        std::shared_ptr<detail::ClientConn> conn;
        bool done = false;
    };
    std::vector<Target> targets;
    bool gone_seen = false;
    // Iterates a copy because drop erases from s.conns inside the loop.
    auto conns = s.conns;
    for (auto& c : conns) {
        // Answers to earlier requests that timed out are stale now.
        for (;;) {
            auto t = c->responses.try_take();
            // A ring error also ends the drain; the wait loop below treats it as a gone server.
            if (!t || !*t) break;
            c->responses.release((*t)->start);
        }
        detail::Backoff backoff;
        uint64_t next_check = 0;
        bool gone = false, late = false;
        std::optional<detail::RingWriter::Reservation> r;
        // Spins with backoff until the request ring has room; process liveness is checked only
        // when due, and the deadline bounds the wait.
        while (!(r = c->requests.try_reserve(bytes.size()))) {
            uint64_t now = detail::now_ns();
            if (s.server_gone(*c, detail::liveness_due(now, next_check))) {
                gone = true;
                break;
            }
            if (now >= deadline) {
                late = true;
                break;
            }
            backoff.wait();
        }
        // A gone server is dropped and the request still goes to the others.
        if (gone) {
            gone_seen = true;
            s.drop(c.get());
            continue;
        }
        // Timing out before any server got the request fails at once; once one did, a full server
        // is merely skipped.
        if (late) {
            if (targets.empty()) return std::unexpected(timed_out());
            continue;
        }
        // memcpy is skipped for an empty span, whose data pointer may be null.
        if (!bytes.empty()) std::memcpy(r->payload, bytes.data(), bytes.size());
        // Publishes the request, tagged with id, to that server.
        c->requests.commit(*r, detail::kRecordSample, id);
        targets.push_back(Target{c});
    }
    // ServerGone if some server left while sending, otherwise NoServer.
    if (targets.empty()) {
        if (gone_seen) return std::unexpected(Error(ErrorKind::ServerGone, "the server of service '" + name + "' went away"));
        return std::unexpected(Error(ErrorKind::NoServer, "no server is attached to service '" + name + "'"));
    }

    detail::Backoff backoff;
    uint64_t next_check = 0;
    size_t dropped = 0, gone = 0;
    // Polls all targets until one yields a response, every one has dropped or left, or the
    // deadline passes.
    for (;;) {
        for (auto& t : targets) {
            if (t.done) continue;
            for (;;) {
                auto r = t.conn->responses.try_take();
                // A ring error counts the server as gone.
                if (!r) {
                    t.done = true;
                    ++gone;
                    s.drop(t.conn.get());
                    break;
                }
                if (!*r) break;
                const auto& rec = **r;
                if (rec.tag != id) {  // stale
                    t.conn->responses.release(rec.start);
                    continue;
                }
                // The server released this request unanswered; this target is finished, but others
                // may still answer.
                if (rec.kind == detail::kRecordNoResponse) {
                    t.conn->responses.release(rec.start);
                    t.done = true;
                    ++dropped;
                    break;
                }
                // The first matching response wins, and the Response keeps its record held until
                // destroyed. Later answers from other targets are released as stale by the next
                // request.
                return Response(t.conn, rec.payload, rec.len, rec.start);
            }
        }
        uint64_t now = detail::now_ns();
        // Liveness is looked at every pass, but the process check only when due.
        bool check = detail::liveness_due(now, next_check);
        for (auto& t : targets) {
            if (!t.done && s.server_gone(*t.conn, check)) {
                t.done = true;
                ++gone;
                s.drop(t.conn.get());
            }
        }
        // Example: three targets, one dropped and two gone, gives RequestDropped; all three gone
        // gives ServerGone.
        if (dropped + gone == targets.size()) {
            if (dropped > 0)
                return std::unexpected(Error(ErrorKind::RequestDropped, "the server of service '" + name +
                                                                            "' released the request without a response"));
            return std::unexpected(Error(ErrorKind::ServerGone, "the server of service '" + name + "' went away"));
        }
        // The deadline is checked after polling, so responses already present are still taken.
        if (now >= deadline) return std::unexpected(timed_out());
        backoff.wait();
    }
}

Response::Response(std::shared_ptr<detail::ClientConn> conn, const std::byte* data, size_t len, uint64_t start)
    : conn_(std::move(conn)), data_(data), len_(len), start_(start) {}
// The moved-from Response has no conn_, so its release does nothing.
Response::Response(Response&& o) noexcept : conn_(std::move(o.conn_)), data_(o.data_), len_(o.len_), start_(o.start_) {}
// Releases the record this Response holds before taking over the other's.
Response& Response::operator=(Response&& o) noexcept {
    if (this != &o) {
        release();
        conn_ = std::move(o.conn_);
        data_ = o.data_;
        len_ = o.len_;
        start_ = o.start_;
    }
    return *this;
}
Response::~Response() { release(); }
// Releases once: conn_ is reset, so a second call or the destructor does nothing.
void Response::release() {
    if (!conn_) return;
    conn_->responses.release(start_);
    conn_.reset();
}

}  // namespace tidepool

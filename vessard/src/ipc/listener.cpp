/*
 * The daemon's intake loop. Each pass drains a bounded share of command samples into one reused
 * envelope vector and forwards them to the dispatcher inbox, control envelopes first. It then
 * answers pending health, version and recording-state queries through the shared
 * next_request/respond helpers, whose log texts come from a per-server QueryTexts table. Finally
 * it waits out the pass sleep while polling the shutdown receiver. On shutdown, drain_before_stop
 * reuses the same drain and forward steps until the buffers stay quiet.
 */
#include "vessard/src/ipc/listener.hpp"

#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace vessard::ipc {

namespace log = vessard_shared::log;
namespace msg = vessard_shared::ipc;
namespace dsp = pipeline::dispatcher;

namespace {

// The log texts of one query server.
struct QueryTexts {
    const char* receive_failed;
    const char* malformed;
    const char* encode_failed;
    const char* loan_failed;
    const char* send_failed;
};

// One table per query server, so the shared helpers log messages that name the server they failed
// for.
constexpr QueryTexts kHealthTexts{"health server receive failed", "dropping malformed health query",
                                  "failed to encode health reply", "failed to loan health reply sample",
                                  "failed to send health reply"};
constexpr QueryTexts kVersionTexts{"version server receive failed", "dropping malformed version query",
                                   "failed to encode version reply", "failed to loan version reply sample",
                                   "failed to send version reply"};
constexpr QueryTexts kRecordingStateTexts{
    "recording-state server receive failed", "dropping malformed recording-state query",
    "failed to encode recording-state reply", "failed to loan recording-state reply sample",
    "failed to send recording-state reply"};

// Counters stop at the maximum instead of wrapping to zero; at max the value stays max.
void saturating_increment(std::uint64_t& n) {
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

// Reinterprets the request's std::byte payload as a uint8 span for the message decoders, so it is
// only valid while the request is alive.
msg::ByteSpan bytes_of(std::span<const std::byte> payload) {
    return {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
}

// The next pending request; nullopt when none is pending or the receive
// failed (then logged).
std::optional<tidepool::ActiveRequest> next_request(tidepool::Server& server, const QueryTexts& texts) {
    // receive yields an error, an empty optional (nothing pending) or a request; both non-request
    // cases end the callers' while loops, so a receive failure also ends serving for this pass.
    auto received = server.receive();
    if (!received) {
        log::warn(kListenerTarget, texts.receive_failed, {{"error", received.error().display()}});
        return std::nullopt;
    }
    if (!*received) return std::nullopt;
    return std::move(**received);
}

// Encoded reply into a response of exactly its length, then sent.
void respond(tidepool::ActiveRequest& request, const msg::CodecResult<msg::Bytes>& encoded, const QueryTexts& texts) {
    if (!encoded) {
        log::warn(kListenerTarget, texts.encode_failed, {{"error", encoded.error().display()}});
        return;
    }
    // The response is loaned at exactly the encoded length, so no trailing bytes reach the client.
    auto loan = request.loan_response(encoded->size());
    if (!loan) {
        log::warn(kListenerTarget, texts.loan_failed, {{"error", loan.error().display()}});
        return;
    }
    // An empty reply has nothing to copy, and memcpy must not be given a possibly null data
    // pointer.
    if (!encoded->empty()) std::memcpy(loan->payload().data(), encoded->data(), encoded->size());
    // send consumes the loan, hence the move.
    auto sent = std::move(*loan).send();
    if (!sent) log::warn(kListenerTarget, texts.send_failed, {{"error", sent.error().display()}});
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace

// Example: after 63 quiet passes the sleep is still 200 us; from idle_passes 64 on it is 25 ms,
// and one pass with envelopes resets it to 0.
std::chrono::steady_clock::duration pass_sleep(std::uint32_t idle_passes) {
    if (idle_passes < QUIET_PASSES_AT_ACTIVE_PACE) return ACTIVE_PASS_SLEEP;
    return IDLE_PASS_SLEEP;
}

bool drain_command_envelopes(tidepool::Subscriber& commands, std::vector<msg::Envelope>& envelopes,
                             ListenerCounters& counters) {
    // Producers refill their buffers as soon as a sample is released, so
    // "everything pending" has no end while they publish: the pass takes a
    // bounded share and the rest waits in the buffers (back-pressure).
    std::size_t samples = 0;
    std::size_t bytes = 0;
    // The limits are checked before each receive, so the byte cap can be exceeded by the last
    // sample: a single 2 MiB sample is taken whole and then the loop stops.
    while (samples < MAX_SAMPLES_PER_PASS && bytes < MAX_SAMPLE_BYTES_PER_PASS) {
        auto received = commands.receive();
        if (!received) {
            saturating_increment(counters.receive_failures);
            log::warn(kListenerTarget, "ipc subscriber receive failed",
                      {{"error", received.error().display()}, {"receive_failures", counters.receive_failures}});
            return false;
        }
        // An empty buffer ends the drain with false: no share was reached, so nothing more is
        // known to be pending.
        if (!*received) return false;
        tidepool::Sample sample = std::move(**received);
        // Counted before decoding, so malformed samples use up the pass's share too.
        ++samples;
        bytes += sample.payload().size();
        auto decoded = msg::Envelope::decode(sample.payload());
        if (decoded) {
            envelopes.push_back(std::move(*decoded));
        } else {
            saturating_increment(counters.decode_failures);
            log::warn(kListenerTarget, "ipc envelope decode failed; dropping sample",
                      {{"error", decoded.error().display()}, {"decode_failures", counters.decode_failures}});
        }
        // Releasing the slot is what lets the producer publish its next sample.
        sample.release();
    }
    return true;
}

void serve_health_requests(tidepool::Server& server) {
    while (auto request = next_request(server, kHealthTexts)) {
        // A malformed query gets no reply; serving continues with the next request.
        auto decoded = msg::HealthRequest::decode(bytes_of(request->payload()));
        if (!decoded) {
            log::warn(kListenerTarget, kHealthTexts.malformed, {{"error", decoded.error().display()}});
            continue;
        }
        msg::HealthReply reply;
        reply.pid = own_pid();
        // The request_id is echoed so the client can match the reply to its query.
        reply.request_id = decoded->request_id;
        respond(*request, msg::HealthReply::encode(reply), kHealthTexts);
    }
}

void serve_version_requests(tidepool::Server& server) {
    while (auto request = next_request(server, kVersionTexts)) {
        auto decoded = msg::VersionRequest::decode(bytes_of(request->payload()));
        if (!decoded) {
            log::warn(kListenerTarget, kVersionTexts.malformed, {{"error", decoded.error().display()}});
            continue;
        }
        msg::VersionReply reply;
        reply.request_id = decoded->request_id;
        reply.version = std::string(DAEMON_VERSION);
        respond(*request, msg::VersionReply::encode(reply), kVersionTexts);
    }
}

runtime::Task<std::optional<std::string_view>> forward_envelopes(const dsp::InboxSender& inbox,
                                                                  std::vector<msg::Envelope>& envelopes) {
    // Round 0 sends control envelopes and round 1 the rest, so each group keeps receive order
    // while controls never wait behind a full data queue.
    for (int round = 0; round < 2; ++round) {
        const bool control = round == 0;
        for (auto& envelope : envelopes) {
            if (dsp::is_control_envelope(envelope) != control) continue;
            // The kind is read before the envelope is moved into send, so it can still be reported
            // if the send fails.
            const std::string_view kind = envelope.kind();
            auto sent = co_await inbox.send(std::move(envelope));
            // A failed send means the inbox is closed; the envelopes not yet sent stay in the
            // vector, and the callers clear or drop it.
            if (!sent) co_return kind;
        }
    }
    co_return std::nullopt;
}

runtime::Task<void> drain_before_stop(tidepool::Subscriber& commands, const dsp::InboxSender& inbox,
                                      std::vector<msg::Envelope>& envelopes, ListenerCounters& counters) {
    // Intake stops first so the set of samples to drain can only shrink.
    commands.stop_intake();
    // give_up is fixed at entry, while quiet_since is reset whenever something was forwarded.
    const auto give_up = std::chrono::steady_clock::now() + FINAL_DRAIN_LIMIT;
    auto quiet_since = std::chrono::steady_clock::now();
    for (;;) {
        // The share flag is ignored here: any envelopes taken reset the quiet timer, so a backlog
        // keeps the loop going until give_up.
        drain_command_envelopes(commands, envelopes, counters);
        const auto now = std::chrono::steady_clock::now();
        if (!envelopes.empty()) {
            const std::optional<std::string_view> undelivered = co_await forward_envelopes(inbox, envelopes);
            envelopes.clear();
            if (undelivered) {
                log::debug(kListenerTarget, "ipc listener stopping: dispatcher receiver dropped",
                           {{"envelope", *undelivered}});
                co_return;
            }
            quiet_since = std::chrono::steady_clock::now();
        } else if (now - quiet_since >= FINAL_DRAIN_QUIET) {
            co_return;
        }
        // Checked after forwarding, so whatever this iteration took is delivered before giving up.
        if (now >= give_up) co_return;
        co_await runtime::sleep_for(ACTIVE_PASS_SLEEP);
    }
}

runtime::Task<void> serve_recording_state_requests(tidepool::Server& server, const dsp::AnnouncementMap& announcements,
                                                   const state::SqliteStateStore& store,
                                                   const dsp::InboxSender& inbox) {
    // Local to one call, so the wait for applied controls happens at most once per pass, and only
    // if a query is pending.
    bool caught_up = false;
    for (;;) {
        std::optional<tidepool::ActiveRequest> request = next_request(server, kRecordingStateTexts);
        // With no pending query the function returns without awaiting control_applied.
        if (!request) co_return;
        if (!caught_up) {
            // A query answers after the starts, stops and cancels forwarded
            // before it have been applied.
            co_await inbox.control_applied();
            caught_up = true;
        }
        auto decoded = msg::RecordingStateQuery::decode(bytes_of(request->payload()));
        if (!decoded) {
            log::warn(kListenerTarget, kRecordingStateTexts.malformed, {{"error", decoded.error().display()}});
            continue;
        }
        auto reply = co_await dsp::lookup_recording_state(announcements, store, std::move(decoded->robot_id),
                                                          decoded->robot_instance);
        respond(*request, msg::RecordingStateReply::encode(reply), kRecordingStateTexts);
    }
}

runtime::Task<void> run_ipc_listener(IpcTransport transport, dsp::InboxSender inbox,
                                     dsp::AnnouncementMap announcements, state::SqliteStateStore store,
                                     lifecycle::shutdown::ShutdownReceiver shutdown) {
    log::info(kListenerTarget, "ipc listener started",
              {{"commands", kCommandsService},
               {"recording_state", kRecordingStateService},
               {"health", kHealthService},
               {"version", kVersionService}});

    std::vector<msg::Envelope> envelopes;
    // Reserved once; clear() at the end of each pass keeps the capacity.
    envelopes.reserve(ENVELOPE_LIST_CAPACITY);
    std::uint32_t idle_passes = 0;
    ListenerCounters counters;
    auto waker = runtime::make_waker();
    // The waker lets a shutdown signal cut the wait below short instead of waiting for the
    // deadline.
    shutdown.set_waker(waker);

    for (;;) {
        const bool pass_full = drain_command_envelopes(transport.commands, envelopes, counters);
        if (!envelopes.empty()) {
            idle_passes = 0;
        } else if (idle_passes != std::numeric_limits<std::uint32_t>::max()) {
            ++idle_passes;
        }

        // Control envelopes of the pass first, then the others, each in
        // receive order: a full data queue holds the listener here, but never
        // a start, stop or cancel behind it.
        const std::optional<std::string_view> undelivered = co_await forward_envelopes(inbox, envelopes);
        if (undelivered) {
            log::debug(kListenerTarget, "ipc listener stopping: dispatcher receiver dropped",
                       {{"envelope", *undelivered}});
            co_return;
        }
        envelopes.clear();

        serve_health_requests(transport.health);
        serve_version_requests(transport.version);
        co_await serve_recording_state_requests(transport.recording_state, announcements, store, inbox);

        // A pass that stopped at its share left samples behind: the next one
        // starts as soon as the other tasks had a turn. A producer's buffer
        // holds only a few large samples (its ring is sized for twice its
        // largest), so a sleep here would cap large items at a few samples
        // per sleep, and on a busy machine a 200 us sleep takes milliseconds.
        if (pass_full) co_await runtime::sleep_for(FULL_PASS_PAUSE);
        // With a full pass FULL_PASS_PAUSE is zero, so the deadline is already reached: shutdown
        // is checked once and the next pass starts.
        const auto deadline = std::chrono::steady_clock::now() + (pass_full ? FULL_PASS_PAUSE : pass_sleep(idle_passes));
        for (;;) {
            auto signal = shutdown.try_recv();
            // A received signal, or an error other than empty (closed or lagged), stops the
            // listener; an empty error means no signal yet.
            if (signal || !signal.error().is_empty()) {
                log::debug(kListenerTarget, "ipc listener shutting down",
                           {{"signal", dsp::describe_shutdown_outcome(signal)}});
                // envelopes was cleared after forwarding, so the final drain starts from an empty
                // list.
                co_await drain_before_stop(transport.commands, inbox, envelopes, counters);
                co_return;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            // Wakes on the deadline or a shutdown notify; the loop then checks shutdown again
            // before leaving.
            co_await waker->notified_until(deadline);
        }
    }
}

}  // namespace vessard::ipc

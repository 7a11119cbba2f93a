// The IPC listener: the daemon's intake loop.
//
//   co_await run_ipc_listener(std::move(transport), inbox, announcements, store, shutdown.subscribe());
//
// It owns the transport and works in passes: it takes the pending samples of
// the commands service (a bounded share per pass; a pass that took its whole
// share is followed at once by the next), decodes each into an Envelope, forwards them
// into the dispatcher's inbox (control envelopes first; waiting while a queue
// is full, so producers are back-pressured and nothing is dropped), then
// answers the pending health, version and recording-state queries (the
// latter once the dispatcher has applied the starts, stops and cancels
// forwarded before them). Between passes it sleeps
// 200 us while commands arrive and for the 63 quiet passes after that, 25 ms
// afterwards. It returns on the shutdown signal, once it has forwarded what
// producers had already handed over (drain_before_stop), or when the
// dispatcher's inbox is closed. Malformed samples and queries are logged and dropped.
//
// Log target: vessard::ipc::listener.
#pragma once

#include "vessard/src/ipc/transport.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/pipeline/dispatcher/announcements.hpp"
#include "vessard/src/pipeline/dispatcher/dispatcher.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard_shared/src/ipc_messages.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vessard::ipc {

inline constexpr const char* kListenerTarget = "vessard::ipc::listener";

// The version every version query is answered with.
inline constexpr std::string_view DAEMON_VERSION = "17.0.2-alpha.96";

// Sleep after a pass while idle_passes < QUIET_PASSES_AT_ACTIVE_PACE ...
inline constexpr std::chrono::microseconds ACTIVE_PASS_SLEEP{200};
inline constexpr std::uint32_t QUIET_PASSES_AT_ACTIVE_PACE = 64;
// ... and after every further quiet pass. A pass that stopped at its share
// (see below) is followed by no sleep, only a turn for the other tasks.
inline constexpr std::chrono::milliseconds IDLE_PASS_SLEEP{25};
inline constexpr std::chrono::steady_clock::duration FULL_PASS_PAUSE = std::chrono::steady_clock::duration::zero();
inline constexpr std::size_t ENVELOPE_LIST_CAPACITY = 64;
// A pass takes at most this many commands samples, or stops once it has
// taken this many sample bytes, whichever comes first.
inline constexpr std::size_t MAX_SAMPLES_PER_PASS = 1024;
inline constexpr std::size_t MAX_SAMPLE_BYTES_PER_PASS = 1024 * 1024;
// At shutdown the buffers are emptied until they have stayed empty this long
// (a sample loaned before the producers saw the daemon leave may still come),
// and no longer than FINAL_DRAIN_LIMIT.
inline constexpr std::chrono::milliseconds FINAL_DRAIN_QUIET{5};
inline constexpr std::chrono::seconds FINAL_DRAIN_LIMIT{1};

// Running totals of the listener; never reset, saturating.
struct ListenerCounters {
    std::uint64_t decode_failures = 0;
    std::uint64_t receive_failures = 0;
};

// The intake loop; returns when `shutdown` yields (signal, closed or lagged)
// or the inbox is closed.
runtime::Task<void> run_ipc_listener(IpcTransport transport, pipeline::dispatcher::InboxSender inbox,
                                     pipeline::dispatcher::AnnouncementMap announcements,
                                     state::SqliteStateStore store,
                                     lifecycle::shutdown::ShutdownReceiver shutdown);

// Receives the pending commands samples, decodes each and appends the
// envelope; a failed decode is counted and logged, a failed receive ends the
// drain. Every sample is released right after its decode. A drain ends after
// MAX_SAMPLES_PER_PASS samples or MAX_SAMPLE_BYTES_PER_PASS bytes: producers
// that keep publishing would otherwise keep it going without end, and the
// list would grow without bound instead of the producers being held up.
// True when the drain stopped at that share (more may be pending).
bool drain_command_envelopes(tidepool::Subscriber& commands, std::vector<vessard_shared::ipc::Envelope>& envelopes,
                             ListenerCounters& counters);

// Sends the envelopes of a pass into the inbox: the control envelopes (start,
// stop, cancel, refresh) first, then the others, each in receive order,
// waiting for room in their queue. The kind label of the first envelope the
// closed inbox refused, or nullopt when all went. The sent envelopes are
// moved from.
runtime::Task<std::optional<std::string_view>> forward_envelopes(const pipeline::dispatcher::InboxSender& inbox,
                                                                  std::vector<vessard_shared::ipc::Envelope>& envelopes);

// At shutdown: the subscriber stops taking new samples (producers see the
// daemon gone and their publishes deliver nowhere), then everything already in
// its buffers is received and forwarded, so nothing a producer handed over
// before is lost. Ends once the buffers stayed empty FINAL_DRAIN_QUIET, after
// FINAL_DRAIN_LIMIT at the latest (what was taken is forwarded first), or when
// the inbox is closed.
runtime::Task<void> drain_before_stop(tidepool::Subscriber& commands, const pipeline::dispatcher::InboxSender& inbox,
                                      std::vector<vessard_shared::ipc::Envelope>& envelopes,
                                      ListenerCounters& counters);

// Answer every pending request of the server. Recording-state queries are
// answered once the starts, stops and cancels sent into `inbox` before them
// have been applied by the dispatcher.
void serve_health_requests(tidepool::Server& server);
void serve_version_requests(tidepool::Server& server);
runtime::Task<void> serve_recording_state_requests(tidepool::Server& server,
                                                   const pipeline::dispatcher::AnnouncementMap& announcements,
                                                   const state::SqliteStateStore& store,
                                                   const pipeline::dispatcher::InboxSender& inbox);

// The sleep after a pass.
std::chrono::steady_clock::duration pass_sleep(std::uint32_t idle_passes);

}  // namespace vessard::ipc

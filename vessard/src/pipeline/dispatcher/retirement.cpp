// Retention of closed windows, the producer flush barrier, the expiry scan
// and the force-close of idle sources.
#include "vessard/src/pipeline/dispatcher/dispatcher.hpp"

#include "vessard_shared/src/log.hpp"

#include <chrono>
#include <limits>
#include <utility>

namespace vessard::pipeline::dispatcher {

namespace log = vessard_shared::log;

namespace {

// Truncates, so an idle time of 7.9 s counts as 7 and the 8 s limit needs a full 8 s.
std::int64_t whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Clamps to zero when then is after now.
Duration since(Instant now, Instant then) { return now > then ? now - then : Duration::zero(); }

}  // namespace

// Returns the time since closing once the window may retire. A window is never done without the
// cutoff, but an unmet flush barrier needs more. Example with a 2 s cutoff, a window closed 5 s
// ago and a stop with its barrier unmet: if the source has been idle 3 s, it stays, since 3 < 8
// and 5 < 30. If it has been idle 9 s, it retires with 5 s. With no recorded activity, only the 30
// s cap applies.
std::optional<Duration> window_expired(const RecordingWindow& window, Instant now, Duration cutoff,
                                       std::optional<Duration> idle) {
    if (!window.closed_at) return std::nullopt;
    const Duration elapsed = since(now, *window.closed_at);
    const bool past = elapsed >= cutoff;
    bool retires = false;
    if (!window.stop_requested || window.flush_barrier_met()) {
        retires = past;
    } else if (idle && whole_seconds(*idle) >= FLUSH_WAIT_IDLE_LIMIT_SECS) {
        retires = past;
    } else {
        retires = past && whole_seconds(elapsed) >= FLUSH_MARKER_CAP_SECS;
    }
    if (!retires) return std::nullopt;
    return elapsed;
}

// Warns when a stop-requested window retires without its barrier, then records a completed
// holdback event. It hands each actor handle to finished for the caller to send a finish.
void retire_window(const SourceKey& source, RecordingWindow& window, Duration elapsed, Duration cutoff,
                   std::vector<TraceActorHandle>& finished) {
    // Evaluated once so the warning and the event agree.
    const bool barrier = window.flush_barrier_met();
    if (window.stop_requested && !barrier) {
        std::uint64_t outstanding = 0;
        for (std::uint32_t pid : window.video_producers) {
            if (!window.flushed_producers.contains(pid)) ++outstanding;
        }
        log::warn(kTarget,
                  "no producer flush marker before the cap; retiring the window anyway — any tail video chunk still "
                  "in flight will be dropped as an orphan",
                  {{"recording_index", window.recording_index},
                   {"robot_id", source.robot_id},
                   {"elapsed_s", std::chrono::duration<double>(elapsed).count()},
                   {"outstanding_producers", outstanding}});
    }
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    details["trace_actor_count"] = static_cast<std::uint64_t>(window.trace_actors.size());
    details["configured_retention_ms"] = duration_ms(cutoff);
    details["awaited_flush_marker"] = window.stop_requested;
    details["flush_marker_seen"] = barrier;
    record_holdback_event("completed", window.recording_index, elapsed, std::move(details));

    // Clearing the map leaves no handle behind in the retired window.
    for (auto& [trace, handle] : window.trace_actors) finished.push_back(std::move(handle));
    window.trace_actors.clear();
}

// Marks the producer flushed on each stop-requested retained window of the source; the open
// window, other windows and unknown sources ignore it.
void note_source_flushed(Dispatcher& d, const SourceKey& source, std::uint32_t producer_pid) {
    auto it = d.sources.find(source);
    if (it == d.sources.end()) return;
    for (auto& window : it->second.retained) {
        if (!window.stop_requested) continue;
        if (window.flushed_producers.insert(producer_pid).second) {
            log::debug(kTarget,
                       "producer flush barrier drained; window may retire once every video-contributing producer has "
                       "reported",
                       {{"recording_index", window.recording_index}, {"producer_pid", producer_pid}});
        }
    }
}

// Makes the producer's flush marker a condition of the window that owns the publish time; a time
// no window owns is dropped.
void note_video_producer(Dispatcher& d, const SourceKey& source, std::int64_t publish_timestamp_ns,
                         std::uint32_t producer_pid) {
    auto it = d.sources.find(source);
    if (it == d.sources.end()) return;
    auto ref = find_window_of(it->second, publish_timestamp_ns);
    if (!ref) return;
    // The ref was just found in this same source, so it resolves.
    RecordingWindow* window = resolve_window(it->second, *ref);
    if (window->video_producers.insert(producer_pid).second) {
        log::debug(kTarget,
                   "producer claimed video for window; its own flush marker is now required before the window can "
                   "retire",
                   {{"recording_index", window->recording_index}, {"producer_pid", producer_pid}});
    }
}

// Rebuilds the vector so that survivors keep their oldest-first order.
void sweep_retained_windows(std::vector<RecordingWindow>& retained, Instant now, Duration cutoff,
                            std::optional<Duration> idle, const SourceKey& source,
                            std::vector<TraceActorHandle>& finished) {
    std::vector<RecordingWindow> staying;
    staying.reserve(retained.size());
    for (auto& window : retained) {
        if (auto elapsed = window_expired(window, now, cutoff, idle)) {
            retire_window(source, window, *elapsed, cutoff, finished);
        } else {
            staying.push_back(std::move(window));
        }
    }
    retained = std::move(staying);
}

ExpiredSources collect_expired_sources(std::map<SourceKey, SourceState>& sources, Instant now, Duration cutoff) {
    ExpiredSources out;
    for (auto& [key, state] : sources) {
        std::optional<Duration> idle;
        if (state.last_activity) idle = since(now, *state.last_activity);
        sweep_retained_windows(state.retained, now, cutoff, idle, key, out.finished_actors);
        // Judged after the sweep, so a source whose last window just retired can be forgotten in
        // the same scan.
        if (!state.current && state.retained.empty() && (!idle || *idle >= SOURCE_REAP_HORIZON)) {
            out.dead_sources.push_back(key);
        }
    }
    return out;
}

std::vector<SourceKey> find_idle_sources(const std::map<SourceKey, SourceState>& sources, Instant now) {
    std::vector<SourceKey> idle;
    for (const auto& [key, state] : sources) {
        if (state.current && state.last_activity && since(now, *state.last_activity) >= SOURCE_REAP_HORIZON) {
            idle.push_back(key);
        }
    }
    return idle;
}

// Moves the open window into retained with an unbounded stop and drops its announcement. It then
// marks the recording stopped at a wall-clock time.
Task<void> force_close_idle_window(Dispatcher& d, const SourceKey& source, Instant now) {
    log::warn(kTarget, "source idle past reap horizon; force-closing window", {{"robot_id", source.robot_id}});
    auto it = d.sources.find(source);
    if (it == d.sources.end() || !it->second.current) co_return;
    RecordingWindow window = std::move(*it->second.current);
    it->second.current.reset();
    d.announcements.remove(source);

    // Open upwards: it keeps every later item of the source until it retires.
    window.state = WindowState::stopped(std::numeric_limits<std::int64_t>::max());
    window.closed_at = now;
    const std::int64_t index = window.recording_index;
    it->second.retained.push_back(std::move(window));

    const std::int64_t stop_timestamp_ns = d.clock->wall_now_ns();
    auto stopped = co_await d.store.mark_recording_stopped(index, stop_timestamp_ns);
    // On failure the window stays retained, but no RecordingStopped event is published.
    if (!stopped) {
        log::warn(kTarget, "failed to mark idle recording stopped",
                  {{"error", stopped.error().display()}, {"recording_index", index}});
        co_return;
    }
    publish_event(d, state::events::RecordingStopped{index});
}

// Actors are finished first, then dead sources are erased and then idle sources are force-closed,
// so a window force-closed here is swept only by a later scan.
Task<void> run_expiry_scan(Dispatcher& d, Instant now) {
    ExpiredSources expired = collect_expired_sources(d.sources, now, d.retention_cutoff());
    for (auto& handle : expired.finished_actors) {
        TraceActorHandle finishing = std::move(handle);
        TraceActorMessage finish = TraceFinish{};
        co_await send_to_actor(finishing.inbox, std::move(finish));
    }
    expired.finished_actors.clear();
    for (const auto& key : expired.dead_sources) d.sources.erase(key);
    const std::vector<SourceKey> idle = find_idle_sources(d.sources, now);
    for (const auto& key : idle) co_await force_close_idle_window(d, key, now);
    d.last_expiry_scan = now;
}

}  // namespace vessard::pipeline::dispatcher

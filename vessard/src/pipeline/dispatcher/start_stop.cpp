// Announcing and opening recordings, stopping them, and reading a
// recording's state for the query servers.
#include "vessard/src/pipeline/dispatcher/dispatcher.hpp"

#include "vessard/src/perf_events/perf_events.hpp"
#include "vessard_shared/src/log.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vessard::pipeline::dispatcher {

namespace ipc = vessard_shared::ipc;
namespace log = vessard_shared::log;

namespace {

// A retained window stopped at this value is skipped when open_recording_window takes the latest
// retained stop as a lower bound for a new start.
constexpr std::int64_t kForceClosedStop = std::numeric_limits<std::int64_t>::max();

// |a - b| without overflow.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
    // Both values are reinterpreted as unsigned and subtracted in modular arithmetic, which gives
    // the exact gap across the full range: a = 2^63-1 and b = -2^63 yield 2^64-1.
    auto ua = static_cast<std::uint64_t>(a);
    auto ub = static_cast<std::uint64_t>(b);
    return a >= b ? ua - ub : ub - ua;
}

}  // namespace

// Fractional milliseconds, so 1500 microseconds gives 1.5.
double duration_ms(Duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Records a perf event under the holdback category for a recording, with the elapsed time, when
// given, converted to whole nanoseconds.
void record_holdback_event(std::string_view event, std::int64_t recording_index, std::optional<Duration> elapsed,
                           nlohmann::ordered_json details) {
    std::optional<std::chrono::nanoseconds> elapsed_ns;
    if (elapsed) elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*elapsed);
    perf_events::record_perf_event("holdback", event, recording_index, std::nullopt, elapsed_ns, std::move(details));
}

// Yields nothing when the store read fails (which is logged) or no row has this index; otherwise
// the row's recording id. Callers cannot tell these cases apart.
Task<std::optional<std::string>> read_recording_cloud_id(const state::SqliteStateStore& store,
                                                         std::int64_t recording_index) {
    auto row = co_await store.get_recording(recording_index);
    if (!row) {
        log::warn(kTarget, "failed to read recording cloud id",
                  {{"error", row.error().display()}, {"recording_index", recording_index}});
        co_return std::nullopt;
    }
    if (!*row) co_return std::nullopt;
    co_return (*row)->recording_id;
}

// Answers from the in-memory announcement alone when it already carries a cloud id; only an opened
// recording announced without one costs a store read. A source with no announcement gets the empty
// reply.
Task<ipc::RecordingStateReply> lookup_recording_state(const AnnouncementMap& announcements,
                                                      const state::SqliteStateStore& store, std::string robot_id,
                                                      std::int64_t robot_instance) {
    auto announcement = announcements.get(SourceKey{std::move(robot_id), robot_instance});
    if (!announcement) co_return ipc::RecordingStateReply::empty();
    std::optional<std::string> cloud_id = announcement->recording_id;
    if (!cloud_id && announcement->recording_index) {
        auto stored = co_await read_recording_cloud_id(store, *announcement->recording_index);
        cloud_id = std::move(stored);
    }
    co_return ipc::RecordingStateReply{ipc::RecordingStateReply::Record{
        .recording_index = announcement->recording_index,
        .recording_id = std::move(cloud_id),
        .start_timestamp_ns = announcement->start_timestamp_ns,
    }};
}

// Records a pending announcement for the source, which open_recording_window turns into a
// recording when one of the source's items is next released. A start carrying a cloud id is first
// checked against the store and the source's current announcement, so an echoed start does not
// open a second recording.
Task<void> announce_recording(Dispatcher& d, SourceKey source, std::optional<std::string> dataset_id,
                              std::optional<std::string> recording_id, std::int64_t publish_timestamp_ns,
                              std::int64_t start_timestamp_ns) {
    // A producer start is never a duplicate; a backend start may echo a
    // recording this daemon already knows.
    if (recording_id) {
        // The store lookup takes its argument by value, so it gets a copy and recording_id stays
        // usable for logging and for the announcement.
        std::string cloud_id = *recording_id;
        auto known = co_await d.store.find_recording_by_cloud_id(std::move(cloud_id));
        if (known && *known) {
            log::debug(kTarget, "recording already known here; ignoring duplicate start",
                       {{"recording_id", *recording_id}, {"robot_id", source.robot_id}});
            co_return;
        }
        // A failed lookup is treated as not known: the start goes ahead rather than being lost.
        if (!known) {
            log::warn(kTarget, "failed to check for an existing recording; proceeding",
                      {{"error", known.error().display()},
                       {"recording_id", *recording_id},
                       {"robot_id", source.robot_id}});
        }
        auto present = d.announcements.get(source);
        // Example: with DUPLICATE_START_TOLERANCE_NS of T, an opened announcement starting at 1000
        // matches a backend start at 1000 + T but not at 1000 + T + 1. A matching recording with
        // no cloud id in its row is taken to be this one; if it already has a cloud id, the start
        // proceeds.
        if (present && present->recording_index &&
            distance(present->start_timestamp_ns, start_timestamp_ns) <=
                static_cast<std::uint64_t>(DUPLICATE_START_TOLERANCE_NS)) {
            auto cloud_id = co_await read_recording_cloud_id(d.store, *present->recording_index);
            if (!cloud_id) {
                // The recording opened here is the one the backend reports.
                log::debug(kTarget, "recording already known here; ignoring duplicate start",
                           {{"recording_id", *recording_id}, {"robot_id", source.robot_id}});
                co_return;
            }
        }
    }
    log::debug(kTarget, "recording announced", {{"robot_id", source.robot_id}});
    // The index stays empty until open_recording_window creates the row; while it is empty, that
    // function still acts on this announcement.
    insert_announcement(d.announcements, std::move(source),
                        RecordingAnnouncement{
                            .recording_index = std::nullopt,
                            .recording_id = std::move(recording_id),
                            .dataset_id = std::move(dataset_id),
                            .publish_timestamp_ns = publish_timestamp_ns,
                            .start_timestamp_ns = start_timestamp_ns,
                        });
}

// Creates the recording row for a pending announcement and makes its window current for the
// source, stopping any live or overlapping window at the new start. An absent or already opened
// announcement makes it return at once.
Task<void> open_recording_window(Instant now, Dispatcher& d, const SourceKey& source, std::int64_t requested_start_ns) {
    auto announcement = d.announcements.get(source);
    if (!announcement || announcement->recording_index) co_return;

    // The start is the requested time when it is no later than the announced publish time;
    // otherwise the announced time raised to the latest stop of any retained stopped window.
    // Example: announced 100, requested 150, retained stops at 120 and 90 give 120; requested 80
    // gives 80.
    std::int64_t start = announcement->publish_timestamp_ns;
    if (requested_start_ns <= announcement->publish_timestamp_ns) {
        start = requested_start_ns;
    } else if (auto it = d.sources.find(source); it != d.sources.end()) {
        for (const auto& window : it->second.retained) {
            if (window.state.is_stopped() && window.state.stop_publish_timestamp_ns() != kForceClosedStop) {
                start = std::max(start, window.state.stop_publish_timestamp_ns());
            }
        }
    }

    std::optional<std::string> robot_id = source.robot_id;
    std::optional<std::int64_t> robot_instance = source.robot_instance;
    std::optional<std::string> dataset_id = announcement->dataset_id;
    auto row = co_await d.store.create_recording(std::move(robot_id), robot_instance, std::move(dataset_id),
                                                 announcement->start_timestamp_ns);
    if (!row) {
        // The announcement stays pending: the next open for this source retries.
        log::warn(kTarget, "failed to create recording row",
                  {{"error", row.error().display()}, {"robot_id", source.robot_id}});
        co_return;
    }
    const std::int64_t index = row->recording_index;
    log::info(kTarget, "recording started", {{"recording_index", index}, {"robot_id", source.robot_id}});

    // From here to the new window nothing is awaited.
    d.announcements.set_recording_index(source, index);
    // operator[] creates the source if it has no state yet, so the new window exists even for a
    // source with no earlier data.
    SourceState& state = d.sources[source];
    state.last_activity = now;
    for (auto& window : state.retained) {
        // Any retained window still live or stopping at or after the new start is cut back to it,
        // so no two windows claim the same publish time; an earlier close time is kept.
        if (window.state.is_live() || window.state.stop_publish_timestamp_ns() >= start) {
            window.state = WindowState::stopped(start);
            if (!window.closed_at) window.closed_at = now;
        }
    }
    std::optional<std::int64_t> superseded;
    // The old current window always moves to retained; only a live one counts as superseded, since
    // a stopped one already has its stop.
    if (state.current) {
        RecordingWindow old = std::move(*state.current);
        state.current.reset();
        if (old.state.is_live()) {
            old.state = WindowState::stopped(start);
            old.closed_at = now;
            superseded = old.recording_index;
        }
        state.retained.push_back(std::move(old));
    }
    state.current = RecordingWindow{
        .state = WindowState::live(),
        .closed_at = std::nullopt,
        .video_producers = {},
        .flushed_producers = {},
        .trace_actors = {},
        .recording_index = index,
        .start_publish_timestamp_ns = start,
        .stop_requested = false,
    };

    // The superseded recording is marked stopped in the store at the new window's start; a failure
    // is only logged, and the in-memory windows stay as set above.
    if (superseded) {
        log::warn(kTarget, "start arrived with prior recording still live; closing it",
                  {{"recording_index", *superseded}, {"successor_index", index}});
        auto stopped = co_await d.store.mark_recording_stopped(*superseded, start);
        if (!stopped) {
            log::warn(kTarget, "failed to mark superseded recording stopped",
                      {{"error", stopped.error().display()}, {"recording_index", *superseded}});
        }
    }

    // The cloud id is copied because the store call takes it by value; the event is published even
    // when persisting fails.
    if (announcement->recording_id) {
        std::string cloud_id = *announcement->recording_id;
        auto stored = co_await d.store.set_recording_id(index, std::move(cloud_id));
        if (!stored) {
            log::warn(kTarget, "failed to persist recording id",
                      {{"error", stored.error().display()},
                       {"recording_index", index},
                       {"recording_id", *announcement->recording_id}});
        }
        publish_event(d, state::events::RecordingIdAssigned{index});
    } else {
        publish_event(d, state::events::RecordingStarted{index});
    }
}

// Stops the source's current window when it contains the stop's publish time; otherwise refines
// the newest retained window that contains it. The stopped event is published only after the store
// update succeeds.
Task<void> handle_stop_recording(Dispatcher& d, SourceKey source, std::int64_t publish_timestamp_ns,
                                 std::int64_t stop_timestamp_ns, Instant now) {
    const std::int64_t p = publish_timestamp_ns;
    auto it = d.sources.find(source);
    // Decided before the announcement is removed and before any await, from the publish time
    // alone.
    const bool closes_current = it != d.sources.end() && it->second.current && it->second.current->contains(p);

    // The announcement goes with the recording it announces: only a stop that
    // closes the open window (or meets an announcement still pending) removes
    // it. A late stop that refines an older window leaves the live
    // recording's announcement in place.
    d.announcements.remove_if(source, [&](const RecordingAnnouncement& a) { return closes_current || a.is_pending(); });

    // Any pending announcement has already been removed at this point, even for an unknown source.
    if (it == d.sources.end()) {
        log::debug(kTarget, "stop for unknown source; ignoring", {{"robot_id", source.robot_id}});
        co_return;
    }
    SourceState& state = it->second;
    state.last_activity = now;

    std::int64_t index = 0;
    if (closes_current) {
        RecordingWindow window = std::move(*state.current);
        state.current.reset();
        // The window stops at the stop's publish time, while the store gets the stop timestamp
        // given with it; open_recording_window never sets stop_requested, so the flag marks a
        // window closed by a stop.
        window.state = WindowState::stopped(p);
        window.closed_at = now;
        window.stop_requested = true;
        index = window.recording_index;
        state.retained.push_back(std::move(window));
        auto stopped = co_await d.store.mark_recording_stopped(index, stop_timestamp_ns);
        if (!stopped) {
            log::warn(kTarget, "failed to mark recording stopped",
                      {{"error", stopped.error().display()}, {"recording_index", index}});
            // On failure no stopped event is published, though the window has already moved to
            // retained.
            co_return;
        }
    } else {
        RecordingWindow* refined = nullptr;
        // Searched newest first, so when retained windows overlap the latest one containing the
        // time wins.
        for (auto w = state.retained.rbegin(); w != state.retained.rend(); ++w) {
            if (w->contains(p)) {
                refined = &*w;
                break;
            }
        }
        if (!refined) {
            log::debug(kTarget, "stop does not belong to any retained recording window; ignoring",
                       {{"robot_id", source.robot_id}, {"publish_timestamp_ns", p}});
            co_return;
        }
        // Its window state and stop time are left as they were; only the close time, stop flag and
        // flushed producers are reset before the stored stop is refined.
        refined->closed_at = now;
        refined->stop_requested = true;
        refined->flushed_producers.clear();
        index = refined->recording_index;
        log::warn(kTarget, "stop arrived after a later recording started; refining the retired recording's stop",
                  {{"robot_id", source.robot_id}, {"recording_index", index}});
        auto stored = co_await d.store.refine_recording_stop(index, stop_timestamp_ns);
        if (!stored) {
            log::warn(kTarget, "failed to refine retired recording stop",
                      {{"error", stored.error().display()}, {"recording_index", index}});
            co_return;
        }
    }

    log::info(kTarget, "recording stopped", {{"recording_index", index}});
    // Logs the configured holdback and the current retention cutoff, both in milliseconds, with
    // the stop.
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    details["configured_holdback_ms"] = duration_ms(d.holdback);
    details["closing_retention_ms"] = duration_ms(d.retention_cutoff());
    record_holdback_event("started", index, std::nullopt, std::move(details));
    publish_event(d, state::events::RecordingStopped{index});
}

}  // namespace vessard::pipeline::dispatcher

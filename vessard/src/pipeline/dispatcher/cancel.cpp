// Cancelling a source's open recording.
#include "vessard/src/pipeline/dispatcher/dispatcher.hpp"

#include "vessard/src/pipeline/dispatcher/video_shares.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"
#include "vessard_shared/src/log.hpp"

#include <utility>
#include <variant>

namespace vessard::pipeline::dispatcher {

namespace log = vessard_shared::log;

// Rebuilds the queue in one pass; items of other sources, and this source's items published before
// the cutoff, keep their relative order. Example: with cutoff 100, an item of this source
// published at 99 stays and one at 100 is removed.
std::vector<HeldItem> discard_held_items(HoldbackQueue& held, const SourceKey& source, std::int64_t cutoff) {
    std::vector<HeldItem> removed;
    HoldbackQueue kept;
    for (auto& item : held) {
        if (item.source == source && item.publish_timestamp_ns >= cutoff) {
            removed.push_back(std::move(item));
        } else {
            kept.push_back(std::move(item));
        }
    }
    held = std::move(kept);
    return removed;
}

Task<void> handle_cancel_recording(Dispatcher& d, std::string robot_id, std::int64_t robot_instance,
                                   std::int64_t publish_timestamp_ns) {
    SourceKey source{std::move(robot_id), robot_instance};
    // The announcement is removed before any check, so a cancel for an unknown source, or for one
    // without a live window, still clears it.
    d.announcements.remove(source);

    auto it = d.sources.find(source);
    if (it == d.sources.end()) co_return;
    if (!it->second.current) {
        log::debug(kTarget, "cancel with no live window; ignoring", {{"robot_id", source.robot_id}});
        co_return;
    }
    // The window is moved out and cleared before any await, so nothing routed later finds it, and
    // it is not added to the retained windows.
    RecordingWindow window = std::move(*it->second.current);
    it->second.current.reset();
    const std::int64_t index = window.recording_index;

    // Held items of the cancelled recording never reach an actor; a held
    // video chunk's spool file goes with it, so it cannot be linked into a
    // later recording.
    for (auto& item : discard_held_items(d.held, source, window.start_publish_timestamp_ns)) {
        // These items leave the queue without take_held_front, so note_held_removed keeps the
        // held-byte accounting in step.
        note_held_removed(d, item);
        if (auto* chunk = std::get_if<HeldVideoChunk>(&item.kind)) {
            SpoolChunk::open(*d.actor_context->recordings_root, source, chunk->data_type, chunk->data_type_name,
                             item.publish_timestamp_ns, chunk->chunk_timestamp_ns)
                .remove_spool_file();
        }
    }

    for (auto& [trace, handle] : window.trace_actors) {
        TraceActorMessage cancel = TraceCancel{};
        // Each actor is sent TraceCancel; a closed inbox makes send_to_actor return false, which
        // is ignored here.
        co_await send_to_actor(handle.inbox, std::move(cancel));
    }
    // Only the window's handles are dropped; the join handles stay in d.actor_tasks.
    window.trace_actors.clear();

    // Creation events still pending for the recording's traces are dropped,
    // so no row appears after the cancel below.
    co_await state::request_discard_recording(d.actor_context->trace_events, index);

    // The cancel is stored with the envelope's publish time; on success the second member of the
    // result is the number of trace rows touched.
    auto cancelled = co_await d.store.mark_recording_cancelled(index, publish_timestamp_ns);
    // On a store error the window and its actors are already gone, so only a warning remains and
    // no RecordingCancelled event is published.
    if (!cancelled) {
        log::warn(kTarget, "failed to mark recording cancelled",
                  {{"error", cancelled.error().display()}, {"recording_index", index}});
        co_return;
    }
    log::info(kTarget, "recording cancelled", {{"recording_index", index}, {"trace_rows_touched", cancelled->second}});
    publish_event(d, state::events::RecordingCancelled{index});
}

}  // namespace vessard::pipeline::dispatcher

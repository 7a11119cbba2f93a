// Releasing held items: placing each on its source's publish-time axis and
// sending it to the trace actor of its window.
#include "vessard/src/pipeline/dispatcher/dispatcher.hpp"

#include "vessard/src/pipeline/dispatcher/video_shares.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <random>
#include <utility>
#include <variant>

namespace vessard::pipeline::dispatcher {

namespace log = vessard_shared::log;

// Builds a random identifier from 16 bytes: each of four 32-bit draws fills four bytes, lowest
// byte first, so a draw of 0x11223344 gives 44 33 22 11. The result is 32 lowercase hex digits
// grouped 8-4-4-4-12 with hyphens. The device is per thread, so concurrent callers never share
// one.
std::string new_trace_id() {
    thread_local std::random_device device;
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 4) {
        std::uint32_t r = device();
        for (std::size_t j = 0; j < 4; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
    // Only the high nibble of byte 6 and the top two bits of byte 8 are overwritten; the other 122
    // bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

// Counts data that found no window, saturating at the largest 64-bit value, and logs on the first
// drop and on every 1024th after it. Once saturated the count stays at 2^64-1, which is not a
// multiple of 1024, so logging stops there.
void note_dropped_datum(Dispatcher& d) {
    if (d.dropped_data != std::numeric_limits<std::uint64_t>::max()) ++d.dropped_data;
    if (d.dropped_data == 1 || d.dropped_data % 1024 == 0) {
        log::debug(kTarget, "dropped datum outside any recording window", {{"dropped", d.dropped_data}});
    }
}

// Unlike the find calls in the routing functions, operator[] inserts a default SourceState for a
// source seen for the first time, so this always leaves the source present with its activity time
// set to now.
SourceState& touch_source(Dispatcher& d, const SourceKey& source, Instant now) {
    SourceState& state = d.sources[source];
    state.last_activity = now;
    return state;
}

// Returns the window's actor for the pair of data type and name, spawning one on first use. The
// key also carries the window's recording index, so the same type in another window gets a
// separate actor and trace. A new actor's handle starts with chunk index 0.
TraceActorHandle& trace_actor_for(RecordingWindow& window, const std::shared_ptr<const TraceActorContext>& context,
                                  const TraceActorSpawner& spawn, std::string data_type,
                                  std::optional<std::string> data_type_name,
                                  std::vector<runtime::JoinHandle<void>>& actor_tasks) {
    TraceKey key{std::move(data_type), std::move(data_type_name), window.recording_index};
    // An existing actor is reused as is; no new trace row or id is made.
    if (auto it = window.trace_actors.find(key); it != window.trace_actors.end()) return it->second;

    std::string trace_id = new_trace_id();
    // A video trace's encode mode is fixed now and kept with its row: the
    // files it ends up with (and registers) follow from it, whatever the
    // configuration says later.
    std::optional<VideoCodec> codec;
    std::optional<std::string> codec_name;
    // Only video types get a codec; for any other type both stay empty and the row is created with
    // no codec name.
    if (is_video_data_type(key.data_type)) {
        codec = parse_video_codec(key.data_type, context->config.borrow().video_codec);
        codec_name = std::string(video_codec_name(*codec));
    }
    // The trace's row is queued before the actor exists, so a cancel handled
    // right after (which discards the recording's pending creations) can
    // never be followed by a row that no one finishes.
    state::send_trace_created(context->trace_events, trace_id, window.recording_index, key.data_type,
                              key.data_type_name, std::move(codec_name));
    // The receiving end goes to the spawned actor; the sending end is kept in the window's map,
    // which is how later data for the same key reaches it.
    auto [tx, rx] = trace_actor_inbox();
    actor_tasks.push_back(spawn(TraceActorSpawn{
        .trace_id = std::move(trace_id),
        .data_type = key.data_type,
        .data_type_name = key.data_type_name,
        .recording_index = window.recording_index,
        .context = context,
        .inbox = std::move(rx),
        .video_codec = codec,
    }));
    // The key is moved only here, after the spawn request has copied its type and name.
    return window.trace_actors.emplace(std::move(key), TraceActorHandle{std::move(tx), 0}).first->second;
}

// Drops the datum when its source has never been seen here or no window of that source covers its
// publish time; find does not create the source, so stray data leaves no source state behind.
Task<void> route_data(Dispatcher& d, const SourceKey& source, std::int64_t publish_timestamp_ns,
                      std::string data_type, std::optional<std::string> data_type_name,
                      std::vector<std::uint8_t> payload, std::int64_t timestamp_ns) {
    auto it = d.sources.find(source);
    if (it == d.sources.end()) {
        note_dropped_datum(d);
        co_return;
    }
    auto ref = find_window_of(it->second, publish_timestamp_ns);
    if (!ref) {
        note_dropped_datum(d);
        co_return;
    }
    // find_window_of produced the reference just above, so the result is dereferenced without a
    // null check.
    RecordingWindow& window = *resolve_window(it->second, *ref);
    // The sender is copied out of the handle so that the await below does not go through the
    // window's actor map.
    TraceActorSender inbox = trace_actor_for(window, d.actor_context, d.spawn_actor, std::move(data_type),
                                             std::move(data_type_name), d.actor_tasks)
                                 .inbox;
    TraceActorMessage message = TraceData{std::move(payload), timestamp_ns};
    // A false result means the actor's inbox is closed; the datum is then lost with only a
    // warning, and the dropped-data counter is left untouched.
    const bool sent = co_await send_to_actor(inbox, std::move(message));
    if (!sent) {
        log::warn(kTarget, "trace actor inbox closed; dropping data");
    }
}

// Splits one spooled video chunk among every window in which some of its frames were published,
// sending each window's actor its own file and its slice of frame timestamps. Each early exit
// removes the spool file and counts a drop.
Task<void> release_video_chunk(Dispatcher& d, const SourceKey& source, std::int64_t publish_timestamp_ns,
                               HeldVideoChunk chunk) {
    SpoolChunk spool = SpoolChunk::open(*d.actor_context->recordings_root, source, chunk.data_type,
                                        chunk.data_type_name, publish_timestamp_ns, chunk.chunk_timestamp_ns);
    // Checked before the source lookup, so an unsafe entry is removed even when its source is
    // unknown.
    if (spool.status() == SpoolChunk::Status::Unsafe) {
        // Never read, link or copy through a link the producer planted.
        log::warn(kTarget, "spool chunk is not a regular file inside the spool; dropping it",
                  {{"path", spool.path().string()}, {"problem", spool.problem()}});
        spool.remove_spool_file();
        note_dropped_datum(d);
        co_return;
    }

    auto it = d.sources.find(source);
    if (it == d.sources.end()) {
        spool.remove_spool_file();
        note_dropped_datum(d);
        co_return;
    }
    // Shares come in window order, retained windows first and the current one last.
    const std::vector<ChunkShare> shares =
        window_frame_ranges(it->second, chunk.frame_publish_offsets_us, publish_timestamp_ns, chunk.frame_count);
    if (shares.empty()) {
        log::debug(kTarget, "video chunk has no frame published inside any window; dropping it",
                   {{"frame_count", chunk.frame_count}});
        spool.remove_spool_file();
        note_dropped_datum(d);
        co_return;
    }

    // Every claim is made before any share is sent; the last share takes the
    // spool file itself.
    std::vector<std::optional<std::filesystem::path>> claims;
    claims.reserve(shares.size());
    // Links and copies read the spool file, so they must all be made while it is still in place,
    // before any actor is handed a path.
    for (std::size_t i = 0; i < shares.size(); ++i) claims.push_back(spool.give_claim_own_chunk(i, shares.size()));

    for (std::size_t i = 0; i < shares.size(); ++i) {
        const ChunkShare& share = shares[i];
        // An empty claim means no file was made for this share, so there is nothing to remove;
        // that window simply gets none of the chunk.
        if (!claims[i]) continue;
        RecordingWindow* window = resolve_window(it->second, share.window);
        // A null result leaves this share with no receiver, so its claim file is removed rather
        // than left in the spool.
        if (!window) {
            spool.remove(*claims[i]);
            continue;
        }
        window->video_producers.insert(chunk.producer_pid);
        // Example: a 30-frame chunk with 10 frames published before the window start has skipped
        // 10 and kept 20, which is logged here.
        if (share.skipped != 0 || share.kept < chunk.frame_count) {
            log::debug(kTarget, "video chunk spans this window's boundary; keeping the frames published inside it",
                       {{"recording_index", window->recording_index},
                        {"skipped", share.skipped},
                        {"kept", share.kept},
                        {"frame_count", chunk.frame_count}});
        }
        std::vector<double> frames = slice_frame_values(share, chunk.frame_timestamps);
        TraceActorHandle& handle =
            trace_actor_for(*window, d.actor_context, d.spawn_actor, chunk.data_type, chunk.data_type_name,
                            d.actor_tasks);
        // The index is taken and then advanced, saturating: once it reaches the largest 32-bit
        // value every later chunk of this trace reuses it.
        const std::uint32_t chunk_index = handle.next_chunk_index;
        if (handle.next_chunk_index != std::numeric_limits<std::uint32_t>::max()) ++handle.next_chunk_index;
        TraceActorSender inbox = handle.inbox;
        // Read before the await so the warning after it does not go through the window pointer.
        const std::int64_t index = window->recording_index;
        TraceActorMessage message = TraceVideoChunk{
            .chunk_path = *claims[i],
            .frame_timestamps = std::move(frames),
            .chunk_bytes = chunk.chunk_bytes,
            .chunk_index = chunk_index,
            .width = chunk.width,
            .height = chunk.height,
            .kept = share.kept,
            .skipped = share.skipped,
            .pixel_format = chunk.pixel_format,
        };
        const bool sent = co_await send_to_actor(inbox, std::move(message));
        if (!sent) {
            log::warn(kTarget, "video trace actor inbox closed; dropping chunk", {{"recording_index", index}});
            // An actor that never received the claim cannot remove it, so it is removed here.
            spool.remove(*claims[i]);
        }
    }
}

// Routes one held item by its kind: data and batch entries go to trace actors, video chunks are
// split among windows, and the two producer notices are handled by plain calls without any await.
Task<void> release_held_item(Dispatcher& d, HeldItem item) {
    // A start announced by the backend opens on its source's first released
    // item; with no announcement anywhere this costs nothing.
    if (!d.announcements.is_empty()) {
        // Opening first lets the item itself land in the window it opens, using its own publish
        // time as the requested start.
        const Instant now = d.now();
        co_await open_recording_window(now, d, item.source, item.publish_timestamp_ns);
    }
    if (auto* data = std::get_if<HeldData>(&item.kind)) {
        co_await route_data(d, item.source, item.publish_timestamp_ns, std::move(data->data_type),
                            std::move(data->data_type_name), std::move(data->payload), data->timestamp_ns);
    } else if (auto* batch = std::get_if<HeldBatchedData>(&item.kind)) {
        for (auto& entry : batch->items) {
            // The type is shared by every entry of the batch, so each entry gets its own copy; all
            // entries also share the batch's timestamp.
            std::string data_type = batch->data_type;
            co_await route_data(d, item.source, item.publish_timestamp_ns, std::move(data_type),
                                std::move(entry.data_type_name), std::move(entry.payload), batch->timestamp_ns);
        }
    } else if (auto* chunk = std::get_if<HeldVideoChunk>(&item.kind)) {
        co_await release_video_chunk(d, item.source, item.publish_timestamp_ns, std::move(*chunk));
    } else if (auto* flushed = std::get_if<HeldSourceFlushed>(&item.kind)) {
        note_source_flushed(d, item.source, flushed->producer_pid);
    } else if (auto* active = std::get_if<HeldVideoProducerActive>(&item.kind)) {
        note_video_producer(d, item.source, item.publish_timestamp_ns, active->producer_pid);
    }
}

}  // namespace vessard::pipeline::dispatcher

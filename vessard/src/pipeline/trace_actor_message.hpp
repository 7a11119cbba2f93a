// The item of a trace actor's inbox (bounded, 256 per actor).
//
//   TraceActorMessage m = TraceData{std::move(payload), timestamp_ns};
//   auto sent = co_await actor_tx.send(std::move(m));
//
// Build the message as a named variable before the co_await: GCC 12 destroys
// a temporary converted inside a co_await expression twice
// (`co_await tx.send(TraceData{...})` double-frees the payload).
#pragma once

#include "vessard/src/runtime/mpsc.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

namespace vessard::pipeline {

inline constexpr std::size_t kTraceActorInboxCapacity = 256;
// The inbox also takes no more data while its queued payloads reach this many
// bytes (a single larger datum passes alone).
inline constexpr std::size_t kTraceActorInboxPayloadLimit = 2 * 1024 * 1024;

// One datum of the trace; `timestamp_ns` goes with the payload into trace.json.
struct TraceData {
    std::vector<std::uint8_t> payload;
    std::int64_t timestamp_ns = 0;
};

// One window's share of a producer's video chunk file; the file at
// `chunk_path` is the actor's own. `chunk_index` is the per-trace sequence
// number the dispatcher assigns (0, 1, 2, ...).
struct TraceVideoChunk {
    std::filesystem::path chunk_path;
    std::vector<double> frame_timestamps;  // seconds
    std::uint64_t chunk_bytes = 0;
    std::uint32_t chunk_index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t kept = 0;
    std::uint32_t skipped = 0;
    std::uint8_t pixel_format = 0;  // 0..2
};

// The window is over: finalise, report, end.
struct TraceFinish {};
// The recording was cancelled: discard the output, end without a report.
struct TraceCancel {};

// Data | VideoChunk | Finish | Cancel.
using TraceActorMessage = std::variant<TraceData, TraceVideoChunk, TraceFinish, TraceCancel>;

using TraceActorSender = runtime::mpsc::Sender<TraceActorMessage>;
using TraceActorInbox = runtime::mpsc::Receiver<TraceActorMessage>;

// A datum's payload size; 0 for the other messages.
inline std::size_t trace_message_payload_bytes(const TraceActorMessage& m) {
    const auto* data = std::get_if<TraceData>(&m);
    return data ? data->payload.size() : 0;
}

// A new actor inbox: kTraceActorInboxCapacity messages, kTraceActorInboxPayloadLimit bytes.
inline std::pair<TraceActorSender, TraceActorInbox> trace_actor_inbox() {
    return runtime::mpsc::weighted_channel<TraceActorMessage>(kTraceActorInboxCapacity, kTraceActorInboxPayloadLimit,
                                                              trace_message_payload_bytes);
}

}  // namespace vessard::pipeline

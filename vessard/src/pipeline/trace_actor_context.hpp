// The context shared by every trace actor, and the on-disk layout of a trace.
//
//   auto ctx = with_config(with_events(build_trace_actor_context(root, budget, "ffmpeg",
//                                                                trace_events, json_tx),
//                                      bus),
//                          config_rx);
//   auto shared = std::make_shared<const TraceActorContext>(std::move(ctx));
//
// The context is built once at start-up and never changed once shared; only
// its interior parts (permit pool, budget, cells, channels) move.
#pragma once

#include "vessard/src/pipeline/json_writer.hpp"
#include "vessard/src/runtime/semaphore.hpp"
#include "vessard/src/runtime/watch.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"
#include "vessard/src/storage/budget.hpp"
#include "vessard_shared/src/config/daemon_config.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vessard::pipeline {

// Receiver of the latest-value cell holding the effective configuration.
using ConfigWatch = runtime::watch::Receiver<vessard_shared::config::DaemonConfig>;

struct TraceActorContext {
    JsonWriterSender json_writer;                            // the "json-trace-writer" thread's queue
    std::string ffmpeg_binary;                               // program of every encode/concat child
    std::shared_ptr<const std::filesystem::path> recordings_root;
    std::shared_ptr<storage::StorageBudget> storage_budget;  // consulted for every datum
    std::shared_ptr<runtime::Semaphore> encode_permits;      // the ffmpeg permit pool
    state::TraceEventWriter trace_events;                    // row changes of the traces
    ConfigWatch config;                                      // read when a video trace starts
    std::size_t permit_count = 0;                            // permits the pool was created with
    std::size_t cpu_count = 1;                               // processor count used for the pool
    std::optional<state::events::EventBus> events;                   // when present, TraceWritten is published
    std::shared_ptr<JsonWriterBacklog> json_backlog;         // bounds the writer's queue; none: unbounded
};

// The platform's available parallelism; nullopt when it cannot be determined.
std::optional<std::size_t> available_parallelism();
// Permits of the ffmpeg pool for n processors (unknown counts as 1): n / 2
// when that is 3 or more, else 2.
std::size_t encode_permit_count(std::optional<std::size_t> parallelism);

// A new context: the permit pool sized from the available parallelism, an
// unset configuration that never changes, no event bus, a JSON writer
// backlog of JsonWriterBacklog::kDefaultLimit bytes. Spawns nothing.
TraceActorContext build_trace_actor_context(std::filesystem::path recordings_root,
                                            std::shared_ptr<storage::StorageBudget> storage_budget,
                                            std::string ffmpeg_binary, state::TraceEventWriter trace_events,
                                            JsonWriterSender json_writer);
// The context with `events` set (an earlier sender is dropped).
TraceActorContext with_events(TraceActorContext context, state::events::EventBus events);
// The context reading `config` instead of its earlier cell.
TraceActorContext with_config(TraceActorContext context, ConfigWatch config);

// `base`/<recording_index>/<data_type>/<trace_id>. Each component is kept as
// one directory name below `base`: '/' and NUL become '_', and "", "." and
// ".." get a leading '_' (data types come from producers).
struct TraceDirKey {
    std::string recording_index;  // decimal, leading '-' for negative values
    std::string data_type;
    std::string trace_id;
};
std::filesystem::path trace_dir_path(const std::filesystem::path& base, const TraceDirKey& key);
// The trace directory of one trace below the recordings root.
std::filesystem::path trace_dir_path(const std::filesystem::path& recordings_root, std::int64_t recording_index,
                                     const std::string& data_type, const std::string& trace_id);

// File names inside a trace directory (and kTraceJsonFile, json_writer.hpp).
inline constexpr const char* kLossyFile = "lossy.mp4";
inline constexpr const char* kLosslessFile = "lossless.mp4";
inline constexpr const char* kChunksDir = "chunks";

}  // namespace vessard::pipeline

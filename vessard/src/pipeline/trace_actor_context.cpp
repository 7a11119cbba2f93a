/*
 * Builds the context that every trace actor shares and maps a trace's key to its directory below
 * the recordings root. build_trace_actor_context sizes the ffmpeg permit pool once, from the
 * platform's parallelism. with_events and with_config take the context by value and return the
 * changed copy, so they chain before the context is put behind its shared pointer. trace_dir takes
 * the key from the actor's state and the root from the context, and passes both to trace_dir_path,
 * which escapes each path component.
 */
#include "vessard/src/pipeline/trace_actor_context.hpp"

#include "vessard/src/pipeline/trace_actor_state.hpp"

#include "vessard/src/runtime/parallelism.hpp"

namespace vessard::pipeline {

std::optional<std::size_t> available_parallelism() { return runtime::available_parallelism(); }

std::size_t encode_permit_count(std::optional<std::size_t> parallelism) {
    // Worked values: 8 processors give half 4 and so 4 permits; 6 give 3; 4 give half 2 and so 2;
    // unknown counts as 1, giving half 0 and so 2. The pool never has fewer than 2 permits.
    const std::size_t half = parallelism.value_or(1) / 2;
    return half >= 3 ? half : 2;
}

TraceActorContext build_trace_actor_context(std::filesystem::path recordings_root,
                                            std::shared_ptr<storage::StorageBudget> storage_budget,
                                            std::string ffmpeg_binary, state::TraceEventWriter trace_events,
                                            JsonWriterSender json_writer) {
    auto permits = runtime::Semaphore::create(encode_permit_count(available_parallelism()));
    // Read back right after creation, before any permit can be taken, so it equals the size the
    // pool was created with.
    const std::size_t permit_count = permits->available_permits();
    // A private cell whose writer is gone at once: every setting stays unset.
    ConfigWatch config = runtime::watch::channel(vessard_shared::config::DaemonConfig{}).second;
    return TraceActorContext{
        .json_writer = std::move(json_writer),
        .ffmpeg_binary = std::move(ffmpeg_binary),
        .recordings_root = std::make_shared<const std::filesystem::path>(std::move(recordings_root)),
        .storage_budget = std::move(storage_budget),
        .encode_permits = std::move(permits),
        .trace_events = std::move(trace_events),
        .config = std::move(config),
        .permit_count = permit_count,
        .cpu_count = available_parallelism().value_or(1),
        .events = std::nullopt,
        .json_backlog = JsonWriterBacklog::create(),
    };
}

TraceActorContext with_events(TraceActorContext context, state::events::EventBus events) {
    context.events = std::move(events);
    return context;
}

TraceActorContext with_config(TraceActorContext context, ConfigWatch config) {
    context.config = std::move(config);
    return context;
}

namespace {

// A key component as one plain directory name: separators and NUL become
// '_', and "", "." and ".." get a leading '_'. Producer-given data types
// thus cannot leave the recordings root; ordinary names are unchanged.
std::string path_component(std::string_view text) {
    std::string out(text);
    // Only '/' and NUL are replaced, so "a/b" becomes "a_b" and "../x" becomes ".._x", which no
    // longer needs the prefix below.
    for (char& c : out) {
        if (c == '/' || c == '\0') c = '_';
    }
    // An empty name, ".", or ".." would resolve to the parent or the same directory, so "" becomes
    // "_", "." becomes "_.", and ".." becomes "_..".
    if (out.empty() || out == "." || out == "..") out.insert(out.begin(), '_');
    return out;
}

}  // namespace

std::filesystem::path trace_dir_path(const std::filesystem::path& base, const TraceDirKey& key) {
    return base / path_component(key.recording_index) / path_component(key.data_type) /
           path_component(key.trace_id);
}

std::filesystem::path trace_dir_path(const std::filesystem::path& recordings_root, std::int64_t recording_index,
                                     const std::string& data_type, const std::string& trace_id) {
    // std::to_string gives the decimal form, so index -7 yields the directory "-7".
    return trace_dir_path(recordings_root, TraceDirKey{std::to_string(recording_index), data_type, trace_id});
}

std::filesystem::path trace_dir(const TraceActorState& state, const TraceActorContext& context) {
    return trace_dir_path(*context.recordings_root, state.recording_index, state.data_type, state.trace_id);
}

}  // namespace vessard::pipeline

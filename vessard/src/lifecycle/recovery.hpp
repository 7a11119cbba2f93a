// Start-up recovery: puts the state store and the recordings root back into
// a consistent state after a run that ended abruptly, before any task exists.
#pragma once

#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/store.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace vessard::lifecycle::recovery {

// Traces still being written whose row is at least this old become failed.
inline constexpr std::int64_t kStaleWritingSecs = 30;
// Spooled producer chunks older than this are removed.
inline constexpr std::chrono::seconds kSpoolChunkAge{30};
// The producer spool directory below the recordings root.
inline constexpr const char* kSpoolDirName = ".rgb_spool";

// The four sweeps, in order, each always run: stale pipeline states, stale
// writing traces, the producer video spool, partial recordings. Every failure
// is logged at WARN; nothing is returned.
runtime::Task<void> run_startup_recovery(const state::SqliteStateStore& store,
                                         const std::filesystem::path& recordings_root);

// The traces the previous run's end cut off: every trace whose write status
// is neither written nor failed when the daemon starts, listed before the
// stale ones are failed. A trace that had already failed while the daemon ran
// is not among them.
using CutTraces = state::StoreResult<std::set<std::string>>;

// The individual sweeps (run_startup_recovery calls them in this order, and
// lists the cut traces between the first and the second).
runtime::Task<void> reset_stale_pipeline_rows(const state::SqliteStateStore& store);
runtime::Task<CutTraces> list_cut_traces(const state::SqliteStateStore& store);
runtime::Task<void> fail_stale_writing_traces(const state::SqliteStateStore& store);
runtime::Task<void> reclaim_producer_spool(const std::filesystem::path& recordings_root);
// A recording is partial when it has no trace, or a trace that is unfinished
// or among `cut`: its directory is removed and it is marked cancelled. A
// recording whose traces are all written, or written and failed while the
// daemon ran, is kept as it would be without a restart. When `cut` could not
// be listed the sweep does nothing ("partial-recording sweep failed").
runtime::Task<void> sweep_partial_recordings(const state::SqliteStateStore& store,
                                             const std::filesystem::path& recordings_root, const CutTraces& cut);

// Removes stale producer video chunks below `directory` (depth-first,
// directories kept) whose modification time is strictly earlier than now
// minus `age`; returns how many files it removed. The directory's parent (the
// recordings root) is trusted; the directory itself and everything below it
// are reached one component at a time without following links, so a link
// planted as the spool or inside it is only ever removed as itself, never
// walked. Never fails: unreadable directories and failed removals are logged
// at WARN. Blocks.
std::uint64_t reclaim_spool_chunks(const std::filesystem::path& directory, std::chrono::nanoseconds age);

// The directory of a recording: the root joined with its decimal index.
std::filesystem::path recording_directory(const std::filesystem::path& recordings_root, std::int64_t recording_index);

}  // namespace vessard::lifecycle::recovery

// The recording reaper: once a minute, removes the local copy of every
// recording that the cloud no longer needs (fully uploaded and reported, or
// cancelled with the cancel reported): first its directory under the
// recordings root, then its rows. Runs offline too.
//
// Log target: vessard::cloud::watchers::recording_reaper.
#pragma once

#include "vessard/src/cloud/watchers/shutdown_field.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/store.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace vessard::cloud::watchers {

inline constexpr const char* kRecordingReaperTarget = "vessard::cloud::watchers::recording_reaper";
inline constexpr std::chrono::seconds kReaperPeriod{60};

using SharedPath = std::shared_ptr<const std::filesystem::path>;

// Starts recording_reaper_loop; the handle is joined at shutdown.
runtime::JoinHandle<void> spawn_recording_reaper(state::SqliteStateStore store, SharedPath recordings_root,
                                                 lifecycle::shutdown::ShutdownReceiver shutdown);

// The task: a sweep on every tick (the first at once, then every period,
// delayed after an overrun); shutdown is looked at before the timer and is
// not raced against a running sweep.
runtime::Task<void> recording_reaper_loop(state::SqliteStateStore store, SharedPath recordings_root,
                                          lifecycle::shutdown::ShutdownReceiver shutdown,
                                          std::chrono::nanoseconds period = kReaperPeriod);

struct ReaperSweepOutcome {
    std::uint64_t reclaimed = 0;  // recordings whose directory and rows are gone
    std::uint64_t kept = 0;       // listed, but the directory or the rows stayed
};

// One sweep over the reclaimable recordings, oldest first, one at a time.
runtime::Task<ReaperSweepOutcome> reap_recordings_once(const state::SqliteStateStore& store,
                                                       const std::filesystem::path& recordings_root);

}  // namespace vessard::cloud::watchers

/*
 * Each sweep asks the state store for recordings that can be reclaimed and, for each one, deletes
 * its directory under the recordings root and then its rows. A timer task sweeps on a fixed period
 * and checks shutdown before each tick. Directory removal runs on the blocking pool, and a missing
 * directory counts as already removed. Any failure for a recording is logged and counted as kept.
 * Its rows are still listed on the next sweep, which retries it.
 */
#include "vessard/src/cloud/watchers/recording_reaper.hpp"

#include "vessard/src/lifecycle/recovery.hpp"
#include "vessard/src/pipeline/io_error.hpp"
#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <functional>
#include <system_error>
#include <utility>

namespace vessard::cloud::watchers {

namespace log = vessard_shared::log;
namespace fs = std::filesystem;
using runtime::Task;

namespace {

// Removes the directory tree; a missing directory counts as removed.
std::error_code remove_tree(const fs::path& dir) {
    std::error_code ec;
    // The error_code overload reports failures through ec instead of throwing.
    fs::remove_all(dir, ec);
    return ec;
}

// The removal on the blocking pool; a job that did not finish normally is
// the error "background task failed".
Task<std::expected<void, pipeline::IoError>> remove_recording_dir(const fs::path& dir) {
    // A named job: g++ 12 destroys a capturing lambda temporary inside a
    // co_await expression twice.
    std::function<std::error_code()> job = [path = dir]() { return remove_tree(path); };
    // Filesystem work runs on the blocking pool so deleting a large tree does not stall the async
    // runtime.
    std::expected<std::error_code, runtime::JoinError> removed = co_await runtime::spawn_blocking(std::move(job));
    std::expected<void, pipeline::IoError> outcome;
    if (!removed) {
        outcome = std::unexpected(pipeline::IoError::other("background task failed"));
    } else if (*removed && *removed != std::errc::no_such_file_or_directory) {
        outcome = std::unexpected(pipeline::IoError::from_code(*removed));
    }
    co_return outcome;
}

}  // namespace

Task<ReaperSweepOutcome> reap_recordings_once(const state::SqliteStateStore& store, const fs::path& recordings_root) {
    ReaperSweepOutcome outcome;
    // A listing failure returns zero counts; the next tick tries again.
    auto listed = co_await store.list_reapable_recordings();
    if (!listed) {
        log::warn(kRecordingReaperTarget, "recording reaper could not list reclaimable recordings",
                  {{"error", listed.error().display()}});
        co_return outcome;
    }
    for (const auto& row : *listed) {
        // The directory is derived only from the root and the recording index.
        const fs::path dir = lifecycle::recovery::recording_directory(recordings_root, row.recording_index);
        // The directory goes first because the rows are what the next sweep lists; removing the
        // rows first would leave a failed directory with nothing to find it again.
        if (auto removed = co_await remove_recording_dir(dir); !removed) {
            log::warn(kRecordingReaperTarget, "recording reaper could not remove recording directory; retrying next sweep",
                      {{"error", removed.error().display()},
                       {"recording_index", row.recording_index},
                       {"path", dir.string()}});
            ++outcome.kept;
            continue;
        }
        // If this fails after the files are gone, the next sweep finds no directory, counts that
        // as removed and retries only the row deletion.
        auto deleted = co_await store.delete_recording_cascade(row.recording_index);
        if (!deleted) {
            log::warn(kRecordingReaperTarget, "recording reaper removed files but could not delete rows",
                      {{"error", deleted.error().display()}, {"recording_index", row.recording_index}});
            ++outcome.kept;
            continue;
        }
        log::info(kRecordingReaperTarget, "reclaimed fully-uploaded recording",
                  {{"recording_index", row.recording_index}, {"traces_deleted", *deleted}});
        ++outcome.reclaimed;
    }
    co_return outcome;
}

Task<void> recording_reaper_loop(state::SqliteStateStore store, SharedPath recordings_root,
                                 lifecycle::shutdown::ShutdownReceiver shutdown, std::chrono::nanoseconds period) {
    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    runtime::Interval ticks(std::chrono::duration_cast<runtime::Clock::duration>(period),
                            runtime::MissedTickBehavior::Delay);
    for (;;) {
        if (auto got = shutdown.try_recv(); ends_task(got)) {
            log::debug(kRecordingReaperTarget, "recording reaper shutting down",
                       {{"signal", describe_shutdown_recv(got)}});
            co_return;
        }
        if (ticks.poll_tick()) {
            (void)co_await reap_recordings_once(store, *recordings_root);
            // Looping back rechecks shutdown before the next tick can start another sweep.
            continue;
        }
        // Sleeps until the next tick unless a shutdown signal wakes the waker first.
        co_await waker->notified_until(ticks.deadline());
    }
}

runtime::JoinHandle<void> spawn_recording_reaper(state::SqliteStateStore store, SharedPath recordings_root,
                                                 lifecycle::shutdown::ShutdownReceiver shutdown) {
    // The period is left at its default here.
    return runtime::spawn([store = std::move(store), root = std::move(recordings_root),
                           shutdown = std::move(shutdown)]() mutable {
        return recording_reaper_loop(std::move(store), std::move(root), std::move(shutdown));
    });
}

}  // namespace vessard::cloud::watchers

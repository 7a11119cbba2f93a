/*
 * Start-up recovery as coroutines: each step awaits one state-store call or one blocking job, and
 * logs its failures instead of returning them. run_startup_recovery runs the steps in sequence.
 * The set of unfinished traces is read before stale writing traces are failed, so the
 * partial-recording sweep can tell traces cut off by the previous end from traces that failed
 * during the run. The spool reclaim walks the spool with descriptor-relative calls through
 * list_spool_dir. The sweep removes partial recording directories on the blocking pool and then
 * marks those recordings cancelled.
 */
#include "vessard/src/lifecycle/recovery.hpp"

#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/state/trace_write_states.hpp"
#include "vessard_shared/src/dirs_below.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace vessard::lifecycle::recovery {

namespace fs = std::filesystem;
namespace log = vessard_shared::log;
namespace dirs = vessard_shared::dirs;
using runtime::Task;

namespace {
constexpr std::string_view kTarget = "vessard::lifecycle::recovery";
}

// Index 17 under /data/rec gives /data/rec/17; a negative index keeps its minus sign.
fs::path recording_directory(const fs::path& recordings_root, std::int64_t recording_index) {
    return recordings_root / fmt::format("{}", recording_index);
}

// --- step 1 -----------------------------------------------------------------

Task<void> reset_stale_pipeline_rows(const state::SqliteStateStore& store) {
    // The result is the number of rows reset; a count of zero is not logged.
    auto r = co_await store.reset_stale_pipeline_states();
    if (!r) {
        log::warn(kTarget, "failed to reset stale pipeline states (continuing)", {{"error", r.error().display()}});
    } else if (*r > 0) {
        log::info(kTarget, "re-armed stale pipeline rows from prior run", {{"count", *r}});
    }
}

// --- between steps 1 and 2 ---------------------------------------------------

Task<CutTraces> list_cut_traces(const state::SqliteStateStore& store) {
    auto ids = co_await store.list_unfinished_trace_ids();
    // A failed listing is kept as the error of CutTraces; the partial-recording sweep then skips
    // its work.
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    co_return std::set<std::string>(ids->begin(), ids->end());
}

// --- step 2 -----------------------------------------------------------------

Task<void> fail_stale_writing_traces(const state::SqliteStateStore& store) {
    // Rows in the writing state for at least kStaleWritingSecs, that is 30 seconds, become failed;
    // the result is how many rows changed.
    auto r = co_await store.mark_stale_writing_traces_failed(kStaleWritingSecs);
    if (!r) {
        log::warn(kTarget, "failed to mark stale writing traces failed (continuing)", {{"error", r.error().display()}});
    } else if (*r > 0) {
        log::info(kTarget, "marked stale writing traces as failed", {{"count", *r}});
    }
}

// --- step 3 -----------------------------------------------------------------

namespace {

// The status comes from fstatat without following links, so a symbolic link reports itself as a
// link, not as its target.
struct SpoolEntry {
    std::string name;
    struct stat st;
};

// A spool directory reached without following links, and its entries with
// their own status (an entry whose status cannot be read is left out).
struct SpoolListing {
    dirs::DirFd dir;
    std::vector<SpoolEntry> entries;
};

std::expected<SpoolListing, dirs::WalkError> list_spool_dir(const fs::path& root, const fs::path& dir) {
    auto opened = dirs::open_dir_below(root, dir);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The descriptor is duplicated because closedir closes the one it was given. The original
    // stays open in the listing's DirFd for the later fstatat and unlinkat calls.
    const int listing_fd = ::dup(opened->get());
    // If dup fails, listing_fd is negative and no DIR is made. errno is read at once, before close
    // can overwrite it.
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (listing == nullptr) {
        const int err = errno;
        if (listing_fd >= 0) ::close(listing_fd);
        return std::unexpected(dirs::WalkError{err, dir});
    }
    SpoolListing out{std::move(*opened), {}};
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view name = e->d_name;
        // The dot entries are skipped so the walk never re-lists the same directory or climbs to
        // its parent.
        if (name == "." || name == "..") continue;
        SpoolEntry entry{std::string(name), {}};
        // The status is read relative to the open directory; an entry that vanished or cannot be
        // read is dropped without a warning.
        if (::fstatat(out.dir.get(), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.entries.push_back(std::move(entry));
    }
    ::closedir(listing);
    return out;
}

}  // namespace

// The walk is iterative, with an explicit stack. Example: now is 12:00:30 and age is 30 s, so the
// cutoff is 12:00:00. A chunk last modified at 11:59:59 is removed; one modified at exactly
// 12:00:00 stays.
std::uint64_t reclaim_spool_chunks(const fs::path& directory, std::chrono::nanoseconds age) {
    using namespace std::chrono;
    const auto cutoff = system_clock::now() - duration_cast<system_clock::duration>(age);
    // The spool's parent (the recordings root) is trusted; the spool itself
    // and everything below it are reached without following links.
    const fs::path root = directory.parent_path();
    std::vector<fs::path> stack{directory};
    std::uint64_t removed = 0;
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        auto entries = list_spool_dir(root, dir);
        if (!entries) {
            // A directory that no longer exists is skipped silently; any other error is warned
            // about, and the walk goes on with the next directory.
            if (!entries.error().is_missing())
                log::warn(kTarget, "failed to read spool directory; its chunks may relink",
                          {{"error", entries.error().display()}, {"path", dir.string()}});
            continue;
        }
        for (const auto& entry : entries->entries) {
            const fs::path path = dir / entry.name;
            if (S_ISDIR(entry.st.st_mode)) {
                stack.push_back(path);  // walked later; never removed itself
                continue;
            }
            // The modification time is built from seconds plus nanoseconds and then cast to the
            // clock's resolution, so it can be compared with the cutoff.
            const auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
                seconds(entry.st.st_mtim.tv_sec) + nanoseconds(entry.st.st_mtim.tv_nsec)));
            // Written as not-less-than, so a chunk whose time equals the cutoff is kept.
            if (!(mtime < cutoff)) continue;
            // Anything but a directory is removed as itself: a link is never followed.
            if (::unlinkat(entries->dir.get(), entry.name.c_str(), 0) == 0) {
                // Only successful removals are counted. A chunk that vanished in the meantime
                // (ENOENT) is neither counted nor logged.
                ++removed;
            } else if (const int err = errno; err != ENOENT) {
                log::warn(kTarget, "failed to reclaim stale spool chunk; it may relink",
                          {{"error", std::string(std::strerror(err))}, {"path", path.string()}});
            }
        }
    }
    return removed;
}

// The walk blocks, so it runs on the blocking pool. The job owns its own copy of the path. An
// error here is a failure of the job itself, not of a single chunk.
Task<void> reclaim_producer_spool(const fs::path& recordings_root) {
    fs::path spool = recordings_root / kSpoolDirName;
    // Lambdas are never temporaries of a co_await here: GCC 12 destroys such
    // a closure twice.
    auto job = [spool] { return reclaim_spool_chunks(spool, kSpoolChunkAge); };
    auto reclaim = runtime::spawn_blocking(std::move(job));
    auto r = co_await std::move(reclaim);
    if (!r) {
        log::warn(kTarget, "producer video spool reclaim panicked; stale chunks may relink",
                  {{"error", r.error().display()}});
    } else if (*r > 0) {
        log::info(kTarget, "reclaimed stale producer video spool chunks", {{"count", *r}});
    }
}

// --- step 4 -----------------------------------------------------------------

namespace {

// What the partial-recording sweep looks at, read in one job: every
// recording, and the write states of every recording's traces.
struct SweepListing {
    std::vector<state::RecordingCancellation> recordings;
    state::TraceWriteStates traces;
};

// Both lists are read in one reader job. Either failure returns that error, and nothing is listed.
state::sqlite::DbResult<SweepListing> list_sweep(state::sqlite::Database& db) {
    auto recordings = state::ops::list_recording_cancellations(db);
    if (!recordings) return std::unexpected(std::move(recordings.error()));
    auto traces = state::ops::list_trace_write_states(db);
    if (!traces) return std::unexpected(std::move(traces.error()));
    return SweepListing{std::move(*recordings), std::move(*traces)};
}

}  // namespace

Task<void> sweep_partial_recordings(const state::SqliteStateStore& store, const fs::path& recordings_root,
                                    const CutTraces& cut) {
    // Without the cut set, traces failed by the abrupt end cannot be told apart from traces that
    // failed during the run, so nothing is purged.
    if (!cut) {
        log::warn(kTarget, "partial-recording sweep failed (continuing)", {{"error", cut.error().display()}});
        co_return;
    }
    auto listed = co_await store.with_reader(&list_sweep);
    if (!listed) {
        log::warn(kTarget, "partial-recording sweep failed (continuing)", {{"error", listed.error().display()}});
        co_return;
    }
    // A trace that failed while the daemon ran has settled like a written
    // one: without a restart its recording would be kept, so it is here.
    const auto settled = [&](const state::TraceWriteState& t) {
        // A failed trace that is in cut is not settled, so its recording is purged. A failed trace
        // that is not in cut counts as settled.
        return t.write_status == state::TraceWriteStatus::Written ||
               (t.write_status == state::TraceWriteStatus::Failed && !cut->contains(t.trace_id));
    };
    std::uint64_t purged = 0;
    std::uint64_t preserved = 0;
    for (const auto& rec : listed->recordings) {
        // Cancelled recordings are left alone and counted as preserved, so a recording purged by
        // an earlier start is not processed again.
        if (rec.cancelled) {
            ++preserved;
            continue;
        }
        bool complete = false;
        // A recording with no entry keeps complete false and is purged. An entry whose list is
        // empty passes all_of and is kept.
        if (const auto found = listed->traces.find(rec.recording_index); found != listed->traces.end()) {
            const auto& traces = found->second;
            // One unreadable trace list ends the whole sweep. Recordings already purged stay
            // purged, later ones are not visited, and no summary is logged.
            if (!traces) {
                log::warn(kTarget, "partial-recording sweep failed (continuing)",
                          {{"error", traces.error().display()}});
                co_return;
            }
            complete = std::all_of(traces->begin(), traces->end(), settled);
        }
        if (complete) {
            ++preserved;
            continue;
        }

        // Partial: its directory goes, and the recording is marked cancelled.
        fs::path dir = recording_directory(recordings_root, rec.recording_index);
        // The removal runs on the blocking pool. A directory that is already missing counts as
        // success, so a restart after a half-finished purge still goes on to the marking.
        auto remove_job = [dir]() -> std::string {
            std::error_code ec;
            fs::remove_all(dir, ec);
            if (!ec || ec == std::errc::no_such_file_or_directory) return {};
            return ec.message();
        };
        auto remove_task = runtime::spawn_blocking(std::move(remove_job));
        auto removal = co_await std::move(remove_task);
        // A failure of the background task itself is reported with fixed text instead of a
        // filesystem message.
        std::string removal_error = removal ? *removal : std::string("background task failed");
        if (!removal_error.empty())
            log::warn(kTarget, "failed to purge partial recording directory; continuing",
                      {{"error", removal_error}, {"recording_index", rec.recording_index}, {"path", dir.string()}});

        // The recording is marked cancelled even when the removal failed. purged is counted
        // whether or not either step failed.
        auto cancelled = co_await store.mark_recording_cancelled(rec.recording_index, state::unix_now_ns());
        if (!cancelled)
            log::warn(kTarget, "failed to mark partial recording cancelled in state store; continuing",
                      {{"error", cancelled.error().display()}, {"recording_index", rec.recording_index}});
        ++purged;
    }
    // The summary is logged only when at least one recording was looked at.
    if (purged != 0 || preserved != 0)
        log::info(kTarget, "partial-recording sweep completed", {{"purged", purged}, {"preserved", preserved}});
}

// --- all of it --------------------------------------------------------------

Task<void> run_startup_recovery(const state::SqliteStateStore& store, const fs::path& recordings_root) {
    co_await reset_stale_pipeline_rows(store);
    // This must run before fail_stale_writing_traces; afterwards, the traces it fails would no
    // longer count as unfinished.
    const CutTraces cut = co_await list_cut_traces(store);
    co_await fail_stale_writing_traces(store);
    co_await reclaim_producer_spool(recordings_root);
    co_await sweep_partial_recordings(store, recordings_root, cut);
}

}  // namespace vessard::lifecycle::recovery

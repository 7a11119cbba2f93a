/*
 * Implements stop, status and reset against the daemon's pid file. Each command reads the pid,
 * checks whether it is alive, and takes a held pid-file lock as the proof that the live process is
 * the daemon before acting on it. reset asks first unless told yes, calls stop_command, then tries
 * to remove every state item in turn: recordings, database and sidecars, pid file, the messaging
 * layer's runtime entries and two families of shared-memory segments. It collects each failed
 * label once, so a single error names them all. Progress goes to standard output and failures to
 * standard error.
 */
#include "vessard/src/cli/daemon_commands.hpp"

#include "messaging/src/config.hpp"
#include "messaging/src/own_files.hpp"
#include "vessard/src/cli/pid_file.hpp"
#include "vessard/src/cli/sys_error.hpp"
#include "vessard_shared/src/config/env.hpp"
#include "vessard_shared/src/config/text.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace vessard::cli {

namespace fs = std::filesystem;
namespace env = vessard_shared::config::env;
namespace text = vessard_shared::config::text;
using vessard_shared::ChainedError;

namespace {

// Every path in a message goes through text::lossy_utf8 on its native string, so a name with bytes
// that are not UTF-8 still prints.
std::string display(const fs::path& p) { return text::lossy_utf8(p.string()); }

// Stop waits up to 10 s after SIGTERM and 5 s after SIGKILL, probing every 100 ms: about 100
// probes, then about 50.
constexpr auto kTermWait = std::chrono::seconds(10);
constexpr auto kKillWait = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Progress lines are flushed at once, so they reach a terminal before any later standard-error
// line.
void out(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Standard output is flushed first, so a failure line never overtakes progress text that is still
// buffered.
void err(std::string_view s) {
    std::fflush(stdout);
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// Polls until the pid is gone or the deadline passes; true when gone.
bool wait_for_exit(std::int32_t pid, std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (!is_process_alive(pid)) return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    // Once the deadline has passed, one last probe decides, so a process that exits during the
    // final sleep still counts as gone.
    return !is_process_alive(pid);
}

// The result of reclaim_stale_pid_file is dropped, because the command has already reported the
// daemon's state.
void reclaim_quietly(const fs::path& path) { (void)reclaim_stale_pid_file(path); }

// The pid file is removed only under its lock, so a daemon that started
// after the stop keeps its file (and is reported).
bool remove_pid_file_item(const fs::path& path) {
    struct stat st {};
    // When lstat fails, for example because the path is absent, the locked removal below decides.
    // Only an existing entry that is not a regular file (directory, link and so on) goes to
    // remove_reset_item, without a lock check.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return remove_reset_item("pid file", path);
    auto removed = remove_unlocked_pid_file(path);
    if (!removed) {
        err(fmt::format("  ! pid file ({}): {}\n", display(path), removed.error().display()));
        return false;
    }
    // Absent counts as success. Locked means a daemon that started after stop_command still owns
    // the file, so reset lists the pid file as not removed.
    switch (*removed) {
        case PidFileRemoval::Removed: out(fmt::format("  - removed pid file: {}\n", display(path))); return true;
        case PidFileRemoval::Absent: return true;
        case PidFileRemoval::Locked:
            err(fmt::format("  ! pid file ({}): locked by a running daemon\n", display(path)));
            return false;
    }
    return true;
}

}  // namespace

void stop_command() {
    const fs::path path = env::pid_path();
    // The cases are checked in order: no readable pid, dead pid, unlocked file, then signals. Each
    // early case cleans up the pid file and returns normally.
    auto pid = read_pid_file(path);
    if (!pid) {
        out(fmt::format("Daemon not running (no pid file at {}).\n", display(path)));
        reclaim_quietly(path);
        return;
    }
    if (!is_process_alive(*pid)) {
        out(fmt::format("Daemon not running (pid={}); removing stale pid file.\n", *pid));
        reclaim_quietly(path);
        return;
    }
    // The pid is alive, but only a daemon holding the pid file's lock proves
    // that it is ours: a pid reused by an unrelated process is never signalled.
    auto held = pid_file_lock_held(path);
    // A lock that cannot be checked ends the command with status 1, and no signal is sent.
    if (!held) {
        err(fmt::format("Failed to check the lock on {}: {}\n", display(path), held.error().display()));
        std::exit(1);
    }
    if (!*held) {
        // The pid is alive but no daemon holds the lock; remove_unlocked_pid_file deletes the file
        // only while that is still so.
        out(fmt::format("Daemon not running (pid={}); removing stale pid file.\n", *pid));
        (void)remove_unlocked_pid_file(path);
        return;
    }
    if (::kill(*pid, SIGTERM) != 0) {
        int e = errno;
        // ESRCH means the daemon exited between the liveness check and the signal, which counts as
        // stopped.
        if (e == ESRCH) {
            out(fmt::format("Daemon exited before SIGTERM (pid={}).\n", *pid));
            reclaim_quietly(path);
            return;
        }
        err(fmt::format("Failed to send SIGTERM to pid={}: {}\n", *pid, errno_name_and_text(e)));
        std::exit(1);
    }
    if (wait_for_exit(*pid, kTermWait)) {
        out(fmt::format("Daemon stopped (pid={}).\n", *pid));
        reclaim_quietly(path);
        return;
    }
    // The return value of SIGKILL is ignored; wait_for_exit then decides the outcome.
    err(fmt::format("Daemon (pid={}) did not exit within {}s; sending SIGKILL.\n", *pid, kTermWait.count()));
    (void)::kill(*pid, SIGKILL);
    // Success after SIGKILL prints nothing more, since the standard-error line above already told
    // what happened.
    if (wait_for_exit(*pid, kKillWait)) {
        reclaim_quietly(path);
        return;
    }
    err(fmt::format("Daemon (pid={}) still alive after SIGKILL.\n", *pid));
    std::exit(1);
}

void status_command() {
    const fs::path path = env::pid_path();
    auto pid = read_pid_file(path);
    if (!pid) {
        out("Daemon not running.\n");
    } else if (is_process_alive(*pid) && pid_file_lock_held(path).value_or(true)) {
        // Alive and holding the pid file's lock, as `stop` judges it: a pid
        // reused by an unrelated process is not the daemon. A lock that cannot
        // be checked leaves the live process counted as running.
        out(fmt::format("Daemon running (pid={}).\n", *pid));
    } else {
        // Reached when the pid is dead, or when it is alive but the lock is known not to be held.
        out(fmt::format("Daemon not running (stale pid file: {}).\n", *pid));
    }
}

// A root that cannot be opened counts as zero, and an entry whose type cannot be read is skipped.
// Example: a root with directories a and b, .tmp, and a link to a directory counts 2.
std::size_t count_recordings(const fs::path& root) {
    std::size_t count = 0;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return 0;
    for (const auto& entry : it) {
        std::error_code type_ec;
        auto status = entry.symlink_status(type_ec);
        if (type_ec || !fs::is_directory(status)) continue;
        if (entry.path().filename().string().starts_with(".")) continue;
        ++count;
    }
    return count;
}

bool remove_reset_item(std::string_view label, const fs::path& path) {
    struct stat st {};
    // lstat is used, not stat, so a link is removed itself and is never followed. ENOENT here
    // means the item is already gone, which is a success.
    if (::lstat(path.c_str(), &st) != 0) {
        int e = errno;
        if (e == ENOENT) return true;
        err(fmt::format("  ! {} ({}): {}\n", label, display(path), IoError::from_errno(e).display()));
        return false;
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        // remove_all deletes the whole tree. Any other entry, including a link to a directory, is
        // unlinked.
        fs::remove_all(path, ec);
    } else if (::unlink(path.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    if (!ec) {
        out(fmt::format("  - removed {}: {}\n", label, display(path)));
        return true;
    }
    // ENOENT after the existence check means something else removed the item first, which still
    // counts as success.
    if (ec.value() == ENOENT) return true;
    err(fmt::format("  ! {} ({}): {}\n", label, display(path), IoError::from_code(ec).display()));
    return false;
}

bool remove_layer_state(std::string_view label) {
    const tidepool::OwnEntries own = tidepool::own_runtime_entries();
    bool ok = true;
    std::vector<fs::path> removed;
    // take receives the unlink or rmdir result as its argument, so errno is read before any other
    // call can change it.
    auto take = [&](const fs::path& path, int rc) {
        if (rc == 0) {
            removed.push_back(path);
            return;
        }
        const int e = errno;
        // Gone meanwhile, or a directory that still holds what is not the layer's.
        if (e == ENOENT || e == ENOTEMPTY || e == EEXIST) return;
        err(fmt::format("  ! {} ({}): {}\n", label, display(path), IoError::from_errno(e).display()));
        ok = false;
    };
    for (const auto& file : own.files) take(file, ::unlink(file.c_str()));
    // Directories are tried only after the files, so a directory that held nothing but the layer's
    // files is empty by the time of its rmdir.
    for (const auto& dir : own.directories) take(dir, ::rmdir(dir.c_str()));
    // The whole directory gone: one line for it, as for any other item.
    if (!removed.empty() && removed.back() == tidepool::runtime_dir()) removed.erase(removed.begin(), removed.end() - 1);
    for (const auto& path : removed) out(fmt::format("  - removed {}: {}\n", label, display(path)));
    return ok;
}

bool sweep_shm_segments(std::string_view label, std::string_view prefix) {
    const fs::path shm = "/dev/shm";
    std::error_code ec;
    fs::directory_iterator it(shm, ec);
    if (ec) {
        err(fmt::format("  ! could not read {} for {}: {}\n", shm.string(), label, IoError::from_code(ec).display()));
        // Without /dev/shm (not a Linux-style system) there is nothing to remove.
        return ec.value() == ENOENT;
    }
    bool ok = true;
    // The iterator is advanced with an error code, so a failed step ends the loop instead of
    // throwing.
    for (auto entry = it; entry != fs::directory_iterator(); entry.increment(ec)) {
        if (ec) break;
        std::string name = text::lossy_utf8(entry->path().filename().string());
        // Names are matched after lossy UTF-8 conversion, but removal uses the entry's real path.
        if (!name.starts_with(prefix)) continue;
        if (!remove_reset_item(label, entry->path())) ok = false;
    }
    return ok;
}

std::expected<void, ChainedError> reset_command(bool yes) {
    if (!yes) {
        // The count is shown even when the prompt is then refused because standard input is not a
        // terminal.
        std::size_t recordings = count_recordings(env::recordings_root_path());
        out("This permanently removes all vessard state, including:\n");
        out(fmt::format("  {} recording(s)\n", recordings));
        if (::isatty(STDIN_FILENO) != 1) {
            err("Refusing to reset: stdin is not a terminal. Re-run with --yes to confirm.\n");
            out("Reset aborted; nothing was removed.\n");
            // Refusing returns success with nothing removed; a script has to pass --yes.
            return {};
        }
        std::fputs("Continue? [y/N] ", stdout);
        if (std::fflush(stdout) != 0) {
            IoError error = IoError::from_errno(errno);
            return std::unexpected(ChainedError("failed to show the confirmation prompt").caused_by(error.display()));
        }
        std::string answer;
        // The error and end-of-file flags are cleared before reading, so an earlier end of file
        // does not end this read at once. The answer runs to the line feed or the end of input, so
        // Ctrl-D at once gives an empty answer.
        std::clearerr(stdin);
        for (;;) {
            int c = std::fgetc(stdin);
            if (c == EOF) {
                if (std::ferror(stdin)) {
                    IoError error = IoError::from_errno(errno);
                    return std::unexpected(ChainedError("failed to read the confirmation").caused_by(error.display()));
                }
                break;
            }
            if (c == '\n') break;
            answer.push_back(static_cast<char>(c));
        }
        // The answer is trimmed and lower-cased, so " Yes " and "Y" confirm. Anything else,
        // including an empty answer, aborts.
        std::string trimmed = text::lowercase_for_match(text::trim_unicode(answer));
        if (trimmed != "y" && trimmed != "yes") {
            out("Reset aborted; nothing was removed.\n");
            return {};
        }
    }

    // stop_command ends the process with status 1, before anything is removed, when the daemon
    // cannot be checked, signalled or killed.
    stop_command();

    const fs::path recordings = env::recordings_root_path();
    const fs::path db = env::db_path();
    const fs::path pid = env::pid_path();
    // A sidecar sits in the database's directory, named after its file. Example: /data/state.db
    // gives /data/state.db-wal.
    auto sidecar = [&db](std::string_view suffix) {
        fs::path p = db;
        p.replace_filename(db.filename().string() + std::string(suffix));
        return p;
    };
    const std::string layer(tidepool::layer_name());

    out("Resetting daemon state:\n");
    std::vector<std::string> failed;
    // Each failed label is kept once, in order of first failure, so three failed sidecars show up
    // as one "database sidecar".
    auto note = [&failed](bool ok, const std::string& label) {
        if (ok) return;
        for (const auto& f : failed) {
            if (f == label) return;
        }
        failed.push_back(label);
    };
    // Every item is tried, whatever happened to the ones before it.
    note(remove_reset_item("recordings", recordings), "recordings");
    note(remove_reset_item("database", db), "database");
    note(remove_reset_item("database sidecar", sidecar("-wal")), "database sidecar");
    note(remove_reset_item("database sidecar", sidecar("-shm")), "database sidecar");
    note(remove_reset_item("database sidecar", sidecar("-journal")), "database sidecar");
    note(remove_pid_file_item(pid), "pid file");
    note(remove_layer_state(layer + " state"), layer + " state");
    note(sweep_shm_segments(layer + " shared memory", tidepool::shm_prefix()), layer + " shared memory");
    note(sweep_shm_segments("producer shared memory", "korvalith-"), "producer shared memory");

    if (!failed.empty()) {
        std::string list;
        // Example: failed = [database, pid file] gives "Reset incomplete; could not remove:
        // database, pid file".
        for (const auto& f : failed) list += (list.empty() ? "" : ", ") + f;
        return std::unexpected(ChainedError(fmt::format("Reset incomplete; could not remove: {}", list)));
    }
    out("Reset complete.\n");
    return {};
}

}  // namespace vessard::cli

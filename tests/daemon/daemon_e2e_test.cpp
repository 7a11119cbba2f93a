// The real daemon as a process, in a temporary HOME, offline, with the
// messaging layer under its own root.
#include "messaging/src/tidepool.hpp"
#include "vessard/src/cli/coordinators.hpp"
#include "vessard/src/ipc/transport.hpp"
#include "vessard/src/state/store.hpp"

#include "process.hpp"
#include "support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <sys/stat.h>

#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace daemon_test;
using vessard::state::SqliteStateStore;

// Sets a file's modification time to `age` before now, without sleeping.
void set_age(const fs::path& path, std::chrono::seconds age) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    times[1].tv_sec -= static_cast<time_t>(age.count());
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The log once the daemon has logged readiness `times` times. The launcher
// returns on the readiness line, which the daemon sends just before it logs
// "daemon ready", so the log is polled rather than read once.
template <typename Home>
std::string log_once_ready(Home& home, int times = 1) {
    const std::string_view ready = "daemon ready; awaiting shutdown signal";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string text = home.log();
        int count = 0;
        for (auto pos = text.find(ready); pos != std::string::npos; pos = text.find(ready, pos + 1)) ++count;
        if (count >= times || std::chrono::steady_clock::now() > deadline) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Asserts that every message occurs, in this order, from line `from` on;
// returns the index of the last one.
long expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string_view>& messages,
                     std::size_t from = 0) {
    long at = static_cast<long>(from);
    for (auto m : messages) {
        const long found = find_line(lines, m, static_cast<std::size_t>(at));
        EXPECT_GE(found, 0) << "missing after line " << at << ": " << m;
        if (found < 0) return -1;
        at = found;
    }
    return at;
}

TEST(DaemonProcess, StartsServesStopsInOrderAndRefusesASecondDaemon) {
    DaemonHome home;
    RunResult launched;
    auto pid = home.launch_background(&launched);
    ASSERT_TRUE(pid.has_value()) << launched.out << launched.err;
    EXPECT_EQ(launched.out, fmt::format("{}\n", *pid));
    EXPECT_TRUE(process_alive(*pid));
    EXPECT_TRUE(lock_held(home.pid_path()));

    auto lines = lines_of(log_once_ready(home));
    expect_in_order(lines, {
                               "ffmpeg preflight passed",
                               "state store ready",
                               "offline mode — skipping cloud coordinator spawn",
                               "daemon ready; awaiting shutdown signal",
                           });
    EXPECT_GE(find_line(lines, "daemon ready; awaiting shutdown signal", 0, "org_id=None"), 0);
    EXPECT_LT(find_line(lines, "failed to build API client; cloud uploads disabled"), 0);

    // A second daemon for the same pid file is refused, naming the first.
    RunResult second = home.run({"launch", "--background"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find(fmt::format("Daemon already running (pid={})", *pid)), std::string::npos) << second.err;
    EXPECT_TRUE(process_alive(*pid));

    // SIGTERM: the ordered shutdown, then "daemon stopped" with the signal.
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    ASSERT_TRUE(wait_gone(*pid));

    lines = lines_of(home.log());
    const long ready = find_line(lines, "daemon ready; awaiting shutdown signal");
    const long signal = find_line(lines, "shutdown signal received", static_cast<std::size_t>(ready), "signal=Sigterm");
    ASSERT_GE(signal, 0);
    const long end = find_line(lines, "daemon stopped", static_cast<std::size_t>(signal), "signal=Sigterm");
    ASSERT_GE(end, 0);
    // Every task stopped on the signal before the daemon reported its end.
    for (auto m : {"config watcher shutting down", "recording reaper shutting down", "ipc listener shutting down",
                   "dispatcher stopped"}) {
        const long at = find_line(lines, m, static_cast<std::size_t>(signal));
        EXPECT_GT(at, signal) << m;
        EXPECT_LT(at, end) << m;
    }
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("join failed"), std::string::npos) << l;
    }
    // The messaging node went with the listener.
    EXPECT_TRUE(entries_of(fs::path(home.env()["TIDEPOOL_ROOT"]) / "nodes").empty());
    // The pid file stays, unlocked, with the old pid in it.
    EXPECT_TRUE(fs::exists(home.pid_path()));
    EXPECT_EQ(home.read_pid(), *pid);
    EXPECT_FALSE(lock_held(home.pid_path()));

    // `vessard stop` ends a daemon the same way.
    auto again = home.launch_background();
    ASSERT_TRUE(again.has_value());
    RunResult stopped = home.run({"stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(wait_gone(*again));
    lines = lines_of(home.log());
    EXPECT_GE(find_line(lines, "daemon stopped", static_cast<std::size_t>(end + 1), "signal=Sigterm"), 0);
}

TEST(DaemonProcess, MissingFfmpegFailsThePreflightInForegroundAndBackground) {
    DaemonHome home;
    TempDir empty_bin;
    home.env()["PATH"] = empty_bin.path().string();
    const std::string text =
        "ffmpeg preflight failed: ffmpeg not found: could not run `ffmpeg` (No such file or directory (os error 2)). "
        "Install ffmpeg (>= 4.0, built with libx264) and ensure it is on PATH.";

    RunResult fg = home.run({"launch"});
    EXPECT_EQ(fg.status, 1);
    EXPECT_NE(fg.err.find("\n" + text + "\n"), std::string::npos) << fg.err;
    EXPECT_NE(fg.err.find("Error: ffmpeg preflight failed\n"), std::string::npos) << fg.err;
    EXPECT_FALSE(lock_held(home.pid_path()));

    RunResult bg = home.run({"launch", "--background"});
    EXPECT_EQ(bg.status, 1);
    EXPECT_EQ(bg.out, "");
    EXPECT_EQ(bg.err, text + "\n");
    EXPECT_NE(home.log().find(text), std::string::npos);
    // The lock was given back: a launch with ffmpeg gets past it.
    EXPECT_FALSE(lock_held(home.pid_path()));
}

// A daemon stopped with SIGINT leaves nothing of the messaging layer behind,
// not even what a producer that died while attached to it left.
TEST(DaemonProcess, ACleanExitLeavesNoMessagingArtefacts) {
    DaemonHome home;
    auto pid = home.launch_background();
    ASSERT_TRUE(pid.has_value());
    const std::string root = home.env()["TIDEPOOL_ROOT"];
    const tidepool::Config layer = tidepool::Config::for_root(root);
    auto segments = [&] {
        std::vector<std::string> out;
        for (const auto& name : entries_of("/dev/shm"))
            if (name.starts_with(layer.shm_prefix)) out.push_back(name);
        return out;
    };

    // A producer attaches, makes its ring to the daemon and dies.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t producer = ::fork();
    if (producer == 0) {
        auto node = tidepool::Node::create("doomed-producer", layer);
        if (!node) ::_exit(1);
        auto svc = tidepool::PubSubService::open_or_create(*node, vessard::ipc::kCommandsService,
                                                           vessard::ipc::commands_service_settings());
        if (!svc) ::_exit(1);
        auto pub = svc->publisher();  // its ring to the daemon's subscriber
        const char made = pub ? 1 : 0;
        (void)!::write(ready[1], &made, 1);
        for (;;) ::pause();
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(ok, 1);
    ::kill(producer, SIGKILL);
    ::waitpid(producer, nullptr, 0);
    ASSERT_FALSE(segments().empty());

    ASSERT_EQ(::kill(*pid, SIGINT), 0);
    ASSERT_TRUE(wait_gone(*pid));
    EXPECT_EQ(segments(), std::vector<std::string>{});
    EXPECT_TRUE(entries_of(layer.nodes_dir()).empty());
    EXPECT_GE(find_line(lines_of(home.log()), "cleaned stale ipc artefacts", 0, "count=1"), 0);
}

TEST(DaemonProcess, RestartAfterSigkillRecovers) {
    DaemonHome home;
    auto first = home.launch_background();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    ASSERT_TRUE(wait_gone(*first));

    // What an abrupt end leaves: a trace claimed for registration, one still
    // being written (updated long ago), a recording whose traces are all
    // written, and spooled chunks.
    {
        auto store = SqliteStateStore::open_blocking(home.db_path());
        ASSERT_TRUE(store.has_value());
        auto done = store->with_writer_blocking([](vessard::state::sqlite::Database& db) {
            return db.exec(
                "INSERT INTO recordings (recording_index, robot_id, created_at, last_updated) VALUES "
                "(1, 'r', '2024-01-01 00:00:00', '2024-01-01 00:00:00'), "
                "(2, 'r', '2024-01-01 00:00:01', '2024-01-01 00:00:01');"
                "INSERT INTO traces (trace_id, recording_index, write_status, registration_status, created_at, "
                "last_updated) VALUES "
                "('t-writing', 1, 'writing', 'pending', '2024-01-01 00:00:00', '2024-01-01 00:00:00'), "
                "('t-claimed', 2, 'written', 'registering', '2024-01-01 00:00:01', '2024-01-01 00:00:01');");
        });
        ASSERT_TRUE(done.has_value()) << done.error().display();
        store->close_blocking();
    }
    fs::create_directories(home.recordings_root() / "1");
    const fs::path spool = home.recordings_root() / ".rgb_spool";
    write_file(spool / "cam" / "stale.nut", "x");
    write_file(spool / "cam" / "young.nut", "y");
    set_age(spool / "cam" / "stale.nut", std::chrono::seconds(300));
    set_age(spool / "cam" / "young.nut", std::chrono::seconds(5));  // far from the 30 s threshold, however slow the launch

    auto second = home.launch_background();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(fs::exists(spool / "cam" / "stale.nut"));
    EXPECT_TRUE(fs::exists(spool / "cam" / "young.nut"));
    EXPECT_TRUE(fs::exists(spool / "cam"));
    EXPECT_FALSE(fs::exists(home.recordings_root() / "1"));  // partial: purged

    auto lines = lines_of(log_once_ready(home, 2));
    const long restart =
        find_line(lines, "removed stale pid file from prior unclean exit", 0, fmt::format("Some({})", *first));
    ASSERT_GE(restart, 0);
    const long ready = expect_in_order(lines,
                                       {"state store ready", "re-armed stale pipeline rows from prior run",
                                        "marked stale writing traces as failed",
                                        "reclaimed stale producer video spool chunks",
                                        "partial-recording sweep completed", "daemon ready; awaiting shutdown signal"},
                                       static_cast<std::size_t>(restart));
    EXPECT_GE(ready, 0);
    const auto at = static_cast<std::size_t>(restart);
    // The killed daemon's messaging node was swept before the new one was made.
    EXPECT_GE(find_line(lines, "cleaned stale ipc artefacts", at, "count=1"), 0);
    EXPECT_GE(find_line(lines, "re-armed stale pipeline rows from prior run", at, "count=1"), 0);
    EXPECT_GE(find_line(lines, "marked stale writing traces as failed", at, "count=1"), 0);
    EXPECT_GE(find_line(lines, "reclaimed stale producer video spool chunks", at, "count=1"), 0);
    EXPECT_GE(find_line(lines, "partial-recording sweep completed", at, "purged=1 preserved=1"), 0);

    RunResult stopped = home.run({"stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    ASSERT_TRUE(wait_gone(*second));
}

TEST(DaemonProcess, StoreThatCannotBeOpenedEndsTheStartBeforeReadiness) {
    DaemonHome home;
    write_file(home.home() / "not-a-dir", "x");
    const fs::path db = home.home() / "not-a-dir" / "state.db";
    home.env()["KORVALITH_DAEMON_DB_PATH"] = db.string();
    home.env()["KORVALITH_DAEMON_RECORDINGS_ROOT"] = (home.home() / "recordings").string();
    const fs::path log = home.home() / "daemon.log";
    home.env()["KORVALITH_DAEMON_LOG_PATH"] = log.string();
    RunResult r = home.run({"launch", "--background"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "daemon exited before reporting readiness\n");
    // The launcher hears of it as soon as start-up lets the reporter go; the
    // daemon then logs and exits.
    auto pid = home.read_pid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(wait_gone(*pid));
    auto lines = lines_of(read_file(log));
    EXPECT_GE(find_line(lines, "daemon main loop returned error", 0,
                        "error=failed to open state store at " + db.string()),
              0);
    EXPECT_LT(find_line(lines, "state store ready"), 0);
    EXPECT_FALSE(lock_held(home.pid_path()));
}

TEST(DaemonProcess, OnlineWithoutCloudSideRunsTheLocalTasksAsConfigured) {
    DaemonHome home;
    home.env().erase("KRV_OFFLINE");
    // A base URL that would send the key and tokens in clear: the client is
    // refused before anything is sent, and the daemon records locally.
    home.env()["KORVALITH_API_URL"] = "http://backend.invalid/api";
    home.env()["KRV_RECORDING_REAPER"] = "false";
    home.env()["KRV_KEEP_WAKELOCK_WHILE_UPLOAD"] = "true";
    home.env()["KRV_NUM_THREADS"] = "-3";
    auto pid = home.launch_background();
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, SIGINT), 0);
    ASSERT_TRUE(wait_gone(*pid));

    auto lines = lines_of(home.log());
    expect_in_order(lines, {"state store ready", "failed to build API client; cloud uploads disabled",
                            "wakelock-while-upload enabled",
                            "recording reaper disabled by configuration", "daemon ready; awaiting shutdown signal",
                            "shutdown signal received", "wakelock task shutting down", "daemon stopped"});
    EXPECT_GE(find_line(lines, "ignoring non-positive num_threads; using default", 0, "num_threads=-3"), 0);
    EXPECT_LT(find_line(lines, "offline mode — skipping cloud coordinator spawn"), 0);
    EXPECT_LT(find_line(lines, "connection monitor"), 0);
    EXPECT_LT(find_line(lines, "recording reaper shutting down"), 0);
    EXPECT_GE(find_line(lines, "daemon stopped", 0, "signal=Sigint"), 0);
}

}  // namespace

// Launch, status, stop and reset with real processes in a temporary home.
#include "support.hpp"

#include "messaging/src/config.hpp"
#include "tests/support/lifetime_tie.hpp"
#include "vessard/src/cli/pid_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace vessard::cli::test {
namespace {

// Removes every trailing newline (and only newlines) so pid output and pid-file text compare equal
// to a bare number.
std::string trim_newline(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Base fixture for tests that run the vessard binary against a temporary home.
class DaemonProcess : public ::testing::Test {
protected:
    TempHome home;
    std::vector<testkit::LifetimeTie> ties;  // no daemon outlives a test process that died

    // Launches in the background and returns the daemon's pid.
    pid_t launch_background() {
        // A background launch must exit 0, print nothing on stderr, and print the daemon's pid on
        // stdout.
        RunResult r = run_vessard({"launch", "--background"}, home);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // stol throws on output without a number, which fails the test instead of yielding a bogus
        // pid.
        const auto pid = static_cast<pid_t>(std::stol(trim_newline(r.out)));
        // The tie is registered right after parsing, before any further assertion can abort the
        // test.
        ties.emplace_back(pid);
        return pid;
    }
};

// The full lifecycle: status with no daemon, launch, status, refused second launches in both
// modes, stop, then status again.
TEST_F(DaemonProcess, BackgroundLaunchStatusSecondLaunchAndStop) {
    EXPECT_EQ(run_vessard({"status"}, home).out, "Daemon not running.\n");

    pid_t pid = launch_background();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(is_process_alive(pid));
    // The pid file holds the same pid the launcher printed.
    EXPECT_EQ(trim_newline(read_file(home.pid_path())), std::to_string(pid));
    // Launching into a fresh home leaves a default profile file behind.
    EXPECT_TRUE(fs::exists(home.profiles_dir() / "default_profile.yaml"));

    RunResult status = run_vessard({"status"}, home);
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, fmt::format("Daemon running (pid={}).\n", pid));

    // A second background launch hears the refusal over the readiness pipe.
    RunResult second = run_vessard({"launch", "--background"}, home);
    // The refused background launch exits 1 with empty stdout. The refusal appears on stderr and
    // as an ERROR line in the log.
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, fmt::format("Daemon already running (pid={})\n", pid));
    EXPECT_NE(read_file(home.log_path()).find(fmt::format(" ERROR Daemon already running (pid={})\n", pid)),
              std::string::npos);

    // In the foreground the summary comes first, then the refusal, once.
    RunResult foreground = run_vessard({"launch"}, home);
    EXPECT_EQ(foreground.status, 1);
    EXPECT_TRUE(foreground.out.starts_with("Daemon launch prepared.\n  profile:            default_profile\n"))
        << foreground.out;
    // The refusal appears on stderr exactly once, with no extra "Error:" report.
    EXPECT_EQ(foreground.err, fmt::format("Daemon already running (pid={})\n", pid));

    // The running daemon is untouched and its files are private.
    EXPECT_TRUE(is_process_alive(pid));
    // The log is owner-only (0600), while the pid file is also readable by group and others
    // (0644).
    EXPECT_EQ(fs::status(home.log_path()).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(home.pid_path()).permissions() & fs::perms::all, fs::perms(0644));

    RunResult stop = run_vessard({"stop"}, home);
    EXPECT_EQ(stop.status, 0) << stop.err;
    // stop prints the pid it stopped, the process is gone when stop returns, and the pid file is
    // removed.
    EXPECT_EQ(stop.out, fmt::format("Daemon stopped (pid={}).\n", pid));
    EXPECT_FALSE(is_process_alive(pid));
    EXPECT_FALSE(fs::exists(home.pid_path()));
    EXPECT_EQ(run_vessard({"status"}, home).out, "Daemon not running.\n");
}

TEST_F(DaemonProcess, ForegroundLaunchPrintsSummaryAndStopsOnSignal) {
    // VESSARD_LOG=info takes precedence over --debug, yet info events still reach stderr. The api
    // url is echoed verbatim in the summary.
    home.env()["VESSARD_LOG"] = "info";
    home.env()["KORVALITH_API_URL"] = "http://127.0.0.1:9/api";
    Child daemon(vessard_binary(), {"launch", "--debug"}, home);
    // Waiting for the ready line ensures the daemon holds its pid-file lock before status runs.
    ASSERT_TRUE(daemon.wait_for_stderr("daemon ready; awaiting shutdown signal"));
    EXPECT_EQ(run_vessard({"status"}, home).out, fmt::format("Daemon running (pid={}).\n", daemon.pid()));
    // SIGTERM is the signal the shutdown log line is expected to name.
    daemon.signal(SIGTERM);
    RunResult r = daemon.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string expected_summary = fmt::format(
        "Daemon launch prepared.\n"
        "  profile:            default_profile\n"
        "  offline:            true\n"
        "  pid file:           {}\n"
        "  database:           {}\n"
        "  recordings root:    {}\n"
        "  api url:            http://127.0.0.1:9/api\n",
        home.pid_path().string(), home.db_path().string(), home.recordings_root().string());
    // stdout holds only the summary: offline is true here, and the last line is the api url.
    EXPECT_EQ(r.out, expected_summary);
    EXPECT_NE(r.err.find(" INFO vessard::cli::launch: daemon stopped signal=Sigterm"), std::string::npos) << r.err;
    // Stopping leaves the pid file, unlocked, with the old pid.
    EXPECT_EQ(trim_newline(read_file(home.pid_path())), std::to_string(daemon.pid()));
    auto held = pid_file_lock_held(home.pid_path());
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(*held);
}

// Stale-file handling: status reports without changing anything, stop removes the file,
// unparseable content is reported as no pid file, and launch reclaims a dead daemon's file.
TEST_F(DaemonProcess, StalePidFilesAreReclaimed) {
    pid_t dead = dead_pid();
    write_file(home.pid_path(), fmt::format("{}\n", dead));
    RunResult status = run_vessard({"status"}, home);
    EXPECT_EQ(status.out, fmt::format("Daemon not running (stale pid file: {}).\n", dead));
    EXPECT_TRUE(fs::exists(home.pid_path()));  // status changes nothing

    RunResult stop = run_vessard({"stop"}, home);
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, fmt::format("Daemon not running (pid={}); removing stale pid file.\n", dead));
    EXPECT_FALSE(fs::exists(home.pid_path()));

    write_file(home.pid_path(), "not a pid\n");
    RunResult garbage = run_vessard({"stop"}, home);
    EXPECT_EQ(garbage.status, 0);
    // A file with no parseable pid is reported like a missing one, but it is still removed.
    EXPECT_EQ(garbage.out, fmt::format("Daemon not running (no pid file at {}).\n", home.pid_path().string()));
    EXPECT_FALSE(fs::exists(home.pid_path()));

    // A launch finds the dead daemon's file, removes it and says so.
    write_file(home.pid_path(), fmt::format("{}\n", dead));
    // The reclaim notice is logged at info, below the default warn level, so the level is raised
    // to see it.
    home.env()["VESSARD_LOG"] = "info";
    pid_t pid = launch_background();
    EXPECT_NE(pid, dead);
    // The previous pid is logged as an optional field, formatted Some(pid).
    EXPECT_NE(read_file(home.log_path()).find(fmt::format(
                  "vessard::cli::launch: removed stale pid file from prior unclean exit previous_pid=Some({})", dead)),
              std::string::npos)
        << read_file(home.log_path());
    EXPECT_EQ(run_vessard({"stop"}, home).status, 0);
}

// Only the lock marks a running daemon. An unlocked file naming a live process is treated as
// stale: its process is never signalled, and the file is removed.
TEST_F(DaemonProcess, PidFileOfALiveUnrelatedProcessIsNeverSignalled) {
    // A process that is alive but is no daemon: its pid in an unlocked file.
    Child bystander("/bin/sleep", {"30"}, home);
    write_file(home.pid_path(), fmt::format("{}\n", bystander.pid()));

    // `status` judges it as `stop` does, and changes nothing.
    RunResult status = run_vessard({"status"}, home);
    EXPECT_EQ(status.status, 0);
    // status calls the file stale even though the pid is alive, because no lock is held.
    EXPECT_EQ(status.out, fmt::format("Daemon not running (stale pid file: {}).\n", bystander.pid()));
    EXPECT_TRUE(fs::exists(home.pid_path()));

    RunResult stop = run_vessard({"stop"}, home);
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, fmt::format("Daemon not running (pid={}); removing stale pid file.\n", bystander.pid()));
    EXPECT_TRUE(is_process_alive(bystander.pid()));
    EXPECT_FALSE(fs::exists(home.pid_path()));

    // The same holds inside reset.
    write_file(home.pid_path(), fmt::format("{}\n", bystander.pid()));
    // Held for the duration of the reset, as the Reset fixture does for its tests.
    ShmSweepLock sweep_lock;
    RunResult reset = run_vessard({"reset", "--yes"}, home);
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_TRUE(is_process_alive(bystander.pid()));

    // A launch takes the lock and runs despite the live pid in the file.
    write_file(home.pid_path(), fmt::format("{}\n", bystander.pid()));
    // The launch takes the unlocked file, overwrites it with its own pid, and runs. Only that new
    // daemon is stopped.
    pid_t pid = launch_background();
    EXPECT_NE(pid, bystander.pid());
    EXPECT_EQ(run_vessard({"stop"}, home).out, fmt::format("Daemon stopped (pid={}).\n", pid));
    EXPECT_TRUE(is_process_alive(bystander.pid()));
    // The bystander is killed and reaped so it does not outlive the test.
    bystander.signal(SIGKILL);
    bystander.wait();
}

// A missing profile fails before detaching in both modes; in background mode it is also written to
// the log, and no pid file is made. A pid-file failure comes after detaching and reaches the
// launcher over the readiness pipe.
TEST_F(DaemonProcess, LaunchFailuresBeforeAndAfterDetaching) {
    RunResult missing = run_vessard({"launch", "--profile", "ghost"}, home);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Profile 'ghost' not found.\n");

    RunResult missing_bg = run_vessard({"launch", "--background", "--profile", "ghost"}, home);
    EXPECT_EQ(missing_bg.status, 1);
    EXPECT_EQ(missing_bg.err, "Profile 'ghost' not found.\n");
    EXPECT_NE(read_file(home.log_path()).find(" ERROR Profile 'ghost' not found.\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.pid_path()));

    // A pid file that cannot be created fails the detached daemon, which says
    // why over the readiness pipe.
    home.env()["KORVALITH_DAEMON_PID_PATH"] = "/proc/self/none/daemon.pid";
    RunResult no_pid_file = run_vessard({"launch", "--background"}, home);
    EXPECT_EQ(no_pid_file.status, 1);
    EXPECT_TRUE(no_pid_file.err.starts_with("failed to acquire /proc/self/none/daemon.pid: ")) << no_pid_file.err;
    EXPECT_TRUE(no_pid_file.err.ends_with(")\n")) << no_pid_file.err;
    EXPECT_NE(read_file(home.log_path()).find(" ERROR failed to acquire /proc/self/none/daemon.pid: "),
              std::string::npos);

    // In the foreground the same failure goes through the "Error:" report.
    RunResult fg = run_vessard({"launch"}, home);
    EXPECT_EQ(fg.status, 1);
    // In the foreground, the error goes through a chained report: an "Error:" line, a blank line,
    // then "Caused by:" with the cause indented four spaces.
    EXPECT_NE(fg.err.find("\nError: failed to acquire /proc/self/none/daemon.pid\n\nCaused by:\n    "),
              std::string::npos)
        << fg.err;
}

// Fixture for reset tests. The producer segment name includes this process's pid so concurrent
// test processes do not collide, and TearDown removes both shared-memory entries even if reset
// failed.
class Reset : public ::testing::Test {
protected:
    // Declared first, so it is constructed before home and destroyed after it, covering the whole
    // test.
    ShmSweepLock sweep_lock;
    TempHome home;
    std::string producer_segment = fmt::format("korvalith-cli-test-{}", ::getpid());

    // Derives the shared-memory prefix from this home's tidepool root, the same prefix reset is
    // expected to sweep.
    std::string layer_prefix() const { return tidepool::Config::for_root(home.tidepool_root()).shm_prefix; }

    // Creates two recording directories (7 and 8), a dot-named spool directory and a stray file, a
    // database with -wal and -shm sidecars, tidepool node and service files, and one shared-memory
    // entry under each name.
    void populate() {
        fs::create_directories(home.recordings_root() / "7" / "traces");
        fs::create_directories(home.recordings_root() / "8");
        fs::create_directories(home.recordings_root() / ".rgb_spool");
        write_file(home.recordings_root() / "7" / "traces" / "t.json", "{}");
        write_file(home.recordings_root() / "notes.txt", "x");
        write_file(home.db_path(), "db");
        write_file(home.db_path().string() + "-wal", "wal");
        write_file(home.db_path().string() + "-shm", "shm");
        write_file(home.tidepool_root() / "nodes" / "0123456789abcdef.node", "");
        write_file(home.tidepool_root() / "services" / "00000000000000aa.service", "descriptor");
        write_file(home.tidepool_root() / "services" / "00000000000000aa.lock", "");
        write_file(fs::path("/dev/shm") / (layer_prefix() + "seg"), "segment");
        write_file(fs::path("/dev/shm") / producer_segment, "segment");
    }

    // The error_code overloads keep TearDown from throwing when reset has already removed the
    // entries.
    void TearDown() override {
        std::error_code ec;
        fs::remove(fs::path("/dev/shm") / (layer_prefix() + "seg"), ec);
        fs::remove(fs::path("/dev/shm") / producer_segment, ec);
    }
};

TEST_F(Reset, YesRemovesEverythingItLists) {
    populate();
    RunResult r = run_vessard({"reset", "--yes"}, home);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Items are listed in a fixed order, and the stop line comes first even when no daemon exists.
    const std::string expected = fmt::format(
        "Daemon not running (no pid file at {}).\n"
        "Resetting daemon state:\n"
        "  - removed recordings: {}\n"
        "  - removed database: {}\n"
        "  - removed database sidecar: {}-wal\n"
        "  - removed database sidecar: {}-shm\n"
        "  - removed tidepool state: {}\n"
        "  - removed tidepool shared memory: /dev/shm/{}seg\n"
        "  - removed producer shared memory: /dev/shm/{}\n"
        "Reset complete.\n",
        home.pid_path().string(), home.recordings_root().string(), home.db_path().string(), home.db_path().string(),
        home.db_path().string(), home.tidepool_root().string(), layer_prefix(), producer_segment);
    EXPECT_EQ(r.out, expected);
    for (const fs::path& p : {home.recordings_root(), home.db_path(), fs::path(home.db_path().string() + "-wal"),
                              home.tidepool_root(), fs::path("/dev/shm") / producer_segment,
                              fs::path("/dev/shm") / (layer_prefix() + "seg")}) {
        // symlink_status is used so a leftover dangling link still counts as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    }

    // Nothing left: only the stop line and the heading.
    RunResult again = run_vessard({"reset", "-y"}, home);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, fmt::format("Daemon not running (no pid file at {}).\nResetting daemon state:\nReset complete.\n",
                                     home.pid_path().string()));
}

TEST_F(Reset, YesStopsARunningDaemonFirst) {
    RunResult launched = run_vessard({"launch", "--background"}, home);
    ASSERT_EQ(launched.status, 0) << launched.err;
    pid_t pid = static_cast<pid_t>(std::stol(trim_newline(launched.out)));
    fs::create_directories(home.recordings_root() / "3");
    write_file(fs::path("/dev/shm") / producer_segment, "segment");

    RunResult r = run_vessard({"reset", "--yes"}, home);
    EXPECT_EQ(r.status, 0) << r.err;
    // reset stops the daemon before removing anything, so the output starts with its stop line.
    EXPECT_TRUE(r.out.starts_with(fmt::format("Daemon stopped (pid={}).\nResetting daemon state:\n", pid))) << r.out;
    EXPECT_NE(r.out.find(fmt::format("  - removed recordings: {}\n", home.recordings_root().string())),
              std::string::npos);
    EXPECT_TRUE(r.out.ends_with("Reset complete.\n")) << r.out;
    EXPECT_FALSE(is_process_alive(pid));
    // The pid file is gone as well, because stopping the daemon removes it.
    for (const fs::path& p : {home.recordings_root(), home.db_path(), home.pid_path(), home.tidepool_root(),
                              fs::path("/dev/shm") / producer_segment}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    }
    EXPECT_TRUE(fs::exists(home.profiles_dir() / "default_profile.yaml"));  // profiles are not state
}

// The layer's root may be any directory: only what the layer names goes,
// and a directory only when that leaves it empty.
TEST_F(Reset, TheLayerRootKeepsWhatIsNotTheLayers) {
    // Only files matching the layer's naming are removed, and each one is listed.
    const fs::path root = home.tidepool_root();
    // The layer's names: sixteen lowercase hex digits with .node, .service or .lock, plus
    // dot-prefixed .tmp files.
    const std::vector<fs::path> layer_files = {
        root / "nodes" / "0123456789abcdef.node", root / "nodes" / ".0123456789abcdef.tmp",
        root / "services" / "00000000000000aa.service", root / "services" / "00000000000000aa.lock",
        root / "services" / ".00000000000000aa.00000000000000bb.tmp"};
    for (const auto& f : layer_files) write_file(f, "");
    // These files must survive: an unrelated file at the root, a .node file with a non-hex name,
    // one with uppercase hex, and a directory the layer does not use.
    const std::vector<fs::path> foreign = {root / "notes.txt", root / "nodes" / "readme.node",
                                           root / "nodes" / "0123456789ABCDEF.node", root / "photos" / "a.jpg"};
    for (const auto& f : foreign) write_file(f, "keep");
    // The name matches a node file, but a directory is not removed.
    fs::create_directories(root / "nodes" / "fedcba9876543210.node");  // a directory, not a node file

    RunResult r = run_vessard({"reset", "--yes"}, home);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& f : layer_files) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
        EXPECT_NE(r.out.find(fmt::format("  - removed tidepool state: {}\n", f.string())), std::string::npos) << r.out;
    }
    for (const auto& f : foreign) EXPECT_EQ(read_file(f), "keep") << f;
    EXPECT_TRUE(fs::is_directory(root / "nodes" / "fedcba9876543210.node"));
    // services held only layer files, so it is emptied and then removed and listed. nodes and the
    // root still hold foreign entries and stay.
    EXPECT_NE(r.out.find(fmt::format("  - removed tidepool state: {}\n", (root / "services").string())),
              std::string::npos)
        << "emptied: removed";
    EXPECT_EQ(r.out.find(fmt::format("  - removed tidepool state: {}\n", root.string())), std::string::npos)
        << "not empty: kept";
}

TEST_F(Reset, RecordingsRootLinkIsRemovedAsALink) {
    fs::path elsewhere = home.dir() / "elsewhere";
    fs::create_directories(elsewhere / "5");
    fs::create_directories(home.recordings_root().parent_path());
    fs::create_directory_symlink(elsewhere, home.recordings_root());
    // --force is accepted as confirmation. The link itself is removed, while its target and the
    // target's contents remain.
    RunResult r = run_vessard({"reset", "--force"}, home);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.recordings_root())));
    EXPECT_TRUE(fs::exists(elsewhere / "5"));
}

// A single failure does not stop the other removals. It is printed with a "!" on stderr, makes the
// final error name the item, and sets exit status 1.
TEST_F(Reset, AnItemThatCannotBeRemovedFailsTheReset) {
    populate();
    // procfs refuses every removal, to root as well.
    home.env()["KORVALITH_DAEMON_DB_PATH"] = "/proc/version";
    RunResult r = run_vessard({"reset", "--yes"}, home);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("  ! database (/proc/version): "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: Reset incomplete; could not remove: database\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Reset complete."), std::string::npos);
    // The other items were still removed.
    EXPECT_FALSE(fs::exists(home.recordings_root()));
    EXPECT_FALSE(fs::exists(home.tidepool_root()));
}

TEST_F(Reset, WithoutYesFromAScriptRefuses) {
    populate();
    RunResult r = run_vessard({"reset"}, home);
    // Without --yes and without a terminal, reset lists what it would remove, refuses on stderr,
    // removes nothing, and still exits 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "This permanently removes all vessard state, including:\n"
              "  2 recording(s)\n"
              "Reset aborted; nothing was removed.\n");
    EXPECT_EQ(r.err, "Refusing to reset: stdin is not a terminal. Re-run with --yes to confirm.\n");
    EXPECT_TRUE(fs::exists(home.db_path()));
    EXPECT_TRUE(fs::exists(home.recordings_root() / "7"));
}

TEST_F(Reset, PromptOnATerminal) {
    populate();
    // The answer is sent once the prompt text appears. Output read through the terminal has line
    // feeds turned into CR LF, as the expected text shows.
    RunResult declined = run_on_terminal({"reset"}, home, "Continue? [y/N] ", "n\n");
    EXPECT_EQ(declined.status, 0);
    EXPECT_NE(declined.out.find("  2 recording(s)\r\nContinue? [y/N] "), std::string::npos) << declined.out;
    EXPECT_NE(declined.out.find("Reset aborted; nothing was removed."), std::string::npos) << declined.out;
    EXPECT_TRUE(fs::exists(home.db_path()));

    // "  YES " is accepted, so the answer is trimmed and compared without regard to case.
    RunResult accepted = run_on_terminal({"reset"}, home, "Continue? [y/N] ", "  YES \n");
    EXPECT_EQ(accepted.status, 0);
    EXPECT_NE(accepted.out.find("Resetting daemon state:"), std::string::npos) << accepted.out;
    EXPECT_NE(accepted.out.find("Reset complete."), std::string::npos) << accepted.out;
    EXPECT_FALSE(fs::exists(home.db_path()));
    EXPECT_FALSE(fs::exists(home.recordings_root()));
}

}  // namespace
}  // namespace vessard::cli::test

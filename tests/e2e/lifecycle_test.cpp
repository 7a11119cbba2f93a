// The daemon's life as a process: launch, queries over the messaging layer,
// stop, and a SIGKILL in the middle of a recording followed by a restart.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace {

using namespace e2e;

TEST(E2eLifecycle, LaunchAnswersQueriesAndStopsCleanly) {
    Sandbox box;
    auto pid = box.launch();
    ASSERT_TRUE(pid) << pid.error();

    auto status = box.vessard({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "Daemon running (pid=" + std::to_string(*pid) + ").\n");

    auto q = box.producer({"wait-daemon 30000", "health", "version", "query-state robot-a 3"});
    ASSERT_EQ(q.status, 0) << q.describe();
    EXPECT_NE(q.out.find("health pid=" + std::to_string(*pid) + " request_id=1\n"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("version request_id=2 version=17.0.2-alpha.96\n"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("recording_state robot_id=robot-a robot_instance=3 empty\n"), std::string::npos) << q.out;

    // A started recording is visible to the recording-state query.
    auto started = box.producer({"wait-daemon 30000", "start robot-a 3 dataset=ds-9", "drain", "sleep 100",
                                 "query-state robot-a 3"});
    ASSERT_EQ(started.status, 0) << started.describe();
    EXPECT_NE(started.out.find("recording_state robot_id=robot-a robot_instance=3 recording_index=Some(1)"),
              std::string::npos)
        << started.out;

    auto stopped = box.stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 0) << box.log();
    EXPECT_EQ(box.vessard({"status"}).out, "Daemon not running.\n");
    EXPECT_NE(box.log().find("daemon stopped signal=Sigterm"), std::string::npos) << box.log();

    // Nobody listens any more: the producer finds no daemon.
    auto none = box.producer({"wait-daemon 200"});
    EXPECT_EQ(none.status, 1) << none.describe();

    // The same sandbox launches again.
    auto again = box.launch();
    ASSERT_TRUE(again) << again.error();
    auto h = box.producer({"wait-daemon 30000", "health"});
    EXPECT_EQ(h.status, 0) << h.describe();
    EXPECT_NE(h.out.find("health pid=" + std::to_string(*again)), std::string::npos) << h.out;
    auto stopped_again = box.stop();
    ASSERT_TRUE(stopped_again) << stopped_again.error();
    EXPECT_EQ(*stopped_again, 0);
}

TEST(E2eLifecycle, SigkillMidRecordingThenRestartRecoversAndRecordsAgain) {
    Sandbox box;
    ASSERT_TRUE(box.launch());

    // A recording with a JSON trace and a video trace, still open when the daemon dies.
    auto open = box.producer({"wait-daemon 30000", "start r1 1", "video-active r1 1",
                              "data r1 1 JOINT_POSITIONS count=300",
                              "video r1 1 RGB_IMAGES chunks=2 frames=4 width=64 height=48 fps=50", "drain"});
    ASSERT_EQ(open.status, 0) << open.describe();
    ASSERT_TRUE(wait_until([&] { return box.traces(1).size() == 2; })) << box.log();
    ASSERT_TRUE(fs::exists(box.recordings_root() / "1"));

    box.kill_daemon();
    ASSERT_TRUE(fs::exists(box.pid_path()));

    auto pid = box.launch();
    ASSERT_TRUE(pid) << pid.error();
    const std::string log = box.log();
    EXPECT_NE(log.find("partial-recording sweep completed purged=1 preserved=0"), std::string::npos) << log;

    // The half-written recording was purged and cancelled; its traces failed.
    auto recs = box.recordings();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_FALSE(recs[0].is_null("cancelled_at"));
    for (const auto& t : box.traces(1)) {
        EXPECT_EQ(t.text("write_status"), "failed") << t.text("data_type");
        EXPECT_EQ(t.text("error_code"), "recording_cancelled") << t.text("data_type");
    }
    EXPECT_FALSE(fs::exists(box.recordings_root() / "1"));

    // A new recording works end to end.
    auto again = box.producer({"wait-daemon 30000", "start r1 1", "data r1 1 JOINT_POSITIONS count=50", "drain",
                               "sleep 100", "stop r1 1", "flush r1 1"});
    ASSERT_EQ(again.status, 0) << again.describe();
    ASSERT_TRUE(box.wait_traces_final(2, 1)) << box.log();
    auto t = box.traces(2);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].text("write_status"), "written");
    auto trace = Json::parse(read_file(box.trace_dir(t[0]) / "trace.json"));
    EXPECT_EQ(seqs(trace), iota_seq(50));

    auto stopped = box.stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 0);
    // The purged recording stays cancelled and is preserved from now on.
    ASSERT_TRUE(box.launch());
    EXPECT_NE(box.log().find("partial-recording sweep completed purged=0 preserved=2"), std::string::npos) << box.log();
}

// A trace that fails while the daemon runs (here: every datum over the
// storage limit) leaves its recording as it is; a restart keeps it the same
// way, with the other data type's written trace.
TEST(E2eLifecycle, ARestartKeepsARecordingWhoseTraceFailedWhileRunning) {
    Sandbox box(EnvMap{{"KRV_STORAGE_LIMIT", "65536"}});
    ASSERT_TRUE(box.launch());
    auto rec = box.producer({"wait-daemon 30000", "start r1 1", "data r1 1 JOINT_POSITIONS count=20",
                             "data r1 1 POINT_CLOUD count=2 size=100000", "drain", "sleep 100", "stop r1 1",
                             "flush r1 1"});
    ASSERT_EQ(rec.status, 0) << rec.describe();
    ASSERT_TRUE(box.wait_traces_final(1, 2)) << box.log();
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        auto recs = box.recordings();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_TRUE(recs[0].is_null("cancelled_at"));
        for (const auto& t : box.traces(1)) {
            if (t.text("data_type") == "POINT_CLOUD") {
                EXPECT_EQ(t.text("write_status"), "failed");
                EXPECT_EQ(t.text("error_code"), "disk_full");
            } else {
                EXPECT_EQ(t.text("write_status"), "written");
                auto trace = Json::parse(read_file(box.trace_dir(t) / "trace.json"));
                EXPECT_EQ(seqs(trace), iota_seq(20));
            }
        }
    };
    check("before the restart");

    auto stopped = box.stop();
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_TRUE(box.launch());
    EXPECT_NE(box.log().find("partial-recording sweep completed purged=0 preserved=1"), std::string::npos) << box.log();
    check("after the restart");
    auto stopped_again = box.stop();
    ASSERT_TRUE(stopped_again) << stopped_again.error();
}

// A test process that dies without running a destructor (an abort, a crash,
// the test runner's SIGKILL on a timeout) takes its daemon along instead of
// leaving it running. The launch happens in a forked copy of this process,
// which then dies by SIGKILL; this process keeps the sandbox for the clean-up
// and, as the nearest subreaper, receives the orphaned daemon.
TEST(E2eLifecycle, ADaemonEndsWithTheTestProcessThatLaunchedIt) {
    Sandbox box;
    const pid_t test_process = ::fork();
    ASSERT_GE(test_process, 0);
    if (test_process == 0) {
        const bool launched = box.launch().has_value();
        if (!launched) ::_exit(1);
        ::kill(::getpid(), SIGKILL);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(test_process, &st, 0), test_process);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the launch failed:\n" << box.log();

    pid_t daemon = -1;
    try {
        daemon = static_cast<pid_t>(std::stol(read_file(box.pid_path())));
    } catch (...) {
    }
    ASSERT_GT(daemon, 0) << box.log();
    const bool ended = wait_until([&] { return ::waitpid(daemon, &st, WNOHANG) == daemon; }, 30s);
    if (!ended) ::kill(daemon, SIGKILL);
    ASSERT_TRUE(ended) << "the daemon outlived the test process that launched it";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

}  // namespace

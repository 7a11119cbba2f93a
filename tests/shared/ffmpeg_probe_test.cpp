/*
 * Tests passthrough_frame_sync_arg, which answers "-fps_mode" or "-vsync" for a named ffmpeg
 * binary by running it. Each test writes a fake ffmpeg shell script into a temporary directory
 * that SetUp puts first on PATH. The script appends a line to a .runs file, so runs() can count
 * invocations and prove the answer is cached. Log events captured with ScopedCapture show the
 * level and fields of each outcome: accepted, rejected option, other failure, or failure to start.
 */
#include "vessard_shared/src/ffmpeg.hpp"
#include "vessard_shared/src/log.hpp"

#include "config_test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace fs = std::filesystem;
namespace lg = vessard_shared::log;
using vessard_shared::ffmpeg::passthrough_frame_sync_arg;

namespace {

// The answer is cached per binary text for the life of the process, so
// every test probes names of its own.
std::string unique_name(const std::string& base) {
    // The pid and a rising counter give each call a name that no earlier test in this process has
    // probed.
    static int counter = 0;
    return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// A fake ffmpeg: a shell script that records each run in `runs`, then runs `body`.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path script = dir / name;
    // The .runs line is written before body runs, so even a script that fails or kills itself is
    // counted.
    vessard_test::write_file(script, "#!/bin/sh\necho run >> '" + (dir / (name + ".runs")).native() + "'\n" + body);
    ::chmod(script.c_str(), 0755);
    return script;
}

int runs(const fs::path& dir, const std::string& name) {
    const std::string text = vessard_test::read_file(dir / (name + ".runs"));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Fails unless called with exactly the probe's arguments and its one frame on stdin.
std::string checks_probe_input() {
    // $* alone would also accept different arguments that join to the same text, so the count of
    // 16 is checked separately. od then dumps stdin as hex and tr strips spaces and newlines for
    // one comparison; exit 9 marks any mismatch.
    return "[ \"$*\" = '-hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -video_size 16x16 -i - "
           "-fps_mode passthrough -f null -' ] || { echo \"bad arguments: $*\" >&2; exit 9; }\n"
           "[ \"$#\" = 16 ] || { echo \"bad count: $#\" >&2; exit 9; }\n"
           "frame=$(od -An -v -tx1 | tr -d ' \\n')\n"
           "[ \"$frame\" = '" +
           [] {
               std::string hex;
               // 384 bytes: a 16x16 yuv420p frame holds 256 luma bytes plus two 8x8 chroma planes
               // of 64 each.
               for (int i = 0; i < 384; ++i) hex += "80";
               return hex;
           }() +
           "' ] || { echo \"bad frame\" >&2; exit 9; }\n";
}

class FfmpegProbe : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // Bare names passed to the probe then resolve to the fake scripts first; if PATH is unset,
        // a fixed fallback is appended instead.
        env.set("PATH", bin.path().native() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    vessard_test::ScopedEnv env;
    vessard_test::TempDir bin;
};

}  // namespace

TEST_F(FfmpegProbe, AcceptingFfmpegGivesFpsModeAndIsProbedOnce) {
    const std::string name = unique_name("ffmpeg-accepts");
    fake_ffmpeg(bin.path(), name, checks_probe_input() + "exit 0\n");
    lg::ScopedCapture cap;
    EXPECT_EQ(passthrough_frame_sync_arg(name), "-fps_mode");
    auto ev = cap.log().find("resolved ffmpeg passthrough frame-timing option");
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->level, lg::Level::Debug);
    EXPECT_EQ(ev->target, "vessard_shared::ffmpeg");
    EXPECT_EQ(ev->field("binary"), name);
    EXPECT_EQ(ev->field("arg"), "-fps_mode");
    EXPECT_EQ(cap.log().events().size(), 1u);

    // After clearing, a second call must log nothing and the run count must stay 1, so the answer
    // came from the cache.
    cap.log().clear();
    EXPECT_EQ(passthrough_frame_sync_arg(name), "-fps_mode");
    EXPECT_TRUE(cap.log().events().empty());
    EXPECT_EQ(runs(bin.path(), name), 1);
}

TEST_F(FfmpegProbe, RejectingFfmpegGivesVsyncWithoutWarning) {
    const std::string name = unique_name("ffmpeg-rejects");
    // The script drains the frame from stdin before failing, so only the unrecognized-option text
    // on stderr sets this case apart from other failures.
    fake_ffmpeg(bin.path(), name,
                "cat > /dev/null\n"
                "echo \"Unrecognized option 'fps_mode'.\" >&2\n"
                "echo 'Error splitting the argument list: Option not found' >&2\nexit 1\n");
    lg::ScopedCapture cap;
    EXPECT_EQ(passthrough_frame_sync_arg(name), "-vsync");
    auto events = cap.log().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, lg::Level::Debug);
    EXPECT_EQ(events[0].field("arg"), "-vsync");
}

TEST_F(FfmpegProbe, OtherFailureGivesVsyncWithTheTrimmedError) {
    const std::string name = unique_name("ffmpeg-broken");
    // Exit 127 with stderr padded by spaces and blank lines; the logged field must hold only the
    // trimmed message.
    fake_ffmpeg(bin.path(), name, "printf '\\n  libavfoo.so.59: cannot open shared object file  \\n\\n' >&2\nexit 127\n");
    lg::ScopedCapture cap;
    EXPECT_EQ(passthrough_frame_sync_arg(name), "-vsync");
    auto ev = cap.log().find("ffmpeg passthrough probe failed for an unexpected reason; assuming the pre-5.1 spelling");
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->level, lg::Level::Warn);
    EXPECT_EQ(ev->field("binary"), name);
    EXPECT_EQ(ev->field("stderr"), "libavfoo.so.59: cannot open shared object file");
    EXPECT_TRUE(cap.log().contains("resolved ffmpeg passthrough frame-timing option"));

    cap.log().clear();
    EXPECT_EQ(passthrough_frame_sync_arg(name), "-vsync");  // failures are cached too
    EXPECT_TRUE(cap.log().events().empty());
    EXPECT_EQ(runs(bin.path(), name), 1);
}

TEST_F(FfmpegProbe, KilledProbeCountsAsOtherFailure) {
    const std::string name = unique_name("ffmpeg-killed");
    // The shell kills itself with SIGKILL, so there is no exit code and no stderr, and the field
    // is logged empty.
    fake_ffmpeg(bin.path(), name, "kill -9 $$\n");
    lg::ScopedCapture cap;
    EXPECT_EQ(passthrough_frame_sync_arg(name), "-vsync");
    auto ev = cap.log().find("ffmpeg passthrough probe failed for an unexpected reason; assuming the pre-5.1 spelling");
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->field("stderr"), "");
}

TEST_F(FfmpegProbe, MissingBinaryGivesVsyncWithTheStartFailure) {
    const std::string name = unique_name("no-such-ffmpeg");
    lg::ScopedCapture cap;
    EXPECT_EQ(passthrough_frame_sync_arg(name), "-vsync");
    auto events = cap.log().events();
    // No script exists under this name, so starting fails; the Warn event comes first, then the
    // usual resolved event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, lg::Level::Warn);
    EXPECT_EQ(events[0].message, "could not run ffmpeg to resolve its passthrough frame-timing option");
    EXPECT_EQ(events[0].field("binary"), name);
    EXPECT_EQ(events[0].field("error"), "No such file or directory (os error 2)");
    EXPECT_EQ(events[1].message, "resolved ffmpeg passthrough frame-timing option");
    EXPECT_EQ(events[1].field("arg"), "-vsync");

    cap.log().clear();
    EXPECT_EQ(passthrough_frame_sync_arg(name), "-vsync");
    EXPECT_TRUE(cap.log().events().empty());
}

TEST_F(FfmpegProbe, NameAndPathOfOneProgramAreProbedSeparately) {
    const std::string name = unique_name("ffmpeg-twice");
    const fs::path script = fake_ffmpeg(bin.path(), name, "cat > /dev/null\nexit 0\n");
    EXPECT_EQ(passthrough_frame_sync_arg(name), "-fps_mode");
    EXPECT_EQ(passthrough_frame_sync_arg(script.native()), "-fps_mode");
    EXPECT_EQ(passthrough_frame_sync_arg(script.native()), "-fps_mode");
    // The bare name and the full path are separate cache keys, so the script runs twice; the third
    // call is served from the cache.
    EXPECT_EQ(runs(bin.path(), name), 2);
}

TEST_F(FfmpegProbe, ArgumentsAreNeverGivenToAShell) {
    // A binary text with shell syntax names a file; nothing is run.
    const fs::path marker = bin.path() / "marker";
    // If this text reached a shell, touch would create the marker; as a file name it matches
    // nothing, so the probe falls back to -vsync.
    const std::string name = "true; touch '" + marker.native() + "'";
    EXPECT_EQ(passthrough_frame_sync_arg(name), "-vsync");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(FfmpegProbeReal, InstalledFfmpegAcceptsFpsMode) {
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    EXPECT_EQ(passthrough_frame_sync_arg("/usr/bin/ffmpeg"), "-fps_mode");
}

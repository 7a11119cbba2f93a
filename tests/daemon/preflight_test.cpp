// The ffmpeg preflight: the real ffmpeg, a missing one, and a fake one that
// rejects the test encode.
#include "vessard/src/encoding/preflight.hpp"

#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

using namespace daemon_test;
using vessard::encoding::FfmpegError;
using vessard::encoding::parse_ffmpeg_version;
using vessard::encoding::probe_ffmpeg;
using vessard::encoding::stderr_tail_text;

// A fake ffmpeg script in a directory of its own, with TMPDIR pointed at a
// fresh directory for as long as it lives.
struct FakeFfmpeg {
    explicit FakeFfmpeg(std::string_view script) { write_script(path, script); }
    TempDir bin;
    TempDir tmp;
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    fs::path path = bin.path() / "ffmpeg";
};

TEST(FfmpegPreflight, RealFfmpegPassesAndLeavesNothingInTmpdir) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    auto version = probe_ffmpeg("ffmpeg");
    ASSERT_TRUE(version.has_value()) << version.error().display();
    EXPECT_NE(*version, "unknown");
    EXPECT_FALSE(version->empty());
    EXPECT_TRUE(entries_of(tmp.path()).empty());
}

TEST(FfmpegPreflight, MissingFfmpegIsNotFound) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    auto version = probe_ffmpeg("ffmpeg");
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().kind(), FfmpegError::Kind::NotFound);
    EXPECT_EQ(version.error().display(),
              "ffmpeg not found: could not run `ffmpeg` (No such file or directory (os error 2)). Install ffmpeg "
              "(>= 4.0, built with libx264) and ensure it is on PATH.");
}

// A fake that answers the version run and the frame-timing probe, and fails
// the test encode after writing its MP4 output and much standard error.
constexpr std::string_view kRejectingFfmpeg = R"SH(
case " $* " in
  *" -version "*) printf 'ffmpeg version 7.7-fake Copyright (c) fake\r\nbuilt with fake\n'; exit 3 ;;
esac
out=""; take=0
for a in "$@"; do
  if [ "$take" = 2 ]; then out="$a"; take=0; fi
  if [ "$take" = 1 ]; then take=2; fi
  if [ "$a" = "-video_track_timescale" ]; then take=1; fi
done
if [ -z "$out" ]; then cat >/dev/null; exit 0; fi
echo "$out" > "$(dirname "$0")/output_path"
ls -ld "$(dirname "$out")" > "$(dirname "$0")/output_dir_mode"
echo partial > "$out"
cat >/dev/null
head -c 5000 /dev/zero | tr '\0' 'e' >&2
printf 'Unknown encoder libx264rgb' >&2
exit 1
)SH";

TEST(FfmpegPreflight, RejectedTestEncodeIsIncompatibleAndRemovesItsPrivateOutput) {
    TempDir bin;
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path fake = bin.path() / "ffmpeg";
    write_script(fake, kRejectingFfmpeg);

    auto version = probe_ffmpeg(fake);
    ASSERT_FALSE(version.has_value());
    const FfmpegError& err = version.error();
    ASSERT_EQ(err.kind(), FfmpegError::Kind::Incompatible);
    // A failing version run still yields its version; the carriage return goes.
    EXPECT_EQ(err.version(), "7.7-fake");
    EXPECT_EQ(err.frame_sync_arg(), "-fps_mode");
    ASSERT_EQ(err.stderr_tail().size(), 4096u);
    EXPECT_TRUE(err.stderr_tail().ends_with("Unknown encoder libx264rgb"));
    EXPECT_TRUE(err.display().starts_with("ffmpeg at `" + fake.string() + "` (version 7.7-fake) is incompatible: "));
    EXPECT_TRUE(err.display().find("spelled `-fps_mode` on this build") != std::string::npos);
    EXPECT_TRUE(err.display().find("ffmpeg reported:\neeee") != std::string::npos);

    // The output lived in a fresh private directory below TMPDIR, named after
    // this process, and both are gone.
    std::string out = read_file(bin.path() / "output_path");
    ASSERT_FALSE(out.empty());
    out.pop_back();
    const fs::path output(out);
    EXPECT_EQ(output.filename().string(), "krv_ffmpeg_preflight_" + std::to_string(::getpid()) + ".mp4");
    EXPECT_EQ(output.parent_path().parent_path(), tmp.path());
    EXPECT_TRUE(output.parent_path().filename().string().starts_with("krv_ffmpeg_preflight_"));
    EXPECT_TRUE(read_file(bin.path() / "output_dir_mode").starts_with("drwx------"));
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(entries_of(tmp.path()).empty());
}

// A pre-5.1 build: "-fps_mode" is unknown to it, "-vsync" works. Each run
// appends its frame-timing option (or "version") to a log beside it.
constexpr std::string_view kOldSpellingFfmpeg = R"SH(
log="$(dirname "$0")/runs"
case " $* " in
  *" -version "*) echo version >> "$log"; printf 'ffmpeg version 4.4.2 old\n'; exit 0 ;;
  *" -fps_mode "*) echo fps_mode >> "$log"; cat >/dev/null; echo "Unrecognized option 'fps_mode'." >&2; exit 1 ;;
  *" -vsync "*) echo vsync >> "$log"; cat >/dev/null; exit 0 ;;
esac
exit 2
)SH";

TEST(FfmpegPreflight, AnOlderSpellingRunsTheTestEncodeAgainWithIt) {
    FakeFfmpeg fake(kOldSpellingFfmpeg);
    auto version = probe_ffmpeg(fake.path);
    ASSERT_TRUE(version.has_value()) << version.error().display();
    EXPECT_EQ(*version, "4.4.2");
    // The version run, the probe and the first test encode (newer spelling,
    // refused) in any order, then the test encode with the probe's answer.
    const std::string runs = read_file(fake.bin.path() / "runs");
    EXPECT_TRUE(runs.ends_with("vsync\n")) << runs;
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 4) << runs;
    EXPECT_TRUE(entries_of(fake.tmp.path()).empty());
}

// Every run waits (up to 20 s) until all three runs have started, and the
// test encode fails if they never do: a preflight that runs them one after
// the other fails here.
constexpr std::string_view kRendezvousFfmpeg = R"SH(
dir="$(dirname "$0")"
case " $* " in
  *" -version "*) touch "$dir/started_version" ;;
  *" -video_track_timescale "*) touch "$dir/started_test" ;;
  *) touch "$dir/started_probe" ;;
esac
i=0
until [ -e "$dir/started_version" ] && [ -e "$dir/started_test" ] && [ -e "$dir/started_probe" ]; do
  i=$((i + 1))
  if [ "$i" -gt 2000 ]; then echo "runs did not overlap" >&2; cat >/dev/null; exit 1; fi
  sleep 0.01
done
case " $* " in
  *" -version "*) printf 'ffmpeg version 9.9 together\n' ;;
  *) cat >/dev/null ;;
esac
exit 0
)SH";

TEST(FfmpegPreflight, TheThreeRunsOverlap) {
    FakeFfmpeg fake(kRendezvousFfmpeg);
    auto version = probe_ffmpeg(fake.path);
    ASSERT_TRUE(version.has_value()) << version.error().display();
    EXPECT_EQ(*version, "9.9");
}

TEST(FfmpegPreflight, UnusableTmpdirIsReportedWithoutFallingBackToAPredictableName) {
    TempDir bin;
    ScopedEnv tmpdir("TMPDIR", (bin.path() / "missing").string());
    const fs::path fake = bin.path() / "ffmpeg";
    write_script(fake, kRejectingFfmpeg);
    auto version = probe_ffmpeg(fake);
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().kind(), FfmpegError::Kind::TempDir);
    EXPECT_FALSE(fs::exists(bin.path() / "output_path"));  // no test encode ran
}

TEST(FfmpegPreflight, VersionLine) {
    struct Case {
        std::string_view out;
        std::string_view version;
    };
    const Case cases[] = {
        {"ffmpeg version 6.1.1 Copyright (c) 2000-2023\nmore", "6.1.1"},
        {"ffmpeg version 5.1.6-0+deb12u1\r\n", "5.1.6-0+deb12u1"},
        {"ffmpeg version   n7.0\tbuilt", "n7.0"},
        {"ffmpeg version 4.4\xc2\xa0" "extra", "4.4"},  // NO-BREAK SPACE separates words
        {"ffmpeg version    \n", "unknown"},
        {"ffmpeg version ", "unknown"},
        {"FFmpeg version 6.1", "unknown"},
        {" ffmpeg version 6.1", "unknown"},
        {"", "unknown"},
        {"garbage\nffmpeg version 6.1", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ffmpeg_version(c.out), c.version) << c.out;
}

TEST(FfmpegPreflight, StderrTailIsCutByBytesThenDecoded) {
    EXPECT_EQ(stderr_tail_text("short"), "short");
    std::string big(5000, 'a');
    big += "\xc3\xa9" "end";  // "é" then "end"
    EXPECT_EQ(stderr_tail_text(big).size(), 4096u + 0u);
    // Cutting inside the two-byte character leaves a replacement character.
    EXPECT_EQ(stderr_tail_text("\xc3\xa9" "end", 4), "\xef\xbf\xbd" "end");
}

}  // namespace

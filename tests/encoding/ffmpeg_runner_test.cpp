// The child runner, the concat list and segment concatenation.
#include "vessard/src/encoding/ffmpeg_runner.hpp"

#include "tests/encoding/support.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

namespace {

using namespace vessard::encoding;
using namespace enc_test;
namespace rt = vessard::runtime;

// Runs the task to completion on a fresh two-thread runtime that is destroyed on return, so no
// task outlives a single call.
template <typename F>
auto block_on(F f) {
    rt::Runtime runtime(2);
    return runtime.block_on(std::move(f));
}

// kill with signal 0 sends nothing and only looks up the pid. ESRCH means no such process exists,
// and an unreaped zombie still exists for kill, so true also means the child was reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ConcatList, LinesAndPath) {
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen), so the path
    // stays inside one single-quoted entry.
    EXPECT_EQ(concat_list_line("/data/it's.mp4").value(), "file '/data/it'\\''s.mp4'");
    EXPECT_EQ(concat_list_line("/a/b.mp4").value(), "file '/a/b.mp4'");
    auto rel = concat_list_line("seg.mp4");
    ASSERT_TRUE(rel.has_value());
    // A relative path is resolved against the current directory, so the entry always holds an
    // absolute path.
    EXPECT_EQ(*rel, "file '" + (fs::current_path() / "seg.mp4").string() + "'");

    // Microseconds are written as seconds with six decimals, so even 1 µs survives as 0.000001.
    EXPECT_EQ(concat_duration_line(40000), "duration 0.040000");
    EXPECT_EQ(concat_duration_line(1), "duration 0.000001");
    EXPECT_EQ(concat_duration_line(31000001), "duration 31.000001");

    // The list sits beside the output, with ".concat.txt" appended to the full file name. A path
    // with no file name, such as "/t/", uses concat_list as the base name.
    EXPECT_EQ(concat_list_path("/t/chunk_0000_lossy.mp4"), fs::path("/t/chunk_0000_lossy.mp4.concat.txt"));
    EXPECT_EQ(concat_list_path("out.mp4"), fs::path("out.mp4.concat.txt"));
    EXPECT_EQ(concat_list_path("/t/"), fs::path("/t/concat_list.concat.txt"));
}

TEST(ConcatList, PathsWithLineBreaksOrNulAreRefused) {
    TempDir dir;
    const fs::path list = dir.path() / "list.txt";
    for (std::string bad :
         {std::string("/x/a\nfile '/etc/passwd'"), std::string("/x/a\rb"), std::string("/x/a\0b", 6)}) {
        auto line = concat_list_line(fs::path(bad));
        ASSERT_FALSE(line.has_value());
        ASSERT_NE(line.error().as<TranscodeError::Io>(), nullptr);
        EXPECT_TRUE(line.error().display().starts_with("I/O failure during transcode for ")) << line.error().display();

        // The good entry comes first. The file then shows that its line was kept and nothing of
        // the refused path was written, while the whole call still fails.
        auto written = write_concat_list(list, {{"/x/good.mp4", 5}, {fs::path(bad), std::nullopt}});
        ASSERT_FALSE(written.has_value());
        EXPECT_NE(written.error().as<TranscodeError::Io>(), nullptr);
        // Nothing of the refused path reached the list.
        EXPECT_EQ(read_file(list), "file '/x/good.mp4'\nduration 0.000005\n");
    }
}

TEST(ConcatList, WritesEntriesWithDurations) {
    TempDir dir;
    const fs::path list = dir.path() / "l.txt";
    // An entry whose duration is nullopt gets a file line and no duration line.
    ASSERT_TRUE(write_concat_list(list, {{"/a.mp4", 40000}, {"/b.mp4", 1}, {"/c.mp4", std::nullopt}}));
    EXPECT_EQ(read_file(list), "file '/a.mp4'\nduration 0.040000\nfile '/b.mp4'\nduration 0.000001\nfile '/c.mp4'\n");
    // write_concat_list does not create the parent directory; a missing one is reported as an Io
    // error.
    auto bad = write_concat_list(dir.path() / "missing" / "l.txt", {});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().as<TranscodeError::Io>(), nullptr);
}

TEST(CheckOutput, MissingEmptyAndPresent) {
    TempDir dir;
    auto missing = check_output_nonempty(dir.path() / "none.mp4");
    ASSERT_FALSE(missing);
    // A missing file is reported with its full path in this text. The 0-byte file below gives the
    // same MissingOutput kind.
    EXPECT_EQ(missing.error().display(),
              "expected output " + (dir.path() / "none.mp4").string() + " is missing or empty after ffmpeg exit");
    write_script(dir.path() / "empty", "");
    fs::resize_file(dir.path() / "empty", 0);
    EXPECT_NE(check_output_nonempty(dir.path() / "empty").error().as<TranscodeError::MissingOutput>(), nullptr);
    write_script(dir.path() / "full", "x");
    // On success the check returns the file's size in bytes.
    EXPECT_EQ(check_output_nonempty(dir.path() / "full").value(), fs::file_size(dir.path() / "full"));
}

TEST(RunFfmpeg, ChildEnvironment) {
    // The child sees /dev/null on stdin and stdout, runs at nice 10 (the
    // concatenation at the daemon's own priority) in its own process group.
    TempDir dir;
    const fs::path out = dir.path() / "out.txt";
    // The fake records the link targets of its stdin and stdout and field 19 of its /proc stat
    // line (the nice value). It also records whether field 5 (the process group id) equals its own
    // pid, writing all four lines to its first argument.
    write_script(dir.path() / "fake",
                 "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                 "{ echo \"$in\"; echo \"$out\"; "
                 "awk '{print $19}' /proc/$$/stat; "
                 "[ \"$(awk '{print $5}' /proc/$$/stat)\" = \"$$\" ] && echo own-group; } > \"$1\"\n");
    auto r = block_on([&]() -> rt::Task<std::expected<OutputSizes, TranscodeError>> {
        // The third field true gives a transcode child at nice 10; the run at 344 passes false and
        // keeps the parent's priority.
        FfmpegCommand cmd{(dir.path() / "fake").string(), {out.string()}, true};
        co_return co_await run_ffmpeg(std::move(cmd), out, std::nullopt);
    });
    ASSERT_TRUE(r) << r.error().display();
    const int parent_nice = ::getpriority(PRIO_PROCESS, 0);
    // An unprivileged process can raise its nice value but not lower it. A parent already above 10
    // therefore leaves the child at the parent's value, unless running as root.
    const int expected_nice = (parent_nice <= 10 || ::geteuid() == 0) ? 10 : parent_nice;
    EXPECT_EQ(read_file(out), "/dev/null\n/dev/null\n" + std::to_string(expected_nice) + "\nown-group\n");
    // The fake's report is the lossy output, so its size is what run_ffmpeg returns; with no
    // lossless path, the lossless size is 0.
    EXPECT_EQ(r->lossy, fs::file_size(out));
    EXPECT_EQ(r->lossless, 0u);

    auto plain = block_on([&]() -> rt::Task<std::expected<ChildExit, IoError>> {
        FfmpegCommand cmd{(dir.path() / "fake").string(), {out.string()}, false};
        // run_child only spawns and waits, checks no output, and returns the raw wait status.
        co_return co_await run_child(std::move(cmd));
    });
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->wait_status, 0);
    // With false, the parent's nice value appears on its own line instead of 10.
    EXPECT_NE(read_file(out).find("\n" + std::to_string(parent_nice) + "\n"), std::string::npos) << read_file(out);
}

TEST(RunFfmpeg, ChildMallocTunables) {
    // The children get the malloc tunables unless the daemon was started with
    // tunables of its own, which are then passed on unchanged.
    TempDir dir;
    const fs::path out = dir.path() / "out.txt";
    // ${GLIBC_TUNABLES-unset} prints "unset" only when the variable is absent, so an empty value
    // can still be told apart.
    write_script(dir.path() / "fake", "echo \"${GLIBC_TUNABLES-unset}\" > \"$1\"\n");
    auto run = [&] {
        return block_on([&]() -> rt::Task<std::expected<OutputSizes, TranscodeError>> {
            FfmpegCommand cmd{(dir.path() / "fake").string(), {out.string()}, true};
            co_return co_await run_ffmpeg(std::move(cmd), out, std::nullopt);
        });
    };
    {
        // ScopedEnv removes the variable for this block and restores the previous state
        // afterwards.
        testkit::ScopedEnv none("GLIBC_TUNABLES", std::nullopt);
        ASSERT_TRUE(run());
        EXPECT_EQ(read_file(out), std::string(kChildMallocTunables) + "\n");
        // The tunables are set only in the child's environment, never in the daemon's own.
        EXPECT_EQ(std::getenv("GLIBC_TUNABLES"), nullptr) << "the daemon's own environment is left alone";
    }
    {
        // A value already in the daemon's environment reaches the child unchanged instead of being
        // replaced.
        testkit::ScopedEnv own("GLIBC_TUNABLES", "glibc.malloc.arena_max=1");
        ASSERT_TRUE(run());
        EXPECT_EQ(read_file(out), "glibc.malloc.arena_max=1\n");
    }
}

TEST(RunFfmpeg, FailuresAndTheirTexts) {
    TempDir dir;
    const fs::path out = dir.path() / "out.mp4";
    // 10,000 bytes of noise, then a last line: only the last 4096 bytes count.
    write_script(dir.path() / "failing",
                 "head -c 10000 /dev/zero | tr '\\0' 'x' >&2\n"
                 "printf 'codec exploded\\n' >&2\nexit 1\n");
    // These scripts all exit 0. They leave the output missing or empty, or write the lossy output
    // but not the lossless one; plain_file loses its execute bit below.
    write_script(dir.path() / "silent_ok", "exit 0\n");
    write_script(dir.path() / "empty_output", ": > \"$1\"\nexit 0\n");
    write_script(dir.path() / "lossless_missing", "echo data > \"$1\"\nexit 0\n");
    write_script(dir.path() / "plain_file", "exit 0\n");
    ::chmod((dir.path() / "plain_file").c_str(), 0644);

    struct Case {
        const char* name;
        FfmpegCommand cmd;
        std::optional<fs::path> lossless;
        std::string want_prefix;
    };
    // No script writes this path, so the case that names it fails on the lossless output alone.
    const fs::path missing_lossless = dir.path() / "lossless.mp4";
    // 256 is the raw wait status for exit code 1 (the code shifted left by eight bits). The spawn
    // failures carry the errno texts for ENOENT (2) and EACCES (13).
    std::vector<Case> cases = {
        {"exit status 1",
         {(dir.path() / "failing").string(), {}, true},
         std::nullopt,
         "`ffmpeg` exited with status ExitStatus(unix_wait_status(256)): "},
        {"success without output",
         {(dir.path() / "silent_ok").string(), {}, true},
         std::nullopt,
         "expected output " + out.string() + " is missing or empty after ffmpeg exit"},
        {"empty output",
         {(dir.path() / "empty_output").string(), {out.string()}, true},
         std::nullopt,
         "expected output " + out.string() + " is missing or empty after ffmpeg exit"},
        {"lossless output missing",
         {(dir.path() / "lossless_missing").string(), {out.string()}, true},
         missing_lossless,
         "expected output " + missing_lossless.string() + " is missing or empty after ffmpeg exit"},
        {"no such program",
         {"vessard-no-such-ffmpeg", {}, true},
         std::nullopt,
         "failed to spawn `vessard-no-such-ffmpeg`: No such file or directory (os error 2)"},
        {"not executable",
         {(dir.path() / "plain_file").string(), {}, true},
         std::nullopt,
         "failed to spawn `" + (dir.path() / "plain_file").string() + "`: Permission denied (os error 13)"},
    };
    for (auto& c : cases) {
        std::error_code ec;
        // Removing the output before each case keeps a file left by an earlier case from passing
        // the output check. The error code is ignored when there is nothing to remove.
        fs::remove(out, ec);
        auto r = block_on([&]() -> rt::Task<std::expected<OutputSizes, TranscodeError>> {
            co_return co_await run_ffmpeg(c.cmd, out, c.lossless);
        });
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().display().starts_with(c.want_prefix)) << c.name << ": " << r.error().display();
        // Only the exit-status case yields Exited. Its tail keeps the last 4096 bytes of stderr,
        // which end with the final message after the 'x' noise.
        if (auto* exited = r.error().as<TranscodeError::Exited>()) {
            EXPECT_EQ(exited->stderr_tail.size(), 4096u);
            EXPECT_TRUE(exited->stderr_tail.ends_with("xxxxcodec exploded\n"));
        }
    }
}

TEST(RunFfmpeg, AbortKillsAndReapsTheChild) {
    TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    // The pid goes to a temporary file that is then renamed, so a reader never sees a partial
    // number. exec lets sleep keep that pid, so the pid read is the process to kill.
    write_script(dir.path() / "sleeper", "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\nexec sleep 30\n");
    pid_t child = 0;
    bool gone_after_abort = false;
    block_on([&]() -> rt::Task<void> {
        auto h = rt::spawn([&]() -> rt::Task<std::expected<ChildExit, IoError>> {
            FfmpegCommand cmd{(dir.path() / "sleeper").string(), {pid_file.string()}, true};
            co_return co_await run_child(std::move(cmd));
        });
        // Polls every 5 ms, at most 4000 times (about 20 s), awaiting a sleep so the runtime can
        // start the child meanwhile.
        for (int i = 0; i < 4000 && !fs::exists(pid_file); ++i) co_await rt::sleep_for(std::chrono::milliseconds(5));
        child = std::stoi(read_file(pid_file));
        EXPECT_FALSE(process_gone(child));
        // Aborting makes the joined result a cancellation error instead of a ChildExit.
        h.abort();
        auto joined = co_await h.join();
        EXPECT_FALSE(joined.has_value());
        if (!joined) {
            EXPECT_TRUE(joined.error().is_cancelled());
        }
        // By the time the aborted task has ended the child is dead and reaped
        // (not even a zombie is left).
        gone_after_abort = process_gone(child);
    });
    // child stays 0 if the pid file was never read, which would make the gone check meaningless.
    EXPECT_GT(child, 0);
    EXPECT_TRUE(gone_after_abort);
}

TEST(RunFfmpeg, RuntimeShutdownKillsAndReapsTheChild) {
    TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    write_script(dir.path() / "sleeper", "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\nexec sleep 30\n");
    pid_t child = 0;
    {
        rt::Runtime runtime(2);
        auto h = rt::spawn([&]() -> rt::Task<void> {
            FfmpegCommand cmd{(dir.path() / "sleeper").string(), {pid_file.string()}, true};
            auto r = co_await run_child(std::move(cmd));
            (void)r;
        });
        // eventually blocks the test thread while the spawned task runs on the runtime's workers;
        // the task is never joined.
        ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); }));
        child = std::stoi(read_file(pid_file));
        EXPECT_FALSE(process_gone(child));
    }  // the runtime goes away with the task still waiting
    // Destroying the runtime with run_child still waiting must kill and reap the child before the
    // destructor returns.
    EXPECT_TRUE(process_gone(child));
}

TEST(ConcatSegments, JoinsRealSegmentsAndRemovesTheList) {
    TempDir dir;
    // Two small H.264 segments of 10 and 5 frames.
    for (auto [name, frames] : {std::pair{"a.mp4", 10}, std::pair{"b.mp4", 5}}) {
        // Builds real H.264 segments from ffmpeg's lavfi test source, 10 and 5 frames at 30 fps.
        shell_capture(
            "/usr/bin/ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=64x48:rate=30 -frames:v " +
            std::to_string(frames) + " -c:v libx264 -pix_fmt yuv420p -preset ultrafast " + quote(dir.path() / name));
    }
    const fs::path out = dir.path() / "joined" / "lossy.mp4";
    auto r = block_on([&]() -> rt::Task<std::expected<std::uint64_t, TranscodeError>> {
        std::vector<fs::path> segments{dir.path() / "a.mp4", dir.path() / "b.mp4"};
        // One duration covers the two segments: 400000 µs for the first and none for the last, the
        // same shape segment_durations returns.
        std::vector<std::int64_t> durations{400000};
        // The directory "joined" does not exist yet; the test expects concat_segments to create
        // it.
        co_return co_await concat_segments("ffmpeg", std::move(segments), std::move(durations), out);
    });
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, fs::file_size(out));
    // 15 frames is 10 + 5, so no frame is lost or duplicated at the join.
    EXPECT_EQ(ffprobe(out).frames, 15);
    // The concat list is deleted after a successful join.
    EXPECT_FALSE(fs::exists(concat_list_path(out)));

    auto empty = block_on([&]() -> rt::Task<std::expected<std::uint64_t, TranscodeError>> {
        co_return co_await concat_segments("ffmpeg", {}, {}, dir.path() / "never" / "x.mp4");
    });
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "concat_segments called with empty segment list");
    // An empty segment list is refused before any directory is created.
    EXPECT_FALSE(fs::exists(dir.path() / "never"));

    // A failing join still removes its list.
    const fs::path bad_out = dir.path() / "bad.mp4";
    auto bad = block_on([&]() -> rt::Task<std::expected<std::uint64_t, TranscodeError>> {
        std::vector<fs::path> segments{dir.path() / "nonexistent.mp4"};
        // A segment that does not exist makes ffmpeg itself fail. The error is therefore Exited,
        // and the list must still be removed.
        co_return co_await concat_segments("ffmpeg", std::move(segments), {}, bad_out);
    });
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().as<TranscodeError::Exited>(), nullptr) << bad.error().display();
    EXPECT_FALSE(fs::exists(concat_list_path(bad_out)));
}

}  // namespace

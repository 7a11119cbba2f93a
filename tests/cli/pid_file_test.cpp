// The pid-file lock and liveness test, and the readiness pipe, in-process.
#include "support.hpp"

#include "vessard/src/cli/pid_file.hpp"
#include "vessard/src/cli/readiness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vessard::cli::test {
namespace {

// parse_pid_text accepts surrounding spaces, tabs, CR and LF and a single leading plus sign. It
// rejects zero, negatives, values above 2147483647, inner spaces, a bare or doubled sign, and
// non-ASCII bytes.
TEST(PidFile, ParsesOnlyPositive32BitDecimals) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> pid;
    };
    const std::vector<Case> cases = {
        {" 123\n", 123}, {"+5", 5},   {"\t42 \r\n", 42}, {"2147483647", 2147483647},
        {"-5", std::nullopt}, {"0", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
        {"99999999999", std::nullopt}, {"2147483648", std::nullopt}, {"12 34", std::nullopt},
        {"+", std::nullopt}, {"+-5", std::nullopt}, {"\xff" "1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pid_text(c.text), c.pid) << '"' << c.text << '"';
}

TEST(PidFile, LockIsExclusiveAndReleaseKeepsTheFile) {
    TempHome home;
    fs::path path = home.dir() / "deep" / "dir" / "daemon.pid";
    // Acquiring creates the missing "deep/dir" parents and writes this process's pid followed by a
    // newline.
    auto first = acquire_pid_file(path);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_TRUE(std::holds_alternative<PidFileLock>(*first));
    EXPECT_EQ(read_file(path), fmt::format("{}\n", ::getpid()));

    // flock conflicts between open file descriptions, also within a process.
    auto second = acquire_pid_file(path);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(std::holds_alternative<AlreadyRunning>(*second));
    // The conflicting result carries the pid read from the file, here this process's own.
    EXPECT_EQ(std::get<AlreadyRunning>(*second).pid, ::getpid());
    // The first lock is still alive, so the lock is reported held.
    EXPECT_TRUE(*pid_file_lock_held(path));

    // A locked file holding no readable pid: AlreadyRunning(-1).
    write_file(path, "");
    auto third = acquire_pid_file(path);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(std::get<AlreadyRunning>(*third).pid, -1);

    // release drops the lock but leaves the file. The later acquire succeeds by locking the
    // existing file.
    std::get<PidFileLock>(*first).release();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(*pid_file_lock_held(path));
    auto again = acquire_pid_file(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<PidFileLock>(*again));
}

// With no file, reclaim reports Absent. An unlocked file whose pid is dead or unparseable is
// deleted as Reclaimed. A live pid or a held lock gives HeldByLiveProcess and keeps the file.
TEST(PidFile, ReclaimRemovesOnlyUnlockedFilesOfDeadProcesses) {
    TempHome home;
    fs::path path = home.pid_path();

    auto absent = reclaim_stale_pid_file(path);
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(absent->kind, PidFileStatus::Kind::Absent);

    pid_t dead = dead_pid();
    write_file(path, fmt::format("{}\n", dead));
    auto reclaimed = reclaim_stale_pid_file(path);
    ASSERT_TRUE(reclaimed.has_value());
    EXPECT_EQ(reclaimed->kind, PidFileStatus::Kind::Reclaimed);
    // previous_pid carries the parsed pid so callers can report it; for "garbage" it is empty.
    EXPECT_EQ(reclaimed->previous_pid, dead);
    EXPECT_FALSE(fs::exists(path));

    write_file(path, "garbage");
    auto garbage = reclaim_stale_pid_file(path);
    EXPECT_EQ(garbage->kind, PidFileStatus::Kind::Reclaimed);
    EXPECT_EQ(garbage->previous_pid, std::nullopt);

    // A zombie has exited: not alive, its file is reclaimed.
    pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    // The child has exited but is not reaped until after the checks, so it stays a zombie while
    // is_process_alive and reclaim examine it.
    ASSERT_TRUE(wait_for_exit(zombie));
    EXPECT_FALSE(is_process_alive(zombie));
    write_file(path, fmt::format("{}\n", zombie));
    EXPECT_EQ(reclaim_stale_pid_file(path)->kind, PidFileStatus::Kind::Reclaimed);
    ::waitpid(zombie, nullptr, 0);

    // A live process (this one) keeps its file.
    write_file(path, fmt::format("{}\n", ::getpid()));
    auto live = reclaim_stale_pid_file(path);
    EXPECT_EQ(live->kind, PidFileStatus::Kind::HeldByLiveProcess);
    EXPECT_EQ(live->pid, ::getpid());
    EXPECT_TRUE(fs::exists(path));
    fs::remove(path);

    // A file whose lock is held is not stale, whatever it says: a daemon
    // between locking and writing its pid must keep its file.
    auto lock = acquire_pid_file(path);
    ASSERT_TRUE(lock.has_value());
    write_file(path, fmt::format("{}\n", dead));
    auto held = reclaim_stale_pid_file(path);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->kind, PidFileStatus::Kind::HeldByLiveProcess);
    EXPECT_TRUE(fs::exists(path));
    // remove_unlocked_pid_file also respects the lock: it answers Locked and leaves the file in
    // place.
    EXPECT_EQ(*remove_unlocked_pid_file(path), PidFileRemoval::Locked);
    EXPECT_TRUE(fs::exists(path));
}

TEST(PidFile, Liveness) {
    EXPECT_TRUE(is_process_alive(::getpid()));
    // 0 and -1 must count as not alive; as kill targets they would name groups of processes rather
    // than one process.
    EXPECT_TRUE(is_process_alive(1));  // exists, whoever owns it
    EXPECT_FALSE(is_process_alive(dead_pid()));
    EXPECT_FALSE(is_process_alive(0));
    EXPECT_FALSE(is_process_alive(-1));
}

class Readiness : public ::testing::Test {
protected:
    // SIGPIPE is ignored so that writing to a pipe with no reader returns an error instead of
    // killing the test process. LauncherGoneCountsAsSuccess depends on this.
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

    // What a launcher reads after `write` ran on the write end.
    template <typename F>
    ReadinessReply through_pipe(F write) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        // The callable receives the write end and is responsible for it; read_readiness then reads
        // from the read end.
        write(fds[1]);
        auto reply = read_readiness(fds[0]);
        EXPECT_TRUE(reply.has_value());
        // If reading failed, the EXPECT above has already recorded it; the default reply only
        // gives the caller a value.
        return reply.value_or(ReadinessReply{});
    }
    // Reads until EOF or a read error, so it returns only after every writer has closed; then it
    // closes the read end.
    static std::string raw(int read_fd) {
        std::string s;
        char buf[256];
        ssize_t n;
        while ((n = ::read(read_fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        ::close(read_fd);
        return s;
    }
};

// Summary of the cases: "OK " followed by a newline gives Ready with the text before the newline,
// a carriage return included. An unterminated line is Failed with its raw text. A leading "ERR "
// is stripped. Blank or empty input gives NoStatus.
TEST_F(Readiness, Classification) {
    using K = ReadinessReply::Kind;
    struct Case {
        std::string text;
        ReadinessReply reply;
    };
    const std::vector<Case> cases = {
        {"OK 1234\n", {K::Ready, "1234"}},  {"OK 7\r\n", {K::Ready, "7\r"}},
        {"OK", {K::Failed, "OK"}},          {"ERR", {K::Failed, "ERR"}},
        {"ERR \n", {K::Failed, ""}},        {"\n\n", {K::NoStatus, ""}},
        {"", {K::NoStatus, ""}},            {"hello\n", {K::Failed, "hello"}},
        {"ERR boom: x\n", {K::Failed, "boom: x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_readiness(c.text), c.reply) << '"' << c.text << '"';
}

// Each reporter writes exactly one line: OK or ERR from an explicit report, or a default ERR line
// when destroyed unused. The write end ends up closed either way, so raw sees EOF.
TEST_F(Readiness, ExactlyOneLinePerReporter) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        ReadinessReporter reporter(fds[1]);
        // The reporter is moved in and consumed, so the pipe is closed by the end of the block.
        ASSERT_TRUE(report_ready(std::move(reporter), 1234).has_value());
    }
    EXPECT_EQ(raw(fds[0]), "OK 1234\n");

    ASSERT_EQ(::pipe(fds), 0);
    {
        std::optional<ReadinessReporter> reporter(std::in_place, fds[1]);
        // report_error takes the optional by reference and leaves it engaged. The reporter it
        // holds is destroyed at the brace below.
        ASSERT_TRUE(report_error(reporter, "ffmpeg preflight failed: gone").has_value());
        // Dropping the used reporter writes nothing more.
    }
    EXPECT_EQ(raw(fds[0]), "ERR ffmpeg preflight failed: gone\n");

    ASSERT_EQ(::pipe(fds), 0);
    { ReadinessReporter dropped(fds[1]); }
    EXPECT_EQ(raw(fds[0]), "ERR daemon exited before reporting readiness\n");

    // The same default line read through read_readiness is classified as Failed with the "ERR "
    // prefix removed.
    auto reply = through_pipe([](int w) { ReadinessReporter r(w); });
    EXPECT_EQ(reply, (ReadinessReply{ReadinessReply::Kind::Failed, "daemon exited before reporting readiness"}));

    // In the foreground there is no reporter; reporting does nothing.
    std::optional<ReadinessReporter> none;
    // An empty optional and descriptor -1 both succeed without writing anything.
    EXPECT_TRUE(report_ready(none, 1).has_value());
    EXPECT_TRUE(write_readiness_line(-1, "OK 1").has_value());
}

TEST_F(Readiness, LauncherGoneCountsAsSuccess) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // The reader is already gone, so the write fails, yet report_ready still succeeds. F_GETFD
    // returning -1 confirms the descriptor was closed anyway.
    EXPECT_TRUE(report_ready(ReadinessReporter(fds[1]), 99).has_value());
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);  // closed all the same
}

TEST_F(Readiness, ContentThatIsNotUtf8IsAnError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "OK \xff\n", 5), 5);
    ::close(fds[1]);
    auto reply = read_readiness(fds[0]);
    ASSERT_FALSE(reply.has_value());
    // read_readiness rejects the invalid byte before classifying, so the result is an error rather
    // than a Failed reply.
    EXPECT_EQ(reply.error().display(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace vessard::cli::test

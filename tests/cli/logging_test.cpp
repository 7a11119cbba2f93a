// Logging set-up, the fatal-error line and the panic hook, in real processes.
#include "support.hpp"

#include "vessard/src/cli/logging.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vessard::cli::test {
namespace {

// Counts occurrences of needle in s, overlapping ones included, because each search restarts one
// character past the previous match rather than past its end.
std::size_t count_lines(const std::string& s, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) ++n;
    return n;
}

// Each test gets a fresh temporary home. The log's "logs" directory is not created beforehand, so
// init_logging must create it; the panic-hook test is the one case that creates it explicitly.
class Logging : public ::testing::Test {
protected:
    TempHome home;
    fs::path log = home.dir() / "logs" / "daemon.log";

    // Runs the probe binary against the fixture's home. The tests set home.env() entries before
    // calling this and expect the child to see them.
    RunResult probe(const std::vector<std::string>& args) { return run_program(probe_binary(), args, home); }
};

// A 2k size cap and a file count of " +3 " are used, showing that surrounding spaces and a plus
// sign are accepted. 200 warn events overflow into rotated files, and each surviving file must
// stay within 2048 bytes and be mode 0600.
TEST_F(Logging, RotatesBySizeAndKeepsTheConfiguredNumberOfFiles) {
    home.env()["KRV_LOG_MAX_SIZE"] = "2k";
    home.env()["KRV_LOG_MAX_FILES"] = " +3 ";
    // The arguments are mode, path and event count. Each index emits one warn, one debug and one
    // info event, so only the warn lines count toward the size.
    RunResult r = probe({"log", log.string(), "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(log.parent_path())) files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    // Exactly three files remain, so the configured count of 3 includes the current daemon.log,
    // not just rotated ones.
    EXPECT_EQ(files, (std::vector<fs::path>{"daemon.1.log", "daemon.2.log", "daemon.log"}));
    for (const auto& f : files) {
        EXPECT_LE(fs::file_size(log.parent_path() / f), 2048u) << f;
        EXPECT_EQ(fs::status(log.parent_path() / f).permissions() & fs::perms::all, fs::perms(0600)) << f;
    }
    // The newest events are in the current file; the oldest were dropped.
    std::string current = read_file(log);
    // Index 199 is the last event emitted, so it must be in the current file rather than a rotated
    // one.
    EXPECT_NE(current.find(" WARN vessard::cli::probe: probe event index=199\n"), std::string::npos) << current;
    std::string all = current + read_file(log.parent_path() / "daemon.1.log") +
                      read_file(log.parent_path() / "daemon.2.log");
    // Index 0 was written first; its absence from all three files shows the oldest rotated file
    // was discarded, not kept.
    EXPECT_EQ(all.find("index=0\n"), std::string::npos);
    // The default filter is "warn": no debug or info events.
    EXPECT_EQ(all.find("probe detail"), std::string::npos);
    // The info event belongs to the vessard::state::probe target, so the default level hides it
    // just as it hides the debug one.
    EXPECT_EQ(all.find("state detail"), std::string::npos);
    // No colour codes in the file.
    EXPECT_EQ(all.find('\x1b'), std::string::npos);
}

// init_logging must create the missing parent directories, and the new file must still come out
// owner-only.
TEST_F(Logging, ALogFileInADirectoryNotYetMadeIsPrivate) {
    const fs::path nested = home.dir() / "new" / "dir" / "daemon.log";
    RunResult r = probe({"log", nested.string(), "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(nested));
    EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms(0600));
}

// Both variables are set in every case. Each invalid value produces its own stderr line, size
// before files, and logging still works with the default.
TEST_F(Logging, InvalidRotationSettingsFallBackToDefaults) {
    struct Case {
        std::string size;
        std::string files;
        std::string err;
    };
    // "10m" is a valid size, while a count too large to represent is rejected. Empty strings act
    // as unset and print nothing.
    const std::vector<Case> cases = {
        {"0", "0",
         "ignoring invalid KRV_LOG_MAX_SIZE=0; using the default\n"
         "ignoring invalid KRV_LOG_MAX_FILES=0; using the default\n"},
        {"lots", "-3",
         "ignoring invalid KRV_LOG_MAX_SIZE=lots; using the default\n"
         "ignoring invalid KRV_LOG_MAX_FILES=-3; using the default\n"},
        {"10m", "99999999999999999999", "ignoring invalid KRV_LOG_MAX_FILES=99999999999999999999; using the default\n"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size + " / " + c.files);
        home.env()["KRV_LOG_MAX_SIZE"] = c.size;
        home.env()["KRV_LOG_MAX_FILES"] = c.files;
        // Wiping the log directory keeps an earlier case's file from satisfying this case's
        // content check.
        fs::remove_all(log.parent_path());
        RunResult r = probe({"log", log.string(), "1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_NE(read_file(log).find("probe event index=0"), std::string::npos);
    }
}

// The "debug" argument lowers the level to debug. A parseable VESSARD_LOG replaces that level
// entirely, and an unparseable one is discarded, so debug applies again.
TEST_F(Logging, FilterVariableOverridesDebug) {
    RunResult debug = probe({"log", log.string(), "1", "debug"});
    ASSERT_EQ(debug.status, 0);
    std::string text = read_file(log);
    EXPECT_NE(text.find("DEBUG vessard::cli::probe: probe detail index=0"), std::string::npos) << text;

    fs::remove(log);
    // Warn by default and info for vessard::state targets: the debug event under vessard::cli is
    // hidden, but the info event under vessard::state::probe appears.
    home.env()["VESSARD_LOG"] = "warn,vessard::state=info";
    ASSERT_EQ(probe({"log", log.string(), "1", "debug"}).status, 0);
    text = read_file(log);
    EXPECT_EQ(text.find("probe detail"), std::string::npos) << text;
    EXPECT_NE(text.find(" INFO vessard::state::probe: state detail index=0"), std::string::npos) << text;

    // Directives that do not parse are ignored as a whole.
    fs::remove(log);
    // "loud" is not a level, so the whole variable is ignored, not just this directive, and the
    // debug flag takes effect again.
    home.env()["VESSARD_LOG"] = "vessard=loud";
    ASSERT_EQ(probe({"log", log.string(), "1", "debug"}).status, 0);
    EXPECT_NE(read_file(log).find("probe detail"), std::string::npos);
}

// With "-", no file is opened and events go to stderr. The first run, with the home's default
// environment, must contain no escape byte.
TEST_F(Logging, WithoutPathOrWhenTheFileCannotBeOpenedLogsToStandardError) {
    RunResult plain = probe({"log", "-", "1"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.err.find(" WARN vessard::cli::probe: probe event index=0\n"), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);

    // With NO_COLOR present but empty, the level is wrapped in ANSI escape sequences.
    home.env()["NO_COLOR"] = "";
    RunResult coloured = probe({"log", "-", "1"});
    EXPECT_NE(coloured.err.find("\x1b[33m WARN\x1b[0m vessard::cli::probe"), std::string::npos) << coloured.err;

    home.env()["NO_COLOR"] = "1";
    write_file(home.dir() / "file", "");
    // A regular file cannot contain entries, so this path can never be opened. The probe prints
    // one notice naming the path and the reason, then logs to stderr instead.
    fs::path impossible = home.dir() / "file" / "daemon.log";
    RunResult fallback = probe({"log", impossible.string(), "1"});
    EXPECT_EQ(fallback.status, 0);
    EXPECT_TRUE(fallback.err.starts_with("failed to open log file " + impossible.string() + ": ")) << fallback.err;
    EXPECT_NE(fallback.err.find("; logging to stderr\n"), std::string::npos);
    EXPECT_NE(fallback.err.find("probe event index=0"), std::string::npos);
}

// The line is a UTC timestamp with six fractional digits, then " ERROR ", then the message and a
// newline. Parentheses in the message pass through unchanged.
TEST(FatalError, LineFormatAndAppending) {
    std::string line = fatal_error_line("Daemon already running (pid=7)");
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ERROR Daemon already running \(pid=7\)\n)")))
        << line;

    TempHome home;
    fs::path log = home.dir() / "daemon.log";
    // The second call appends after the first instead of truncating, and the created file is mode
    // 0600.
    report_fatal_error(log, "first");
    report_fatal_error(log, "second");
    std::string text = read_file(log);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\S+ ERROR first\n\S+ ERROR second\n)"))) << text;
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms(0600));

    // A directory that does not exist is not created.
    report_fatal_error(home.dir() / "missing" / "daemon.log", "lost");
    EXPECT_FALSE(fs::exists(home.dir() / "missing"));
}

TEST_F(Logging, PanicHookReportsWithBacktrace) {
    // The directory is made here because this test does not rely on install_panic_hook to create
    // it.
    fs::create_directories(log.parent_path());
    // A task's panic ends the task; the hook writes to standard error and the
    // log file; the process goes on.
    RunResult task = probe({"panic-task", log.string()});
    EXPECT_EQ(task.status, 0) << task.err;
    // The panic reaches the joiner as an error whose display is "task panicked: budget state". The
    // probe then prints it and exits 0.
    EXPECT_EQ(task.out, "joined: task panicked: budget state\n");
    EXPECT_TRUE(task.err.starts_with("daemon panicked: budget state\n")) << task.err;
    std::string text = read_file(log);
    // The log line starts at the beginning of a line with a Z-suffixed timestamp, and backtrace
    // frames follow it.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\S+Z ERROR daemon panicked: budget state\n)"))) << text;
    EXPECT_NE(text.find(" 0# "), std::string::npos) << text;  // backtrace frames follow
    // Only one report is written per panic; the failed join is not logged a second time.
    EXPECT_EQ(count_lines(text, "daemon panicked"), 1u);

    // Without a log path: standard error only.
    RunResult no_file = probe({"panic-task", "-"});
    EXPECT_TRUE(no_file.err.starts_with("daemon panicked: budget state\n")) << no_file.err;

    // An exception escaping a plain thread is reported the same way before
    // the process ends.
    fs::remove(log);
    RunResult thread = probe({"panic-thread", log.string()});
    // An exception leaving a std::thread aborts the process. The expected status is 128 plus the
    // signal number, and the hook's report must already be in the log by then.
    EXPECT_EQ(thread.status, 128 + SIGABRT);
    std::string thread_text = read_file(log);
    EXPECT_NE(thread_text.find(" ERROR daemon panicked: escaped from a plain thread\n"), std::string::npos)
        << thread_text;
    EXPECT_NE(thread_text.find(" 0# "), std::string::npos);
}

}  // namespace
}  // namespace vessard::cli::test

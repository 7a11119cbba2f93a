// A child process writes through the store and the trace-event writer and is
// killed with SIGKILL at random moments. Reopening must always succeed with
// the migrations intact and every acknowledged change present.
#include "state_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace {

using namespace state_test;

struct Acks {
    std::set<std::int64_t> recordings, stopped, cancelled;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> traces;  // id -> index, bytes
    std::set<std::string> uploaded;
    std::size_t lines = 0;

    void take(const std::string& line) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        ++lines;
        if (kind == "R") {
            std::int64_t i;
            in >> i;
            recordings.insert(i);
        } else if (kind == "T") {
            std::string id;
            std::int64_t i, b;
            in >> id >> i >> b;
            traces[id] = {i, b};
        } else if (kind == "U") {
            std::string id;
            in >> id;
            uploaded.insert(id);
        } else if (kind == "S") {
            std::int64_t i;
            in >> i;
            stopped.insert(i);
        } else if (kind == "C") {
            std::int64_t i;
            in >> i;
            cancelled.insert(i);
        }
    }
};

// Runs the child until `kill_after` has passed since its first
// acknowledgement (its start-up can take long on a loaded machine), kills it,
// and collects every complete line it wrote before dying.
void run_and_kill(const fs::path& db, std::chrono::milliseconds kill_after, Acks& acks) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(STATE_CRASH_CHILD, STATE_CRASH_CHILD, db.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    std::string buffer;
    // Until the first line arrives the deadline is only a limit on start-up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool started = false;
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!killed && left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        pollfd p{out[0], POLLIN, 0};
        int timeout = killed ? 1000 : static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        int ready = ::poll(&p, 1, timeout);
        if (ready <= 0) {
            if (killed) break;
            continue;
        }
        char chunk[4096];
        ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;  // the child is gone and the pipe drained
        if (!started) {
            started = true;
            deadline = std::chrono::steady_clock::now() + kill_after;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
            acks.take(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
        }
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that stopped on its own failed (it loops until killed).
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exited with status " << status;
}

void verify(const fs::path& db, const Acks& acks) {
    auto s = SqliteStateStore::open_blocking(db);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto migrated = s->with_reader_blocking([](sqlite::Database& d) -> sqlite::DbResult<std::int64_t> {
        auto st = d.prepare("SELECT COUNT(*) FROM schema_migrations WHERE success = TRUE AND version IN (1, 2)");
        if (!st) return std::unexpected(st.error());
        (void)st->step();
        return st->column_int64(0);
    });
    ASSERT_TRUE(migrated);
    EXPECT_EQ(*migrated, 2);
    auto recordings = s->with_reader_blocking([](sqlite::Database& d) { return ops::list_recordings(d); });
    ASSERT_TRUE(recordings) << recordings.error().display();
    std::map<std::int64_t, RecordingRow> by_index;
    for (const auto& r : *recordings) by_index[r.recording_index] = r;
    for (auto i : acks.recordings) EXPECT_TRUE(by_index.count(i)) << "recording " << i;
    for (auto i : acks.stopped) EXPECT_TRUE(by_index.count(i) && by_index[i].stopped_at) << "stop " << i;
    for (auto i : acks.cancelled) EXPECT_TRUE(by_index.count(i) && by_index[i].cancelled_at) << "cancel " << i;
    for (const auto& [id, expect] : acks.traces) {
        auto t = s->with_reader_blocking([&](sqlite::Database& d) { return ops::get_trace(d, id); });
        ASSERT_TRUE(t && *t) << "trace " << id;
        EXPECT_EQ((*t)->recording_index, expect.first);
        EXPECT_EQ((*t)->write_status, TraceWriteStatus::Written) << id;
        EXPECT_EQ((*t)->bytes_written, expect.second) << id;
        if (acks.uploaded.count(id)) {
            EXPECT_EQ((*t)->upload_status, TraceUploadStatus::Uploaded) << id;
        }
    }
}

TEST(CrashSafety, AcknowledgedChangesSurviveSigkill) {
    TempDir dir;
    const auto db = dir.path() / "state.db";
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(40, 300);
    Acks acks;
    for (int round = 0; round < 8; ++round) {
        run_and_kill(db, std::chrono::milliseconds(delay_ms(rng)), acks);
        verify(db, acks);
        if (HasFailure()) break;
    }
    EXPECT_GT(acks.traces.size(), 0u);  // the children got to write something
    RecordProperty("acknowledged_lines", static_cast<int>(acks.lines));
}

}  // namespace

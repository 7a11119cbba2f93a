// Trace events per second through the trace-event database writer into a
// real database file, beside the same rows written by a plain batched SQLite
// loop (one transaction per 512 traces, prepared statements).
//
//   bench_state_writer [traces] [events-per-trace]
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/sqlite.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace vessard::state;
using vessard::runtime::Runtime;
using vessard::runtime::Task;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "vessard-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

std::string trace_id(int i) { return fmt::format("bench-trace-{:08}", i); }

// Creation, then `events - 2` byte-count updates, then written.
double run_writer(const fs::path& db, int traces, int events_per_trace) {
    Runtime rt(2);
    return rt.block_on([&]() -> Task<double> {
        auto store = co_await SqliteStateStore::open(db);
        if (!store) {
            fmt::print(stderr, "open failed: {}\n", store.error().display());
            std::exit(1);
        }
        auto [writer, handle] = spawn_trace_event_database_writer(*store);
        const auto start = Clock::now();
        for (int t = 0; t < traces; ++t) {
            const std::string id = trace_id(t);
            send_trace_created(writer, id, 1, "json", std::nullopt);
            for (int e = 1; e < events_per_trace - 1; ++e) {
                TraceEvent ev;
                ev.trace_id = id;
                ev.write_status = TraceWriteStatus::Writing;
                ev.bytes_written = e * 4096;
                send_trace_event(writer, std::move(ev));
            }
            TraceEvent done;
            done.trace_id = id;
            done.write_status = TraceWriteStatus::Written;
            done.bytes_written = events_per_trace * 4096;
            done.total_bytes = events_per_trace * 4096;
            send_trace_event(writer, std::move(done));
        }
        co_await request_flush(writer);
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        co_await std::move(handle).shutdown();
        co_return secs;
    });
}

// The same final rows, inserted directly.
double run_plain(const fs::path& db, int traces, int events_per_trace) {
    auto conn = sqlite::Database::open(db, sqlite::OpenOptions{});
    if (!conn || !(*conn)->exec("CREATE TABLE traces (trace_id TEXT PRIMARY KEY, recording_index INTEGER NOT NULL, "
                                "write_status TEXT NOT NULL, data_type TEXT, bytes_written INTEGER NOT NULL, "
                                "total_bytes INTEGER NOT NULL, created_at DATETIME NOT NULL, last_updated DATETIME "
                                "NOT NULL)")) {
        fmt::print(stderr, "plain setup failed\n");
        std::exit(1);
    }
    auto& d = **conn;
    const auto start = Clock::now();
    for (int t = 0; t < traces;) {
        auto tx = sqlite::Transaction::begin(d);
        const std::string now = format_timestamp(utc_now());
        auto st = d.cached("INSERT INTO traces (trace_id, recording_index, write_status, data_type, bytes_written, "
                           "total_bytes, created_at, last_updated) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)");
        if (!tx || !st) std::exit(1);
        for (int n = 0; n < 512 && t < traces; ++n, ++t) {
            (*st)->reset();
            (*st)
                ->bind(1, trace_id(t))
                .bind(2, std::int64_t{1})
                .bind(3, "written")
                .bind(4, "json")
                .bind(5, std::int64_t{events_per_trace} * 4096)
                .bind(6, std::int64_t{events_per_trace} * 4096)
                .bind(7, now);
            if (!(*st)->execute()) std::exit(1);
        }
        if (!tx->commit()) std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int traces = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int events_per_trace = argc > 2 ? std::max(2, std::atoi(argv[2])) : 20;
    const long events = static_cast<long>(traces) * events_per_trace;
    const fs::path dir = temp_dir();

    const double writer_secs = run_writer(dir / "writer.db", traces, events_per_trace);
    const double plain_secs = run_plain(dir / "plain.db", traces, events_per_trace);
    fs::remove_all(dir);

    fmt::print("{} traces x {} events = {} trace events (final rows: {})\n", traces, events_per_trace, events, traces);
    fmt::print("{:<34} {:>10} {:>16} {:>14}\n", "path", "seconds", "trace events/s", "rows/s");
    fmt::print("{:<34} {:>10.3f} {:>16.0f} {:>14.0f}\n", "trace-event writer (25 ms batches)", writer_secs,
               events / writer_secs, traces / writer_secs);
    fmt::print("{:<34} {:>10.3f} {:>16.0f} {:>14.0f}\n", "plain batched INSERT (512/tx)", plain_secs,
               events / plain_secs, traces / plain_secs);
    return 0;
}

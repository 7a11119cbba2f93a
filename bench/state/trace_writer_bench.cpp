// Trace events per second through the trace-event database writer into a
// real database file, beside the same final rows written by a plain loop on
// the sqlite3 C API: the daemon's schema, WAL, synchronous=NORMAL, one
// prepared INSERT, 512 rows per transaction. Both runs alternate `rounds`
// times; the best of each is printed.
//
//   bench_state_writer [traces] [events-per-trace] [rounds]
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/schema.hpp"
#include "vessard/src/state/status.hpp"
#include "vessard/src/state/timestamp.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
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

// Creates a fresh directory under the system temp directory by filling in the XXXXXX of the
// template; each round's databases go there, and main removes the directory at the end.
fs::path temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "vessard-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

// The number is padded with zeros to eight digits, so trace 42 becomes "bench-trace-00000042";
// both runs use the same ids, so their final rows match.
std::string trace_id(int i) { return fmt::format("bench-trace-{:08}", i); }

// Any failure prints its reason and exits with status 1, so no timing is printed for a run that
// did not finish.
[[noreturn]] void fail(std::string_view what) {
    fmt::print(stderr, "{}\n", what);
    std::exit(1);
}

// Creation, then `events - 2` byte-count updates, then written.
double run_writer(const fs::path& db, int traces, int events_per_trace) {
    // block_on drives the coroutine on a two-thread runtime until it finishes and returns the
    // seconds it measured.
    Runtime rt(2);
    return rt.block_on([&]() -> Task<double> {
        auto store = co_await SqliteStateStore::open(db);
        if (!store) fail(fmt::format("open failed: {}", store.error().display()));
        auto [writer, handle] = spawn_trace_event_database_writer(*store);
        // The clock starts after the store is opened and the writer is spawned, so neither cost is
        // counted.
        const auto start = Clock::now();
        for (int t = 0; t < traces; ++t) {
            const std::string id = trace_id(t);
            send_trace_created(writer, id, 1, "json", std::nullopt);
            // The loop runs from 1 to events_per_trace - 2. Together with the creation and the
            // final event, each trace sends exactly events_per_trace messages; with 20, that is 1
            // creation, 18 updates and 1 final event.
            for (int e = 1; e < events_per_trace - 1; ++e) {
                TraceEvent ev;
                ev.trace_id = id;
                ev.write_status = TraceWriteStatus::Writing;
                ev.bytes_written = e * 4096;
                send_trace_event(writer, std::move(ev));
            }
            // The final event carries Written and the full byte count as both bytes_written and
            // total_bytes, matching the row that run_plain inserts.
            TraceEvent done;
            done.trace_id = id;
            done.write_status = TraceWriteStatus::Written;
            done.bytes_written = events_per_trace * 4096;
            done.total_bytes = events_per_trace * 4096;
            send_trace_event(writer, std::move(done));
        }
        // The sends are not awaited one by one; waiting for the flush ensures every row is in the
        // database before the clock stops.
        co_await request_flush(writer);
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        // Shutdown happens after the measurement, so its cost is left out.
        co_await std::move(handle).shutdown();
        co_return secs;
    });
}

// On failure, the first 40 characters of the SQL and sqlite's message are printed, or "?" when
// sqlite gives no message.
void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        fail(fmt::format("plain: {}: {}", sql.substr(0, 40), err ? err : "?"));
    }
}

// The same final rows, inserted directly through the C API.
double run_plain(const fs::path& path, int traces, int events_per_trace) {
    sqlite3* db = nullptr;
    // NOMUTEX suffices because only this thread uses the connection.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        fail("plain: open failed");
    exec(db, "PRAGMA journal_mode = WAL");
    exec(db, "PRAGMA synchronous = NORMAL");
    // Runs every migration script in order, so the table has the same schema the writer's store
    // uses.
    for (const auto& m : migrations()) exec(db, std::string(m.script));
    sqlite3_stmt* st = nullptr;
    // ?7 is bound once and used for both created_at and last_updated, so the two columns hold the
    // same timestamp.
    const char* sql =
        "INSERT INTO traces (trace_id, recording_index, write_status, data_type, bytes_written, total_bytes, "
        "created_at, last_updated) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) fail("plain: prepare failed");
    // The 64-bit multiply keeps large counts from overflowing int; 20 events give 81920 bytes,
    // equal to the writer's final event.
    const std::int64_t bytes = std::int64_t{events_per_trace} * 4096;
    const auto start = Clock::now();
    // t advances only inside the inner loop, and each outer pass is one transaction of up to 512
    // rows; 5000 traces give 9 full transactions and one of 392.
    for (int t = 0; t < traces;) {
        exec(db, "BEGIN");
        // One timestamp is taken per transaction and shared by its rows.
        const std::string now = format_timestamp(utc_now());
        for (int n = 0; n < 512 && t < traces; ++n, ++t) {
            const std::string id = trace_id(t);
            // SQLITE_STATIC is enough here because id and now stay alive until sqlite3_step has
            // used them, before the next row rebinds them.
            sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
            sqlite3_bind_int64(st, 2, 1);
            sqlite3_bind_text(st, 3, "written", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 4, "json", -1, SQLITE_STATIC);
            sqlite3_bind_int64(st, 5, bytes);
            sqlite3_bind_int64(st, 6, bytes);
            sqlite3_bind_text(st, 7, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE) fail("plain: insert failed");
            // Reset readies the statement for the next row; every parameter is bound again on each
            // pass, so earlier bindings never leak into a later row.
            sqlite3_reset(st);
        }
        exec(db, "COMMIT");
    }
    // The clock stops after the last COMMIT; finalize and close are not timed.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(st);
    sqlite3_close(db);
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that atoi cannot read gives 0 traces; events per trace are at least 2 (creation and
    // final event), and rounds at least 1.
    const int traces = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int events_per_trace = argc > 2 ? std::max(2, std::atoi(argv[2])) : 20;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    // Widened to long so traces times events cannot overflow int.
    const long events = static_cast<long>(traces) * events_per_trace;
    const fs::path dir = temp_dir();

    // The large starting value makes the first round's time replace it in the minimum.
    double writer_secs = 1e9, plain_secs = 1e9;
    // Each round writes to new database files, so no run finds rows left by an earlier one, and
    // the writer and plain runs alternate.
    for (int r = 0; r < rounds; ++r) {
        const fs::path wdb = dir / fmt::format("writer-{}.db", r);
        const fs::path pdb = dir / fmt::format("plain-{}.db", r);
        writer_secs = std::min(writer_secs, run_writer(wdb, traces, events_per_trace));
        plain_secs = std::min(plain_secs, run_plain(pdb, traces, events_per_trace));
    }
    fs::remove_all(dir);

    fmt::print("{} traces x {} events = {} trace events (final rows: {}), best of {} rounds\n", traces,
               events_per_trace, events, traces, rounds);
    fmt::print("{:<38} {:>10} {:>16} {:>14}\n", "path", "seconds", "trace events/s", "rows/s");
    fmt::print("{:<38} {:>10.3f} {:>16.0f} {:>14.0f}\n", "trace-event writer (25 ms batches)", writer_secs,
               events / writer_secs, traces / writer_secs);
    fmt::print("{:<38} {:>10.3f} {:>16.0f} {:>14.0f}\n", "plain sqlite3 C API (WAL, NORMAL, 512/tx)", plain_secs,
               events / plain_secs, traces / plain_secs);
    // A value above 1 means the writer was faster; for example, plain 0.2 s and writer 0.4 s give
    // 0.50.
    fmt::print("writer / plain (time ratio, goal >= 0.5): {:.2f}\n", plain_secs / writer_secs);
    return 0;
}

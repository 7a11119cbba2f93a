// Child process of the crash test. Writes through the store and the
// trace-event writer in a loop and prints one line per committed change:
//   R <recording_index>              recording created
//   T <trace_id> <index> <bytes>     trace row written through the writer
//   U <trace_id>                     trace updated to uploaded
//   S <recording_index>              recording stopped
//   C <recording_index>              recording cancelled
// A line is printed only after the change is committed (and, for the writer
// path, read back). The parent kills this process at a random moment.
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using namespace vessard::state;
using vessard::runtime::Runtime;

namespace {

void ack(const std::string& line) {
    std::string out = line + "\n";
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n <= 0) _exit(3);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "crash child: %s\n", what.c_str());
    _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) die("usage: state_crash_child <db-path>");
    const std::string path = argv[1];
    Runtime rt(2);
    rt.block_on([&]() -> Task<void> {
        auto store = co_await SqliteStateStore::open(path);
        if (!store) die(store.error().display());
        auto [writer, handle] = spawn_trace_event_database_writer(*store);
        const auto pid = ::getpid();
        for (std::int64_t i = 0;; ++i) {
            auto rec = co_await store->create_recording("crash-robot", i, std::nullopt, i);
            if (!rec) die(rec.error().display());
            const auto idx = rec->recording_index;
            ack(fmt::format("R {}", idx));

            const std::string trace_id = fmt::format("{}-{}", pid, i);
            const std::int64_t bytes = 10 * i + 1;
            send_trace_created(writer, trace_id, idx, "json", std::nullopt);
            send_trace_event(writer, TraceEvent{.trace_id = trace_id, .write_status = TraceWriteStatus::Writing});
            send_trace_event(writer, TraceEvent{.trace_id = trace_id,
                                                .write_status = TraceWriteStatus::Written,
                                                .bytes_written = bytes,
                                                .total_bytes = bytes});
            co_await request_flush(writer);
            auto row = co_await store->get_trace(trace_id);
            if (!row || !*row || (*row)->write_status != TraceWriteStatus::Written) die("trace not written");
            ack(fmt::format("T {} {} {}", trace_id, idx, bytes));

            TraceUpdate up;
            up.upload_status = TraceUploadStatus::Uploaded;
            up.upload_session_uris = R"({"trace":"https://upload.invalid/session"})";
            if (auto r = co_await store->update_trace(trace_id, up); !r) die(r.error().display());
            ack(fmt::format("U {}", trace_id));

            if (auto r = co_await store->mark_recording_stopped(idx, i + 1000); !r) die(r.error().display());
            ack(fmt::format("S {}", idx));
            if (i % 3 == 0) {
                if (auto r = co_await store->mark_recording_cancelled(idx, 1); !r) die(r.error().display());
                ack(fmt::format("C {}", idx));
            }
        }
    });
    return 0;
}

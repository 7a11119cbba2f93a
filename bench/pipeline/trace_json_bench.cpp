// Throughput of a JSON trace from the trace actor's inbox to trace.json on
// disk, beside a plain sequential write of the same bytes to the same
// directory.
//
//   bench_pipeline [--benchmark_filter=...]
//
// One iteration writes one whole trace: the actor is spawned, every datum is
// sent through its bounded inbox, Finish is sent and the actor is joined, so
// the file is complete and closed. The plain write puts the identical bytes
// ("[" payloads joined by "," "]", prepared in memory beforehand) into a
// file of the same directory in 1 MiB write calls.
#include "vessard/src/pipeline/json_writer.hpp"
#include "vessard/src/pipeline/trace_actor.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"
#include "vessard/src/storage/budget.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vessard::pipeline;
using vessard::runtime::Task;

namespace {

constexpr std::uint64_t kTotalBytesPerTrace = 64ull * 1024 * 1024;

// A JSON string payload of exactly `size` bytes.
std::vector<std::uint8_t> payload_of(std::size_t size) {
    std::vector<std::uint8_t> p(size, 'x');
    p.front() = '"';
    p.back() = '"';
    return p;
}

std::size_t items_for(std::size_t size) { return static_cast<std::size_t>(kTotalBytesPerTrace / size); }

struct BenchDir {
    fs::path path;
    BenchDir() {
        std::string tmpl = (fs::temp_directory_path() / "vessard-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = tmpl;
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void set_counters(benchmark::State& state, std::size_t items, std::size_t size) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * items * size));
}

void BM_ActorInboxToTraceJson(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t items = items_for(size);
    const auto payload = payload_of(size);
    BenchDir dir;
    vessard::runtime::Runtime rt(2);
    auto [json_tx, json_thread] = spawn_json_trace_writer();
    auto [trace_tx, trace_rx] = vessard::runtime::mpsc::unbounded_channel<vessard::state::TraceWriterMessage>();
    auto budget = std::make_shared<vessard::storage::StorageBudget>(
        dir.path, vessard::storage::StorageBudgetSettings{.limit = std::nullopt, .refresh_interval = {}, .min_free = 0},
        0, std::numeric_limits<std::uint64_t>::max());
    auto ctx = std::make_shared<const TraceActorContext>(build_trace_actor_context(
        dir.path, budget, "ffmpeg", vessard::state::TraceEventWriter(trace_tx), json_tx));
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string trace_id = "bench-" + std::to_string(n++);
        rt.block_on([&]() -> Task<void> {
            auto [tx, rx] = vessard::runtime::mpsc::channel<TraceActorMessage>(kTraceActorInboxCapacity);
            auto actor = vessard::runtime::spawn([ctx, trace_id, rx = std::move(rx)]() mutable -> Task<void> {
                return run_trace_actor(trace_id, "BENCH", std::nullopt, 1, ctx, std::move(rx));
            });
            // Messages are named: GCC 12 may destroy temporaries of a
            // co_await expression twice.
            for (std::size_t i = 0; i < items; ++i) {
                TraceActorMessage datum = TraceData{payload, static_cast<std::int64_t>(i)};
                (void)co_await tx.send(std::move(datum));
            }
            TraceActorMessage finish = TraceFinish{};
            (void)co_await tx.send(std::move(finish));
            (void)co_await actor.join();
        });
        state.PauseTiming();
        while (trace_rx.try_recv()) {
        }
        budget->release(std::numeric_limits<std::uint64_t>::max());
        fs::remove_all(dir.path / "1");
        state.ResumeTiming();
    }
    set_counters(state, items, size);
    ctx.reset();
    json_tx.release();
    json_thread.join();
}

void BM_PlainSequentialWrite(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t items = items_for(size);
    const auto payload = payload_of(size);
    std::string content = "[";
    content.reserve(items * (size + 1) + 2);
    for (std::size_t i = 0; i < items; ++i) {
        if (i != 0) content.push_back(',');
        content.append(payload.begin(), payload.end());
    }
    content.push_back(']');
    BenchDir dir;
    const fs::path file = dir.path / "trace.json";
    constexpr std::size_t kWriteUnit = 1024 * 1024;
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        bool ok = true;
        for (std::size_t off = 0; off < content.size() && ok;) {
            const std::size_t len = std::min(kWriteUnit, content.size() - off);
            const ssize_t n = ::write(fd, content.data() + off, len);
            ok = n > 0;
            if (ok) off += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (!ok) {
            state.SkipWithError("write failed");
            break;
        }
    }
    set_counters(state, items, size);
}

// Validation alone (is the payload exactly one JSON value?), which the writer
// thread runs on every datum before it writes it: a long string, and an
// object of many short members.
void BM_ValidateJsonPayload(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> payload;
    if (state.range(1) == 0) {
        payload = payload_of(size);
    } else {
        std::string text = "{";
        for (int i = 0; text.size() + 64 < size; ++i) {
            if (i != 0) text += ",";
            text += "\"field_" + std::to_string(i) + "\":[" + std::to_string(i * 7) + ",true,\"v\u00e9\"]";
        }
        text += "}";
        payload.assign(text.begin(), text.end());
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(is_single_json_value(payload));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
    state.SetLabel(state.range(1) == 0 ? "string" : "object");
}

}  // namespace

BENCHMARK(BM_ValidateJsonPayload)->Args({256 * 1024, 0})->Args({256 * 1024, 1});

// Each actor run is followed by the plain write of the same bytes.
BENCHMARK(BM_ActorInboxToTraceJson)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSequentialWrite)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ActorInboxToTraceJson)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSequentialWrite)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

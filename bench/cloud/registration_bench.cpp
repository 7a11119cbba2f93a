// Traces registered per second by the registration coordinator: written
// traces spread over recordings, registered by back-to-back drains (as a
// burst of TraceWritten events would run them) through the real store and
// the real API client against the loopback test backend. Printed beside two
// references from the same run: the store work of those drains alone (claim,
// one update per trace, promotion) and the batch-register requests alone.
//
//   bench_registration [traces] [recordings]
#include "tests/support/test_backend.hpp"
#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/coordinators/batch_registration.hpp"
#include "vessard/src/cloud/coordinators/registration.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/watch.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/recording_ops.hpp"
#include "vessard/src/state/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vessard;
using runtime::Runtime;
using runtime::Task;
using testing::Endpoint;
using testing::TestBackend;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reports the error on stderr and exits with status 1; every setup or run error goes through here,
// so a partial table is never printed.
[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "bench_registration: {}\n", what);
    std::exit(1);
}

// mkdtemp replaces the trailing XXXXXX in place with a unique name and creates that directory.
fs::path temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "vessard-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

// A store with `recordings` recordings (each with a cloud id) and `traces`
// written JSON traces pending registration, each recording's traces touched
// together so that a claim takes one recording at a time.
state::SqliteStateStore seed_store(const fs::path& db, int traces, int recordings) {
    auto store = state::SqliteStateStore::open_blocking(db);
    if (!store) fail("open: " + store.error().display());
    // All seeding runs in one writer callback, and any failing step returns its error for fail()
    // to report.
    auto seeded = store->with_writer_blocking([&](state::sqlite::Database& conn) -> state::sqlite::DbResult<void> {
        std::vector<std::int64_t> indexes;
        for (int r = 0; r < recordings; ++r) {
            auto row = state::ops::create_recording(conn, "bench-bot", 0, std::nullopt, 1);
            if (!row) return std::unexpected(row.error());
            // Gives recording r the cloud id cloud-0000, cloud-0001 and so on, zero-padded to four
            // digits.
            auto id = state::ops::set_recording_id(conn, row->recording_index, fmt::format("cloud-{:04}", r));
            if (!id) return std::unexpected(id.error());
            indexes.push_back(row->recording_index);
        }
        // Wraps the trace inserts in one transaction so they commit together.
        auto tx = state::sqlite::Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        // One cached statement is reset and rebound per row instead of being prepared for each
        // trace.
        auto st = conn.cached(
            "INSERT INTO traces (trace_id, recording_index, write_status, data_type, data_type_name, created_at, "
            "last_updated) VALUES (?1, ?2, 'written', 'JOINTS', ?3, ?4, ?4)");
        if (!st) return std::unexpected(st.error());
        const auto base = state::utc_now() - std::chrono::hours(1);
        for (int t = 0; t < traces; ++t) {
            // Traces go to recordings round-robin, so with 200 recordings trace 205 lands in
            // recording 5. Every trace of a recording gets the same created_at, base + r ms, which
            // gives recordings distinct, ordered timestamps.
            const int r = t % recordings;
            (*st)->reset();
            (*st)->bind(1, fmt::format("bench-trace-{:06}", t))
                .bind(2, indexes[static_cast<std::size_t>(r)])
                .bind(3, fmt::format("arm-{}", t))
                .bind(4, state::format_timestamp(base + std::chrono::milliseconds(r)));
            if (auto done = (*st)->execute(); !done) return std::unexpected(done.error());
        }
        return tx->commit();
    });
    if (!seeded) fail("seed: " + seeded.error().display());
    return std::move(*store);
}

// condition is pasted into the SQL text, so it must be a fixed fragment, and each call in this
// file passes a literal.
std::int64_t count_where(const state::SqliteStateStore& store, const std::string& condition) {
    auto n = store.with_reader_blocking([&](state::sqlite::Database& conn) -> state::sqlite::DbResult<std::int64_t> {
        auto st = conn.prepare("SELECT COUNT(*) FROM traces WHERE " + condition);
        if (!st) return std::unexpected(st.error());
        // COUNT(*) yields exactly one row, so a single step reaches the value.
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        return st->column_int64(0);
    });
    if (!n) fail("count: " + n.error().display());
    return *n;
}

// build_api_client reads the API key from a config file, so a file holding the backend's key is
// written first.
std::shared_ptr<api::ApiClient> make_client(const TestBackend& backend, const fs::path& dir) {
    const fs::path config = dir / "config.json";
    std::ofstream(config) << nlohmann::json{{"api_key", backend.api_key()}}.dump();
    auto client = api::build_api_client(backend.base_url(), config);
    if (!client) fail("client: " + client.error());
    return *client;
}

// Holds the wall time of a coordinator run and the number of drains it took.
struct Run {
    double seconds = 0;
    int drains = 0;
};

// Drains until every trace is registered and queued.
Run run_coordinator(Runtime& rt, const state::SqliteStateStore& store, const std::shared_ptr<api::ApiClient>& client,
                    int traces) {
    auto bus = state::events::new_event_bus();
    // The sender ends are held for the whole function, so the channels the coordinator reads keep
    // their senders while it drains.
    auto [org_tx, org_rx] = runtime::watch::channel<cloud::watchers::OrgId>(std::string("bench-org"));
    auto [config_tx, config_rx] = runtime::watch::channel(vessard_shared::config::DaemonConfig{});
    cloud::coordinators::RegistrationCoordinator coordinator(store, bus, client, org_rx, config_rx,
                                                            std::make_shared<cloud::coordinators::RetryPacing>());
    Run run;
    const auto start = Clock::now();
    // Each pass re-counts queued traces in the store, and that query time is part of the measured
    // seconds.
    while (count_where(store, "upload_status = 'queued'") < traces) {
        rt.block_on([&]() -> Task<void> { co_await coordinator.drain_registrations(std::chrono::milliseconds(0)); });
        // Guards against a coordinator that stops making progress: with 10000 traces the run
        // aborts after 40000 drains.
        if (++run.drains > 4 * traces) fail("drains do not register every trace");
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

// The store work of the same drains: claim 50, one update per trace, promote.
double run_store_only(Runtime& rt, const state::SqliteStateStore& store) {
    // Mirrors a drain's store calls: promote, claim up to 50, mark each claimed trace registered
    // with a fixed one-entry upload URI map, then promote again, stopping when a claim returns
    // nothing.
    return rt.block_on([&]() -> Task<double> {
        const auto start = Clock::now();
        for (;;) {
            auto promoted = co_await store.promote_ready_traces();
            auto claimed = co_await store.claim_traces_for_registration(50, 0.0);
            if (!promoted || !claimed) fail("store-only drain failed");
            if (claimed->empty()) break;
            for (const auto& row : *claimed) {
                state::TraceUpdate update;
                update.registration_status = state::TraceRegistrationStatus::Registered;
                update.upload_session_uris = R"({"JOINTS/x/trace.json":"http://127.0.0.1/upload/x"})";
                // update_trace takes its id by rvalue, so a copy is moved in rather than the row's
                // own string.
                std::string id = row.trace_id;
                auto done = co_await store.update_trace(std::move(id), std::move(update));
                if (!done) fail("store-only update failed");
            }
            auto again = co_await store.promote_ready_traces();
            if (!again) fail("store-only promotion failed");
        }
        co_return std::chrono::duration<double>(Clock::now() - start).count();
    });
}

// The batch-register requests alone: one per recording, 50 items each.
double run_requests_only(Runtime& rt, const std::shared_ptr<api::ApiClient>& client, int traces,
                         int recordings) {
    return rt.block_on([&]() -> Task<double> {
        // Integer division drops the remainder: 10000 traces over 200 recordings gives 50 items
        // per request, and 10001 traces still gives 50, for 10000 items in all.
        const int per = std::max(1, traces / recordings);
        const auto start = Clock::now();
        for (int r = 0; r < recordings; ++r) {
            api::BatchRegisterRequest body;
            for (int t = 0; t < per; ++t) {
                state::TraceRow row;
                row.trace_id = fmt::format("ref-{}-{}", r, t);
                row.data_type = "JOINTS";
                row.data_type_name = fmt::format("arm-{}", t);
                // Each row carries only the fields set here, and all rows share one cloud
                // recording id.
                body.traces.push_back(cloud::coordinators::build_registration_item(row, "cloud-ref", std::nullopt));
            }
            std::string org = "bench-org";
            // Sends one request per recording, which matches the requests-per-recording figure the
            // coordinator is compared with.
            auto reply = co_await client->batch_register(std::move(org), std::move(body));
            if (!reply) fail("reference request failed: " + reply.error().display());
        }
        co_return std::chrono::duration<double>(Clock::now() - start).count();
    });
}

}  // namespace

int main(int argc, char** argv) {
    // traces is at least 1 and recordings is clamped to 1..traces, so the modulo in seed_store
    // never divides by zero and every recording gets a trace.
    const int traces = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int recordings = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, traces) : 200;
    const fs::path dir = temp_dir();
    Runtime rt(2);

    testing::TestBackendOptions options;
    options.keep_object_bytes = false;
    TestBackend backend(options);
    auto client = make_client(backend, dir);

    auto store = seed_store(dir / "state.db", traces, recordings);
    const Run run = run_coordinator(rt, store, client, traces);
    // Read right after the coordinator run and before clear_requests, so the reference requests do
    // not count toward it.
    const std::size_t requests = backend.count(Endpoint::BatchRegister);
    const auto registered = count_where(store, "registration_status = 'registered'");

    // A second, freshly seeded store lets the store-only reference start from the same state the
    // coordinator did.
    auto reference_store = seed_store(dir / "reference.db", traces, recordings);
    const double store_secs = run_store_only(rt, reference_store);
    backend.clear_requests();
    const double request_secs = run_requests_only(rt, client, traces, recordings);

    // The client is dropped before the directory holding its config file is removed.
    client.reset();
    fs::remove_all(dir);

    // Requests divided by recordings gives the batching ratio, so 1.00 means one batch-register
    // request per recording.
    fmt::print("{} written traces across {} recordings; {} registered by {} drains with {} batch-register requests "
               "({:.2f} per recording)\n",
               traces, recordings, registered, run.drains, requests,
               static_cast<double>(requests) / static_cast<double>(recordings));
    fmt::print("{:<46} {:>10} {:>12}\n", "path", "seconds", "traces/s");
    // traces/s divides the full trace count by each path's seconds.
    fmt::print("{:<46} {:>10.3f} {:>12.0f}\n", "coordinator drains (store + loopback HTTP)", run.seconds,
               traces / run.seconds);
    fmt::print("{:<46} {:>10.3f} {:>12.0f}\n", "reference: the drains' store work alone", store_secs,
               traces / store_secs);
    fmt::print("{:<46} {:>10.3f} {:>12.0f}\n", "reference: the batch-register requests alone", request_secs,
               traces / request_secs);
    // Exits with status 1 when any trace ended unregistered, even though the table is still
    // printed.
    return registered == traces ? 0 : 1;
}

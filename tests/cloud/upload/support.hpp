// Fixtures of the upload suite: a runtime, a real store in a temporary
// directory, the loopback test backend, an API client on it with a token
// provider that counts its reloads, and the channels an upload reports on
// (event bus, status updates, trace events), each with a reader the test
// can drain.
#pragma once

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_backend.hpp"
#include "tests/support/wait.hpp"
#include "vessard/src/api/auth.hpp"
#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/coordinators/trace_upload.hpp"
#include "vessard/src/cloud/coordinators/upload_transfer.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/watch.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace upload_test {

namespace api = vessard::api;
namespace co = vessard::cloud::coordinators;
namespace ev = vessard::state::events;
namespace fs = std::filesystem;
namespace rt = vessard::runtime;
namespace st = vessard::state;
using vessard::runtime::Runtime;
using vessard::runtime::Task;
using vessard::testing::CrcReply;
using vessard::testing::Endpoint;
using vessard::testing::Reply;
using vessard::testing::TestBackend;
using testkit::wait_until;
using namespace std::chrono_literals;

// One mebibyte, so sizes such as 20 * MiB or 40 * MiB read as whole file sizes.
inline constexpr std::uint64_t MiB = 1024 * 1024;

// Equal to the coordinator's own chunk size, so tests can predict each Content-Range and each
// progress step, such as kChunk then 20 * MiB for a 20 MiB file.
inline constexpr std::uint64_t kChunk = co::kUploadChunkSize;

// Deterministic bytes that differ from chunk to chunk.
inline std::string pattern_bytes(std::uint64_t size, std::uint64_t seed = 1) {
    std::string out(size, '\0');
    // The state depends only on the seed, so a given size and seed give the same bytes on every
    // call; different seeds give different files.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::uint64_t i = 0;
    // Each full 8-byte word advances the state by three shift-and-xor steps and copies it in host
    // byte order.
    for (; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, 8);
    }
    // The tail shorter than a word is filled from its index and the seed: for size 10 and seed 1,
    // bytes 8 and 9 take the low byte of 249 and 280.
    for (; i < size; ++i) out[i] = static_cast<char>(i * 31 + seed);
    return out;
}

// The backend's token, and a count of reloads; can be told to fail.
class CountingTokenProvider final : public api::AuthProvider {
public:
    explicit CountingTokenProvider(std::string token) : token_(std::move(token)) {}
    // Returns the stored token unless fail_loads is set; the failure names a configuration path so
    // the error has something to display.
    Task<api::AuthResult<std::string>> access_token() override {
        if (fail_loads) co_return std::unexpected(api::AuthError(api::AuthError::Missing{"/nowhere/config.json"}));
        co_return token_;
    }
    // Only counts the call and always succeeds; it changes neither the token nor fail_loads.
    Task<api::AuthResult<void>> reload() override {
        ++reloads;
        co_return api::AuthResult<void>{};
    }
    // Atomic because the runtime's threads call the provider while the test thread reads and sets
    // these.
    std::atomic<int> reloads{0};
    std::atomic<bool> fail_loads{false};

private:
    std::string token_;
};

// Short pauses, so retries and stalls cost milliseconds.
inline co::TransferSettings fast_settings() {
    // Fields not set here keep the TransferSettings defaults.
    co::TransferSettings s;
    s.chunk_headers_timeout = 20s;
    s.reply_body_timeout = 20s;
    s.retry_backoff_unit = 1ms;
    s.max_backoff = 50ms;
    return s;
}

class UploadFixture : public ::testing::Test {
public:
    // The body runs after every member is built, so the backend already exists when its token
    // seeds the provider and its base URL configures the client. Any factory failure throws, which
    // fails the test before it starts.
    UploadFixture() {
        auth = std::make_shared<CountingTokenProvider>(backend.access_token());
        api::ApiClientConfig config;
        config.base_url = backend.base_url();
        auto made = api::ApiClient::create(std::move(config), auth);
        if (!made) throw std::runtime_error(made.error().display());
        client = *made;
        auto opened = st::SqliteStateStore::open_blocking(dir.path() / "state.db");
        if (!opened) throw std::runtime_error(opened.error().display());
        store.emplace(std::move(*opened));
        // Both channels are unbounded, so upload code never blocks on them while the test has not
        // drained them yet.
        auto [status_tx_, status_rx_] = rt::mpsc::unbounded_channel<co::StatusUpdateMessage>();
        status_tx.emplace(std::move(status_tx_));
        status_rx.emplace(std::move(status_rx_));
        auto [events_tx_, events_rx_] = rt::mpsc::unbounded_channel<st::TraceWriterMessage>();
        trace_events.emplace(std::move(events_tx_));
        trace_events_rx.emplace(std::move(events_rx_));
        // Subscribing before any test code runs lets bus_events() return everything later uploads
        // publish.
        bus_rx.emplace(ev::subscribe_event_bus(bus));
    }

    template <typename F>
    auto run(F f) {
        // Blocks the test thread until the coroutine finishes on the runtime and returns its
        // result.
        return rt_.block_on(std::move(f));
    }

    // Bundles the fixture's client, trace-event writer, bus, org receiver (initially "org-1") and
    // status sender; the settings default to fast_settings().
    co::TransferHandles handles(co::TransferSettings settings = fast_settings()) {
        return co::TransferHandles{.api = client,
                                   .trace_events = *trace_events,
                                   .events = bus,
                                   .org_id = org_rx,
                                   .status_updates = *status_tx,
                                   .settings = settings};
    }

    // Writes `bytes` as `name` in the directory of trace "t-1" of recording 1.
    fs::path trace_dir(const std::string& trace_id = "t-1", const std::string& data_type = "RGB_IMAGES",
                       std::int64_t recording_index = 1) const {
        // Only builds the path from root; nothing is created or written.
        return vessard::pipeline::trace_dir_path(root, recording_index, data_type, trace_id);
    }

    // An artefact of trace "t-1" of recording 1, known to the cloud as "rec-1". "lossy.mp4" gives
    // the path "RGB_IMAGES/cam/lossy.mp4", and the content type comes from that path. The file
    // itself is not written.
    co::ArtefactSpec artefact(std::string session_uri, std::string file_name = "lossy.mp4") const {
        co::ArtefactSpec a;
        a.session_uri = std::move(session_uri);
        a.trace_id = "t-1";
        a.recording_index = 1;
        a.recording_id = "rec-1";
        a.trace_dir = trace_dir();
        a.file_name = file_name;
        a.file_path = "RGB_IMAGES/cam/" + file_name;
        a.content_type = std::string(co::artefact_content_type(a.file_path));
        return a;
    }

    co::TransferResult transfer(co::ArtefactSpec a, co::TransferSettings settings = fast_settings()) {
        auto h = handles(settings);
        // Capturing a and h by reference holds because block_on returns only after the coroutine
        // ends.
        return run([&]() -> Task<co::TransferResult> {
            auto result = co_await co::transfer_artefact(std::move(a), h);
            co_return result;
        });
    }

    // The Content-Range of every upload PUT so far, in order.
    std::vector<std::string> content_ranges() const {
        std::vector<std::string> out;
        // A request with no Content-Range yields "-", so the list stays aligned with the upload
        // requests.
        for (const auto& r : backend.requests_to(Endpoint::Upload)) out.push_back(r.header("Content-Range").value_or("-"));
        return out;
    }

    // bytes_uploaded values sent to the trace-event writer so far.
    std::vector<std::int64_t> persisted_bytes() {
        std::vector<std::int64_t> out;
        // try_recv drains without waiting, and what it takes is consumed: a second call returns
        // only newer values. Messages other than events, and events without bytes_uploaded, are
        // discarded.
        while (auto m = trace_events_rx->try_recv()) {
            if (auto* e = std::get_if<st::TraceWriterMessage::Event>(&m->value); e && e->event.bytes_uploaded) {
                out.push_back(*e->event.bytes_uploaded);
            }
        }
        return out;
    }

    std::vector<co::StatusUpdateMessage> status_updates() {
        std::vector<co::StatusUpdateMessage> out;
        while (auto m = status_rx->try_recv()) out.push_back(std::move(*m));
        return out;
    }

    std::vector<ev::StateEvent> bus_events() {
        std::vector<ev::StateEvent> out;
        while (auto e = bus_rx->try_recv()) out.push_back(std::move(*e));
        return out;
    }

    // --- rows ---------------------------------------------------------------

    void sql(const std::string& text) {
        // An ASSERT inside a helper returns only from sql, not from the calling test, which keeps
        // running after a failed statement.
        auto done = store->with_writer_blocking([text](vessard::state::sqlite::Database& db) { return db.exec(text); });
        ASSERT_TRUE(done.has_value()) << done.error().display() << "\n" << text;
    }
    // A recording with the given cloud id (none: not yet known); its index.
    std::int64_t seed_recording(std::optional<std::string> cloud_id = "rec-1") {
        // The store creates the row; its cloud recording_id is then set by raw SQL. With nullopt,
        // recording_id stays as the store created it.
        auto row = run([&]() -> Task<st::StoreResult<st::RecordingRow>> {
            auto created = co_await store->create_recording("robot", 0, std::nullopt, 1);
            co_return created;
        });
        EXPECT_TRUE(row.has_value());
        if (cloud_id) {
            sql("UPDATE recordings SET recording_id = '" + *cloud_id + "' WHERE recording_index = " +
                std::to_string(row->recording_index));
        }
        return row->recording_index;
    }
    // A registered, written trace with the given upload status and session map.
    void seed_trace(const std::string& trace_id, std::int64_t recording_index, std::optional<std::string> data_type,
                    std::optional<std::string> session_uris, const std::string& upload_status = "queued",
                    std::int64_t total_bytes = 0) {
        const auto quoted = [](const std::optional<std::string>& v) {
            // SQL quoting: nullopt becomes NULL and each single quote is doubled, so it's becomes
            // 'it''s'.
            if (!v) return std::string("NULL");
            std::string out = "'";
            for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
            return out + "'";
        };
        // Marks the trace written and registered with fixed timestamps; total_bytes defaults to 0.
        sql("INSERT INTO traces (trace_id, recording_index, write_status, registration_status, upload_status, "
            "data_type, total_bytes, upload_session_uris, created_at, last_updated) VALUES ('" +
            trace_id + "', " + std::to_string(recording_index) + ", 'written', 'registered', '" + upload_status +
            "', " + quoted(data_type) + ", " + std::to_string(total_bytes) + ", " + quoted(session_uris) +
            ", '2020-01-01 00:00:00', '2020-01-01 00:00:00')");
    }
    std::optional<st::TraceRow> trace_row(const std::string& trace_id) {
        auto row = run([&]() -> Task<st::StoreResult<std::optional<st::TraceRow>>> {
            // The id is copied into the coroutine's own string before being moved into get_trace.
            std::string id = trace_id;
            auto got = co_await store->get_trace(std::move(id));
            co_return got;
        });
        EXPECT_TRUE(row.has_value());
        // nullopt both when the store call fails (after a recorded failure) and when no such row
        // exists.
        return row ? *row : std::nullopt;
    }
    std::string upload_status(const std::string& trace_id) {
        auto row = trace_row(trace_id);
        // "(no row)" never equals a real status, so a missing row fails comparisons readably.
        return row ? std::string(st::as_str(row->upload_status)) : "(no row)";
    }

    // Declared first, so it is destroyed last, after the store, channels and client that its tasks
    // may still touch.
    Runtime rt_{4};
    testkit::TempDir dir{"vessard-upload"};
    // Initialized after dir, in declaration order, so dir.path() is ready here.
    fs::path root = dir.path() / "recordings";
    TestBackend backend;
    std::shared_ptr<CountingTokenProvider> auth;
    std::shared_ptr<api::ApiClient> client;
    std::optional<st::SqliteStateStore> store;
    ev::EventBus bus = ev::new_event_bus();
    std::optional<ev::EventReceiver> bus_rx;
    // A watch channel starting at "org-1"; only its sender is kept, and tests can send on it to
    // change the org that transfers see.
    rt::watch::Sender<std::optional<std::string>> org_tx = rt::watch::channel<std::optional<std::string>>("org-1").first;
    rt::watch::Receiver<std::optional<std::string>> org_rx = org_tx.subscribe();
    // These optionals are filled in the constructor body from the factories' results.
    std::optional<co::StatusUpdateSender> status_tx;
    std::optional<co::StatusUpdateReceiver> status_rx;
    std::optional<st::TraceEventWriter> trace_events;
    std::optional<rt::mpsc::Receiver<st::TraceWriterMessage>> trace_events_rx;
};

}  // namespace upload_test

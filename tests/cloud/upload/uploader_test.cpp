// The uploader loop on the runtime with its real inputs: the store's
// backlog, the event bus, the reachability cell, the shutdown broadcast and
// the test backend. The gate, the permit limit, duplicates, the pause
// between attempts of a trace that cannot be uploaded, and shutdown.
#include "support.hpp"

#include "vessard/src/api/records.hpp"
#include "vessard/src/cloud/coordinators/uploader.hpp"
#include "vessard/src/connection/monitor.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/semaphore.hpp"
#include "vessard/src/state/recording_ops.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <map>

namespace upload_test {
namespace {

namespace conn = vessard::connection;
namespace log = vessard_shared::log;
namespace shutdown = vessard::lifecycle::shutdown;
using shutdown::ShutdownSignal;

class UploaderTest : public UploadFixture {
public:
    UploaderTest() {
        auto [tx, rx] = conn::connectivity_cell();
        reachability.emplace(std::move(tx));
        connectivity = std::move(rx);
    }

    // `count` queued traces of one small file each, in one recording.
    std::vector<std::string> queue_traces(int count) {
        const auto index = seed_recording();
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            const std::string id = fmt::format("q-{}", i);
            testkit::write_file(vessard::pipeline::trace_dir_path(root, index, "RGB_IMAGES", id) / "trace.json", "{}");
            const std::string path = "RGB_IMAGES/cam/trace.json";
            const std::string uri = backend.create_session("rec-1", path, id);
            seed_trace(id, index, "RGB_IMAGES", api::encode_upload_session_uris({{path, uri}}));
            ids.push_back(id);
        }
        return ids;
    }

    // Starts the loop with its own subscription, the cell and `permits`.
    void start() {
        co::UploadHandles h{.store = *store,
                            .recordings_root = std::make_shared<const fs::path>(root),
                            .transfer = handles()};
        auto subscription = ev::subscribe_event_bus(bus);
        loop = run([&, h = std::move(h), subscription = std::move(subscription)]() mutable -> Task<rt::JoinHandle<void>> {
            co_return rt::spawn([h = std::move(h), subscription = std::move(subscription), cell = connectivity,
                                 pacing = pacing, rx = shutdown_tx.subscribe(), permits = permits]() mutable {
                return co::uploader_loop(std::move(h), std::move(subscription), std::move(cell), std::move(pacing),
                                         std::move(rx), std::move(permits), 20ms);
            });
        });
    }

    void stop() {
        (void)shutdown_tx.send(ShutdownSignal::Sigterm);
        auto joined = loop.join_blocking();
        EXPECT_TRUE(joined.has_value());
    }

    std::size_t logged(std::string_view message) {
        std::size_t n = 0;
        for (const auto& e : capture.log().events()) n += e.message == message;
        return n;
    }

    log::ScopedCapture capture{log::Filter(log::Level::Debug)};
    std::optional<conn::ConnectivitySender> reachability;
    conn::ConnectivityWatch connectivity;
    std::shared_ptr<rt::Semaphore> permits = rt::Semaphore::create(co::kMaxUploadsInFlight);
    // Short pauses: 200 ms doubling to 400 ms.
    co::SharedRetryPacing pacing = std::make_shared<co::RetryPacing>(co::RetryPacingSettings{200ms, 400ms});
    shutdown::ShutdownSender shutdown_tx = shutdown::shutdown_channel().first;
    rt::JoinHandle<void> loop;
};

TEST_F(UploaderTest, GateOpensOnReachabilityAnnouncedBeforeTheUploaderStarted) {
    const auto ids = queue_traces(2);
    // The monitor's announcement went out before the uploader subscribed.
    reachability->send(conn::Connectivity::Reachable);
    ev::publish_state_event(bus, ev::ConnectionChanged{.disconnected = false});
    start();
    EXPECT_TRUE(wait_until([&] { return upload_status(ids[0]) == "uploaded" && upload_status(ids[1]) == "uploaded"; }));
    stop();
}

TEST_F(UploaderTest, ClosedGateDefersUntilTheBackendIsReachable) {
    const auto ids = queue_traces(1);
    start();
    ev::publish_state_event(bus, ev::TraceQueuedForUpload{.trace_id = ids[0], .recording_index = 1});
    ASSERT_TRUE(wait_until([&] { return logged("deferring upload until connection up") == 1; }));
    // Several ticks pass with the gate closed.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(backend.count(Endpoint::Upload), 0u);
    EXPECT_EQ(upload_status(ids[0]), "queued");

    reachability->send(conn::Connectivity::Reachable);
    EXPECT_TRUE(wait_until([&] { return upload_status(ids[0]) == "uploaded"; }));
    stop();
}

TEST_F(UploaderTest, AtMostSixteenUploadsRunAndTheRestFollow) {
    const auto ids = queue_traces(20);
    backend.script(Endpoint::Upload, Reply::normal().stall(), TestBackend::kAlways);
    reachability->send(conn::Connectivity::Reachable);
    start();
    ASSERT_TRUE(wait_until([&] { return backend.stalled_count() == 16; }));
    ASSERT_TRUE(wait_until([&] { return logged("upload semaphore full; will retry on next drain") >= 4; }));
    // A queued event for a running trace starts nothing.
    std::string running;
    for (const auto& id : ids) {
        if (upload_status(id) == "uploading") running = id;
    }
    ASSERT_FALSE(running.empty());
    ev::publish_state_event(bus, ev::TraceQueuedForUpload{.trace_id = running, .recording_index = 1});
    ASSERT_TRUE(wait_until([&] { return logged("trace already dispatched; skipping duplicate") >= 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(backend.count(Endpoint::Upload), 16u);
    EXPECT_EQ(permits->available_permits(), 0u);

    backend.clear_scripts();
    backend.release_stalled();
    EXPECT_TRUE(wait_until([&] {
        for (const auto& id : ids) {
            if (upload_status(id) != "uploaded") return false;
        }
        return true;
    }));
    stop();
    EXPECT_EQ(permits->available_permits(), 16u);
}

TEST_F(UploaderTest, ShutdownCancelsRunningUploadsAndReturnsTheirPermits) {
    const auto ids = queue_traces(3);
    backend.script(Endpoint::Upload, Reply::normal().stall(), TestBackend::kAlways);
    reachability->send(conn::Connectivity::Reachable);
    start();
    ASSERT_TRUE(wait_until([&] { return backend.stalled_count() == 3; }));
    EXPECT_EQ(permits->available_permits(), 13u);

    stop();
    EXPECT_TRUE(logged("uploader shutting down") == 1);
    EXPECT_EQ(permits->available_permits(), 16u);
    // Left for the next start-up's recovery.
    for (const auto& id : ids) EXPECT_EQ(upload_status(id), "uploading");
    EXPECT_EQ(backend.count(Endpoint::Upload), 3u);
    backend.release_stalled();
}

TEST_F(UploaderTest, ClosingTheGateStartsNothingNewButLetsRunningUploadsFinish) {
    const auto ids = queue_traces(1);
    backend.script(Endpoint::Upload, Reply::normal().delayed(300ms));
    reachability->send(conn::Connectivity::Reachable);
    start();
    ASSERT_TRUE(wait_until([&] { return backend.count(Endpoint::Upload) == 1; }));
    reachability->send(conn::Connectivity::Unreachable);
    EXPECT_TRUE(wait_until([&] { return upload_status(ids[0]) == "uploaded"; }));

    seed_trace("late", seed_recording(), "RGB_IMAGES", "{}");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(upload_status("late"), "queued");
    stop();
}

// The pause grows from the first delay, doubling up to the cap; a settled
// trace starts afresh; a pause holds back only its own trace.
TEST(RetryPacing, PauseDoublesUpToTheCapAndSettlingResetsIt) {
    co::RetryPacing pacing;  // the daemon's: 5 s doubling to 10 min
    const auto t0 = rt::Clock::time_point{} + std::chrono::hours(1);
    std::vector<std::chrono::seconds> delays;
    for (std::uint32_t n = 1; n <= 9; ++n) {
        const auto pause = pacing.attempt_unsettled("t", t0);
        EXPECT_EQ(pause.attempt, n);
        delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(pause.delay));
    }
    EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s}));
    EXPECT_EQ(pacing.paused_until("t", t0 + 599s), t0 + 600s);
    EXPECT_FALSE(pacing.paused_until("t", t0 + 600s).has_value()) << "tried again once the pause is over";
    EXPECT_FALSE(pacing.paused_until("other", t0).has_value());
    EXPECT_EQ(pacing.paused(t0), (std::vector<std::string>{"t"}));
    EXPECT_TRUE(pacing.paused(t0 + 600s).empty());

    pacing.settled("t");
    EXPECT_FALSE(pacing.paused_until("t", t0).has_value());
    EXPECT_EQ(pacing.attempt_unsettled("t", t0).delay, 5s) << "an upload that settled starts afresh";
}

// A trace whose attempts end at once without settling it is not sent again
// at once: a handful of attempts in a second instead of hundreds, each one
// still warned of, while other traces upload; it uploads once the cause is
// gone.
TEST_F(UploaderTest, ATraceThatCannotUploadIsPausedBetweenAttempts) {
    struct Case {
        std::string name;
        std::function<void()> fail;          // before the loop starts
        std::function<std::size_t()> tries;  // attempts so far
        std::function<void()> heal;
        bool others_flow;
    };
    std::int64_t without_id = 0;
    const std::vector<Case> cases = {
        {"every upload PUT refused", [&] { backend.script(Endpoint::Upload, Reply::status(403), TestBackend::kAlways); },
         [&] { return logged("upload failed; rolling back to retrying"); }, [&] { backend.clear_scripts(); }, false},
        {"recording without cloud id", [&] { without_id = seed_recording(std::nullopt); },
         [&] { return logged("recording has no cloud recording_id yet; deferring upload"); },
         [&] {
             sql("UPDATE recordings SET recording_id = 'rec-1' WHERE recording_index = " + std::to_string(without_id));
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("stuck-{}", ++n);
        capture.log().clear();
        c.fail();
        const auto index = without_id != 0 ? without_id : seed_recording();
        const std::string path = "RGB_IMAGES/cam/trace.json";
        testkit::write_file(vessard::pipeline::trace_dir_path(root, index, "RGB_IMAGES", id) / "trace.json", "{}");
        seed_trace(id, index, "RGB_IMAGES",
                   api::encode_upload_session_uris({{path, backend.create_session("rec-1", path, id)}}));
        reachability->send(conn::Connectivity::Reachable);
        shutdown_tx = shutdown::shutdown_channel().first;  // the previous case's loop was shut down
        start();
        std::vector<std::string> others;
        if (c.others_flow) others = queue_traces(3);

        std::this_thread::sleep_for(1200ms);
        const std::size_t tries = c.tries();
        // Attempts at about 0, 0.2, 0.6 and 1.0 s; without the pause, hundreds.
        EXPECT_GE(tries, 2u) << "the trace is tried again once its pause is over";
        EXPECT_LE(tries, 8u);
        for (const auto& other : others) EXPECT_EQ(upload_status(other), "uploaded") << other;

        c.heal();
        EXPECT_TRUE(wait_until([&] { return upload_status(id) == "uploaded"; }));
        // The row is written before the upload task settles the pause.
        EXPECT_TRUE(wait_until([&] { return pacing->attempts(id) == 0; }));
        stop();
        EXPECT_EQ(pacing->attempt_unsettled(id, rt::Clock::now()).attempt, 1u) << "its pauses were forgotten";
        sql("DELETE FROM traces");
        without_id = 0;
    }
}


// A paused trace that leaves the backlog (its recording cancelled, its rows
// deleted by the reaper) has its pause forgotten at the next pass, also
// while the backend is unreachable; a trace still waiting keeps its own.
TEST_F(UploaderTest, ThePauseOfATraceThatLeftTheBacklogIsForgotten) {
    pacing = std::make_shared<co::RetryPacing>(co::RetryPacingSettings{1h, 1h});
    backend.script(Endpoint::Upload, Reply::status(403), TestBackend::kAlways);
    const std::string path = "RGB_IMAGES/cam/trace.json";
    std::map<std::string, std::int64_t> recordings;
    for (const char* id : {"cancelled", "deleted", "kept"}) {
        const auto index = seed_recording();
        recordings[id] = index;
        testkit::write_file(vessard::pipeline::trace_dir_path(root, index, "RGB_IMAGES", id) / "trace.json", "{}");
        seed_trace(id, index, "RGB_IMAGES",
                   api::encode_upload_session_uris({{path, backend.create_session("rec-1", path, id)}}));
    }
    reachability->send(conn::Connectivity::Reachable);
    start();
    ASSERT_TRUE(wait_until([&] {
        return pacing->attempts("cancelled") == 1 && pacing->attempts("deleted") == 1 && pacing->attempts("kept") == 1;
    }));
    reachability->send(conn::Connectivity::Unreachable);

    auto cancelled = store->with_writer_blocking([&](vessard::state::sqlite::Database& db) {
        return vessard::state::ops::mark_recording_cancelled(db, recordings["cancelled"], 5);
    });
    ASSERT_TRUE(cancelled.has_value());
    sql("DELETE FROM traces WHERE trace_id = 'deleted'");
    EXPECT_TRUE(wait_until([&] { return pacing->attempts("cancelled") == 0 && pacing->attempts("deleted") == 0; }));
    EXPECT_EQ(pacing->attempts("kept"), 1u);
    stop();
}

}  // namespace
}  // namespace upload_test

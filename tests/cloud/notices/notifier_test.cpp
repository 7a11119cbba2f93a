// The recording notifiers: each notice's guards and outcomes, the triggers,
// and the task loop with its sweeps, against a real store and the loopback
// test backend.
#include "vessard/src/cloud/notifiers/notifier.hpp"
#include "vessard/src/cloud/notifiers/recording_cancel_notifier.hpp"
#include "vessard/src/cloud/notifiers/recording_start_notifier.hpp"
#include "vessard/src/cloud/notifiers/recording_stop_notifier.hpp"

#include "support.hpp"

#include <functional>

namespace {

using namespace notices_test;
namespace nt = vessard::cloud::notifiers;

// Adds the notifier helpers to NoticesTest's store, backend, bus, org channel and log capture.
// Notices can be run directly through a NoticeContext, or the full task can be started with spawn.
class Notifiers : public NoticesTest {
protected:
    // Lets a test run one notice function by itself, with no task, sweep or bus loop around it.
    nt::NoticeContext context(nt::NotifierSettings settings = {}) {
        return nt::NoticeContext{store(), client, bus, org_rx, settings};
    }
    // "org-1" is the org whose id appears in the request paths checked below. nullopt is the case
    // with no org configured.
    void set_org(bool present) { org_tx.send(present ? watchers::OrgId("org-1") : std::nullopt); }

    // Only the sweep period is changed. With 1h no periodic sweep falls within a test, so only the
    // initial sweep and bus events drive the task.
    nt::NotifierSettings fast_sweeps(std::chrono::milliseconds period) {
        nt::NotifierSettings s;
        s.sweep_period = period;
        return s;
    }
    // Subscribes to the shutdown sender at spawn time, so a signal sent later by stop_and_join
    // reaches this task.
    nt::NotifierHandle spawn(const std::shared_ptr<const nt::RecordingNotifier>& kind, nt::NotifierSettings settings) {
        return nt::spawn_recording_notifier(kind, store(), bus, client, org_rx, shutdown_tx.subscribe(), settings);
    }
    // Sends Sigterm and blocks until the task ends. It expects the join to yield a value, which
    // the aborted task in the last test does not go through.
    void stop_and_join(nt::NotifierHandle handle) {
        (void)shutdown_tx.send(shutdown::ShutdownSignal::Sigterm);
        auto joined = handle.handle.join_blocking();
        EXPECT_TRUE(joined.has_value());
    }
    // Counts only the notifier module's lines at or above the level. The cases that expect silence
    // use it to prove no guard logged.
    std::size_t notifier_lines(lg::Level at_least) {
        std::size_t n = 0;
        for (const auto& e : capture.log().events()) {
            if (e.level >= at_least && e.target.starts_with("vessard::cloud::notifiers")) ++n;
        }
        return n;
    }
};

// ---------------------------------------------------------------- start notice

TEST_F(Notifiers, StartNoticeGuardsAndOutcomes) {
    // script is a reply and how many times it is queued. requests is the expected number of start
    // requests for the case. id_stored tells whether the row should end with a cloud recording id.
    struct Case {
        std::string name;
        std::function<void(std::int64_t)> setup;
        bool org = true;
        std::optional<std::pair<Reply, std::size_t>> script;
        std::size_t requests;
        bool id_stored;
        std::string message;  // empty: no line at INFO or above
    };
    // Each guard case skips the request entirely. The scripted cases differ by how often the
    // backend is asked: a queued 404 gives one request, while a 500 queued three times is met by
    // three requests before the notice gives up. A 200 reply without an id also fails.
    const std::vector<Case> cases = {
        {"announced", [](std::int64_t) {}, true, std::nullopt, 1, true, "backend notified of recording start"},
        {"no org id", [](std::int64_t) {}, false, std::nullopt, 0, false,
         "no current org_id configured at start time; skipping backend notify"},
        {"cloud id already known", [&](std::int64_t i) { assign_cloud_id(i, "known"); }, true, std::nullopt, 0, true, ""},
        {"already stamped", [&](std::int64_t i) { set_columns(i, "backend_start_notified_at = '2024-01-01 00:00:00'"); },
         true, std::nullopt, 0, false, ""},
        {"no robot id", [&](std::int64_t i) { set_columns(i, "robot_id = NULL"); }, true, std::nullopt, 0, false,
         "recording has no robot_id at start time; skipping backend notify"},
        {"no dataset id", [&](std::int64_t i) { set_columns(i, "dataset_id = NULL"); }, true, std::nullopt, 0, false,
         "recording has no dataset_id at start time; skipping backend notify"},
        {"no start time", [&](std::int64_t i) { set_columns(i, "start_timestamp_ns = NULL"); }, true, std::nullopt, 0,
         false, "recording has no start_timestamp_ns at start time; skipping backend notify"},
        {"cancelled before announced", [&](std::int64_t i) { cancel(i); }, true, std::nullopt, 0, false, ""},
        {"404 is a failure", [](std::int64_t) {}, true, std::make_pair(Reply::status(404), std::size_t{1}), 1, false,
         "failed to notify backend of recording start"},
        {"500 after retries", [](std::int64_t) {}, true, std::make_pair(Reply::status(500), std::size_t{3}), 3, false,
         "failed to notify backend of recording start"},
        {"reply without id", [](std::int64_t) {}, true, std::make_pair(Reply::json(200, {{"other", 1}}), std::size_t{1}),
         1, false, "failed to notify backend of recording start"},
    };
    // Each case uses a fresh recording. Backend counts are compared against before, because they
    // add up across the cases.
    for (const auto& c : cases) {
        auto index = recording();
        c.setup(index);
        set_org(c.org);
        if (c.script) backend.script(Endpoint::RecordingStart, c.script->first, c.script->second);
        // Clearing the capture makes logged and notifier_lines see only this case's lines.
        capture.log().clear();
        // The subscription is made before the notice runs, so an event published during the run is
        // buffered for try_recv.
        auto events = ev::subscribe_event_bus(bus);
        const auto before = backend.count(Endpoint::RecordingStart);
        auto ctx = context();
        // Runs the notice coroutine to completion on the fixture's runtime before the checks
        // below.
        run([&]() -> Task<void> { co_await nt::notify_recording_start(ctx, index); });

        EXPECT_EQ(backend.count(Endpoint::RecordingStart) - before, c.requests) << c.name;
        EXPECT_EQ(row(index).recording_id.has_value(), c.id_stored) << c.name;
        if (c.message.empty()) {
            EXPECT_EQ(notifier_lines(lg::Level::Info), 0u) << c.name;
        } else {
            EXPECT_TRUE(logged(c.message)) << c.name;
        }
        auto published = events.try_recv();
        // Only a successful announcement publishes, and it publishes exactly one
        // RecordingIdAssigned. The start time appears as seconds: a start_timestamp_ns of
        // 1'000'000'000 is sent as 1.0 (see the sweep test below).
        if (c.name == "announced") {
            ASSERT_TRUE(published.has_value()) << c.name;
            EXPECT_EQ(*published, ev::StateEvent(ev::RecordingIdAssigned{index}));
            EXPECT_FALSE(events.try_recv().has_value()) << "exactly one event";
            auto body = backend.requests_to(Endpoint::RecordingStart).back().json();
            EXPECT_EQ(body, nlohmann::json::parse(R"({"robot_id":"robot-1","instance":3,"dataset_id":"ds-1","start_time":1.0})"));
            EXPECT_EQ(backend.requests_to(Endpoint::RecordingStart).back().path, "/api/org/org-1/recording/start");
            EXPECT_TRUE(row(index).backend_start_notified_at.has_value());
        } else {
            EXPECT_FALSE(published.has_value()) << c.name;
        }
        // Clearing the queued replies stops one case's script from answering the next case's
        // requests.
        backend.clear_scripts();
    }
}

// ---------------------------------------------------------------- stop and cancel notices

TEST_F(Notifiers, StopAndCancelNoticeGuardsAndOutcomes) {
    using Kind = nt::RecordingEndKind;
    // Every case below gives settle_age explicitly. A brace initializer {} value-initializes it to
    // zero seconds, so the 3600 default is never used.
    struct Case {
        std::string name;
        Kind kind;
        std::function<void(std::int64_t)> setup;
        bool org = true;
        std::optional<std::pair<Reply, std::size_t>> script;
        std::chrono::seconds settle_age{3600};
        std::size_t requests;
        bool stamped;
        std::string message;  // empty: no line at DEBUG or above
    };
    // A per-row cloud id "rec-<index>" lets the stop request body be matched to its recording.
    auto stopped_with_id = [&](std::int64_t i) {
        assign_cloud_id(i, "rec-" + std::to_string(i));
        stop(i);
    };
    auto cancelled_with_id = [&](std::int64_t i) {
        assign_cloud_id(i, "rec-" + std::to_string(i));
        cancel(i);
    };
    // Queues a reply for a single request.
    const auto once = [](Reply r) { return std::make_optional(std::make_pair(std::move(r), std::size_t{1})); };
    // For stop, 404 counts as delivered while 410 and 500 leave the row pending. For cancel, 404
    // counts as delivered and 400 stays pending. A cancel without a cloud id defers while younger
    // than settle_age (3600 s) and is settled locally without a request at age 0.
    const std::vector<Case> cases = {
        {"stop delivered", Kind::Stop, stopped_with_id, true, std::nullopt, {}, 1, true,
         "backend notified of recording stop"},
        {"stop of a running recording", Kind::Stop, [&](std::int64_t i) { assign_cloud_id(i, "r"); }, true,
         std::nullopt, {}, 0, false, ""},
        {"stop without cloud id defers", Kind::Stop, [&](std::int64_t i) { stop(i); }, true, std::nullopt, {}, 0, false,
         "recording has no cloud id at stop time; deferring backend notify"},
        {"stop without org id", Kind::Stop, stopped_with_id, false, std::nullopt, {}, 0, false,
         "no current org_id configured at stop time; skipping backend notify"},
        {"stop already stamped", Kind::Stop,
         [&](std::int64_t i) {
             stopped_with_id(i);
             set_columns(i, "backend_stop_notified_at = '2024-01-01 00:00:00'");
         },
         true, std::nullopt, {}, 0, true, ""},
        {"stop 404 counts as delivered", Kind::Stop, stopped_with_id, true, once(Reply::status(404)), {}, 1, true,
         "backend notified of recording stop"},
        {"stop 410 stays pending", Kind::Stop, stopped_with_id, true, once(Reply::status(410)), {}, 1, false,
         "failed to notify backend of recording stop"},
        {"stop 500 stays pending", Kind::Stop, stopped_with_id, true,
         std::make_optional(std::make_pair(Reply::status(500), std::size_t{3})), {}, 3, false,
         "failed to notify backend of recording stop"},
        {"cancel delivered", Kind::Cancel, cancelled_with_id, true, std::nullopt, {}, 1, true,
         "backend notified of recording cancel"},
        {"cancel without stop time", Kind::Cancel,
         [&](std::int64_t i) {
             cancelled_with_id(i);
             set_columns(i, "stop_timestamp_ns = NULL");
         },
         true, std::nullopt, {}, 0, false, "recording has no stop_timestamp_ns at cancel time; skipping backend notify"},
        {"cancel of a stopped recording", Kind::Cancel, stopped_with_id, true, std::nullopt, {}, 0, false, ""},
        {"cancel of a stopped recording without cloud id", Kind::Cancel, [&](std::int64_t i) { stop(i); }, true,
         std::nullopt, std::chrono::seconds(0), 0, false, ""},
        {"cancel 404 counts as delivered", Kind::Cancel, cancelled_with_id, true, once(Reply::status(404)), {}, 1, true,
         "backend notified of recording cancel"},
        {"cancel 400 stays pending", Kind::Cancel, cancelled_with_id, true, once(Reply::status(400)), {}, 1, false,
         "failed to notify backend of recording cancel"},
        {"recent cancel without cloud id waits", Kind::Cancel, [&](std::int64_t i) { cancel(i); }, true, std::nullopt,
         std::chrono::seconds(3600), 0, false, "recording has no cloud id at cancel time; deferring backend notify"},
        {"old cancel without cloud id settles locally", Kind::Cancel, [&](std::int64_t i) { cancel(i); }, true,
         std::nullopt, std::chrono::seconds(0), 0, true,
         "cancelled recording never reached the backend; settled locally"},
    };
    // Same pattern as the start table: fresh row, per-case org and script, cleared log, and counts
    // compared against before.
    for (const auto& c : cases) {
        auto index = recording();
        c.setup(index);
        set_org(c.org);
        if (c.script) backend.script(c.kind == Kind::Stop ? Endpoint::RecordingStop : Endpoint::RecordingCancel,
                                     c.script->first, c.script->second);
        capture.log().clear();
        const auto endpoint = c.kind == Kind::Stop ? Endpoint::RecordingStop : Endpoint::RecordingCancel;
        const auto before = backend.count(endpoint);
        nt::NotifierSettings settings;
        // Only the cancel path's handling of a row with no cloud id depends on this per-case age.
        settings.cancel_settle_age = c.settle_age;
        auto ctx = context(settings);
        run([&]() -> Task<void> { co_await nt::notify_recording(ctx, index, c.kind); });

        EXPECT_EQ(backend.count(endpoint) - before, c.requests) << c.name;
        const auto r = row(index);
        // The stamp checked is the one for the kind of notice that ran, so a stop case says
        // nothing about the cancel column.
        const auto& stamp = c.kind == Kind::Stop ? r.backend_stop_notified_at : r.backend_cancel_notified_at;
        EXPECT_EQ(stamp.has_value(), c.stamped) << c.name;
        if (c.message.empty()) {
            // Silence is checked down to DEBUG here, stricter than the start table's INFO.
            EXPECT_EQ(notifier_lines(lg::Level::Debug), 0u) << c.name;
        } else {
            EXPECT_TRUE(logged(c.message)) << c.name;
        }
        // Only the delivered stop has its request checked. The body carries the row's cloud id and
        // the end time in seconds.
        if (c.name == "stop delivered") {
            auto sent = backend.requests_to(Endpoint::RecordingStop).back();
            EXPECT_EQ(sent.path, "/api/org/org-1/recording/stop");
            EXPECT_EQ(sent.json(), nlohmann::json::parse(R"({"recording_id":"rec-)" + std::to_string(index) +
                                                         R"(","end_time":2.5})"));
        }
        backend.clear_scripts();
    }
}

// ---------------------------------------------------------------- triggers

TEST_F(Notifiers, TriggersByKind) {
    // Each notifier's trigger maps an event to the recording index to notice, or nullopt to ignore
    // it.
    const auto start = nt::make_recording_start_notifier();
    const auto stop = nt::make_recording_stop_notifier();
    const auto cancel = nt::make_recording_cancel_notifier();
    // The three flags tell which notifiers should return index 7 for the event.
    struct Case {
        ev::StateEvent event;
        bool start, stop, cancel;
    };
    const std::vector<Case> cases = {
        {ev::RecordingStarted{7}, true, false, false},
        {ev::RecordingStopped{7}, false, true, false},
        {ev::RecordingCancelled{7}, false, false, true},
        // The cancel notifier reacts too, so a cancel that waited for the id goes out.
        {ev::RecordingIdAssigned{7}, false, true, true},
        {ev::TraceWritten{"t", 7}, false, false, false},
        {ev::UploadProgress{"t", 7, 1, 2}, false, false, false},
        {ev::ConnectionChanged{false}, false, false, false},
    };
    for (const auto& c : cases) {
        // The event's debug text labels a failing row.
        const auto name = ev::debug(c.event);
        EXPECT_EQ(start->trigger(c.event), c.start ? std::optional<std::int64_t>(7) : std::nullopt) << name;
        EXPECT_EQ(stop->trigger(c.event), c.stop ? std::optional<std::int64_t>(7) : std::nullopt) << name;
        EXPECT_EQ(cancel->trigger(c.event), c.cancel ? std::optional<std::int64_t>(7) : std::nullopt) << name;
    }
    // These names are the values of the "notifier" log field checked in the sweep and join tests.
    EXPECT_EQ(start->name(), "recording-start");
    EXPECT_EQ(stop->name(), "recording-stop");
    EXPECT_EQ(cancel->name(), "recording-cancel");
}

// ---------------------------------------------------------------- the task

TEST_F(Notifiers, InitialSweepNoticesEveryPendingRecordingInOrder) {
    // Start times of 1, 2 and 3 seconds, in nanoseconds.
    std::vector<std::int64_t> pending = {recording(1'000'000'000), recording(2'000'000'000), recording(3'000'000'000)};
    // The first recording uses all three queued 500 replies and stays unannounced, so the requests
    // carry start times 1, 1, 1, 2 and 3, with the sweep taking the rows in that order.
    backend.script(Endpoint::RecordingStart, Reply::status(500), 3);  // the first notice fails
    auto handle = spawn(nt::make_recording_start_notifier(), fast_sweeps(1h));
    ASSERT_TRUE(eventually([&] { return row(pending[2]).recording_id.has_value(); }));
    EXPECT_FALSE(row(pending[0]).recording_id.has_value());
    EXPECT_TRUE(row(pending[1]).recording_id.has_value());
    // The sweep line reports how many rows were pending and which notifier swept them.
    auto sweep = capture.log().find("sweeping recordings with pending backend notify");
    ASSERT_TRUE(sweep.has_value());
    EXPECT_EQ(sweep->field("count"), "3");
    EXPECT_EQ(sweep->field("notifier"), "recording-start");
    std::vector<double> start_times;
    for (const auto& r : backend.requests_to(Endpoint::RecordingStart)) start_times.push_back(r.json()["start_time"]);
    EXPECT_EQ(start_times, (std::vector<double>{1.0, 1.0, 1.0, 2.0, 3.0}));
    // The last pending id is stored before the sweep's task ends. Only the
    // loop after the sweep takes bus events, so a recording announced from
    // its event shows the sweep is over before shutdown comes.
    const auto later = recording(4'000'000'000);
    ev::publish_state_event(bus, ev::RecordingStarted{later});
    ASSERT_TRUE(eventually([&] { return row(later).recording_id.has_value(); }));
    stop_and_join(std::move(handle));
    EXPECT_TRUE(logged("recording notifier shutting down"));
}

// A stalled first request lets shutdown arrive while the initial sweep is still running.
TEST_F(Notifiers, ShutdownDuringInitialSweepDropsIt) {
    recording();
    auto second = recording();
    backend.script(Endpoint::RecordingStart, Reply::normal().stall());
    auto handle = spawn(nt::make_recording_start_notifier(), fast_sweeps(1h));
    // Shutdown is sent only once the first request has reached the backend and is held there.
    ASSERT_TRUE(eventually([&] { return backend.stalled_count() == 1; }));
    (void)shutdown_tx.send(shutdown::ShutdownSignal::Sigint);
    auto joined = handle.handle.join_blocking();
    EXPECT_TRUE(joined.has_value());
    EXPECT_TRUE(logged("recording notifier shutting down before sweep"));
    // The received signal is logged in its debug form, here "Ok(Sigint)".
    EXPECT_EQ(capture.log().find("recording notifier shutting down before sweep")->field("signal"), "Ok(Sigint)");
    backend.release_stalled();
    // After the stalled request is released, the pause gives a surviving sweep time to send the
    // second start. The count stays 1 and the second row gets no id.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backend.count(Endpoint::RecordingStart), 1u);
    EXPECT_FALSE(row(second).recording_id.has_value());
}

// The task starts before the recording exists, so only bus events can reach it.
TEST_F(Notifiers, StopWaitsForTheCloudIdAndGoesOutWhenItIsAssigned) {
    auto handle = spawn(nt::make_recording_stop_notifier(), fast_sweeps(1h));
    auto index = recording();
    stop(index);
    ev::publish_state_event(bus, ev::RecordingStopped{index});
    // The stop is deferred because the recording has no cloud id yet. RecordingIdAssigned then
    // triggers the stop notifier, as the triggers table shows.
    ASSERT_TRUE(wait_for_log("recording has no cloud id at stop time; deferring backend notify"));
    EXPECT_EQ(backend.count(Endpoint::RecordingStop), 0u);
    assign_cloud_id(index, "rec-late");
    ev::publish_state_event(bus, ev::RecordingIdAssigned{index});
    ASSERT_TRUE(eventually([&] { return row(index).backend_stop_notified_at.has_value(); }));
    EXPECT_EQ(backend.count(Endpoint::RecordingStop), 1u);
    stop_and_join(std::move(handle));
}

// The first stopped recording is handled by the initial sweep before the event flood begins.
TEST_F(Notifiers, MissedEventsCauseASweep) {
    auto first = recording();
    assign_cloud_id(first, "rec-a");
    stop(first);
    auto handle = spawn(nt::make_recording_stop_notifier(), fast_sweeps(1h));
    ASSERT_TRUE(eventually([&] { return row(first).backend_stop_notified_at.has_value(); }));

    // A notice hangs while more than the bus holds is published.
    auto slow = recording();
    assign_cloud_id(slow, "rec-b");
    stop(slow);
    auto quiet = recording();
    assign_cloud_id(quiet, "rec-c");
    stop(quiet);  // no event of its own: only a sweep finds it
    // The next stop request stalls, holding the task in a notice while the bus fills up behind it.
    backend.script(Endpoint::RecordingStop, Reply::normal().stall());
    ev::publish_state_event(bus, ev::RecordingStopped{slow});
    ASSERT_TRUE(eventually([&] { return backend.stalled_count() == 1; }));
    // 300 unrelated events arrive while the task is blocked. The events it misses make it
    // re-sweep, and only that sweep can find quiet.
    for (int i = 0; i < 300; ++i) ev::publish_state_event(bus, ev::TraceWritten{"t", first});
    backend.release_stalled();
    ASSERT_TRUE(eventually([&] { return row(quiet).backend_stop_notified_at.has_value(); }));
    auto lagged = capture.log().find("recording notifier missed bus events; re-sweeping pending notifications");
    ASSERT_TRUE(lagged.has_value());
    // The lag line carries the number of events the bus reports as skipped.
    EXPECT_EQ(lagged->field("skipped"), "44");
    stop_and_join(std::move(handle));
}

// A start notice that failed while the backend was down goes out once it is
// back, while the daemon keeps running: by the periodic sweep, by the
// reconnect event, or when the org id becomes known.
TEST_F(Notifiers, FailedStartNoticeIsDeliveredWithoutARestart) {
    backend.go_down(Outage::Refuse);
    auto index = recording();
    // Nothing is published after come_up, so the delivery must come from the 300 ms periodic
    // sweep.
    auto handle = spawn(nt::make_recording_start_notifier(), fast_sweeps(300ms));
    ev::publish_state_event(bus, ev::RecordingStarted{index});
    ASSERT_TRUE(wait_for_log("failed to notify backend of recording start"));
    backend.come_up();
    ASSERT_TRUE(eventually([&] { return row(index).recording_id.has_value(); }));
    EXPECT_TRUE(row(index).backend_start_notified_at.has_value());
    stop_and_join(std::move(handle));
}

TEST_F(Notifiers, ReconnectEventSweeps) {
    backend.go_down(Outage::Refuse);
    auto index = recording();
    auto handle = spawn(nt::make_recording_start_notifier(), fast_sweeps(1h));
    ASSERT_TRUE(wait_for_log("failed to notify backend of recording start"));
    backend.come_up();
    // The 200 ms pause and the zero count show that an event carrying true starts no sweep.
    ev::publish_state_event(bus, ev::ConnectionChanged{true});  // still down: no sweep
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backend.count(Endpoint::RecordingStart), 0u);
    // An event carrying false sweeps at once, which is all that can deliver the notice under the
    // 1h sweep period.
    ev::publish_state_event(bus, ev::ConnectionChanged{false});
    ASSERT_TRUE(eventually([&] { return row(index).recording_id.has_value(); }));
    stop_and_join(std::move(handle));
}

// While no org id is configured every sweep meets it: warned of once, then
// told at DEBUG; the org id becoming known sweeps at once, and that is told
// once at INFO.
TEST_F(Notifiers, OrgIdBecomingKnownSweepsAndItsAbsenceIsWarnedOfOnce) {
    set_org(false);
    auto first = recording();
    auto second = recording();
    const char* missing = "no current org_id configured at start time; skipping backend notify";
    // Counts lines of exactly this level and message, so the one WARN and the DEBUG repeats are
    // counted apart.
    auto lines = [&](lg::Level level, std::string_view message) {
        std::size_t n = 0;
        for (const auto& e : capture.log().events()) n += e.level == level && e.message == message;
        return n;
    };
    // Sweeps every 20 ms meet the missing org id over and over.
    auto handle = spawn(nt::make_recording_start_notifier(), fast_sweeps(20ms));
    // Four sweeps' worth of notices for the two recordings.
    ASSERT_TRUE(eventually([&] { return lines(lg::Level::Debug, missing) >= 7; }));
    EXPECT_EQ(lines(lg::Level::Warn, missing), 1u);
    // The org becoming known must sweep and announce both recordings with no new start event.
    set_org(true);
    ASSERT_TRUE(eventually([&] { return row(first).recording_id.has_value() && row(second).recording_id.has_value(); }));
    stop_and_join(std::move(handle));
    // The INFO line for the org becoming known appears once, and no second warning follows once
    // notices go through.
    EXPECT_EQ(lines(lg::Level::Info, "current org_id configured; notifying backend of recording starts"), 1u);
    EXPECT_EQ(lines(lg::Level::Warn, missing), 1u);
}

// A recording cancelled while its start notice was on its way: the id
// arrives afterwards and the cancel follows it.
TEST_F(Notifiers, CancelWaitingForTheCloudIdGoesOutWhenItIsAssigned) {
    // Spawned before the recording, so the cancel is reached only by its event. The 1h sweep
    // period adds no sweep.
    auto handle = spawn(nt::make_recording_cancel_notifier(), fast_sweeps(1h));
    auto index = recording();
    cancel(index);
    ev::publish_state_event(bus, ev::RecordingCancelled{index});
    // The deferral depends on the default settle age, under which a fresh cancel without a cloud
    // id waits.
    ASSERT_TRUE(wait_for_log("recording has no cloud id at cancel time; deferring backend notify"));
    assign_cloud_id(index, "rec-late");
    ev::publish_state_event(bus, ev::RecordingIdAssigned{index});
    ASSERT_TRUE(eventually([&] { return row(index).backend_cancel_notified_at.has_value(); }));
    EXPECT_EQ(backend.count(Endpoint::RecordingCancel), 1u);
    stop_and_join(std::move(handle));
}

// A recording cancelled before it ever got a cloud id is settled by a sweep
// and becomes reclaimable, with nothing sent to the backend.
TEST_F(Notifiers, CancelledRecordingWithoutCloudIdBecomesReclaimable) {
    // The recording is cancelled before the task starts, so the initial or a periodic sweep finds
    // it.
    auto index = recording();
    cancel(index);
    nt::NotifierSettings settings = fast_sweeps(100ms);
    // A settle age of zero lets the sweep settle the cancel locally at once.
    settings.cancel_settle_age = 0s;
    auto handle = spawn(nt::make_recording_cancel_notifier(), settings);
    ASSERT_TRUE(eventually([&] { return row(index).backend_cancel_notified_at.has_value(); }));
    // Once settled, the recording is listed as reapable by the store's own query.
    auto reapable = store().with_reader_blocking(
        [](state::sqlite::Database& db) { return state::ops::list_reapable_recordings(db); });
    ASSERT_TRUE(reapable.has_value());
    ASSERT_EQ(reapable->size(), 1u);
    EXPECT_EQ(reapable->front().recording_index, index);
    // Nothing reached the backend: no start and no cancel request.
    EXPECT_EQ(backend.count(Endpoint::RecordingCancel), 0u);
    EXPECT_EQ(backend.count(Endpoint::RecordingStart), 0u);
    stop_and_join(std::move(handle));
}

// A recording whose start can never be announced comes up at every sweep;
// it is warned of once per recording, not at every sweep.
TEST_F(Notifiers, AnUnannounceableRecordingIsWarnedOfOnce) {
    // Two recordings that each fail a different start guard at every sweep.
    const auto no_dataset = recording();
    set_columns(no_dataset, "dataset_id = NULL");
    const auto no_robot = recording();
    set_columns(no_robot, "robot_id = NULL");
    auto handle = spawn(nt::make_recording_start_notifier(), fast_sweeps(20ms));
    // At least four sweeps pass before the warnings are counted, so a per-sweep warning would have
    // shown up several times.
    ASSERT_TRUE(eventually([&] { return log_count("sweeping recordings with pending backend notify") >= 4; }));
    stop_and_join(std::move(handle));
    auto warnings = [&](std::string_view message) {
        std::size_t n = 0;
        for (const auto& e : capture.log().events()) n += e.level == lg::Level::Warn && e.message == message;
        return n;
    };
    // Each missing column is warned of once per recording, and neither recording causes a request.
    EXPECT_EQ(warnings("recording has no dataset_id at start time; skipping backend notify"), 1u);
    EXPECT_EQ(warnings("recording has no robot_id at start time; skipping backend notify"), 1u);
    EXPECT_EQ(backend.count(Endpoint::RecordingStart), 0u);
}

TEST_F(Notifiers, JoinReportsAnAbortedNotifier) {
    auto handle = spawn(nt::make_recording_stop_notifier(), fast_sweeps(1h));
    // Aborting the task means the join sees no normal end.
    handle.handle.abort();
    // The notifier's own join logs the failure with its name instead of throwing to the caller.
    run([&]() -> Task<void> { co_await nt::join_recording_notifier(std::move(handle)); });
    auto failed = capture.log().find("recording notifier join failed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->field("notifier"), "recording-stop");
}

}  // namespace

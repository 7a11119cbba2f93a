// Recording scenarios driven through the dispatcher's handlers with a manual
// clock: starts, stops, flush markers, supersession, refinement, cancel, idle
// force-close, backend starts, dropped data and video chunk shares.
#include "support.hpp"

#include "vessard_shared/src/log.hpp"

#include <algorithm>
#include <map>
#include <sstream>

namespace dispatch_test {
namespace {

namespace log = vessard_shared::log;

// Counts the captured events whose message equals the text exactly. `find` only shows that a
// message was logged at least once, so tests that need "once" or "twice" use this count instead.
std::size_t count_events(log::CapturedLog& cap, std::string_view message) {
    auto events = cap.events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.message == message; }));
}

// ---------------------------------------------------------------------------
// When a closed window retires: its actors are told to finish then.

TEST(Retirement, StopAndFlushMarkersRetireTheWindowAtTheRightMoment) {
    // Each case closes the window once and then advances the manual clock in 25 ms steps. It
    // checks how long after that closing the window's actor was told to finish, and whether the
    // retire-anyway warning fired.
    struct Case {
        const char* what;
        bool supersede;                       // a new start closes the window instead of a stop
        std::vector<std::uint32_t> claimers;  // producers that claim video for the window
        std::vector<std::uint32_t> flushers;  // producers whose SourceFlushed follows the stop
        bool keep_active;                     // the source keeps sending after the stop
        // Retirement delay measured from the closing moment. The check accepts values from this up
        // to, but not including, 50 ms more, which is two clock steps.
        std::chrono::milliseconds expected;   // retirement after the closing
        bool warns;
        // Expected value of the warning's outstanding_producers field. It is only checked when the
        // warning fires.
        std::uint64_t outstanding;
    };
    // "One of two producers flushed, silent": producers 100 and 200 both claim video, but only 100
    // sends its marker, at 100 ms. The expected 8100 ms is that 100 ms plus the 8 s idle span, and
    // 200 is still outstanding, so the field is 1.
    const Case cases[] = {
        {"flushed, no video claimed", false, {}, {100}, true, 1000ms, false, 0},
        {"claimed and flushed", false, {100}, {100}, true, 1000ms, false, 0},
        {"no marker while active: the 30 s cap", false, {}, {}, true, 30000ms, true, 0},
        {"no marker and silent: 8 s idle", false, {100}, {}, false, 8000ms, true, 1},
        {"one of two producers flushed, silent", false, {100, 200}, {100}, false, 8100ms, true, 1},
        {"superseded by a new start", true, {100}, {}, true, 1000ms, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::ScopedCapture cap;
        Harness h;
        h.run([&]() -> Task<void> {
            // Window opens at publish 1000. The datum at 2000 falls inside it and creates the one
            // actor whose finishing is watched.
            SEND(h, start_env("bot", 1'000, 1'000));
            SEND(h, data_env("bot", "JSON", "imu", 2'000));
            for (auto pid : c.claimers) SEND(h, active_env("bot", 3'000, pid));
            // One second lets the actor spawn and receive its datum before the window is closed.
            co_await h.run_for(1s);
            CO_ASSERT_EQ(h.recorder.actors.size(), 1u);
            auto actor = h.recorder.actors[0];
            EXPECT_EQ(actor->data().size(), 1u);

            // Retirement is measured from this instant, which is the clock reading just before the
            // stop or the superseding start is sent.
            const auto closed = h.now();
            if (c.supersede) {
                SEND(h, start_env("bot", 10'000, 10'000));
            } else {
                SEND(h, stop_env("bot", 10'000, 10'000));
            }
            // The loop runs to 40 s, past the 30 s cap, so every case must retire inside it. It
            // breaks at the first finish so that finished_at is not overtaken by later steps.
            for (std::chrono::milliseconds t{25}; t <= 40s; t += 25ms) {
                h.clock().advance(25ms);
                // Flush markers go out 100 ms after the closing, with a publish time of 11000,
                // later than the stop's 10000.
                if (t == 100ms)
                    for (auto pid : c.flushers) SEND(h, flushed_env("bot", 11'000, pid));
                // On every whole second, an active source sends a datum published at 20000, past
                // the stop. This keeps the source from falling silent, so only the 30 s cap can
                // retire the window without a marker.
                if (c.keep_active && t % 1000ms == 0ms) SEND(h, data_env("bot", "JSON", "imu", 20'000));
                co_await h.tick();
                // Checked after each tick so the loop ends at the first step in which retirement
                // happened.
                if (actor->finished()) break;
            }
            CO_ASSERT_TRUE(actor->finished());
            auto after = *actor->finished_at - closed;
            EXPECT_GE(after, c.expected);
            EXPECT_LT(after, c.expected + 50ms);
            auto warn = cap.log().find(
                "no producer flush marker before the cap; retiring the window anyway — any tail video chunk still in "
                "flight will be dropped as an orphan");
            // The warning fires only in the cases where retirement happens without every expected
            // marker.
            EXPECT_EQ(warn.has_value(), c.warns);
            if (warn) { EXPECT_EQ(warn->field("outstanding_producers"), std::to_string(c.outstanding)); }
        });
    }
}

// A stop and its window's retirement leave one "holdback" record each.
TEST(Retirement, StopAndRetirementAreRecordedAsHoldbackPerformanceEvents) {
    // The perf variables are set before the harness is built and unset after the inner block
    // destroys it. The perf file is read only once that harness is gone.
    TempDir perf_dir;
    const fs::path perf_file = perf_dir.path() / "perf.jsonl";
    ::setenv("KRV_PERF_METRICS", "1", 1);
    ::setenv("KRV_PERF_EVENTS_PATH", perf_file.c_str(), 1);
    log::ScopedCapture cap;
    std::int64_t index = 0;
    {
        Harness h;
        h.run([&]() -> Task<void> {
            SEND(h, start_env("bot", 0, 0));
            index = *h.current_index("bot");
            SEND(h, data_env("bot", "JSON", "a", 1));
            SEND(h, data_env("bot", "JSON", "b", 1));
            co_await h.run_for(500ms);
            SEND(h, stop_env("bot", 10, 10));
            SEND(h, flushed_env("bot", 11, 55));
            // The 1.5 s run is longer than the 1000 ms closing retention that the "started" record
            // reports, so the "completed" record is written inside it.
            co_await h.run_for(1500ms);
            EXPECT_EQ(events_of<state::events::RecordingStopped>(h.events()).size(), 1u);
        });
    }
    ::unsetenv("KRV_PERF_METRICS");
    ::unsetenv("KRV_PERF_EVENTS_PATH");

    // A single stop logs "recording stopped" exactly once, even though two performance records
    // follow from it.
    EXPECT_EQ(count_events(cap.log(), "recording stopped"), 1u);
    std::vector<nlohmann::ordered_json> records;
    std::istringstream lines(read_file(perf_file));
    // Each line of the perf file holds one JSON record. `parse` throws on a malformed line, which
    // fails the test.
    for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::ordered_json::parse(line));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["phase"], "holdback");
    EXPECT_EQ(records[0]["event"], "started");
    EXPECT_EQ(records[0]["recording_index"], index);
    // ordered_json keeps insertion order, so comparing the dumped text also checks the order of
    // the detail keys.
    EXPECT_EQ(records[0]["details"].dump(), R"({"configured_holdback_ms":500.0,"closing_retention_ms":1000.0})");
    EXPECT_EQ(records[1]["event"], "completed");
    // trace_actor_count is 2 because names "a" and "b" of one data type make two actors.
    EXPECT_EQ(records[1]["details"].dump(),
              R"({"trace_actor_count":2,"configured_retention_ms":1000.0,"awaited_flush_marker":true,"flush_marker_seen":true})");
    // The completed record's elapsed time is at least the 1000 ms retention the stop started.
    EXPECT_GE(records[1]["elapsed_ms"].get<double>(), 1000.0);
}

// ---------------------------------------------------------------------------

TEST(Supersede, ANewStartClosesTheLiveRecordingAtItsPublishTime) {
    log::ScopedCapture cap;
    Harness h;
    h.run([&]() -> Task<void> {
        // The first start has publish time 1000 and start timestamp 111. The second has publish
        // time 5000 and start timestamp 555.
        SEND(h, start_env("bot", 1'000, 111, "ds-1"));
        SEND(h, start_env("bot", 5'000, 555));
        auto warn = cap.log().find("start arrived with prior recording still live; closing it");
        EXPECT_TRUE(warn);
        if (!warn) co_return;
        // The closed and successor indices are read from the supersession warning's fields, since
        // the test cannot otherwise tell them apart.
        const auto first = std::stoll(*warn->field("recording_index"));
        const auto second = std::stoll(*warn->field("successor_index"));
        EXPECT_EQ(h.current_index("bot"), second);

        auto row1 = co_await h.recording(first);
        // The closed row's stop timestamp is the successor's publish time, 5000, not its start
        // timestamp, 555.
        EXPECT_EQ(row1.stop_timestamp_ns, 5'000);
        EXPECT_TRUE(row1.stopped_at);
        EXPECT_EQ(row1.dataset_id, "ds-1");
        EXPECT_EQ(row1.start_timestamp_ns, 111);
        auto row2 = co_await h.recording(second);
        EXPECT_FALSE(row2.stopped_at);

        // Before the new start: the old window; at and after it: the new one.
        SEND(h, data_env("bot", "JSON", std::nullopt, 4'999, "old"));
        SEND(h, data_env("bot", "JSON", std::nullopt, 5'000, "new"));
        co_await h.run_for(500ms);
        auto a1 = h.recorder.of_recording(first);
        auto a2 = h.recorder.of_recording(second);
        EXPECT_EQ(a1.size(), 1u);
        EXPECT_EQ(a2.size(), 1u);
        if (a1.size() == 1 && a2.size() == 1) {
            EXPECT_EQ(a1[0]->data().size(), 1u);
            EXPECT_EQ(a2[0]->data().size(), 1u);
            // Each window gets its own actor and trace id, even though the data type and the
            // absent name are the same.
            EXPECT_NE(a1[0]->trace_id, a2[0]->trace_id);
        }
        auto events = h.events();
        EXPECT_EQ(events_of<state::events::RecordingStarted>(events).size(), 2u);
        // Supersession closes the first row but emits no RecordingStopped; only the two starts
        // produce events.
        EXPECT_TRUE(events_of<state::events::RecordingStopped>(events).empty()) << "no event for a superseded one";
    });
}

TEST(Routing, AVideoTraceIsStartedWithItsCodecStoredInItsRow) {
    Harness h;
    h.run([&]() -> Task<void> {
        SEND(h, start_env("bot", 1'000, 1'000));
        const auto index = *h.current_index("bot");
        SEND(h, data_env("bot", "RGB_IMAGES", "front", 2'000));
        SEND(h, data_env("bot", "DEPTH_IMAGES", "front", 2'000));
        SEND(h, data_env("bot", "JOINTS", std::nullopt, 2'000));
        co_await h.run_for(600ms);
        // The configuration is unset: colour video is h264_medium, depth is
        // always lossless, other data types have no codec.
        const std::map<std::string, std::optional<std::string>> expected = {
            {"RGB_IMAGES", "h264_medium"}, {"DEPTH_IMAGES", "h264_lossless"}, {"JOINTS", std::nullopt}};
        // Each row's data_type is dereferenced and looked up with `at`, which throws for any data
        // type missing from the expected map.
        auto rows = co_await h.traces(index);
        EXPECT_EQ(rows.size(), 3u);
        for (const auto& row : rows) EXPECT_EQ(row.video_codec, expected.at(*row.data_type)) << *row.data_type;
        auto actors = h.recorder.of_recording(index);
        EXPECT_EQ(actors.size(), 3u);
        for (const auto& a : actors) {
            const auto want = expected.at(a->data_type);
            EXPECT_EQ(a->video_codec.has_value(), want.has_value()) << a->data_type;
            if (a->video_codec && want) {
                // video_codec_name turns the actor's codec value into the same text stored in the
                // trace row.
                EXPECT_EQ(pipeline::video_codec_name(*a->video_codec), *want);
            }
        }
    });
}

TEST(Refine, ALateStopRefinesTheOlderRecordingAndKeepsTheLiveOne) {
    log::ScopedCapture cap;
    Harness h;
    h.run([&]() -> Task<void> {
        SEND(h, start_env("bot", 1'000, 1'000));
        const auto first = *h.current_index("bot");
        SEND(h, start_env("bot", 5'000, 5'000));
        const auto second = *h.current_index("bot");
        // This call takes the events the two starts produced, so the stop count below sees only
        // what the late stop causes.
        h.events();

        // Publish time 3000 lies in the first window, 1000 to 5000, so its stop timestamp 3333
        // replaces the 5000 that supersession wrote.
        SEND(h, stop_env("bot", 3'000, 3'333));
        EXPECT_TRUE(cap.log().find("stop arrived after a later recording started; refining the retired recording's stop"));
        EXPECT_EQ(h.current_index("bot"), second) << "the live window stays live";
        auto row1 = co_await h.recording(first);
        EXPECT_EQ(row1.stop_timestamp_ns, 3'333) << "the refined stop replaces the supersession's";
        auto stopped = events_of<state::events::RecordingStopped>(h.events());
        EXPECT_EQ(stopped.size(), 1u);
        if (!stopped.empty()) { EXPECT_EQ(stopped[0].recording_index, first); }

        // The live recording is still announced: queries keep reporting it.
        std::string robot = "bot";
        // Instance 0 of robot "bot" is queried, the same key the announcements are checked under
        // below.
        auto reply = co_await dsp::lookup_recording_state(h.announcements, h.store(), robot, 0);
        EXPECT_FALSE(reply.is_empty());
        if (!reply.is_empty()) { EXPECT_EQ(reply.record->recording_index, second); }

        // A stop that matches no window leaves it too; the stop of the live
        // window removes it.
        SEND(h, stop_env("bot", 500, 500));
        EXPECT_TRUE(cap.log().find("stop does not belong to any retained recording window; ignoring"));
        EXPECT_TRUE(h.announcements.get({"bot", 0}));
        SEND(h, stop_env("bot", 6'000, 6'000));
        EXPECT_FALSE(h.announcements.get({"bot", 0}));
        EXPECT_FALSE(h.current_index("bot"));
        // Two "recording stopped" messages, one for the refined stop and one for the live window's
        // stop. Supersession itself logs none.
        EXPECT_EQ(count_events(cap.log(), "recording stopped"), 2u);
    });
}

// ---------------------------------------------------------------------------

TEST(Cancel, DiscardsHeldItemsCancelsActorsAndMarksTheStore) {
    log::ScopedCapture cap;
    HarnessOptions options;
    // With a one-hour writer tick the writer never flushes during the test. The trace row created
    // for the routed datum is still pending when the cancel arrives.
    options.writer_tick = std::chrono::hours(1);  // the trace's row is still pending at the cancel
    Harness h(options);
    h.run([&]() -> Task<void> {
        SEND(h, start_env("bot", 1'000, 1'000));
        const auto index = *h.current_index("bot");
        SEND(h, data_env("bot", "JSON", "imu", 1'500, "routed"));
        co_await h.run_for(500ms);
        CO_ASSERT_EQ(h.recorder.actors.size(), 1u);

        // Of these four items, only the 1600 datum lies inside the cancelled window. After the
        // cancel, three stay held: the one before the start, the other instance, and the other
        // robot.
        SEND(h, data_env("bot", "JSON", "imu", 1'600, "held"));
        SEND(h, data_env("bot", "JSON", "imu", 900, "before the start"));
        SEND(h, data_env("bot", "JSON", "imu", 1'700, "other instance", 1));
        SEND(h, data_env("other", "JSON", "imu", 1'700, "other robot"));
        SEND(h, cancel_env("bot", 99'999));

        CO_ASSERT_EQ(h.d().held.size(), 3u);
        // The earliest held item, published at 900, comes first.
        EXPECT_EQ(h.d().held[0].publish_timestamp_ns, 900);
        EXPECT_FALSE(h.announcements.get({"bot", 0}));
        // Draining the recorder delivers the cancel to the actor. The actor keeps only the datum
        // routed before it, not the discarded 1600 item.
        h.recorder.drain(h.now());
        EXPECT_TRUE(h.recorder.actors[0]->cancelled);
        EXPECT_EQ(h.recorder.actors[0]->data().size(), 1u);

        auto row = co_await h.recording(index);
        EXPECT_TRUE(row.cancelled_at);
        // The cancel's own timestamp, 99999, becomes the row's stop timestamp.
        EXPECT_EQ(row.stop_timestamp_ns, 99'999);
        // The trace's pending creation was discarded with the recording.
        auto trace_rows = co_await h.traces(index);
        EXPECT_TRUE(trace_rows.empty());
        EXPECT_TRUE(cap.log().find("recording cancelled"));
        auto cancelled = events_of<state::events::RecordingCancelled>(h.events());
        EXPECT_EQ(cancelled.size(), 1u);

        // A second cancel finds no live window and changes nothing.
        SEND(h, cancel_env("bot", 5));
        EXPECT_TRUE(cap.log().find("cancel with no live window; ignoring"));
        // The second cancel, with timestamp 5, is ignored, so the stored stop timestamp stays
        // 99999.
        auto unchanged = co_await h.recording(index);
        EXPECT_EQ(unchanged.stop_timestamp_ns, 99'999);

        // The items that stayed are released normally.
        co_await h.run_for(500ms);
        // The three held items are later released, find no window for bot instance 0, bot instance
        // 1 or robot "other", and are each counted as dropped.
        EXPECT_EQ(h.d().dropped_data, 3u) << "the items that stayed found no window";
    });
}

// ---------------------------------------------------------------------------

TEST(IdleReaping, ForceClosesASilentSourceAfterThirtySeconds) {
    log::ScopedCapture cap;
    Harness h;
    h.run([&]() -> Task<void> {
        SEND(h, start_env("bot", 1'000, 1'000));
        const auto index = *h.current_index("bot");
        h.events();
        // 29975 ms is one 25 ms step short of the 30 s horizon, so the window must still be live.
        co_await h.run_for(29'975ms);
        EXPECT_FALSE(cap.log().find("source idle past reap horizon; force-closing window"));
        EXPECT_EQ(h.current_index("bot"), index);

        co_await h.run_for(25ms);
        // The force-close uses the wall clock at that moment as the row's stop timestamp.
        const std::int64_t wall_at_close = h.clock().wall_now_ns();
        EXPECT_EQ(count_events(cap.log(), "source idle past reap horizon; force-closing window"), 1u);
        EXPECT_FALSE(h.current_index("bot"));
        EXPECT_FALSE(h.announcements.get({"bot", 0}));
        auto row = co_await h.recording(index);
        EXPECT_TRUE(row.stopped_at);
        EXPECT_EQ(row.stop_timestamp_ns, wall_at_close);
        EXPECT_EQ(events_of<state::events::RecordingStopped>(h.events()).size(), 1u);

        // The force-closed window is open upwards while it is retained.
        SEND(h, data_env("bot", "JSON", std::nullopt, 4'000'000'000'000'000'000, "late"));
        co_await h.run_for(500ms);
        CO_ASSERT_EQ(h.recorder.of_recording(index).size(), 1u);
        EXPECT_EQ(h.recorder.of_recording(index)[0]->data().size(), 1u);
        EXPECT_EQ(count_events(cap.log(), "source idle past reap horizon; force-closing window"), 1u);
    });
}

TEST(IdleReaping, ForgetsASourceThatNeverRecorded) {
    Harness h;
    h.run([&]() -> Task<void> {
        // A datum with no recording creates a source entry and is dropped. The entry itself is
        // forgotten only once 30 s pass with nothing more from it.
        SEND(h, data_env("bot", "JSON", std::nullopt, 1));
        co_await h.run_for(29'975ms);
        EXPECT_TRUE(h.d().sources.contains({"bot", 0}));
        co_await h.run_for(25ms);
        EXPECT_FALSE(h.d().sources.contains({"bot", 0}));
        EXPECT_EQ(h.d().dropped_data, 1u);
    });
}

// ---------------------------------------------------------------------------

TEST(BackendStart, OpensItsWindowOnTheFirstReleasedDatum) {
    Harness h;
    h.run([&]() -> Task<void> {
        // Backend start with recording id cloud-9, robot "bot", instance 0, dataset ds-9 and start
        // 5000. It is announced as pending but has no local index until data is released.
        dsp::RecordingNotification backend_start = dsp::RecordingStartNotification{"cloud-9", "bot", 0, "ds-9", 5'000};
        co_await dsp::handle_recording_notification(h.d(), backend_start, h.now());
        EXPECT_FALSE(h.current_index("bot"));
        std::string robot = "bot";
        auto pending = co_await dsp::lookup_recording_state(h.announcements, h.store(), robot, 0);
        CO_ASSERT_FALSE(pending.is_empty());
        EXPECT_EQ(pending.record->recording_id, "cloud-9");
        EXPECT_FALSE(pending.record->recording_index);
        EXPECT_EQ(pending.record->start_timestamp_ns, 5'000);

        // A datum published before the backend's start time pulls the
        // window's start back to itself.
        SEND(h, data_env("bot", "JSON", std::nullopt, 4'000));
        co_await h.run_for(500ms);
        auto index = h.current_index("bot");
        CO_ASSERT_TRUE(index);
        EXPECT_EQ(h.d().sources.at({"bot", 0}).current->start_publish_timestamp_ns, 4'000);
        auto row = co_await h.recording(*index);
        EXPECT_EQ(row.recording_id, "cloud-9");
        EXPECT_EQ(row.start_timestamp_ns, 5'000);
        EXPECT_EQ(row.dataset_id, "ds-9");
        EXPECT_TRUE(row.backend_start_notified_at);
        CO_ASSERT_EQ(h.recorder.actors.size(), 1u);
        EXPECT_EQ(h.recorder.actors[0]->data().size(), 1u);
        auto events = h.events();
        EXPECT_EQ(events_of<state::events::RecordingIdAssigned>(events).size(), 1u);
        // Opening a window from a backend start emits RecordingIdAssigned and no RecordingStarted.
        EXPECT_TRUE(events_of<state::events::RecordingStarted>(events).empty());

        // The backend echoing the same start again is a duplicate.
        log::ScopedCapture cap;
        co_await dsp::handle_recording_notification(h.d(), backend_start, h.now());
        EXPECT_TRUE(cap.log().find("recording already known here; ignoring duplicate start"));

        // And a backend stop for it closes the window.
        dsp::RecordingNotification backend_stop = dsp::RecordingStopNotification{"cloud-9", 9'000};
        // The stop names only the recording id. It closes the window found under cloud-9 and
        // stores 9000 as the stop timestamp.
        co_await dsp::handle_recording_notification(h.d(), backend_stop, h.now());
        EXPECT_TRUE(cap.log().find("closing a recording the backend reported stopped"));
        EXPECT_FALSE(h.current_index("bot"));
        auto stopped = co_await h.recording(*index);
        EXPECT_EQ(stopped.stop_timestamp_ns, 9'000);
    });
}

TEST(BackendStart, DuplicateToleranceIsOneMillisecondAroundALocalRecording) {
    struct Case {
        std::int64_t backend_start;
        bool announced;
    };
    // The local start timestamp is 1000000. A backend start 1000000 ns later leaves the
    // announcement without a recording id, while one 1000001 ns later attaches cloud-1.
    for (auto c : {Case{1'000'000 + 1'000'000, false}, Case{1'000'000 + 1'000'001, true}}) {
        log::ScopedCapture cap;
        Harness h;
        h.run([&]() -> Task<void> {
            SEND(h, start_env("bot", 10, 1'000'000));
            dsp::RecordingNotification backend_start =
                dsp::RecordingStartNotification{"cloud-1", "bot", 0, std::nullopt, c.backend_start};
            co_await dsp::handle_recording_notification(h.d(), backend_start, h.now());
            auto a = h.announcements.get({"bot", 0});
            CO_ASSERT_TRUE(a);
            EXPECT_EQ(a->recording_id.has_value(), c.announced) << c.backend_start;
        });
    }
}

// ---------------------------------------------------------------------------

TEST(DroppedData, DataOutsideEveryWindowIsCountedAndDropped) {
    log::ScopedCapture cap;
    Harness h;
    h.run([&]() -> Task<void> {
        // Five drops in all: this datum with no recording, the three items of the first batch, and
        // the datum at 2000. The empty batch adds none.
        SEND(h, data_env("bot", "JSON", std::nullopt, 10));  // no recording yet
        ipc::BatchedData batch{"bot", 0, "JSON", 20, 20, std::nullopt, {}};
        for (std::optional<std::string> name : {std::optional<std::string>("a"), std::optional<std::string>(),
                                                std::optional<std::string>("")}) {
            batch.items.push_back(ipc::BatchedDataItem{name, {1}});
        }
        SEND(h, batch);
        // The same batch resent with no items drops nothing.
        batch.items.clear();
        SEND(h, batch);
        SEND(h, start_env("bot", 1'000, 1'000));
        SEND(h, data_env("bot", "JSON", std::nullopt, 1'000, "at the start"));
        SEND(h, stop_env("bot", 2'000, 2'000));
        // Sent after the stop but published at 1999, before it, so the retained window still takes
        // it. The datum at exactly 2000 is outside.
        SEND(h, data_env("bot", "JSON", std::nullopt, 1'999, "before the stop"));
        SEND(h, data_env("bot", "JSON", std::nullopt, 2'000, "at the stop"));
        co_await h.run_for(500ms);

        EXPECT_EQ(h.d().dropped_data, 5u);
        auto first = cap.log().find("dropped datum outside any recording window");
        CO_ASSERT_TRUE(first);
        // The drop warning fires on the first drop, with dropped=1, and not again for the next
        // four.
        EXPECT_EQ(first->field("dropped"), "1");
        EXPECT_EQ(count_events(cap.log(), "dropped datum outside any recording window"), 1u);
        CO_ASSERT_EQ(h.recorder.actors.size(), 1u);
        auto data = h.recorder.actors[0]->data();
        CO_ASSERT_EQ(data.size(), 2u);
        EXPECT_EQ(std::string(data[0].payload.begin(), data[0].payload.end()), "at the start");
        EXPECT_EQ(std::string(data[1].payload.begin(), data[1].payload.end()), "before the stop");

        // 1020 more drops bring the total to 1025, and exactly one further warning appears
        // somewhere in that run.
        for (int i = 0; i < 1'020; ++i) dsp::note_dropped_datum(h.d());
        EXPECT_EQ(h.d().dropped_data, 1'025u);
        EXPECT_EQ(count_events(cap.log(), "dropped datum outside any recording window"), 2u);
    });
}

TEST(Routing, OneActorPerWindowDataTypeAndName) {
    Harness h;
    h.run([&]() -> Task<void> {
        SEND(h, start_env("bot", 0, 0));
        for (std::optional<std::string> name : {std::optional<std::string>("a"), std::optional<std::string>("b"),
                                                std::optional<std::string>(""), std::optional<std::string>()}) {
            SEND(h, data_env("bot", "JSON", name, 10));
            SEND(h, data_env("bot", "JSON", name, 11));
        }
        co_await h.run_for(500ms);
        EXPECT_EQ(h.recorder.actors.size(), 4u);
        for (const auto& a : h.recorder.actors) EXPECT_EQ(a->data().size(), 2u);
        // Every trace's row was queued by the dispatcher when its actor started.
        const std::int64_t index = *h.current_index("bot");
        auto rows = co_await h.traces(index);
        EXPECT_EQ(rows.size(), 4u);
        // The rows stay "initializing" because no actor has finished and the writer has not
        // updated them.
        for (const auto& r : rows) EXPECT_EQ(state::as_str(r.write_status), "initializing");
    });
}

// ---------------------------------------------------------------------------

TEST(VideoShares, AChunkAcrossTwoWindowsGivesEachWindowItsFramesAndItsOwnFile) {
    log::ScopedCapture cap;
    Harness h;
    h.run([&]() -> Task<void> {
        // Window one opens at publish 1000000 and window two at 2000000. The frame offsets are
        // microseconds added to the chunk's 1500000 ns.
        SEND(h, start_env("bot", 1'000'000, 1));
        const auto first = *h.current_index("bot");
        SEND(h, start_env("bot", 2'000'000, 2));
        const auto second = *h.current_index("bot");

        // Frames at 1.5, 1.75, 2.0 and 2.25 ms: two in each window.
        auto spool = h.spool_path("bot", "RGB_IMAGES", "front", 1'500'000, 77);
        write_file(spool, "NUTDATA");
        ipc::Envelope chunk =
            chunk_env("bot", "RGB_IMAGES", "front", 1'500'000, 77, 4242, {0, 250, 500, 750}, {0.1, 0.2, 0.3, 0.4});
        SEND(h, std::move(chunk));
        co_await h.run_for(500ms);

        auto a1 = h.recorder.of_recording(first);
        auto a2 = h.recorder.of_recording(second);
        CO_ASSERT_EQ(a1.size(), 1u);
        CO_ASSERT_EQ(a2.size(), 1u);
        auto c1 = a1[0]->chunks();
        auto c2 = a2[0]->chunks();
        CO_ASSERT_EQ(c1.size(), 1u);
        CO_ASSERT_EQ(c2.size(), 1u);
        // The earlier window receives a claim path made from the spool path with index 0. The
        // later window keeps the spool file itself and skips the first two frames.
        EXPECT_EQ(c1[0].chunk_path, dsp::claim_chunk_path(spool, 0));
        EXPECT_EQ(c1[0].skipped, 0u);
        EXPECT_EQ(c1[0].kept, 2u);
        EXPECT_EQ(c1[0].frame_timestamps, (std::vector<double>{0.1, 0.2}));
        EXPECT_EQ(c2[0].chunk_path, spool);
        EXPECT_EQ(c2[0].skipped, 2u);
        EXPECT_EQ(c2[0].kept, 2u);
        EXPECT_EQ(c2[0].frame_timestamps, (std::vector<double>{0.3, 0.4}));
        const std::vector<pipeline::TraceVideoChunk> both{c1[0], c2[0]};
        for (const auto& c : both) {
            EXPECT_EQ(c.chunk_index, 0u);
            EXPECT_EQ(c.chunk_bytes, 4096u);
            EXPECT_EQ(read_file(c.chunk_path), "NUTDATA");
        }
        // canonical resolves symlinks, so the two shares are not one path reached through a link.
        EXPECT_NE(fs::canonical(c1[0].chunk_path), fs::canonical(c2[0].chunk_path));
        EXPECT_EQ(count_events(cap.log(), "video chunk spans this window's boundary; keeping the frames published inside it"),
                  2u);
        auto& source = h.d().sources.at({"bot", 0});
        // retained.at(0) is the superseded first window. Both windows recorded producer 4242 as
        // one of their video producers.
        EXPECT_TRUE(source.retained.at(0).video_producers.contains(4242));
        EXPECT_TRUE(source.current->video_producers.contains(4242));

        // The next share sent to the same actor carries the next index.
        auto spool2 = h.spool_path("bot", "RGB_IMAGES", "front", 3'000'000, 78);
        write_file(spool2, "NUT2");
        // With one frame at 3 ms, this chunk lies wholly in the second window. It keeps its own
        // spool path and gets chunk index 1, the next one for that actor.
        ipc::Envelope chunk2 = chunk_env("bot", "RGB_IMAGES", "front", 3'000'000, 78, 4242, {}, {0.5});
        SEND(h, std::move(chunk2));
        co_await h.run_for(500ms);
        auto next = a2[0]->chunks();
        CO_ASSERT_EQ(next.size(), 2u);
        EXPECT_EQ(next[1].chunk_index, 1u);
        EXPECT_EQ(next[1].chunk_path, spool2);
    });
}

}  // namespace
}  // namespace dispatch_test

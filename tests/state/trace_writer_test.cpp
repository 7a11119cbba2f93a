// The trace-event database writer: fold, statement guards, the task's
// triggers and acknowledgements, merge-back and the final-flush retry.
#include "state_test_support.hpp"

#include "vessard/src/state/trace_event_database_writer.hpp"
#include "vessard_shared/src/log.hpp"

#include <thread>
#include <vector>

namespace {

using namespace state_test;
namespace log = vessard_shared::log;

// Only the trace id is set and every other field keeps its default, so each test fills in just the
// parts it checks.
TraceEvent ev(std::string id) { return TraceEvent{.trace_id = std::move(id)}; }

// The second event for t replaces bytes_written 10 with 20 and adds total_bytes 30. It carries no
// write_status or error_message, so Writing and "first" remain. Its creation {2, video, cam} loses
// to the stored {1, json}.
TEST(TraceEventFold, LaterPresentFieldsWinAndTheFirstCreationStays) {
    PendingTraceEvents pending;
    auto a = ev("t");
    a.new_trace = NewTrace{1, "json", std::nullopt};
    a.write_status = TraceWriteStatus::Writing;
    a.bytes_written = 10;
    a.error_message = "first";
    merge_trace_event(pending, a);
    auto b = ev("t");
    b.new_trace = NewTrace{2, "video", "cam"};
    b.bytes_written = 20;
    b.total_bytes = 30;
    merge_trace_event(pending, b);
    merge_trace_event(pending, ev("other"));
    // An event that carries only an id still gets its own entry, so the map holds t and other.
    ASSERT_EQ(pending.size(), 2u);
    const auto& r = pending.at("t");
    EXPECT_EQ(r.trace_id, "t");
    EXPECT_EQ(r.new_trace, (NewTrace{1, "json", std::nullopt}));
    EXPECT_EQ(r.write_status, TraceWriteStatus::Writing);
    EXPECT_EQ(r.bytes_written, 20);
    EXPECT_EQ(r.total_bytes, 30);
    EXPECT_EQ(r.error_message, "first");

    // x is created under recording 2 and y under recording 1, so the discard below has to tell
    // them apart by the creation's recording index.
    auto c = ev("x");
    c.new_trace = NewTrace{2, std::nullopt, std::nullopt};
    merge_trace_event(pending, c);
    auto d = ev("y");
    d.new_trace = NewTrace{1, std::nullopt, std::nullopt};
    merge_trace_event(pending, d);
    discard_recording_events(pending, 1);
    // Creations of recording 1 go; records without a creation part stay.
    EXPECT_EQ(pending.count("t"), 0u);
    // t is gone even though it also carried later updates: the whole pending record is dropped,
    // not just its creation part.
    EXPECT_EQ(pending.count("y"), 0u);
    EXPECT_EQ(pending.count("x"), 1u);
    EXPECT_EQ(pending.count("other"), 1u);
}

class TraceWriter : public StoreFixture {
protected:
    // A missing row and a NULL column both read as "NULL". Later tests use this to check that a
    // row was never inserted.
    std::string col(const std::string& id, const std::string& c) {
        return scalar_text("SELECT " + c + " FROM traces WHERE trace_id = '" + id + "'").value_or("NULL");
    }
    // Calls the batch writer directly on the store's writer connection, without the writer task,
    // so batch rules are tested apart from queueing and timing.
    StoreResult<void> write(std::vector<TraceEvent> batch) {
        return store->with_writer_blocking([&](sqlite::Database& db) { return write_trace_event_batch(db, batch); });
    }
    // A writer task with a tick that never comes during a test, so only the
    // threshold, Flush and Shutdown write.
    std::pair<TraceEventWriter, TraceWriterHandle> spawn_quiet(TraceWriterSettings s = {}) {
        // The tick is set after the caller's settings are taken, so tests that tune the retry
        // settings still get a quiet writer.
        s.tick = std::chrono::hours(1);
        return run([&]() -> Task<std::pair<TraceEventWriter, TraceWriterHandle>> {
            co_return spawn_trace_event_database_writer(*store, s);
        });
    }
    void refuse_inserts() {
        // Every insert into traces aborts with 'refused', so any flush that holds a creation
        // fails. Tests look for that word in the logged error and drop the trigger to heal the
        // database.
        sql("CREATE TRIGGER refuse BEFORE INSERT ON traces BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
};

TEST_F(TraceWriter, CreationThenWritingInOneBatch) {
    auto e = ev("t");
    e.new_trace = NewTrace{7, "json", std::nullopt};
    e.write_status = TraceWriteStatus::Writing;
    // The row comes out already in writing, so the creation's insert and the status change from
    // one event land on the same row in one batch.
    ASSERT_TRUE(write({e}));
    EXPECT_EQ(col("t", "write_status"), "writing");
    EXPECT_EQ(col("t", "recording_index"), "7");
    EXPECT_EQ(col("t", "data_type"), "json");
    EXPECT_EQ(col("t", "data_type_name"), "NULL");
    EXPECT_EQ(col("t", "video_codec"), "NULL");
    EXPECT_EQ(col("t", "created_at"), col("t", "last_updated"));
    EXPECT_EQ(col("t", "bytes_written"), "0");
    EXPECT_EQ(col("t", "total_bytes"), "0");
    EXPECT_EQ(col("t", "error_code"), "NULL");

    // Created and finished (or failed) in one batch: one row with every change.
    for (auto status : {TraceWriteStatus::Written, TraceWriteStatus::Failed}) {
        // Gives each status its own row, for example "f-written" and "f-failed".
        const std::string id = std::string("f-") + std::string(as_str(status));
        auto done = ev(id);
        done.new_trace = NewTrace{7, "json", std::nullopt};
        done.write_status = status;
        done.bytes_written = 12;
        done.total_bytes = 40;
        done.error_code = TraceErrorCode::DiskFull;
        done.error_message = "full";
        ASSERT_TRUE(write({done}));
        // A fresh row starts as initializing (see the failed-flush test), and the guards let that
        // be replaced, so both terminal statuses land along with the counters and the error.
        EXPECT_EQ(col(id, "write_status"), as_str(status));
        EXPECT_EQ(col(id, "recording_index"), "7");
        EXPECT_EQ(col(id, "bytes_written"), "12");
        EXPECT_EQ(col(id, "total_bytes"), "40");
        EXPECT_EQ(col(id, "error_code"), "disk_full");
        EXPECT_EQ(col(id, "error_message"), "full");
        // bytes_uploaded was never set in the event, so it keeps the insert's 0.
        EXPECT_EQ(col(id, "bytes_uploaded"), "0");
        EXPECT_EQ(col(id, "created_at"), col(id, "last_updated"));
    }

    // A video trace keeps the encode mode it was started with.
    auto video = ev("v");
    // The fourth creation field is stored as video_codec.
    video.new_trace = NewTrace{7, "RGB_IMAGES", "cam", "h264_fast"};
    ASSERT_TRUE(write({video}));
    EXPECT_EQ(col("v", "video_codec"), "h264_fast");

    // A second creation changes nothing by its insert; its updates still apply.
    auto again = ev("t");
    // Every creation field differs from the stored one, so any overwrite would show.
    again.new_trace = NewTrace{9, "other", "x"};
    again.bytes_written = 5;
    ASSERT_TRUE(write({again}));
    EXPECT_EQ(col("t", "recording_index"), "7");
    EXPECT_EQ(col("t", "data_type"), "json");
    EXPECT_EQ(col("t", "bytes_written"), "5");
}

TEST_F(TraceWriter, TerminalWriteStatesAreGuarded) {
    // applies says whether the whole event lands, counters and error included. The status column
    // changes only when applies is set and a status is present.
    struct Case {
        std::string stored;
        std::optional<TraceWriteStatus> incoming;
        bool applies;
    };
    using S = TraceWriteStatus;
    // A stored written or failed row takes an event only when the event repeats that same status;
    // one without a status is refused too. For example, written <- Written keeps bytes_written 99,
    // while written <- none leaves it at 0 and error_code at NULL.
    const std::vector<Case> cases = {
        {"written", S::Failed, false},        {"written", std::nullopt, false},  {"written", S::Writing, false},
        {"written", S::Written, true},        {"failed", S::Written, false},     {"failed", S::Failed, true},
        {"failed", std::nullopt, false},      {"failed", S::PendingMetadata, false},
        {"writing", S::Failed, true},         {"writing", S::Written, true},     {"writing", std::nullopt, true},
        {"pending_metadata", S::Writing, true}, {"initializing", S::Failed, true},
    };
    // n keeps counting across both passes, so each of the 26 runs (13 cases times 2) gets a fresh
    // row, t0 to t25.
    int n = 0;
    // The same guards hold when the event also carries a (late) creation of
    // the existing row: the creation changes nothing, the changes are guarded.
    for (bool with_creation : {false, true}) {
        for (const auto& c : cases) {
            const std::string id = "t" + std::to_string(n++);
            seed_trace(id, 1, c.stored);
            auto e = ev(id);
            if (with_creation) e.new_trace = NewTrace{2, "other", "x", "h264_fast"};
            e.write_status = c.incoming;
            e.bytes_written = 99;
            e.error_code = TraceErrorCode::EncodeFailed;
            ASSERT_TRUE(write({e}));
            const std::string label = c.stored + " <- " + (c.incoming ? std::string(as_str(*c.incoming)) : "none") +
                                      (with_creation ? " (with creation)" : "");
            EXPECT_EQ(col(id, "bytes_written"), c.applies ? "99" : "0") << label;
            EXPECT_EQ(col(id, "error_code"), c.applies ? "encode_failed" : "NULL") << label;
            EXPECT_EQ(col(id, "write_status"), c.applies && c.incoming ? std::string(as_str(*c.incoming)) : c.stored)
                << label;
            // Recording 1 and a NULL codec show that the late creation (recording 2, h264_fast)
            // never reached the row, even in runs where its changes did.
            EXPECT_EQ(col(id, "recording_index"), "1") << label;
            EXPECT_EQ(col(id, "video_codec"), "NULL") << label;
        }
    }
}

TEST_F(TraceWriter, BytesUploadedStopsAtAFinishedUpload) {
    // Each row's id is its upload status, seeded after a finished write and registration, so one
    // batch covers four upload states.
    for (const char* up : {"pending", "uploading", "uploaded", "failed"}) seed_trace(up, 1, "written", "registered", up);
    std::vector<TraceEvent> batch;
    for (const char* up : {"pending", "uploading", "uploaded", "failed"}) {
        auto e = ev(up);
        e.bytes_uploaded = 1234;
        batch.push_back(e);
    }
    ASSERT_TRUE(write(batch));
    EXPECT_EQ(col("pending", "bytes_uploaded"), "1234");
    EXPECT_EQ(col("uploading", "bytes_uploaded"), "1234");
    // uploaded and failed keep 0: an upload that has finished, with or without success, takes no
    // more progress.
    EXPECT_EQ(col("uploaded", "bytes_uploaded"), "0");
    EXPECT_EQ(col("failed", "bytes_uploaded"), "0");
}

TEST_F(TraceWriter, FlushAcknowledgesAfterTheWrite) {
    auto [writer, handle] = spawn_quiet();
    send_trace_created(writer, "t", 3, "json", std::string("imu"));
    send_trace_event(writer, TraceEvent{.trace_id = "t", .write_status = TraceWriteStatus::Writing, .bytes_written = 4});
    // Reading right after the awaited flush relies on the reply coming only after the batch has
    // been written.
    run([&]() -> Task<void> { co_await request_flush(writer); });
    EXPECT_EQ(col("t", "write_status"), "writing");
    EXPECT_EQ(col("t", "data_type_name"), "imu");
    // The failure reports 8 bytes; it and the upload progress fold into one pending record before
    // the second flush.
    send_trace_failed(writer, "t", 8);
    send_bytes_uploaded(writer, "t", 2);
    run([&]() -> Task<void> { co_await request_flush(writer); });
    EXPECT_EQ(col("t", "write_status"), "failed");
    EXPECT_EQ(col("t", "bytes_written"), "8");
    EXPECT_EQ(col("t", "bytes_uploaded"), "2");
    // The handle is moved into the coroutine so shutdown can consume it; writer stays usable for
    // sending afterwards.
    run([&, h = std::move(handle)]() mutable -> Task<void> { co_await std::move(h).shutdown(); });
    // After the writer ended, sends are dropped and requests return at once.
    send_trace_created(writer, "late", 3, std::nullopt, std::nullopt);
    run([&]() -> Task<void> { co_await request_flush(writer); });
    EXPECT_EQ(col("late", "trace_id"), "NULL");
}

TEST_F(TraceWriter, The512thPendingTraceFlushesAtOnce) {
    auto [writer, handle] = spawn_quiet();
    // 511 distinct ids stay one short of the flush threshold.
    for (int i = 0; i < 511; ++i) send_trace_created(writer, "t" + std::to_string(i), 1, std::nullopt, std::nullopt);
    send_trace_event(writer, TraceEvent{.trace_id = "t0", .bytes_written = 1});  // one of the 511
    // A discard is acknowledged in queue order and never flushes, so after
    // its reply every earlier event has been handled.
    run([&]() -> Task<void> { co_await request_discard_recording(writer, 999); });
    // Nothing has been written yet: t0's update folded into its creation, so 511 records are
    // pending, and the hour-long tick never fires.
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM traces"), 0);
    send_trace_created(writer, "t511", 1, std::nullopt, std::nullopt);
    run([&]() -> Task<void> { co_await request_discard_recording(writer, 999); });
    // The 512th distinct record makes the writer write all 512 at once. Recording 999 matches no
    // creation, so the discards removed nothing.
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM traces"), 512);
    EXPECT_EQ(col("t0", "bytes_written"), "1");
    run([&, h = std::move(handle)]() mutable -> Task<void> { co_await std::move(h).shutdown(); });
}

TEST_F(TraceWriter, DiscardDropsPendingCreationsOfTheRecording) {
    seed_trace("stored", 5, "writing");
    auto [writer, handle] = spawn_quiet();
    send_trace_created(writer, "new5", 5, std::nullopt, std::nullopt);
    send_trace_created(writer, "new6", 6, std::nullopt, std::nullopt);
    send_trace_event(writer, TraceEvent{.trace_id = "stored", .bytes_written = 77});
    run([&]() -> Task<void> { co_await request_discard_recording(writer, 5); });
    run([&]() -> Task<void> { co_await request_flush(writer); });
    EXPECT_EQ(col("new5", "trace_id"), "NULL");
    EXPECT_EQ(col("new6", "trace_id"), "new6");
    // The update for stored survives although its row belongs to recording 5. Its pending record
    // carries no creation, so the discard has no recording to match it by.
    EXPECT_EQ(col("stored", "bytes_written"), "77");
    run([&, h = std::move(handle)]() mutable -> Task<void> { co_await std::move(h).shutdown(); });
}

TEST_F(TraceWriter, ShutdownWritesEverythingQueuedBeforeItReplies) {
    auto [writer, handle] = spawn_quiet();
    // The ids s0 to s699 reach 512 distinct pending records partway through the loop, so a
    // threshold write happens while sends go on, and shutdown must still write what follows.
    for (int i = 0; i < 2000; ++i) {
        std::string id = "s" + std::to_string(i % 700);
        if (i < 700) send_trace_created(writer, id, 2, std::nullopt, std::nullopt);
        send_trace_event(writer, TraceEvent{.trace_id = id, .bytes_written = i});
    }
    run([&, h = std::move(handle)]() mutable -> Task<void> { co_await std::move(h).shutdown(); });
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM traces"), 700);
    // s0 received bytes_written 0, 700 and 1400, and the last one wins. s699 received 699 and
    // 1399, since 2099 lies past the loop.
    EXPECT_EQ(col("s0", "bytes_written"), "1400");
    EXPECT_EQ(col("s699", "bytes_written"), "1399");
}

TEST_F(TraceWriter, AFailedFlushKeepsTheBatchForTheNextOne) {
    log::ScopedCapture cap;
    refuse_inserts();
    auto [writer, handle] = spawn_quiet();
    send_trace_created(writer, "a", 1, std::nullopt, std::nullopt);
    // This flush fails on the trigger, yet the request still returns, and the record for a goes
    // back to pending.
    run([&]() -> Task<void> { co_await request_flush(writer); });
    send_trace_created(writer, "b", 1, std::nullopt, std::nullopt);
    // The new update for a folds into the re-queued record, so the next failure reports 2 rows,
    // not 3.
    send_trace_event(writer, TraceEvent{.trace_id = "a", .write_status = TraceWriteStatus::Writing});
    run([&]() -> Task<void> { co_await request_flush(writer); });
    std::vector<std::string> rows;
    for (const auto& e : cap.log().events())
        if (e.message == "trace-writer batch flush failed; re-queueing batch for retry") {
            EXPECT_EQ(e.level, log::Level::Warn);
            EXPECT_EQ(e.target, "vessard::state::trace_event_database_writer");
            EXPECT_NE(e.field("error").value_or("").find("refused"), std::string::npos);
            rows.push_back(e.field("rows").value_or("?"));
        }
    // rows counts the pending records of each attempt: first a alone, then a and b.
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM traces"), 0);

    sql("DROP TRIGGER refuse");
    run([&]() -> Task<void> { co_await request_flush(writer); });
    // a reads writing, so its kept creation and the newer status were written together; b, created
    // only, gets the insert's default status.
    EXPECT_EQ(col("a", "write_status"), "writing");
    EXPECT_EQ(col("b", "write_status"), "initializing");
    run([&, h = std::move(handle)]() mutable -> Task<void> { co_await std::move(h).shutdown(); });
}

TEST_F(TraceWriter, AFailingFinalFlushIsRetriedThenReportedByTraceId) {
    log::ScopedCapture cap;
    refuse_inserts();
    TraceWriterSettings s;
    s.final_flush_attempts = 3;
    s.final_flush_retry_delay = std::chrono::milliseconds(5);
    auto [writer, handle] = spawn_quiet(s);
    // t2 is sent before t1, yet the report below lists t1 first.
    send_trace_created(writer, "t2", 1, std::nullopt, std::nullopt);
    send_trace_created(writer, "t1", 1, std::nullopt, std::nullopt);
    // Shutdown still completes after every final attempt has failed.
    run([&, h = std::move(handle)]() mutable -> Task<void> { co_await std::move(h).shutdown(); });
    int warns = 0;
    for (const auto& e : cap.log().events())
        if (e.message == "trace-writer batch flush failed; re-queueing batch for retry") ++warns;
    // There are exactly three warnings, one per final attempt, because the quiet tick causes no
    // earlier flush.
    EXPECT_EQ(warns, 3);
    auto err = cap.log().find("trace-writer final flush failed; pending trace changes are lost");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->level, log::Level::Error);
    EXPECT_EQ(err->field("trace_ids"), "t1,t2");
    EXPECT_EQ(err->field("rows"), "2");
}

TEST_F(TraceWriter, AFinalFlushThatRecoversWritesEverything) {
    log::ScopedCapture cap;
    refuse_inserts();
    TraceWriterSettings s;
    s.final_flush_attempts = 6;
    // 50 ms between attempts gives the healer, which polls every 2 ms, time to drop the trigger
    // before the six attempts run out.
    s.final_flush_retry_delay = std::chrono::milliseconds(50);
    auto [writer, handle] = spawn_quiet(s);
    send_trace_created(writer, "t", 1, std::nullopt, std::nullopt);
    send_trace_event(writer, TraceEvent{.trace_id = "t", .write_status = TraceWriteStatus::Written, .bytes_written = 3});
    std::thread healer([&] {
        // Heal the database once the first final attempt has failed.
        for (int i = 0; i < 500 && !cap.log().contains("trace-writer batch flush failed; re-queueing batch for retry");
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Opens its own connection to the same database file, outside the store, while the test
        // thread waits in shutdown.
        auto db = sqlite::Database::open(db_path, sqlite::OpenOptions{});
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE((*db)->exec("DROP TRIGGER refuse").has_value());
    });
    run([&, h = std::move(handle)]() mutable -> Task<void> { co_await std::move(h).shutdown(); });
    healer.join();
    // No loss report: a later attempt succeeded and wrote the created row already in written with
    // its 3 bytes.
    EXPECT_FALSE(cap.log().contains("trace-writer final flush failed; pending trace changes are lost"));
    EXPECT_EQ(col("t", "write_status"), "written");
    EXPECT_EQ(col("t", "bytes_written"), "3");
}

}  // namespace

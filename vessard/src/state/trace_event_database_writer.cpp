#include "vessard/src/state/trace_event_database_writer.hpp"

#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard/src/state/ops_support.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

namespace vessard::state {

namespace log = vessard_shared::log;
using runtime::Task;
using sqlite::Database;
using sqlite::DbResult;

namespace {

constexpr std::string_view kTarget = "vessard::state::trace_event_database_writer";

constexpr std::string_view kInsertSql =
    "INSERT INTO traces (trace_id, recording_index, write_status, data_type, data_type_name, video_codec, "
    "created_at, last_updated) VALUES (?1, ?2, ?3, ?4, ?5, ?7, ?6, ?6) ON CONFLICT(trace_id) DO NOTHING";

// The changes of one event: ?1 write_status, ?2 bytes_written, ?3
// total_bytes, ?4 error_code, ?5 error_message, ?6 now, ?7 trace_id.
#define VESSARD_TRACE_CHANGES                                                                          \
    "write_status = COALESCE(?1, write_status), bytes_written = COALESCE(?2, bytes_written), "        \
    "total_bytes = COALESCE(?3, total_bytes), error_code = COALESCE(?4, error_code), error_message = " \
    "COALESCE(?5, error_message), last_updated = ?6"
// A failed status is stored over anything but written; a written status over
// anything but failed; anything else only while the trace is unfinished.
#define VESSARD_GUARD_FAILED "write_status != 'written'"
#define VESSARD_GUARD_WRITTEN "write_status != 'failed'"
#define VESSARD_GUARD_OTHER "write_status NOT IN ('written', 'failed')"

#define VESSARD_TRACE_UPDATE "UPDATE traces SET " VESSARD_TRACE_CHANGES " WHERE trace_id = ?7 AND "
constexpr std::string_view kUpdateFailedSql = VESSARD_TRACE_UPDATE VESSARD_GUARD_FAILED;
constexpr std::string_view kUpdateWrittenSql = VESSARD_TRACE_UPDATE VESSARD_GUARD_WRITTEN;
constexpr std::string_view kUpdateOtherSql = VESSARD_TRACE_UPDATE VESSARD_GUARD_OTHER;

// The creation and the changes of a trace in one statement: a new row is
// inserted as the insert above followed by the update would leave it (the
// update's guard always passes on a new row); on an existing row the insert
// does nothing and the update applies under its guard, as before. Further
// parameters: ?8 recording_index, ?9 the initial write_status, ?10
// data_type, ?11 data_type_name, ?12 video_codec.
#define VESSARD_TRACE_UPSERT                                                                                        \
    "INSERT INTO traces (trace_id, recording_index, write_status, data_type, data_type_name, video_codec, "        \
    "bytes_written, total_bytes, error_code, error_message, created_at, last_updated) VALUES (?7, ?8, COALESCE(?1, " \
    "?9), ?10, ?11, ?12, COALESCE(?2, 0), COALESCE(?3, 0), ?4, ?5, ?6, ?6) ON CONFLICT(trace_id) DO UPDATE SET "     \
    VESSARD_TRACE_CHANGES " WHERE "
constexpr std::string_view kUpsertFailedSql = VESSARD_TRACE_UPSERT VESSARD_GUARD_FAILED;
constexpr std::string_view kUpsertWrittenSql = VESSARD_TRACE_UPSERT VESSARD_GUARD_WRITTEN;
constexpr std::string_view kUpsertOtherSql = VESSARD_TRACE_UPSERT VESSARD_GUARD_OTHER;
#undef VESSARD_TRACE_UPSERT
#undef VESSARD_TRACE_UPDATE
#undef VESSARD_GUARD_OTHER
#undef VESSARD_GUARD_WRITTEN
#undef VESSARD_GUARD_FAILED
#undef VESSARD_TRACE_CHANGES

constexpr std::string_view kBytesUploadedSql =
    "UPDATE traces SET bytes_uploaded = ?1, last_updated = ?2 WHERE trace_id = ?3 AND upload_status NOT IN "
    "('uploaded', 'failed')";

bool has_row_update(const TraceEvent& e) {
    return e.write_status || e.bytes_written || e.total_bytes || e.error_code || e.error_message;
}

// Folds `event` into `record` of the same trace: the first new_trace wins;
// every other present field replaces the record's value.
void merge_trace_event_into(TraceEvent& record, TraceEvent event) {
    if (!record.new_trace && event.new_trace) record.new_trace = std::move(event.new_trace);
    if (event.write_status) record.write_status = event.write_status;
    if (event.bytes_written) record.bytes_written = event.bytes_written;
    if (event.total_bytes) record.total_bytes = event.total_bytes;
    if (event.bytes_uploaded) record.bytes_uploaded = event.bytes_uploaded;
    if (event.error_code) record.error_code = event.error_code;
    if (event.error_message) record.error_message = std::move(event.error_message);
}

// Takes the whole pending map as one batch (shared, so that a connection job
// can own it), leaving the map empty.
std::shared_ptr<std::vector<TraceEvent>> take_batch(PendingTraceEvents& pending) {
    auto batch = std::make_shared<std::vector<TraceEvent>>();
    batch->reserve(pending.size());
    for (auto& entry : pending) batch->push_back(std::move(entry.second));
    pending.clear();
    return batch;
}

// A failed batch goes back into the map, under anything that arrived since
// (which may be newer changes of the same traces while it was written).
void requeue_batch(PendingTraceEvents& pending, std::vector<TraceEvent>& batch, const std::string& error) {
    log::warn(kTarget, "trace-writer batch flush failed; re-queueing batch for retry",
              {{"error", error}, {"rows", batch.size()}});
    for (auto& event : batch) {
        auto it = pending.find(event.trace_id);
        if (it == pending.end()) {
            std::string id = event.trace_id;
            pending.emplace(std::move(id), std::move(event));
            continue;
        }
        TraceEvent newer = std::move(it->second);
        it->second = std::move(event);
        merge_trace_event_into(it->second, std::move(newer));
    }
}

// The job owning a batch, so that the batch stays valid even if the task
// that started it is cancelled while the connection works.
Task<StoreResult<void>> write_batch(const SqliteStateStore& store, std::shared_ptr<std::vector<TraceEvent>> batch) {
    // (Named, not a temporary of the co_await: GCC 12 may destroy such
    // temporaries twice.)
    auto job = [batch](Database& db) { return write_trace_event_batch(db, *batch); };
    auto write = store.with_writer(std::move(job));
    co_return co_await std::move(write);
}

// A batch being written while the writer task goes on taking messages: the
// database work overlaps the folding of the next changes. At most one is in
// flight, so batches are written in order.
struct InFlightWrite {
    std::shared_ptr<std::vector<TraceEvent>> batch;
    runtime::JoinHandle<StoreResult<void>> write;
};

// Waits for the batch in flight, if any; a failed one goes back into the map.
Task<void> settle_write(std::optional<InFlightWrite>& in_flight, PendingTraceEvents& pending) {
    if (!in_flight) co_return;
    InFlightWrite w = std::move(*in_flight);
    in_flight.reset();
    auto joined = co_await w.write.join();
    if (!joined) {
        requeue_batch(pending, *w.batch, joined.error().display());
    } else if (!*joined) {
        requeue_batch(pending, *w.batch, joined->error().display());
    }
}

// Starts writing the whole pending map (after the batch in flight).
Task<void> start_write(std::optional<InFlightWrite>& in_flight, PendingTraceEvents& pending,
                       const SqliteStateStore& store) {
    co_await settle_write(in_flight, pending);
    if (pending.empty()) co_return;
    auto batch = take_batch(pending);
    auto write = runtime::spawn([store, batch]() { return write_batch(store, batch); });
    in_flight.emplace(InFlightWrite{std::move(batch), std::move(write)});
}

// One flush attempt of the whole pending map. On failure the WARN is logged,
// the batch goes back into the map and the error is returned.
Task<std::optional<StateStoreError>> flush_trace_event_batch(PendingTraceEvents& pending,
                                                             const SqliteStateStore& store) {
    if (pending.empty()) co_return std::nullopt;
    auto batch = take_batch(pending);
    auto write = write_batch(store, batch);
    auto written = co_await std::move(write);
    if (written) co_return std::nullopt;
    requeue_batch(pending, *batch, written.error().display());
    co_return std::optional<StateStoreError>(written.error());
}

// The final flush gave up: the records are dropped, naming every trace.
void report_lost_batch(PendingTraceEvents& pending, const StateStoreError& error, unsigned attempts) {
    std::vector<std::string> ids;
    ids.reserve(pending.size());
    for (const auto& entry : pending) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    log::error(kTarget, "trace-writer final flush failed; pending trace changes are lost",
               {{"error", error.display()},
                {"attempts", attempts},
                {"rows", ids.size()},
                {"trace_ids", fmt::format("{}", fmt::join(ids, ","))}});
    pending.clear();
}

// The flush when the writer stops. A failure is retried a bounded number of
// times (with growing pauses): giving up loses a finished trace's "written",
// and the next start-up would then purge its whole recording as partial.
Task<void> final_flush(PendingTraceEvents& pending, const SqliteStateStore& store,
                       const TraceWriterSettings& settings) {
    auto delay = settings.final_flush_retry_delay;
    const unsigned attempts = std::max(1u, settings.final_flush_attempts);
    std::optional<StateStoreError> last;
    for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
        last = co_await flush_trace_event_batch(pending, store);
        if (!last) co_return;
        if (attempt < attempts) {
            co_await runtime::sleep_for(delay);
            delay *= 2;
        }
    }
    report_lost_batch(pending, *last, attempts);
}

void ack(AckSender& reply) { (void)reply.send(std::monostate{}); }

// Messages taken from the queue at once at most.
constexpr std::size_t kTakeAtOnce = 256;

}  // namespace

// --- sending ------------------------------------------------------------------

std::expected<void, TraceWriterMessage> TraceEventWriter::send(TraceWriterMessage message) const {
    auto r = tx_.send(std::move(message));
    if (!r) return std::unexpected(std::move(r.error().value));
    return {};
}

void send_trace_event(const TraceEventWriter& writer, TraceEvent event) {
    (void)writer.send(TraceWriterMessage::Event{std::move(event)});
}

void send_trace_created(const TraceEventWriter& writer, std::string_view trace_id, std::int64_t recording_index,
                        std::optional<std::string> data_type, std::optional<std::string> data_type_name,
                        std::optional<std::string> video_codec) {
    TraceEvent e;
    e.trace_id = std::string(trace_id);
    e.new_trace = NewTrace{recording_index, std::move(data_type), std::move(data_type_name), std::move(video_codec)};
    send_trace_event(writer, std::move(e));
}

void send_trace_failed(const TraceEventWriter& writer, std::string_view trace_id, std::int64_t bytes_written) {
    TraceEvent e;
    e.trace_id = std::string(trace_id);
    e.write_status = TraceWriteStatus::Failed;
    e.bytes_written = bytes_written;
    send_trace_event(writer, std::move(e));
}

void send_bytes_uploaded(const TraceEventWriter& writer, std::string_view trace_id, std::int64_t bytes_uploaded) {
    TraceEvent e;
    e.trace_id = std::string(trace_id);
    e.bytes_uploaded = bytes_uploaded;
    send_trace_event(writer, std::move(e));
}

namespace {
// Waits for an acknowledgement; a dropped slot ends the wait as well.
Task<void> await_ack(std::optional<AckReceiver> rx) {
    if (rx) (void)co_await rx->recv();
}
}  // namespace

// The request is sent at the call, before the returned task first runs.
Task<void> request_discard_recording(const TraceEventWriter& writer, std::int64_t recording_index) {
    auto [tx, rx] = ack_channel();
    if (!writer.send(TraceWriterMessage::DiscardRecording{recording_index, std::move(tx)})) return await_ack(std::nullopt);
    return await_ack(std::move(rx));
}

Task<void> request_flush(const TraceEventWriter& writer) {
    auto [tx, rx] = ack_channel();
    if (!writer.send(TraceWriterMessage::Flush{std::move(tx)})) return await_ack(std::nullopt);
    return await_ack(std::move(rx));
}

Task<void> TraceWriterHandle::shutdown() && {
    return [](TraceEventWriter sender, runtime::JoinHandle<void> task) -> Task<void> {
        auto [tx, rx] = ack_channel();
        if (sender.send(TraceWriterMessage::Shutdown{std::move(tx)})) (void)co_await rx.recv();
        auto joined = co_await task.join();
        if (!joined)
            log::warn(kTarget, "trace-writer task join failed during shutdown", {{"error", joined.error().debug()}});
    }(std::move(sender_), std::move(task_));
}

// --- the task ---------------------------------------------------------------

std::pair<TraceEventWriter, TraceWriterHandle> spawn_trace_event_database_writer(SqliteStateStore store) {
    return spawn_trace_event_database_writer(std::move(store), TraceWriterSettings{});
}

std::pair<TraceEventWriter, TraceWriterHandle> spawn_trace_event_database_writer(SqliteStateStore store,
                                                                                 TraceWriterSettings settings) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<TraceWriterMessage>();
    auto task = runtime::spawn([rx = std::move(rx), store = std::move(store), settings]() mutable -> Task<void> {
        return run_trace_event_database_writer(std::move(rx), std::move(store), settings);
    });
    TraceEventWriter writer(tx);
    return {writer, TraceWriterHandle(TraceEventWriter(std::move(tx)), std::move(task))};
}

Task<void> run_trace_event_database_writer(runtime::mpsc::Receiver<TraceWriterMessage> rx, SqliteStateStore store) {
    return run_trace_event_database_writer(std::move(rx), std::move(store), TraceWriterSettings{});
}

Task<void> run_trace_event_database_writer(runtime::mpsc::Receiver<TraceWriterMessage> rx, SqliteStateStore store,
                                           TraceWriterSettings settings) {
    PendingTraceEvents pending;
    auto waker = runtime::make_waker();
    rx.set_waker(waker);
    // First tick at once; a late tick moves the next one 25 ms past it.
    runtime::Interval tick(settings.tick, runtime::MissedTickBehavior::Delay);
    // Messages are taken from the queue in batches (one lock for many); the
    // vector keeps its storage from batch to batch.
    std::vector<TraceWriterMessage> batch;
    std::optional<InFlightWrite> in_flight;
    for (;;) {
        if (tick.poll_tick()) {
            co_await start_write(in_flight, pending, store);
            continue;
        }
        batch.clear();
        auto taken = rx.try_recv_many(batch, kTakeAtOnce);
        if (!taken) {
            if (taken.error() == runtime::mpsc::TryRecvError::Disconnected) {
                co_await settle_write(in_flight, pending);
                co_await final_flush(pending, store, settings);
                co_return;
            }
            (void)co_await waker->notified_until(tick.deadline());
            continue;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& message = batch[i].value;
            if (auto* ev = std::get_if<TraceWriterMessage::Event>(&message)) {
                merge_trace_event(pending, std::move(ev->event));
                if (pending.size() >= settings.flush_threshold) co_await start_write(in_flight, pending, store);
            } else if (auto* discard = std::get_if<TraceWriterMessage::DiscardRecording>(&message)) {
                // A batch in flight that fails comes back first, so that the
                // discard reaches its records too.
                co_await settle_write(in_flight, pending);
                discard_recording_events(pending, discard->recording_index);
                ack(discard->reply);
            } else if (auto* flush = std::get_if<TraceWriterMessage::Flush>(&message)) {
                co_await start_write(in_flight, pending, store);
                co_await settle_write(in_flight, pending);
                ack(flush->reply);
            } else if (auto* stop = std::get_if<TraceWriterMessage::Shutdown>(&message)) {
                co_await settle_write(in_flight, pending);
                // Take what is already queued, in order, without waiting: the
                // rest of this batch, then the queue.
                std::vector<TraceWriterMessage> rest(std::make_move_iterator(batch.begin() + i + 1),
                                                     std::make_move_iterator(batch.end()));
                while (rx.try_recv_many(rest)) {
                }
                for (auto& queued : rest) {
                    auto& m = queued.value;
                    if (auto* e = std::get_if<TraceWriterMessage::Event>(&m)) {
                        merge_trace_event(pending, std::move(e->event));
                    } else if (auto* d = std::get_if<TraceWriterMessage::DiscardRecording>(&m)) {
                        discard_recording_events(pending, d->recording_index);
                        ack(d->reply);
                    } else if (auto* f = std::get_if<TraceWriterMessage::Flush>(&m)) {
                        (void)co_await flush_trace_event_batch(pending, store);
                        ack(f->reply);
                    } else if (auto* s = std::get_if<TraceWriterMessage::Shutdown>(&m)) {
                        ack(s->reply);
                    }
                }
                co_await final_flush(pending, store, settings);
                ack(stop->reply);
                co_return;
            }
        }
    }
}

// --- fold and batch ---------------------------------------------------------

void merge_trace_event(PendingTraceEvents& pending, TraceEvent event) {
    auto [it, inserted] = pending.try_emplace(event.trace_id);
    TraceEvent& record = it->second;
    if (inserted) record.trace_id = event.trace_id;
    merge_trace_event_into(record, std::move(event));
}

void discard_recording_events(PendingTraceEvents& pending, std::int64_t recording_index) {
    std::erase_if(pending, [&](const auto& entry) {
        const auto& nt = entry.second.new_trace;
        return nt && nt->recording_index == recording_index;
    });
}

namespace {

// The statements of one batch, each looked up once and reset between rows.
class BatchStatements {
public:
    enum Kind { Insert, UpsertFailed, UpsertWritten, UpsertOther, UpdateFailed, UpdateWritten, UpdateOther, Uploaded };

    explicit BatchStatements(Database& db) : db_(db) {}

    DbResult<sqlite::Statement*> get(Kind kind) {
        static constexpr std::string_view kSql[] = {kInsertSql,        kUpsertFailedSql, kUpsertWrittenSql,
                                                    kUpsertOtherSql,   kUpdateFailedSql, kUpdateWrittenSql,
                                                    kUpdateOtherSql,   kBytesUploadedSql};
        sqlite::Statement*& st = statements_[kind];
        if (st) {
            st->reset();
            return st;
        }
        auto cached = db_.cached(kSql[kind]);
        if (cached) st = *cached;
        return cached;
    }

private:
    Database& db_;
    sqlite::Statement* statements_[Uploaded + 1] = {};
};

// The guarded statement for the event's write status.
BatchStatements::Kind changes_kind(const TraceEvent& e, bool with_creation) {
    if (e.write_status == TraceWriteStatus::Failed)
        return with_creation ? BatchStatements::UpsertFailed : BatchStatements::UpdateFailed;
    if (e.write_status == TraceWriteStatus::Written)
        return with_creation ? BatchStatements::UpsertWritten : BatchStatements::UpdateWritten;
    return with_creation ? BatchStatements::UpsertOther : BatchStatements::UpdateOther;
}

// ?1 to ?7 of the update and the upsert.
void bind_changes(sqlite::Statement& st, const TraceEvent& e, const std::string& now) {
    if (e.write_status)
        st.bind(1, as_str(*e.write_status));
    else
        st.bind_null(1);
    st.bind(2, e.bytes_written).bind(3, e.total_bytes);
    if (e.error_code)
        st.bind(4, as_str(*e.error_code));
    else
        st.bind_null(4);
    st.bind(5, e.error_message).bind(6, now).bind(7, e.trace_id);
}

}  // namespace

DbResult<void> write_trace_event_batch(Database& db, const std::vector<TraceEvent>& batch) {
    if (batch.empty()) return {};
    VESSARD_TRY(tx, sqlite::Transaction::begin(db));
    const std::string now = format_timestamp(utc_now());
    BatchStatements statements(db);
    for (const auto& e : batch) {
        const bool changes = has_row_update(e);
        if (e.new_trace && changes) {
            // Creation and changes in one statement (see kUpsertOtherSql).
            VESSARD_TRY(st, statements.get(changes_kind(e, true)));
            bind_changes(*st, e, now);
            st->bind(8, e.new_trace->recording_index)
                .bind(9, as_str(TraceWriteStatus::Initializing))
                .bind(10, e.new_trace->data_type)
                .bind(11, e.new_trace->data_type_name)
                .bind(12, e.new_trace->video_codec);
            VESSARD_CHECK(st->execute());
        } else if (e.new_trace) {
            VESSARD_TRY(st, statements.get(BatchStatements::Insert));
            st->bind(1, e.trace_id)
                .bind(2, e.new_trace->recording_index)
                .bind(3, as_str(TraceWriteStatus::Initializing))
                .bind(4, e.new_trace->data_type)
                .bind(5, e.new_trace->data_type_name)
                .bind(6, now)
                .bind(7, e.new_trace->video_codec);
            VESSARD_CHECK(st->execute());
        } else if (changes) {
            VESSARD_TRY(st, statements.get(changes_kind(e, false)));
            bind_changes(*st, e, now);
            VESSARD_CHECK(st->execute());
        }
        if (e.bytes_uploaded) {
            VESSARD_TRY(st, statements.get(BatchStatements::Uploaded));
            st->bind(1, *e.bytes_uploaded).bind(2, now).bind(3, e.trace_id);
            VESSARD_CHECK(st->execute());
        }
    }
    VESSARD_CHECK(tx.commit());
    return {};
}

}  // namespace vessard::state

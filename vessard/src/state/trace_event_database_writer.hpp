// The trace-event database writer: the batched path by which trace actors,
// video encoders and upload transfers record a trace's progress (row
// creation, write status, byte counts, error).
//
//   auto [writer, handle] = spawn_trace_event_database_writer(store);
//   send_trace_created(writer, id, recording_index, "json", std::nullopt);
//   send_trace_event(writer, TraceEvent{.trace_id = id, .write_status = TraceWriteStatus::Writing});
//   co_await request_flush(writer);       // everything sent before is written (or tried)
//   co_await std::move(handle).shutdown();
//
// Sending never waits. One writer task folds all changes of a trace into one
// pending record and writes the records of all traces in one transaction every
// 25 ms, at once when 512 traces are pending, on Flush and when it stops. The
// statements guard terminal write states (see the .cpp).
#pragma once

#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/oneshot.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/sqlite.hpp"
#include "vessard/src/state/status.hpp"
#include "vessard/src/state/store.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vessard::state {

// The creation part of a trace event.
struct NewTrace {
    std::int64_t recording_index = 0;
    std::optional<std::string> data_type;
    std::optional<std::string> data_type_name;
    // The encode mode of a video trace, fixed when the trace starts.
    std::optional<std::string> video_codec;

    bool operator==(const NewTrace&) const = default;
};

// One change of one trace; an absent field leaves its column as it is.
struct TraceEvent {
    std::string trace_id;
    std::optional<NewTrace> new_trace;
    std::optional<TraceWriteStatus> write_status;
    std::optional<std::int64_t> bytes_written;
    std::optional<std::int64_t> total_bytes;
    std::optional<std::int64_t> bytes_uploaded;
    std::optional<TraceErrorCode> error_code;
    std::optional<std::string> error_message;

    bool operator==(const TraceEvent&) const = default;
};

// Acknowledgement slots carry no value; a requester that has gone away is
// not an error.
using AckSender = runtime::oneshot::Sender<std::monostate>;
using AckReceiver = runtime::oneshot::Receiver<std::monostate>;
inline std::pair<AckSender, AckReceiver> ack_channel() { return runtime::oneshot::channel<std::monostate>(); }

// The item of the writer's queue.
struct TraceWriterMessage {
    struct Event {
        TraceEvent event;
    };
    struct DiscardRecording {
        std::int64_t recording_index = 0;
        AckSender reply;
    };
    struct Flush {
        AckSender reply;
    };
    struct Shutdown {
        AckSender reply;
    };
    using Variant = std::variant<Event, DiscardRecording, Flush, Shutdown>;

    TraceWriterMessage(Event v) : value(std::move(v)) {}
    TraceWriterMessage(DiscardRecording v) : value(std::move(v)) {}
    TraceWriterMessage(Flush v) : value(std::move(v)) {}
    TraceWriterMessage(Shutdown v) : value(std::move(v)) {}

    Variant value;
};

// Cloneable sending handle of the writer's unbounded queue.
class TraceEventWriter {
public:
    explicit TraceEventWriter(runtime::mpsc::UnboundedSender<TraceWriterMessage> tx) : tx_(std::move(tx)) {}

    // Never waits; gives the message back when the writer task has ended.
    std::expected<void, TraceWriterMessage> send(TraceWriterMessage message) const;
    bool is_closed() const { return tx_.is_closed(); }

private:
    runtime::mpsc::UnboundedSender<TraceWriterMessage> tx_;
};

// Enqueues Event(event); dropped silently once the writer has ended.
void send_trace_event(const TraceEventWriter& writer, TraceEvent event);
// new_trace only.
void send_trace_created(const TraceEventWriter& writer, std::string_view trace_id, std::int64_t recording_index,
                        std::optional<std::string> data_type, std::optional<std::string> data_type_name,
                        std::optional<std::string> video_codec = std::nullopt);
// write_status failed and bytes_written.
void send_trace_failed(const TraceEventWriter& writer, std::string_view trace_id, std::int64_t bytes_written);
// bytes_uploaded only.
void send_bytes_uploaded(const TraceEventWriter& writer, std::string_view trace_id, std::int64_t bytes_uploaded);

// Requests with acknowledgement: send, then wait for the reply with no time
// limit. When the writer has ended the wait ends at once. The caller carries
// on in both cases.
Task<void> request_discard_recording(const TraceEventWriter& writer, std::int64_t recording_index);
Task<void> request_flush(const TraceEventWriter& writer);

// The run step's handle: one more sender and the writer task's join handle.
class TraceWriterHandle {
public:
    TraceWriterHandle(TraceEventWriter sender, runtime::JoinHandle<void> task)
        : sender_(std::move(sender)), task_(std::move(task)) {}
    TraceWriterHandle(TraceWriterHandle&&) = default;
    TraceWriterHandle& operator=(TraceWriterHandle&&) = default;

    // Sends Shutdown and waits for its reply (skipped when the writer has
    // already ended), then joins the task; a failed join logs WARN
    // "trace-writer task join failed during shutdown".
    Task<void> shutdown() &&;

    const TraceEventWriter& sender() const { return sender_; }

private:
    TraceEventWriter sender_;
    runtime::JoinHandle<void> task_;
};

// Creates the queue and spawns run_trace_event_database_writer on the
// current runtime.
std::pair<TraceEventWriter, TraceWriterHandle> spawn_trace_event_database_writer(SqliteStateStore store);

// Tuning of the writer task (defaults as the daemon uses them).
struct TraceWriterSettings {
    std::chrono::milliseconds tick{25};
    std::size_t flush_threshold = 512;
    // Attempts of the final flush (at Shutdown or queue close) before the
    // pending records are given up, and the pause before the first retry
    // (doubled each time).
    unsigned final_flush_attempts = 5;
    std::chrono::milliseconds final_flush_retry_delay{100};
};

Task<void> run_trace_event_database_writer(runtime::mpsc::Receiver<TraceWriterMessage> rx, SqliteStateStore store);
Task<void> run_trace_event_database_writer(runtime::mpsc::Receiver<TraceWriterMessage> rx, SqliteStateStore store,
                                           TraceWriterSettings settings);
std::pair<TraceEventWriter, TraceWriterHandle> spawn_trace_event_database_writer(SqliteStateStore store,
                                                                                 TraceWriterSettings settings);

// --- the pieces of the task, for direct use and tests ---

// trace_id -> folded record (no order).
using PendingTraceEvents = std::unordered_map<std::string, TraceEvent>;

// Folds `event` into the pending map: the first new_trace wins; every other
// present field replaces the record's value.
void merge_trace_event(PendingTraceEvents& pending, TraceEvent event);
// Drops every record whose new_trace names `recording_index`.
void discard_recording_events(PendingTraceEvents& pending, std::int64_t recording_index);
// Writes one batch in one transaction with one timestamp (no-op when empty).
sqlite::DbResult<void> write_trace_event_batch(sqlite::Database& db, const std::vector<TraceEvent>& batch);

}  // namespace vessard::state

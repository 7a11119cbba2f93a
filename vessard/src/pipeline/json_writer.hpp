// JSON trace files.
//
// Streamed JSON traces are written by one operating-system thread,
// "json-trace-writer", that owns the open `trace.json` of every JSON trace and
// works off an unbounded command queue fed by the trace actors (Open, Append,
// Finish, Discard). A video trace's `trace.json` is instead written in one go
// by `write_trace_json` on the blocking pool at finalisation.
//
// File format: compact JSON, "[" elements separated by "," "]", exactly "[]"
// when empty. An appended payload that is exactly one JSON value (RFC 8259,
// surrounding space/tab/LF/CR allowed) is copied byte for byte; anything else
// becomes {"timestamp_ns":<ts>,"payload_len":<len>} with the warning
// "non-JSON scalar payload; storing length only (raw bytes discarded)".
#pragma once

#include "vessard/src/pipeline/trace_errors.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/oneshot.hpp"
#include "vessard/src/runtime/task.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace vessard::pipeline {

inline constexpr const char* kJsonWriterTarget = "vessard::pipeline::json_writer";
inline constexpr const char* kTraceJsonFile = "trace.json";

using JsonFinishResult = std::expected<std::uint64_t, TraceFileError>;

class JsonWriterBacklog;

// A reservation of backlog bytes, given back when it is destroyed (with the
// command that carries it, once the writer thread has handled or dropped it).
class JsonBacklogCredit {
public:
    JsonBacklogCredit() = default;
    JsonBacklogCredit(std::shared_ptr<JsonWriterBacklog> owner, std::size_t bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}
    JsonBacklogCredit(JsonBacklogCredit&& o) noexcept : owner_(std::move(o.owner_)), bytes_(std::exchange(o.bytes_, 0)) {}
    JsonBacklogCredit& operator=(JsonBacklogCredit&& o) noexcept;
    JsonBacklogCredit(const JsonBacklogCredit&) = delete;
    JsonBacklogCredit& operator=(const JsonBacklogCredit&) = delete;
    ~JsonBacklogCredit() { release(); }

    void release();
    std::size_t bytes() const { return owner_ ? bytes_ : 0; }

private:
    std::shared_ptr<JsonWriterBacklog> owner_;
    std::size_t bytes_ = 0;
};

// The bytes of appends queued for the writer thread and not yet handled by it.
// Trace actors reserve before they append, so a writer that cannot keep up
// (a slow disk) holds the actors up, and through their bounded inboxes the
// dispatcher, the listener and finally the producers, instead of the queue
// growing without bound.
class JsonWriterBacklog : public std::enable_shared_from_this<JsonWriterBacklog> {
public:
    static constexpr std::size_t kDefaultLimit = 8 * 1024 * 1024;
    // Charged per append on top of its payload (the command and its trace id).
    static constexpr std::size_t kAppendOverhead = 128;

    static std::shared_ptr<JsonWriterBacklog> create(std::size_t limit = kDefaultLimit) {
        return std::shared_ptr<JsonWriterBacklog>(new JsonWriterBacklog(limit));
    }

    // Waits until `bytes` fit under the limit; a reservation larger than the
    // limit waits until nothing else is queued.
    runtime::Task<JsonBacklogCredit> reserve(std::size_t bytes);
    std::size_t queued() const;
    std::size_t limit() const { return limit_; }

private:
    friend class JsonBacklogCredit;
    explicit JsonWriterBacklog(std::size_t limit) : limit_(limit) {}
    void give_back(std::size_t bytes);

    mutable std::mutex mutex_;
    std::size_t queued_ = 0;
    const std::size_t limit_;
    runtime::Waker waker_ = runtime::make_waker();
};

struct JsonWriterOpen {
    std::string trace_id;
    std::filesystem::path root;  // the recordings root: trusted
    std::filesystem::path dir;   // the trace directory below it
};
struct JsonWriterAppend {
    std::string trace_id;
    std::vector<std::uint8_t> payload;
    std::int64_t timestamp_ns = 0;
    JsonBacklogCredit credit;  // given back once the command is handled
};
struct JsonWriterFinish {
    std::string trace_id;
    runtime::oneshot::Sender<JsonFinishResult> reply;
};
struct JsonWriterDiscard {
    std::string trace_id;
};

// Open | Append | Finish | Discard.
using JsonWriterCommand = std::variant<JsonWriterOpen, JsonWriterAppend, JsonWriterFinish, JsonWriterDiscard>;
using JsonWriterSender = runtime::mpsc::UnboundedSender<JsonWriterCommand>;
using JsonWriterReceiver = runtime::mpsc::Receiver<JsonWriterCommand>;

// Creates the queue and starts the "json-trace-writer" thread serving it. The
// thread ends once every sender is gone. A refused thread is a panic with the
// text "spawn json-trace-writer thread: <system error>". The daemon keeps the
// thread without joining it (detach it or keep the object alive).
std::pair<JsonWriterSender, std::thread> spawn_json_trace_writer();

// The thread's body; returns when every sender is gone (closing every writer
// still open, without its closing bracket).
void run_json_trace_writer(JsonWriterReceiver commands);

// Sends Open / Append; a closed queue drops the command. The trace directory
// `dir` lies below `root` (see TraceJsonWriter::open).
void open_json_trace(const JsonWriterSender& tx, const std::string& trace_id, std::filesystem::path root,
                     std::filesystem::path dir);
void append_json_frame(const JsonWriterSender& tx, const std::string& trace_id, std::vector<std::uint8_t> payload,
                       std::int64_t timestamp_ns, JsonBacklogCredit credit = {});
// Sends Discard; a closed queue drops the command.
void discard_json_trace(const JsonWriterSender& tx, const std::string& trace_id);

// Sends Finish and awaits the reply: the size of the finished file, or the
// error. A closed queue or a dropped reply gives Write with the path
// "<json-trace-writer>" and the text "json trace writer thread stopped".
runtime::Task<JsonFinishResult> finish_json_trace(const JsonWriterSender& tx, const std::string& trace_id);

// True when `bytes` is exactly one JSON value (RFC 8259, no extensions),
// optionally surrounded by space, tab, LF and CR. Validates without parsing
// into a tree.
bool is_single_json_value(std::span<const std::uint8_t> bytes);

// One open JSON trace file: elements collect in `pending` (capacity 64 KiB)
// and are handed to the file (behind an 8 KiB buffer) once 4 MiB have
// gathered, and at finish. An element at least as large as `pending`'s
// capacity is handed to the file at once, after what is pending.
class TraceJsonWriter {
public:
    static constexpr std::size_t kPendingCapacity = 65'536;
    static constexpr std::size_t kFlushThreshold = 4'194'304;
    static constexpr std::size_t kFileBufferSize = 8'192;

    // Creates `dir` (and the directories between it and `root`) and
    // truncates `<dir>/trace.json`. Below `root` every directory is created
    // and opened one at a time without following links: a link where a
    // directory is expected is the Open error (with the trace directory's
    // path) "... is a symbolic link where a directory is expected (not followed)".
    static std::expected<TraceJsonWriter, TraceFileError> open(const std::filesystem::path& root,
                                                               const std::filesystem::path& dir);

    TraceJsonWriter(TraceJsonWriter&& o) noexcept;
    TraceJsonWriter& operator=(TraceJsonWriter&& o) noexcept;
    TraceJsonWriter(const TraceJsonWriter&) = delete;
    TraceJsonWriter& operator=(const TraceJsonWriter&) = delete;
    // Closing without finish: the file buffer is written out, `pending` and
    // the closing bracket are not (the file stays incomplete).
    ~TraceJsonWriter();

    std::expected<void, TraceFileError> append_raw(std::span<const std::uint8_t> bytes);
    std::expected<void, TraceFileError> append_value(const nlohmann::ordered_json& value);
    // Closes the array, writes everything out and closes the file; the
    // total bytes written (the file's size).
    std::expected<std::uint64_t, TraceFileError> finish() &&;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t bytes_written() const { return bytes_written_; }
    std::size_t pending_bytes() const { return pending_.size(); }

private:
    struct File;  // descriptor behind the 8 KiB buffer
    TraceJsonWriter(std::filesystem::path path, std::unique_ptr<File> file);
    void begin_element();
    std::expected<void, TraceFileError> maybe_write_out();
    std::expected<void, TraceFileError> write_pending();

    std::filesystem::path path_;
    std::unique_ptr<File> file_;
    std::string pending_;
    std::uint64_t bytes_written_ = 0;
    bool started_ = false;
};

// Writes a video trace's `trace.json` in one go: "[" objects "]", each object
// given "frame_idx" = its position and "frame" = null. Creates `dir` below
// `root` as TraceJsonWriter::open does. The number of bytes written. Blocking.
std::expected<std::uint64_t, VideoMetadataError> write_trace_json(std::vector<nlohmann::ordered_json> frames,
                                                                  const std::filesystem::path& root,
                                                                  const std::filesystem::path& dir);

// Sets "frame" of `frame` to null (insertion order kept) and appends it.
void wrap_frame(std::vector<nlohmann::ordered_json>& frames, nlohmann::ordered_json frame);

}  // namespace vessard::pipeline

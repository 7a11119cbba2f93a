/*
 * Decodes the current row of a prepared statement into a RecordingRow or TraceRow, looking up each
 * column by name. A Reader wraps the statement and keeps only the first failure. Once a failure is
 * stored, every later read returns without touching the statement, so a decoder can call every
 * read unconditionally and check error() once at the end. Optional reads turn NULL into an empty
 * optional and reject any other storage type than the expected one. Required reads go through the
 * optional ones and treat NULL as an error. Parsed reads take text and turn it into a timestamp or
 * a status value.
 */
#include "vessard/src/state/rows.hpp"

#include <fmt/format.h>

namespace vessard::state {

namespace {

using sqlite::DbError;
using sqlite::DbResult;
using sqlite::Statement;
using sqlite::ValueType;

// Gives the SQL storage-class name used in mismatch messages; "?" is reached only for a value
// outside the five enum cases.
std::string_view type_name(ValueType t) {
    switch (t) {
        case ValueType::Integer: return "INTEGER";
        case ValueType::Float: return "REAL";
        case ValueType::Text: return "TEXT";
        case ValueType::Blob: return "BLOB";
        case ValueType::Null: return "NULL";
    }
    return "?";
}

// For example, a TEXT value in an integer column yields "mismatched types: expected INTEGER, found
// TEXT" under that column's name.
DbError mismatch(std::string_view column, std::string_view expected, ValueType found) {
    return DbError::column_decode(std::string(column),
                                  fmt::format("mismatched types: expected {}, found {}", expected, type_name(found)));
}

DbError unexpected_null(std::string_view column) {
    return DbError::column_decode(std::string(column), "unexpected NULL in a column that must hold a value");
}

// Reads one column by name into a field, recording the first failure.
class Reader {
public:
    explicit Reader(const Statement& st) : st_(st) {}

    std::optional<DbError>& error() { return error_; }

    // Returns nothing once an error is stored, without a lookup. A failed lookup becomes the
    // stored error, so an unknown column stops every read after it.
    std::optional<int> index(std::string_view column) {
        if (error_) return std::nullopt;
        auto i = st_.column_index(column);
        if (!i) {
            error_ = i.error();
            return std::nullopt;
        }
        return *i;
    }

    void opt_i64(std::string_view column, std::optional<std::int64_t>& out) {
        opt_column(column, out, ValueType::Integer, "INTEGER", [&](int i) { return st_.column_int64(i); });
    }
    // The required form reuses opt_i64 through `required`, so the type check stays in one place
    // and only the NULL case differs.
    void i64(std::string_view column, std::int64_t& out) { required(column, out, &Reader::opt_i64); }

    void opt_text(std::string_view column, std::optional<std::string>& out) {
        opt_column(column, out, ValueType::Text, "TEXT", [&](int i) { return st_.column_text(i); });
    }
    void text(std::string_view column, std::string& out) { required(column, out, &Reader::opt_text); }

    void opt_time(std::string_view column, std::optional<Timestamp>& out) {
        opt_parsed(column, out, [](const std::string& v) -> std::expected<Timestamp, std::string> {
            auto t = parse_timestamp(v);
            if (!t) return std::unexpected(fmt::format("invalid timestamp text: '{}'", v));
            return *t;
        });
    }
    // A required timestamp still goes through text parsing, so a NULL fails as unexpected NULL and
    // unparsable text fails as invalid timestamp text.
    void time(std::string_view column, Timestamp& out) { required(column, out, &Reader::opt_time); }

    template <typename E>
    void opt_status(std::string_view column, std::optional<E>& out) {
        opt_parsed(column, out, [](const std::string& v) -> std::expected<E, std::string> {
            auto parsed = parse_status<E>(v);
            if (!parsed) return std::unexpected(parsed.error().display());
            return *parsed;
        });
    }
    template <typename E>
    void status(std::string_view column, E& out) {
        required(column, out, &Reader::opt_status<E>);
    }

private:
    // A column of storage type `want` (or NULL), read with `read(index)`.
    template <typename T, typename Read>
    void opt_column(std::string_view column, std::optional<T>& out, ValueType want, std::string_view want_name,
                    Read read) {
        // An empty index means an error is already stored, so the output is left untouched.
        auto i = index(column);
        if (!i) return;
        // The storage type is checked before reading, so a TEXT value in an INTEGER column is
        // reported rather than converted by column_int64.
        auto t = st_.column_type(*i);
        if (t == ValueType::Null) {
            out.reset();
        } else if (t == want) {
            out = read(*i);
        } else {
            error_ = mismatch(column, want_name, t);
        }
    }

    // A text column (or NULL) turned into a value by `parse`, which gives the
    // decode failure text when the column does not hold one.
    template <typename T, typename Parse>
    void opt_parsed(std::string_view column, std::optional<T>& out, Parse parse) {
        std::optional<std::string> v;
        // Reading through opt_text means a non-text value fails as "expected TEXT" before `parse`
        // is ever called.
        opt_text(column, v);
        if (error_) return;
        if (!v) {
            out.reset();
            return;
        }
        auto parsed = parse(*v);
        if (!parsed) {
            // The parser's message is wrapped with the column name, e.g. "invalid timestamp text:
            // 'abc'" under stopped_at.
            error_ = DbError::column_decode(std::string(column), std::move(parsed.error()));
            return;
        }
        out = std::move(*parsed);
    }

    // A column that must hold a value, read through its NULL-allowing reader.
    template <typename T>
    void required(std::string_view column, T& out, void (Reader::*read_optional)(std::string_view, std::optional<T>&)) {
        // The temporary optional lets the optional reader report NULL as empty; only that case
        // becomes the unexpected-NULL error here.
        std::optional<T> v;
        (this->*read_optional)(column, v);
        if (error_) return;
        if (!v) {
            error_ = unexpected_null(column);
            return;
        }
        out = std::move(*v);
    }

    // A reference only, so a Reader must not outlive the statement it reads.
    const Statement& st_;
    std::optional<DbError> error_;
};

}  // namespace

// Status columns such as progress_reported are read first, so a bad vocabulary value is the
// reported error even when later columns would also fail.
DbResult<RecordingRow> decode_recording_row(const Statement& st) {
    RecordingRow r;
    Reader rd(st);
    rd.status("progress_reported", r.progress_reported);
    rd.i64("recording_index", r.recording_index);
    rd.opt_text("recording_id", r.recording_id);
    rd.opt_text("robot_id", r.robot_id);
    rd.opt_i64("robot_instance", r.robot_instance);
    rd.opt_text("dataset_id", r.dataset_id);
    rd.opt_i64("start_timestamp_ns", r.start_timestamp_ns);
    rd.opt_i64("stop_timestamp_ns", r.stop_timestamp_ns);
    rd.opt_i64("expected_trace_count", r.expected_trace_count);
    rd.i64("expected_trace_count_reported", r.expected_trace_count_reported);
    rd.opt_time("stopped_at", r.stopped_at);
    rd.opt_time("cancelled_at", r.cancelled_at);
    rd.opt_time("backend_start_notified_at", r.backend_start_notified_at);
    rd.opt_time("backend_stop_notified_at", r.backend_stop_notified_at);
    rd.opt_time("backend_cancel_notified_at", r.backend_cancel_notified_at);
    rd.time("created_at", r.created_at);
    rd.time("last_updated", r.last_updated);
    // A single check suffices because every read after the first failure did nothing.
    if (rd.error()) return std::unexpected(std::move(*rd.error()));
    return r;
}

DbResult<TraceRow> decode_trace_row(const Statement& st) {
    TraceRow r;
    Reader rd(st);
    // The three required statuses and the optional error_code come first; a NULL error_code
    // decodes as no code rather than as a failure.
    rd.status("write_status", r.write_status);
    rd.status("registration_status", r.registration_status);
    rd.status("upload_status", r.upload_status);
    rd.opt_status("error_code", r.error_code);
    rd.text("trace_id", r.trace_id);
    rd.i64("recording_index", r.recording_index);
    rd.opt_text("data_type", r.data_type);
    rd.opt_text("data_type_name", r.data_type_name);
    rd.opt_text("path", r.path);
    rd.i64("bytes_written", r.bytes_written);
    rd.i64("total_bytes", r.total_bytes);
    rd.i64("bytes_uploaded", r.bytes_uploaded);
    rd.opt_text("error_message", r.error_message);
    rd.opt_text("upload_session_uris", r.upload_session_uris);
    rd.opt_time("completion_reported_at", r.completion_reported_at);
    rd.i64("completion_report_attempts", r.completion_report_attempts);
    rd.opt_text("video_codec", r.video_codec);
    rd.time("created_at", r.created_at);
    rd.time("last_updated", r.last_updated);
    if (rd.error()) return std::unexpected(std::move(*rd.error()));
    return r;
}

}  // namespace vessard::state

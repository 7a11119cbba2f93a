// Status vocabularies of the state store and their stored texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vessard::state {

enum class TraceWriteStatus { Pending, Initializing, Writing, PendingMetadata, Written, Failed };
enum class TraceRegistrationStatus { Pending, Registering, Registered, Retrying, Failed };
enum class TraceUploadStatus { Pending, Queued, Uploading, Paused, Uploaded, Retrying, Failed };
enum class ProgressReportStatus { Pending, Reporting, Reported };
enum class TraceErrorCode {
    Unknown,
    WriteFailed,
    EncodeFailed,
    UploadFailed,
    DiskFull,
    NetworkError,
    ProgressReportError,
    RecordingCancelled,
};

// A stored text that names no value of its vocabulary.
struct ParseEnumError {
    std::string_view kind;  // "TraceWriteStatus", ...
    std::string value;      // the offending text
    // "invalid {kind} value: '{value}'"
    std::string display() const;
};

// The stored text of a value ("pending", "pending_metadata", ...).
std::string_view as_str(TraceWriteStatus v);
std::string_view as_str(TraceRegistrationStatus v);
std::string_view as_str(TraceUploadStatus v);
std::string_view as_str(ProgressReportStatus v);
std::string_view as_str(TraceErrorCode v);

// Exact, case-sensitive parsing of a stored text.
template <typename E>
std::expected<E, ParseEnumError> parse_status(std::string_view text);

template <>
std::expected<TraceWriteStatus, ParseEnumError> parse_status<TraceWriteStatus>(std::string_view text);
template <>
std::expected<TraceRegistrationStatus, ParseEnumError> parse_status<TraceRegistrationStatus>(std::string_view text);
template <>
std::expected<TraceUploadStatus, ParseEnumError> parse_status<TraceUploadStatus>(std::string_view text);
template <>
std::expected<ProgressReportStatus, ParseEnumError> parse_status<ProgressReportStatus>(std::string_view text);
template <>
std::expected<TraceErrorCode, ParseEnumError> parse_status<TraceErrorCode>(std::string_view text);

}  // namespace vessard::state

/*
 * Converts each status enum to its stored text and back through one constant table per vocabulary.
 * as_str indexes the table by the enumerator's value and parse_status casts the matching position
 * back to the enum, so each table has to list its texts in the enum's declaration order with one
 * entry per enumerator. Parsing compares exactly, case included.
 */
#include "vessard/src/state/status.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace vessard::state {

namespace {

// Linear search whose first match wins: "written" sits at index 4 of kWrite and comes back as
// TraceWriteStatus::Written. A text that is not in the table, "Written" included, gives a
// ParseEnumError holding the vocabulary name and the text.
template <typename E, std::size_t N>
std::expected<E, ParseEnumError> lookup(const std::array<std::string_view, N>& texts, std::string_view kind,
                                        std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return std::unexpected(ParseEnumError{kind, std::string(text)});
}

// Position i is the text of enumerator i; reordering either this table or the enum changes what
// stored rows decode to.
constexpr std::array<std::string_view, 6> kWrite{"pending", "initializing", "writing",
                                                  "pending_metadata", "written", "failed"};
constexpr std::array<std::string_view, 5> kRegistration{"pending", "registering", "registered", "retrying", "failed"};
constexpr std::array<std::string_view, 7> kUpload{"pending",  "queued",   "uploading", "paused",
                                                   "uploaded", "retrying", "failed"};
constexpr std::array<std::string_view, 3> kProgress{"pending", "reporting", "reported"};
constexpr std::array<std::string_view, 8> kErrorCode{"unknown",       "write_failed",          "encode_failed",
                                                     "upload_failed", "disk_full",             "network_error",
                                                     "progress_report_error", "recording_cancelled"};

}  // namespace

// For example, kind "TraceUploadStatus" with value "sent" gives "invalid TraceUploadStatus value:
// 'sent'".
std::string ParseEnumError::display() const { return fmt::format("invalid {} value: '{}'", kind, value); }

// The index is not checked, so v must be one of the declared enumerators.
std::string_view as_str(TraceWriteStatus v) { return kWrite[static_cast<std::size_t>(v)]; }
std::string_view as_str(TraceRegistrationStatus v) { return kRegistration[static_cast<std::size_t>(v)]; }
std::string_view as_str(TraceUploadStatus v) { return kUpload[static_cast<std::size_t>(v)]; }
std::string_view as_str(ProgressReportStatus v) { return kProgress[static_cast<std::size_t>(v)]; }
std::string_view as_str(TraceErrorCode v) { return kErrorCode[static_cast<std::size_t>(v)]; }

// The header declares these specializations and this file defines them, so parse_status works only
// for the five vocabularies.
template <>
std::expected<TraceWriteStatus, ParseEnumError> parse_status<TraceWriteStatus>(std::string_view text) {
    return lookup<TraceWriteStatus>(kWrite, "TraceWriteStatus", text);
}
template <>
std::expected<TraceRegistrationStatus, ParseEnumError> parse_status<TraceRegistrationStatus>(std::string_view text) {
    return lookup<TraceRegistrationStatus>(kRegistration, "TraceRegistrationStatus", text);
}
template <>
std::expected<TraceUploadStatus, ParseEnumError> parse_status<TraceUploadStatus>(std::string_view text) {
    return lookup<TraceUploadStatus>(kUpload, "TraceUploadStatus", text);
}
template <>
std::expected<ProgressReportStatus, ParseEnumError> parse_status<ProgressReportStatus>(std::string_view text) {
    return lookup<ProgressReportStatus>(kProgress, "ProgressReportStatus", text);
}
template <>
std::expected<TraceErrorCode, ParseEnumError> parse_status<TraceErrorCode>(std::string_view text) {
    return lookup<TraceErrorCode>(kErrorCode, "TraceErrorCode", text);
}

}  // namespace vessard::state

// Resumable transfer of one artefact file of a trace over the upload
// session that registration obtained for it.
//
// A stored session is first asked where it stands (an empty PUT with
// "Content-Range: bytes */<total>"): it may hold part of the file from an
// earlier attempt or run (the upload resumes there) or all of it (nothing is
// sent again). The file then goes out in chunks of at most 16 MiB, each a
// PUT to the session URI with a Content-Range; the transfer follows the
// server's resume offset (308 with `range`), renews an expired session
// (404/410, a bounded number of times), retries transient failures per
// request (time-outs, transport errors, 408, 429, 500, 502, 503, 504),
// detects a stalled session, and checks the CRC-32C of the whole file,
// extended chunk by chunk, against the one the server reports. The file
// counts as sent only after a 2xx to a request that carried the total (the
// last chunk, or the status query once the server holds every byte) and a
// matching CRC-32C when the server reports one; a session that already held
// the whole file is checked against the local file only then (without a
// CRC to compare, the file is not read). A session that can never take the
// file is replaced, so the next attempt does not fail the same way on it:
// one holding another object (CRC mismatch), one naming a resume offset past
// the end of the file, or one refusing it with a 4xx other than 401, 404,
// 408, 410 and 429. Progress goes to the event bus, the status updater and
// (every 4th reply and at the end) the trace's `bytes_uploaded`; the end of
// the file is reported only once it passed its check.
//
// Only a file of the trace's own layout is read, opened inside the trace
// directory without following links. The access token is only ever sent to
// a session URI on the backend's own origin; a session on another origin
// (a storage host whose URIs carry their own authorisation) gets no
// Authorization header and must be https, or http to this machine.
//
// Log target: vessard::cloud::coordinators::upload_transfer.
#pragma once

#include "vessard/src/cloud/coordinators/status_message.hpp"
#include "vessard/src/cloud/watchers/org_watcher.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vessard::api {
class ApiClient;
}
namespace vessard::api::http {
class Headers;
}

namespace vessard::cloud::coordinators {

inline constexpr const char* kUploadTransferTarget = "vessard::cloud::coordinators::upload_transfer";
inline constexpr std::uint64_t kUploadChunkSize = 16ull * 1024 * 1024;

// Timings and limits of a transfer (defaults as the daemon uses them; tests
// shorten the pauses).
struct TransferSettings {
    // Until a chunk reply's status and headers are in.
    std::chrono::milliseconds chunk_headers_timeout{std::chrono::seconds(200)};
    // Reading a chunk reply's body, after its headers: at most this long in
    // all, and at most this many bytes kept.
    std::chrono::milliseconds reply_body_timeout{std::chrono::seconds(30)};
    std::size_t reply_body_limit = 64 * 1024;
    // Retries per chunk (time-outs, transport errors and the retryable
    // statuses 408, 429, 500, 502, 503, 504 together); the pause before retry
    // n is min(unit * 2^(n-1), max_backoff).
    std::uint32_t max_chunk_retries = 4;
    std::chrono::milliseconds retry_backoff_unit{std::chrono::seconds(1)};
    // none: the API client's max_backoff.
    std::optional<std::chrono::milliseconds> max_backoff;
    // Consecutive replies that do not move the offset before giving up.
    std::uint32_t stall_limit = 5;
    // Session renewals in one transfer; the second and later ones wait
    // min(unit * 2^(k-1), max_backoff) first.
    std::uint32_t max_session_refreshes = 3;
    // Accepted replies between two writes of bytes_uploaded.
    std::uint32_t persist_every = 4;
};

// What the transfer needs besides the artefact: shared handles.
struct TransferHandles {
    std::shared_ptr<api::ApiClient> api;
    state::TraceEventWriter trace_events;
    state::events::EventBus events;
    watchers::OrgIdWatch org_id;
    StatusUpdateSender status_updates;
    TransferSettings settings;
};

// One artefact of one trace.
struct ArtefactSpec {
    // Empty: no usable session (the last one was discarded); a fresh one is
    // fetched before anything is sent.
    std::string session_uri;
    std::string trace_id;
    std::int64_t recording_index = 0;
    std::string recording_id;          // the recording's cloud id (session renewal)
    std::filesystem::path trace_dir;   // the trace's directory
    std::string file_name;             // a file of the trace's layout, read inside trace_dir
    std::string file_path;             // the registered path (key of the session map)
    std::string content_type;          // "video/mp4" or "application/json"
    // Bytes of the trace's earlier artefacts: progress is reported as
    // base_offset + this file's offset, so a trace's count never drops.
    std::uint64_t base_offset = 0;
    // The trace's size as far as known (the UploadProgress total).
    std::uint64_t trace_total = 0;
};

struct ArtefactTransferOutcome {
    std::optional<std::string> refreshed_session_uri;  // only when it differs from the one passed in
    std::uint64_t bytes = 0;                           // the file's size
};

struct TransferFailure {
    std::string message;
    // A session renewed before the failure, or the fresh one that replaces a
    // session that can never take the file (a CRC mismatch, a resume offset
    // past the end, a 4xx refusal; empty when none could be fetched): the
    // caller stores it so the next attempt uses it.
    std::optional<std::string> refreshed_session_uri;
};

using TransferResult = std::expected<ArtefactTransferOutcome, TransferFailure>;

// Transfers one file; cancelling the task abandons the session where it stands.
runtime::Task<TransferResult> transfer_artefact(ArtefactSpec artefact, const TransferHandles& handles);

// --- pieces, exposed for their own tests -----------------------------------

// The files a trace directory holds for upload: trace.json, lossy.mp4, lossless.mp4.
bool is_trace_layout_file(std::string_view file_name);

// CRC-32C (Castagnoli, reflected, initial value and final inversion
// 0xFFFFFFFF) of `data` appended to bytes whose CRC is `crc` (0 for none).
std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t size);

// The resume offset of a 308 reply: the number after the first '-' of the
// first `range` header, plus one. None when absent, malformed, or when that
// number is the largest unsigned 64-bit value (no wrap-around).
std::optional<std::uint64_t> parse_range_header(const api::http::Headers& headers);

// The CRC-32C the server reports: `crc32c=` of `x-goog-hash`, else the
// string member "crc32c" of a JSON object body.
std::optional<std::uint32_t> check_crc32c_hash(const api::http::Headers& headers, std::string_view body);

// Canonical base64 of exactly four bytes, read big-endian.
std::optional<std::uint32_t> decode_crc32c_value(std::string_view text);

// One performance event for a scheduled chunk retry.
void record_upload_retry(std::int64_t recording_index, std::string_view trace_id, std::string_view file_path,
                         std::uint32_t attempt, std::string_view reason, std::chrono::milliseconds delay);

}  // namespace vessard::cloud::coordinators

/*
 * upload_trace loads a trace's row, decodes its per-file session URIs and looks up the recording's
 * cloud id before it changes the row; it then marks the row Uploading and sends each artefact in
 * turn through transfer_artefact, with the bytes already sent as that file's base offset. After
 * the Uploading mark, every exit leaves the row in one of three states: Uploaded through
 * mark_trace_uploaded, Failed through mark_trace_failed, or Retrying after a failed transfer. The
 * first two go through settle, which also publishes TraceUploadFinished and sends the terminal
 * status message; the Retrying path sends neither. A session URI renewed by a transfer is written
 * back into the artefact list and into the row.
 */
#include "vessard/src/cloud/coordinators/trace_upload.hpp"

#include "vessard/src/api/records.hpp"
#include "vessard/src/encoding/saturating.hpp"
#include "vessard/src/perf_events/perf_events.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace vessard::cloud::coordinators {

namespace log = vessard_shared::log;
namespace ev = state::events;
using runtime::Task;

// The check is on the suffix only and is case-sensitive, so "clip.MP4" gets "application/json".
std::string_view artefact_content_type(std::string_view file_path) {
    return file_path.ends_with(".mp4") ? "video/mp4" : "application/json";
}

// For example "a/b/c.json" gives "c.json", a path with no '/' is returned whole, and a path ending
// in '/' gives an empty name.
std::string artefact_file_name(std::string_view file_path) {
    const auto slash = file_path.rfind('/');
    return std::string(slash == std::string_view::npos ? file_path : file_path.substr(slash + 1));
}

// Either failure returns nothing, and upload_trace then leaves the trace for a later attempt
// without changing its row; on success the pairs keep the decoded map's iteration order.
std::optional<ArtefactList> decode_session_uris(const state::TraceRow& row) {
    if (!row.upload_session_uris) {
        log::warn(kUploaderTarget, "trace ready-for-upload but no session URIs stored", {{"trace_id", row.trace_id}});
        return std::nullopt;
    }
    auto decoded = api::decode_upload_session_uris(*row.upload_session_uris);
    if (!decoded) {
        log::warn(kUploaderTarget, "failed to decode stored session URIs",
                  {{"error", decoded.error().display()}, {"trace_id", row.trace_id}});
        return std::nullopt;
    }
    return ArtefactList(decoded->begin(), decoded->end());
}

namespace {

// Clamps instead of casting directly, so a count above INT64_MAX never turns negative; for example
// 2^64-1 becomes 9223372036854775807.
std::int64_t as_i64(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// Stores the settled status, announces the end of the upload and sends the
// terminal status update; a store failure does not stop the rest.
Task<void> settle(const state::TraceRow& row, state::TraceUpdate update, std::int64_t total, std::int64_t uploaded,
                  bool succeeded, std::string_view store_failure, const UploadHandles& h) {
    // update_trace takes its id by move, so a copy is passed and row.trace_id stays valid for the
    // log and the messages below; the event and the status message go out even when the store
    // write failed, and a failed send is ignored.
    std::string id = row.trace_id;
    if (auto stored = co_await h.store.update_trace(std::move(id), std::move(update)); !stored) {
        log::warn(kUploaderTarget, store_failure, {{"error", stored.error().display()}, {"trace_id", row.trace_id}});
    }
    ev::publish_state_event(h.transfer.events,
                            ev::TraceUploadFinished{.trace_id = row.trace_id, .recording_index = row.recording_index});
    (void)h.transfer.status_updates.send(StatusUpdateMessage{.total_bytes = total,
                                                             .trace_id = row.trace_id,
                                                             .recording_index = row.recording_index,
                                                             .uploaded_bytes = uploaded,
                                                             .terminal = true,
                                                             .succeeded = succeeded});
}

Task<UploadAttempt> mark_trace_uploaded(const state::TraceRow& row, std::uint64_t bytes, const UploadHandles& h) {
    const std::int64_t uploaded = as_i64(bytes);
    // The reported total never falls below what the row already held; for example 900 bytes sent
    // against a stored total of 1000 gives 1000, and the status message reports 1000 of 1000
    // (uploaded is passed as total), while the row keeps bytes_uploaded at 900.
    const std::int64_t total = std::max(uploaded, row.total_bytes);
    state::TraceUpdate update;
    update.upload_status = state::TraceUploadStatus::Uploaded;
    update.total_bytes = total;
    update.bytes_uploaded = uploaded;
    co_await settle(row, std::move(update), total, total, true, "failed to mark trace uploaded", h);
    co_return UploadAttempt::Settled;
}

// The terminal update of a failed trace says so (`succeeded` false): it is
// never reported as complete, and it carries only the bytes the backend
// confirmed: the row's stored count, or what this attempt sent in full
// (`sent_in_full`) when that is more.
Task<UploadAttempt> mark_trace_failed(const state::TraceRow& row, std::string reason, std::uint64_t sent_in_full,
                                      const UploadHandles& h) {
    // Only the status and the error are written to the row; its byte columns keep their stored
    // values.
    state::TraceUpdate update;
    update.upload_status = state::TraceUploadStatus::Failed;
    update.error_message = std::move(reason);
    // Negatives are clamped to zero; for example a row holding 300 confirmed bytes and an attempt
    // that finished no file gives 300, while 700 sent in full gives 700.
    const std::int64_t confirmed = std::max({row.bytes_uploaded, as_i64(sent_in_full), std::int64_t{0}});
    co_await settle(row, std::move(update), std::max<std::int64_t>(row.total_bytes, 0), confirmed, false,
                    "failed to mark trace as failed", h);
    co_return UploadAttempt::Settled;
}

// Re-encodes the list, including any session URIs renewed during this attempt, into the row's
// column form.
std::string encode_artefacts(const ArtefactList& artefacts) {
    return api::encode_upload_session_uris(api::UploadSessionUris(artefacts.begin(), artefacts.end()));
}

void record_upload_event(std::string_view event, const state::TraceRow& row,
                         std::optional<runtime::Clock::time_point> since, perf_events::Details details) {
    std::optional<std::chrono::nanoseconds> elapsed;
    // Elapsed time is attached only when a start instant is given; the STARTED event passes none.
    if (since) elapsed = perf_events::elapsed_since(*since);
    perf_events::record_perf_event(perf_events::phase::UPLOAD, event, row.recording_index, row.trace_id, elapsed,
                                   std::move(details));
}

void record_upload_failed(const state::TraceRow& row, runtime::Clock::time_point start, std::string_view reason,
                          const std::string& file_name, std::uint64_t bytes_so_far) {
    perf_events::Details details;
    details["outcome"] = "error";
    details["reason"] = reason;
    details["filename"] = file_name;
    details["bytes_uploaded"] = as_i64(bytes_so_far);
    record_upload_event(perf_events::event::FAILED, row, start, std::move(details));
}

// Whether the artefact exists as a regular file (a link at its name does not count).
bool is_regular_file_no_follow(const std::filesystem::path& p) {
    struct stat st {};
    // lstat does not follow links, so a symlink at the name fails S_ISREG; any lstat error, such
    // as a missing file or a permission error, also reads as absent.
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Task<UploadAttempt> upload_trace(std::string trace_id, const UploadHandles& h) {
    std::optional<state::TraceRow> loaded;
    {
        std::string id = trace_id;
        auto got = co_await h.store.get_trace(std::move(id));
        // A store error leaves the trace for a later attempt, while a row that does not exist
        // (below) settles it, since there is nothing to retry.
        if (!got) {
            log::warn(kUploaderTarget, "uploader failed to load trace row",
                      {{"error", got.error().display()}, {"trace_id", trace_id}});
            co_return UploadAttempt::LeftForRetry;
        }
        loaded = std::move(*got);
    }
    if (!loaded) {
        log::warn(kUploaderTarget, "uploader could not find trace row", {{"trace_id", trace_id}});
        co_return UploadAttempt::Settled;
    }
    const state::TraceRow row = std::move(*loaded);

    auto decoded = decode_session_uris(row);
    if (!decoded) co_return UploadAttempt::LeftForRetry;
    ArtefactList artefacts = std::move(*decoded);
    // A trace with no artefacts is marked uploaded with zero bytes before the cloud id is checked,
    // so it needs no recording id.
    if (artefacts.empty()) {
        co_return co_await mark_trace_uploaded(row, 0, h);
    }

    std::optional<std::string> recording_id;
    {
        auto recording = co_await h.store.get_recording(row.recording_index);
        // A read error and a missing recording both leave recording_id empty and defer the upload
        // in the same way.
        if (!recording) {
            log::warn(kUploaderTarget, "uploader could not read recording cloud id",
                      {{"error", recording.error().display()}, {"recording_index", row.recording_index}});
        } else if (*recording) {
            recording_id = (*recording)->recording_id;
        }
    }
    if (!recording_id) {
        log::warn(kUploaderTarget, "recording has no cloud recording_id yet; deferring upload",
                  {{"trace_id", row.trace_id}, {"recording_index", row.recording_index}});
        co_return UploadAttempt::LeftForRetry;
    }

    {
        state::TraceUpdate update;
        update.upload_status = state::TraceUploadStatus::Uploading;
        std::string id = row.trace_id;
        (void)co_await h.store.update_trace(std::move(id), std::move(update));
    }
    log::info(kUploaderTarget, "starting trace upload", {{"trace_id", row.trace_id}, {"data_type", row.data_type}});
    // This check comes after the Uploading mark, so a row without a data_type moves from Uploading
    // to Failed, with zero bytes sent in full.
    if (!row.data_type) {
        log::warn(kUploaderTarget, "trace row missing data_type; marking failed", {{"trace_id", row.trace_id}});
        std::string reason = "trace missing data_type";
        co_return co_await mark_trace_failed(row, std::move(reason), 0, h);
    }

    const std::filesystem::path trace_dir =
        pipeline::trace_dir_path(*h.recordings_root, row.recording_index, *row.data_type, row.trace_id);
    const auto start = runtime::Clock::now();
    {
        perf_events::Details details;
        details["data_type"] = *row.data_type;
        details["file_count"] = artefacts.size();
        record_upload_event(perf_events::event::STARTED, row, std::nullopt, std::move(details));
    }
    // Holds the bytes of the files sent in full so far; it becomes the next file's base offset and
    // is the sent_in_full figure given to mark_trace_failed.
    std::uint64_t running_total = 0;
    // A negative stored total is treated as zero.
    const std::uint64_t row_total = static_cast<std::uint64_t>(std::max<std::int64_t>(row.total_bytes, 0));

    // The loop binds by reference so that a renewed session URI replaces the entry in artefacts
    // itself, which encode_artefacts then persists.
    for (auto& [file_path, session_uri] : artefacts) {
        const std::string file_name = artefact_file_name(file_path);
        const std::filesystem::path local = trace_dir / file_name;
        // Only the trace's own files are read, whatever the stored map names.
        if (!is_trace_layout_file(file_name)) {
            log::warn(kUploaderTarget, "upload artefact is not a file of the trace's layout; marking trace failed",
                      {{"trace_id", row.trace_id}, {"path", file_path}});
            std::string reason = fmt::format("artefact {} is not a file of the trace's layout", file_path);
            // The trace is failed for good, and the bytes of the earlier files are passed on so
            // that its terminal update still counts them.
            auto settled = co_await mark_trace_failed(row, std::move(reason), running_total, h);
            record_upload_failed(row, start, "invalid_artefact", file_name, running_total);
            co_return settled;
        }
        // The lstat runs on a blocking thread; if that task yields no result, the file is treated
        // as missing.
        auto check = runtime::spawn_blocking([local] { return is_regular_file_no_follow(local); });
        auto present = co_await std::move(check);
        if (!present || !*present) {
            log::warn(kUploaderTarget, "expected upload artefact missing; marking trace failed",
                      {{"trace_id", row.trace_id}, {"path", local.string()}});
            std::string reason = fmt::format("missing artefact {}", file_path);
            auto settled = co_await mark_trace_failed(row, std::move(reason), running_total, h);
            record_upload_failed(row, start, "missing_artefact", file_name, running_total);
            co_return settled;
        }

        ArtefactSpec spec;
        spec.session_uri = session_uri;
        spec.trace_id = row.trace_id;
        spec.recording_index = row.recording_index;
        spec.recording_id = *recording_id;
        spec.trace_dir = trace_dir;
        spec.file_name = file_name;
        spec.file_path = file_path;
        spec.content_type = std::string(artefact_content_type(file_path));
        // For example, files of 400 and 600 bytes get base offsets 0 and 400.
        spec.base_offset = running_total;
        spec.trace_total = row_total;
        auto transferred = co_await transfer_artefact(std::move(spec), h.transfer);

        // A renewed URI can arrive with a success or with an error, so it is written into the list
        // before the branch below and is kept on both paths.
        const std::optional<std::string>& refreshed =
            transferred ? transferred->refreshed_session_uri : transferred.error().refreshed_session_uri;
        if (refreshed) session_uri = *refreshed;

        // A failed transfer is not final: the row goes back to Retrying, and the bytes from
        // earlier files in this attempt are not written to it.
        if (!transferred) {
            const std::string& message = transferred.error().message;
            log::warn(kUploaderTarget, "upload failed; rolling back to retrying",
                      {{"error", message}, {"trace_id", row.trace_id}});
            record_upload_failed(row, start, "transfer_failed", file_name, running_total);
            state::TraceUpdate update;
            update.upload_status = state::TraceUploadStatus::Retrying;
            update.error_message = message;
            // A renewed session is kept, so the next attempt resumes on it, and
            // so is the fresh one that replaces a discarded session.
            if (refreshed) update.upload_session_uris = encode_artefacts(artefacts);
            std::string id = row.trace_id;
            if (auto stored = co_await h.store.update_trace(std::move(id), std::move(update)); !stored) {
                log::warn(kUploaderTarget, "failed to mark trace as retrying",
                          {{"error", stored.error().display()}, {"trace_id", row.trace_id}});
            }
            co_return UploadAttempt::LeftForRetry;
        }

        // The addition saturates instead of wrapping, so the total stays a valid upper bound even
        // at the limit.
        running_total = encoding::sat_add(running_total, transferred->bytes);
        // Storing the renewed URIs after each file means the row still holds them if a later
        // file's transfer fails and the attempt ends early.
        if (refreshed) {
            state::TraceUpdate update;
            update.upload_session_uris = encode_artefacts(artefacts);
            std::string id = row.trace_id;
            if (auto stored = co_await h.store.update_trace(std::move(id), std::move(update)); !stored) {
                log::warn(kUploaderTarget, "failed to persist refreshed session URIs",
                          {{"error", stored.error().display()}, {"trace_id", row.trace_id}});
            }
        }
    }

    {
        // The COMPLETED event is recorded before the row is marked Uploaded, and running_total is
        // clamped the same way as the stored count.
        perf_events::Details details;
        details["outcome"] = "ok";
        details["file_count"] = artefacts.size();
        details["bytes_uploaded"] = as_i64(running_total);
        record_upload_event(perf_events::event::COMPLETED, row, start, std::move(details));
    }
    co_return co_await mark_trace_uploaded(row, running_total, h);
}

}  // namespace vessard::cloud::coordinators

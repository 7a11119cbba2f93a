/*
 * Builds the per-trace items of one recording's batch registration request and judges what the
 * backend's reply means for each trace sent. build_registration_items maps rows through
 * build_registration_item, which picks a codec for video traces and calls trace_file_layout for
 * the artefact paths. index_registration_reply turns the reply's two lists into maps keyed by
 * trace id. registration_outcome then compares each sent item's file paths with the upload session
 * URIs the reply gives it. Any mismatch, rejection or silence becomes a Setback carrying a log
 * reason and an optional error message.
 */
#include "vessard/src/cloud/coordinators/batch_registration.hpp"

#include "vessard/src/pipeline/dispatcher/model.hpp"
#include "vessard/src/pipeline/video_codec.hpp"

#include <set>
#include <utility>

namespace vessard::cloud::coordinators {

namespace {

// A Setback always leaves uris empty; error_message may be absent when the backend gave no text.
RegistrationOutcome setback(std::string reason, std::optional<std::string> error_message) {
    RegistrationOutcome out;
    out.kind = RegistrationOutcome::Kind::Setback;
    out.reason = std::move(reason);
    out.error_message = std::move(error_message);
    return out;
}

// The codec a video trace was encoded with: the one stored with its row,
// else (rows older than that column) the configured one.
pipeline::VideoCodec codec_of(const state::TraceRow& row, const std::optional<std::string>& configured_codec) {
    // A stored codec name that video_codec_from_name does not recognise falls through to the
    // configured codec.
    if (row.video_codec) {
        if (auto stored = pipeline::video_codec_from_name(*row.video_codec)) return *stored;
    }
    // Only reached for rows whose data_type is present and a video type, so the dereference has a
    // value.
    return pipeline::parse_video_codec(*row.data_type, configured_codec);
}

}  // namespace

std::vector<api::CloudFile> trace_file_layout(const std::optional<std::string>& data_type,
                                              const std::optional<std::string>& data_type_name, bool lossy_only) {
    // For example, "RGB_IMAGES" with no name gives "RGB_IMAGES/_/", and no data type with name
    // "cam" gives "/cam/".
    const std::string dir = data_type.value_or("") + "/" + data_type_name.value_or("_") + "/";
    std::vector<std::string> names;
    // For a video type with lossy_only false, the order is lossy.mp4, lossless.mp4, trace.json.
    if (data_type && pipeline::is_video_data_type(*data_type)) {
        names.push_back("lossy.mp4");
        if (!lossy_only) names.push_back("lossless.mp4");
    }
    names.push_back("trace.json");
    std::vector<api::CloudFile> files;
    files.reserve(names.size());
    for (const auto& name : names) {
        std::string path = dir + name;
        // The content type is derived from the full path, so it is computed per file after the
        // directory is joined.
        std::string content_type = api::content_type_for(path);
        files.push_back(api::CloudFile{std::move(path), std::move(content_type)});
    }
    return files;
}

bool has_safe_artefact_names(const state::TraceRow& row) {
    using pipeline::dispatcher::is_safe_path_component;
    // Absent fields pass unchecked; only a present data type or name can make the row unsafe.
    if (row.data_type && !is_safe_path_component(*row.data_type)) return false;
    if (row.data_type_name && !is_safe_path_component(*row.data_type_name)) return false;
    return true;
}

api::TraceRegistration build_registration_item(const state::TraceRow& row, const std::string& recording_id,
                                               const std::optional<std::string>& configured_codec) {
    api::TraceRegistration item;
    item.recording_id = recording_id;
    item.data_type = row.data_type.value_or("");
    item.trace_id = row.trace_id;
    if (row.data_type && pipeline::is_video_data_type(*row.data_type)) {
        const auto codec = codec_of(row, configured_codec);
        item.codec = std::string(pipeline::video_codec_name(codec));
        // lossy_only is true for every codec but H264Lossless, so only that codec adds
        // lossless.mp4 to the layout.
        item.cloud_files = trace_file_layout(row.data_type, row.data_type_name,
                                             codec != pipeline::VideoCodec::H264Lossless);
    } else {
        // The flag has no effect here, since trace_file_layout adds mp4 files only for video data
        // types.
        item.cloud_files = trace_file_layout(row.data_type, row.data_type_name, true);
    }
    return item;
}

std::vector<api::TraceRegistration> build_registration_items(const std::vector<state::TraceRow>& rows,
                                                             const std::string& recording_id,
                                                             const std::optional<std::string>& configured_codec) {
    std::vector<api::TraceRegistration> items;
    items.reserve(rows.size());
    for (const auto& row : rows) items.push_back(build_registration_item(row, recording_id, configured_codec));
    return items;
}

RegistrationReplyIndex index_registration_reply(const api::BatchRegisterResponse& reply) {
    RegistrationReplyIndex index;
    // Map assignment makes a later duplicate of a trace id overwrite the earlier entry in the same
    // list.
    for (const auto& t : reply.registered_traces) index.registered[t.trace_id] = t.upload_session_uris;
    for (const auto& t : reply.failed_traces) index.failed[t.trace_id] = t.error;
    return index;
}

RegistrationOutcome registration_outcome(const api::TraceRegistration& sent, const RegistrationReplyIndex& reply) {
    // The registered map is checked first, so an id present in both lists ends up Registered.
    if (auto it = reply.registered.find(sent.trace_id); it != reply.registered.end()) {
        const api::UploadSessionUris& uris = it->second;
        if (uris.empty()) {
            return setback("backend registered trace without upload URIs", "backend returned no upload session URIs");
        }
        // Every artefact needs its own session, and a session for anything
        // else would name a file the trace does not have: the uploader would
        // leave a file out (and the reaper delete it) or look for one that
        // is not there.
        std::set<std::string_view> expected;
        // The sets hold string_views into sent.cloud_files and uris, which both outlive them. If
        // the backend returns only trace.json for a video trace sent with lossy.mp4 and
        // trace.json, the sets differ and the result is a setback.
        for (const auto& file : sent.cloud_files) expected.insert(file.filepath);
        std::set<std::string_view> given;
        for (const auto& [path, uri] : uris) given.insert(path);
        if (given != expected) {
            return setback("backend upload URIs do not match the trace's files",
                           "backend returned upload session URIs for other files than the trace's");
        }
        RegistrationOutcome out;
        out.kind = RegistrationOutcome::Kind::Registered;
        out.uris = uris;
        return out;
    }
    if (auto it = reply.failed.find(sent.trace_id); it != reply.failed.end()) {
        // A rejection without error text logs "backend rejected trace" and leaves error_message
        // absent.
        const std::optional<std::string>& error = it->second;
        return setback(error.value_or("backend rejected trace"), error);
    }
    // The id is in neither list.
    return setback("backend silently dropped trace", "backend returned no registration outcome");
}

}  // namespace vessard::cloud::coordinators

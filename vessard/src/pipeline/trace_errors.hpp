// Errors of the trace writers and of the trace actor.
//
// `TraceFileError` comes from the streamed JSON trace writer (json_writer),
// `VideoMetadataError` from the whole-file `trace.json` writer of video
// traces; both have the same three variants. `TraceActorError` is the error of
// the actor's append, finalisation and encode operations; it carries either
// of them, or a `TranscodeError` of the video encoder, unchanged.
//
// encoding/transcode_error.hpp includes nothing of the pipeline but
// io_error.hpp, so this header can include it.
#pragma once

#include "vessard/src/encoding/transcode_error.hpp"
#include "vessard/src/pipeline/io_error.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <variant>

namespace vessard::pipeline {

// Open { path, source } | Serialise (message) | Write { path, source }.
struct TraceFileError {
    enum class Kind { Open, Serialise, Write };
    Kind kind = Kind::Write;
    std::filesystem::path path;  // Open, Write
    IoError source;              // Open, Write
    std::string message;         // Serialise: the serialiser's error text

    static TraceFileError open(std::filesystem::path p, IoError e) { return {Kind::Open, std::move(p), std::move(e), {}}; }
    static TraceFileError write(std::filesystem::path p, IoError e) { return {Kind::Write, std::move(p), std::move(e), {}}; }
    static TraceFileError serialise(std::string m) { return {Kind::Serialise, {}, {}, std::move(m)}; }

    // "failed to open trace file {}: {}", "failed to serialise trace entry: {}",
    // "failed to write trace file {}: {}".
    std::string display() const;
};

// Same shape; "failed to open metadata file {}: {}", "failed to serialise
// video metadata: {}", "failed to write metadata file {}: {}".
struct VideoMetadataError {
    enum class Kind { Open, Serialise, Write };
    Kind kind = Kind::Write;
    std::filesystem::path path;
    IoError source;
    std::string message;

    static VideoMetadataError open(std::filesystem::path p, IoError e) { return {Kind::Open, std::move(p), std::move(e), {}}; }
    static VideoMetadataError write(std::filesystem::path p, IoError e) { return {Kind::Write, std::move(p), std::move(e), {}}; }
    static VideoMetadataError serialise(std::string m) { return {Kind::Serialise, {}, {}, std::move(m)}; }

    std::string display() const;
};

struct PermitPoolClosed {};

// PermitPoolClosed | TraceFile | Transcode | VideoMetadata; the display is
// "ffmpeg permit pool closed before transcode could start" or the inner
// error's display.
class TraceActorError {
public:
    using Inner = std::variant<PermitPoolClosed, TraceFileError, encoding::TranscodeError, VideoMetadataError>;

    TraceActorError(PermitPoolClosed e) : inner_(e) {}
    TraceActorError(TraceFileError e) : inner_(std::move(e)) {}
    TraceActorError(encoding::TranscodeError e) : inner_(std::move(e)) {}
    TraceActorError(VideoMetadataError e) : inner_(std::move(e)) {}

    bool is_permit_pool_closed() const { return std::holds_alternative<PermitPoolClosed>(inner_); }
    const TraceFileError* trace_file() const { return std::get_if<TraceFileError>(&inner_); }
    const encoding::TranscodeError* transcode() const { return std::get_if<encoding::TranscodeError>(&inner_); }
    const VideoMetadataError* video_metadata() const { return std::get_if<VideoMetadataError>(&inner_); }
    const Inner& inner() const { return inner_; }

    std::string display() const;

private:
    Inner inner_;
};

}  // namespace vessard::pipeline

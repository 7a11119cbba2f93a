/*
 * Renders the trace errors as log text. Each file error switches on its kind and adds the path and
 * the I/O error's own display where the kind carries them. The actor error visits its variant and
 * either gives a fixed text or forwards to the inner error's display unchanged.
 */
#include "vessard/src/pipeline/trace_errors.hpp"

#include <fmt/format.h>

namespace vessard::pipeline {

std::string TraceFileError::display() const {
    switch (kind) {
        case Kind::Open: return fmt::format("failed to open trace file {}: {}", encoding::path_text(path), source.display());
        case Kind::Serialise: return fmt::format("failed to serialise trace entry: {}", message);
        case Kind::Write: return fmt::format("failed to write trace file {}: {}", encoding::path_text(path), source.display());
    }
    // Reached only when kind holds a value that is none of the three enumerators; the text is then
    // empty.
    return {};
}

std::string VideoMetadataError::display() const {
    switch (kind) {
        case Kind::Open:
            return fmt::format("failed to open metadata file {}: {}", encoding::path_text(path), source.display());
        case Kind::Serialise: return fmt::format("failed to serialise video metadata: {}", message);
        case Kind::Write:
            return fmt::format("failed to write metadata file {}: {}", encoding::path_text(path), source.display());
    }
    // Same fallback as the trace file error: an empty text for a kind outside the enumerators.
    return {};
}

std::string TraceActorError::display() const {
    struct Visitor {
        std::string operator()(const PermitPoolClosed&) const {
            return "ffmpeg permit pool closed before transcode could start";
        }
        std::string operator()(const TraceFileError& e) const { return e.display(); }
        std::string operator()(const encoding::TranscodeError& e) const { return e.display(); }
        std::string operator()(const VideoMetadataError& e) const { return e.display(); }
    };
    // The visitor must cover all four alternatives of Inner, or std::visit does not compile; a new
    // alternative needs its own overload here.
    return std::visit(Visitor{}, inner_);
}

}  // namespace vessard::pipeline

/*
 * Builds the interface texts of transcode errors: display() visits the error's variant with one
 * overload per alternative, and paths and program bytes pass through lossy UTF-8 decoding so any
 * byte sequence can be shown.
 */
#include "vessard/src/encoding/transcode_error.hpp"

#include "vessard_shared/src/config/text.hpp"

#include <fmt/format.h>

namespace vessard::encoding {

std::string lossy_text(std::string_view bytes) { return vessard_shared::config::text::lossy_utf8(bytes); }

// Takes the path's native byte string, so a non-UTF-8 name still shows, with U+FFFD in place of
// its invalid bytes.
std::string path_text(const std::filesystem::path& p) { return lossy_text(p.native()); }

std::string exit_status_text(int raw_wait_status) {
    return fmt::format("ExitStatus(unix_wait_status({}))", raw_wait_status);
}

// The status is formatted once here, so Exited holds text and display() prints it unchanged.
TranscodeError TranscodeError::exited(int raw_wait_status, std::string stderr_tail) {
    return Exited{exit_status_text(raw_wait_status), std::move(stderr_tail)};
}

std::string TranscodeError::display() const {
    struct Visitor {
        std::string operator()(const Spawn& e) const {
            return fmt::format("failed to spawn `{}`: {}", lossy_text(e.program), e.source.display());
        }
        std::string operator()(const Exited& e) const {
            // The tail is printed as stored; any decoding is left to the caller.
            return fmt::format("`ffmpeg` exited with status {}: {}", e.status, e.stderr_tail);
        }
        std::string operator()(const MissingOutput& e) const {
            return fmt::format("expected output {} is missing or empty after ffmpeg exit", path_text(e.path));
        }
        std::string operator()(const Io& e) const {
            return fmt::format("I/O failure during transcode for {}: {}", path_text(e.path), e.source.display());
        }
        std::string operator()(const EmptySegmentList&) const {
            return "concat_segments called with empty segment list";
        }
        std::string operator()(const NotNutContainer& e) const {
            return fmt::format("batch input {} is not a NUT container", path_text(e.path));
        }
    };
    // std::visit needs an overload for every alternative, so adding one to Variant without a case
    // here fails to compile.
    return std::visit(Visitor{}, v_);
}

}  // namespace vessard::encoding

// Errors of the video encode and concatenation steps.
//
//   TranscodeError::spawn("ffmpeg", IoError::from_errno(ENOENT)).display()
//     == "failed to spawn `ffmpeg`: No such file or directory (os error 2)"
#pragma once

#include "vessard/src/pipeline/io_error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vessard::encoding {

using pipeline::IoError;

class TranscodeError {
public:
    struct Spawn {
        std::string program;  // raw bytes of the program path
        IoError source;
    };
    struct Exited {
        std::string status;  // "ExitStatus(unix_wait_status(256))"
        std::string stderr_tail;
    };
    struct MissingOutput {
        std::filesystem::path path;
    };
    struct Io {
        std::filesystem::path path;
        IoError source;
    };
    struct EmptySegmentList {};
    struct NotNutContainer {
        std::filesystem::path path;
    };
    using Variant = std::variant<Spawn, Exited, MissingOutput, Io, EmptySegmentList, NotNutContainer>;

    template <typename T>
    requires std::is_constructible_v<Variant, T> TranscodeError(T v)
        : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

    static TranscodeError spawn(std::string program, IoError source) {
        return Spawn{std::move(program), std::move(source)};
    }
    static TranscodeError exited(int raw_wait_status, std::string stderr_tail);
    static TranscodeError missing_output(std::filesystem::path p) { return MissingOutput{std::move(p)}; }
    static TranscodeError io(std::filesystem::path p, IoError source) { return Io{std::move(p), std::move(source)}; }
    static TranscodeError empty_segment_list() { return EmptySegmentList{}; }
    static TranscodeError not_nut_container(std::filesystem::path p) { return NotNutContainer{std::move(p)}; }

    const Variant& variant() const { return v_; }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&v_);
    }

    // The interface texts:
    //   Spawn            "failed to spawn `{program}`: {source}"
    //   Exited           "`ffmpeg` exited with status {status}: {stderr}"
    //   MissingOutput    "expected output {path} is missing or empty after ffmpeg exit"
    //   Io               "I/O failure during transcode for {path}: {source}"
    //   EmptySegmentList "concat_segments called with empty segment list"
    //   NotNutContainer  "batch input {path} is not a NUT container"
    std::string display() const;

private:
    Variant v_;
};

// The diagnostic form of a raw wait status: "ExitStatus(unix_wait_status(256))".
std::string exit_status_text(int raw_wait_status);

// Bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
// A path shown as text (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& p);

}  // namespace vessard::encoding

// The readiness pipe between a background launch and its daemon.
//
// The daemon writes exactly one line into the pipe and closes it:
//   "OK <pid>"   it is serving;
//   "ERR <text>" a start-up step failed;
//   "ERR daemon exited before reporting readiness" when its reporter is
//   dropped without a report.
// The launcher reads to end of file and classifies what it got.
#pragma once

#include "vessard/src/cli/sys_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vessard::cli {

inline constexpr std::string_view kNoReadinessReported = "daemon exited before reporting readiness";

// Owner of the pipe's write end. -1 once used (or never set).
class ReadinessReporter {
public:
    explicit ReadinessReporter(int fd) : fd_(fd) {}
    ReadinessReporter(ReadinessReporter&& other) noexcept : fd_(other.take()) {}
    ReadinessReporter& operator=(ReadinessReporter&& other) noexcept;
    ReadinessReporter(const ReadinessReporter&) = delete;
    ReadinessReporter& operator=(const ReadinessReporter&) = delete;
    // Sends the default line when nothing was reported; the result is dropped.
    ~ReadinessReporter();

    int fd() const { return fd_; }
    // Takes the descriptor out, leaving -1.
    int take() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Writes `line` and "\n" completely, then closes the descriptor (in every
// case). -1 writes nothing. A reader that has gone away (broken pipe) counts
// as success.
std::expected<void, IoError> write_readiness_line(int fd, std::string_view line);

// "OK <pid>"; consumes the reporter.
std::expected<void, IoError> report_ready(ReadinessReporter reporter, std::uint32_t pid);
// "ERR <message>"; consumes the reporter.
std::expected<void, IoError> report_error(ReadinessReporter reporter, std::string_view message);
// The same for the daemon's optional reporter (foreground: absent, no-op).
std::expected<void, IoError> report_ready(std::optional<ReadinessReporter>& reporter, std::uint32_t pid);
std::expected<void, IoError> report_error(std::optional<ReadinessReporter>& reporter, std::string_view message);

struct ReadinessReply {
    enum class Kind { Ready, Failed, NoStatus };
    Kind kind = Kind::NoStatus;
    std::string text;

    bool operator==(const ReadinessReply&) const = default;
};

// Reads the pipe to end of file as UTF-8, closes it (also on failure), strips
// trailing line feeds and classifies: "" -> NoStatus, "OK x" -> Ready(x),
// "ERR x" -> Failed(x), anything else -> Failed(whole text).
std::expected<ReadinessReply, IoError> read_readiness(int fd);
// The classification alone.
ReadinessReply classify_readiness(std::string text);

}  // namespace vessard::cli

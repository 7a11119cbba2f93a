/*
 * Sends and receives the single status line on the readiness pipe. A ReadinessReporter owns the
 * write end. report_ready and report_error take the descriptor out and pass it to
 * write_readiness_line, which writes and closes it, so the reporter's destructor has nothing left
 * to send. A reporter that still owns a descriptor when it is destroyed or overwritten sends the
 * default error line instead.
 */
#include "vessard/src/cli/readiness.hpp"

#include "vessard_shared/src/config/text.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

namespace vessard::cli {

ReadinessReporter& ReadinessReporter::operator=(ReadinessReporter&& other) noexcept {
    if (this != &other) {
        int old = take();
        // The replaced pipe gets the default error line before this object takes the other
        // descriptor; the write result is dropped.
        if (old >= 0) (void)write_readiness_line(old, fmt::format("ERR {}", kNoReadinessReported));
        fd_ = other.take();
    }
    return *this;
}

ReadinessReporter::~ReadinessReporter() {
    int fd = take();
    if (fd >= 0) (void)write_readiness_line(fd, fmt::format("ERR {}", kNoReadinessReported));
}

std::expected<void, IoError> write_readiness_line(int fd, std::string_view line) {
    // -1 is a reporter that has already been taken or was never set.
    if (fd == -1) return {};
    std::string data(line);
    data.push_back('\n');
    std::string_view rest = data;
    int failure = 0;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    // EPIPE means the launcher stopped reading; the daemon carries on regardless.
    if (failure == 0 || failure == EPIPE) return {};
    return std::unexpected(IoError::from_errno(failure));
}

std::expected<void, IoError> report_ready(ReadinessReporter reporter, std::uint32_t pid) {
    return write_readiness_line(reporter.take(), fmt::format("OK {}", pid));
}

std::expected<void, IoError> report_error(ReadinessReporter reporter, std::string_view message) {
    return write_readiness_line(reporter.take(), fmt::format("ERR {}", message));
}

std::expected<void, IoError> report_ready(std::optional<ReadinessReporter>& reporter, std::uint32_t pid) {
    if (!reporter) return {};
    // Moving out and resetting leaves the optional empty, so a later report on it does nothing.
    ReadinessReporter owned = std::move(*reporter);
    reporter.reset();
    return report_ready(std::move(owned), pid);
}

std::expected<void, IoError> report_error(std::optional<ReadinessReporter>& reporter, std::string_view message) {
    if (!reporter) return {};
    ReadinessReporter owned = std::move(*reporter);
    reporter.reset();
    return report_error(std::move(owned), message);
}

ReadinessReply classify_readiness(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) return {ReadinessReply::Kind::NoStatus, {}};
    if (text.starts_with("OK ")) return {ReadinessReply::Kind::Ready, text.substr(3)};
    if (text.starts_with("ERR ")) return {ReadinessReply::Kind::Failed, text.substr(4)};
    return {ReadinessReply::Kind::Failed, std::move(text)};
}

std::expected<ReadinessReply, IoError> read_readiness(int fd) {
    std::string content;
    char buf[4096];
    int failure = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // A read error takes precedence over any partial content already read.
    if (failure != 0) return std::unexpected(IoError::from_errno(failure));
    if (!vessard_shared::config::text::valid_utf8(content)) {
        return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
    }
    return classify_readiness(std::move(content));
}

}  // namespace vessard::cli

// Operating-system error texts as the command line shows them, and the I/O
// error value that its commands pass around.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace vessard::cli {

// "EPERM: Operation not permitted".
std::string errno_name_and_text(int errnum);

// An I/O failure: an operating-system error number, or a failure of our own
// with its text (for example content that is not UTF-8).
class IoError {
public:
    static IoError from_errno(int errnum) { return IoError(errnum, {}); }
    static IoError from_code(const std::error_code& code) { return IoError(code.value(), {}); }
    static IoError other(std::string text) { return IoError(0, std::move(text)); }

    int raw_os_error() const { return errnum_; }  // 0 for failures of our own
    bool is_not_found() const { return errnum_ == ENOENT; }
    // "Operation not permitted (os error 1)", or the own text.
    std::string display() const;

private:
    IoError(int errnum, std::string text) : errnum_(errnum), text_(std::move(text)) {}
    int errnum_;
    std::string text_;
};

}  // namespace vessard::cli

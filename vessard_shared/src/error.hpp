// Error values that end a command or the daemon: a context message plus an
// ordered chain of causes, printed by the program entry as
// "Error: <message>\n\nCaused by:\n    <cause>..." (see cli/entry).
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vessard_shared {

// An operating-system error as every message shows it: "No such file or
// directory (os error 2)". Other categories give their own text.
inline std::string os_error_text(const std::error_code& code) {
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return code.message() + " (os error " + std::to_string(code.value()) + ")";
    return code.message();
}

class ChainedError {
public:
    ChainedError() = default;
    explicit ChainedError(std::string message) : message_(std::move(message)) {}

    // Wraps this error under a new context message: the old message becomes the
    // first cause.
    ChainedError context(std::string outer) && {
        ChainedError e(std::move(outer));
        e.causes_.reserve(causes_.size() + 1);
        e.causes_.push_back(std::move(message_));
        for (auto& c : causes_) e.causes_.push_back(std::move(c));
        return e;
    }
    // Appends a cause below the existing ones.
    ChainedError& caused_by(std::string cause) {
        causes_.push_back(std::move(cause));
        return *this;
    }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }
    // The outermost message alone.
    const std::string& display() const { return message_; }

private:
    std::string message_;
    std::vector<std::string> causes_;
};

}  // namespace vessard_shared

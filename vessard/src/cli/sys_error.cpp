/*
 * Formats operating-system error numbers for the command line: a symbolic name with its text, or
 * an IoError's text with its number.
 */
#include "vessard/src/cli/sys_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace vessard::cli {

std::string errno_name_and_text(int errnum) {
    const char* name = strerrorname_np(errnum);
    std::string text = std::strerror(errnum);
    if (name == nullptr) return fmt::format("E{}: {}", errnum, text);
    return fmt::format("{}: {}", name, text);
}

std::string IoError::display() const {
    if (errnum_ == 0) return text_;
    return fmt::format("{} (os error {})", std::strerror(errnum_), errnum_);
}

}  // namespace vessard::cli

// An operating-system I/O error as the trace and encode errors carry it: an
// error code, or a free text for failures that are not the system's own
// (kind "other", e.g. "json trace writer thread stopped").
#pragma once

#include "vessard_shared/src/dirs_below.hpp"

#include <string>
#include <system_error>
#include <utility>

namespace vessard::pipeline {

struct IoError {
    std::error_code code;  // empty for a text-only error
    std::string message;   // used instead of the code's text when not empty

    static IoError from_errno(int err) { return IoError{std::error_code(err, std::generic_category()), {}}; }
    static IoError from_code(std::error_code ec) { return IoError{ec, {}}; }
    static IoError other(std::string text) { return IoError{{}, std::move(text)}; }
    // A directory below the recordings root that could not be reached: a
    // link in the way is told as such, anything else by its error code.
    static IoError from_walk(const vessard_shared::dirs::WalkError& e) {
        return e.is_link() ? other(e.display()) : from_errno(e.error);
    }

    // "No such file or directory (os error 2)", or the free text.
    std::string display() const;
    bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
};

}  // namespace vessard::pipeline

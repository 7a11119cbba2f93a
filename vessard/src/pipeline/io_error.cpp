/*
 * Renders an I/O error as text for logs and error messages.
 */
#include "vessard/src/pipeline/io_error.hpp"
#include "vessard_shared/src/error.hpp"

#include <fmt/format.h>

namespace vessard::pipeline {

std::string IoError::display() const {
    // Free text wins; with neither text nor code the result is empty.
    if (!message.empty() || !code) return message;
    return vessard_shared::os_error_text(code);
}

}  // namespace vessard::pipeline

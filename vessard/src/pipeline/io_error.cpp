#include "vessard/src/pipeline/io_error.hpp"

#include <fmt/format.h>

namespace vessard::pipeline {

std::string IoError::display() const {
    if (!message.empty() || !code) return message;
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return fmt::format("{} (os error {})", code.message(), code.value());
    return code.message();
}

}  // namespace vessard::pipeline

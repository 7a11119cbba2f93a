// `vessard launch`: prepares the daemon's inputs in the user's process and
// runs the daemon body here (foreground) or in a detached grandchild
// (background), then turns the outcome or the readiness line into output.
#pragma once

#include "vessard_shared/src/error.hpp"

#include <expected>
#include <optional>
#include <string>

namespace vessard::cli {

std::expected<void, vessard_shared::ChainedError> launch_command(std::optional<std::string> profile, bool background,
                                                                 bool debug);

}  // namespace vessard::cli

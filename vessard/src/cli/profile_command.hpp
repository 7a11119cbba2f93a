// `vessard profile create|update|get|delete|list` on the profile store.
// Success writes the result on standard output; a failure writes one message
// on standard error and ends the process with status 1.
#pragma once

#include "vessard/src/cli/command_tree.hpp"

#include <string_view>

namespace vessard::cli {

inline constexpr std::string_view kDefaultProfileName = "default_profile";

// Runs one profile subcommand against the user's profile store.
void profile_command(const ProfileCommand& command);

}  // namespace vessard::cli

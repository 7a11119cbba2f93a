// Program entry: parses the command tree, runs the chosen command and turns
// its outcome into the exit status: 0 success, 1 a failed command (with the
// "Error: ..." report on standard error), 2 a usage error or a missing
// subcommand.
#pragma once

#include "vessard/src/cli/command_tree.hpp"
#include "vessard_shared/src/error.hpp"

#include <expected>
#include <string>

namespace vessard::cli {

// Returns the process exit status.
int run_main(int argc, char** argv);

// Runs the handler of a parsed command.
std::expected<void, vessard_shared::ChainedError> run_cli(const Cli& cli);

// The report after "Error: ": the message, then, with causes, an empty line,
// "Caused by:" and the causes (one indented by four blanks; several numbered
// from 0, right-aligned in five columns). Ends with a line feed.
std::string format_error_report(const vessard_shared::ChainedError& error);

}  // namespace vessard::cli

// Program entry: parses the command tree and runs the chosen command.
#pragma once

namespace vessard::cli {

// Returns the process exit status.
int run_main(int argc, char** argv);

}  // namespace vessard::cli

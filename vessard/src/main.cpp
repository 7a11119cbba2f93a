/*
 * Process entry: passes argc and argv to run_main and returns its exit status.
 */
#include "vessard/src/cli/entry.hpp"

int main(int argc, char** argv) { return vessard::cli::run_main(argc, argv); }

// The commands that act on a daemon from outside, through its pid file and
// signals: stop, status and reset. None of them starts logging.
#pragma once

#include "vessard_shared/src/error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace vessard::cli {

// SIGTERM to the running daemon, SIGKILL after 10 s, giving up 5 s later
// (status 1). A pid is signalled only while a daemon holds the pid file's
// lock. Ends the process with status 1 on the failures it prints.
void stop_command();

// "Daemon running (pid=N)." or why not. Changes nothing; always succeeds.
void status_command();

// Stops the daemon and removes all of its state. Without `yes` it asks first
// (and refuses when standard input is not a terminal). An error when the
// confirmation cannot be read or when an item could not be removed.
std::expected<void, vessard_shared::ChainedError> reset_command(bool yes);

// Removes one item (a directory with everything below it, anything else as a
// single entry, links not followed) and says so. False when it exists and
// could not be removed.
bool remove_reset_item(std::string_view label, const std::filesystem::path& path);

// Removes what the messaging layer itself keeps in its runtime directory (its
// node, service, lock and temporary files, by their names), then its
// directories where that leaves them empty; anything else there stays. Says
// "removed" once for the runtime directory when it went, else once per entry
// removed. False when one of them could not be removed.
bool remove_layer_state(std::string_view label);

// Removes the entries of /dev/shm whose names start with `prefix`. False when
// /dev/shm could not be read or an entry could not be removed.
bool sweep_shm_segments(std::string_view label, std::string_view prefix);

// Directories directly below the recordings root, not links, not dot-named.
std::size_t count_recordings(const std::filesystem::path& root);

}  // namespace vessard::cli

// The command tree of `vessard`: its declaration to CLI11, the help texts,
// and the parse step that turns the process arguments into one `Cli` value,
// a help text or a usage error (with the exit status the program ends with).
#pragma once

#include <CLI/App.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vessard::cli {

struct LaunchArgs {
    std::optional<std::string> profile;
    bool background = false;
    bool debug = false;
    bool operator==(const LaunchArgs&) const = default;
};
struct StopArgs {
    bool operator==(const StopArgs&) const = default;
};
struct ResetArgs {
    bool yes = false;
    bool operator==(const ResetArgs&) const = default;
};
struct StatusArgs {
    bool operator==(const StatusArgs&) const = default;
};
struct InstallArgs {
    bool operator==(const InstallArgs&) const = default;
};
struct UninstallArgs {
    bool operator==(const UninstallArgs&) const = default;
};

struct ProfileCreate {
    std::string name;
    bool operator==(const ProfileCreate&) const = default;
};
struct ProfileUpdate {
    std::optional<std::string> name;
    std::optional<std::int64_t> storage_limit;
    std::optional<std::int64_t> bandwidth_limit;
    std::optional<std::int64_t> spool_limit;
    std::optional<std::string> storage_path;
    std::optional<std::int64_t> num_threads;
    bool wakelock = false;
    bool no_wakelock = false;
    bool offline = false;
    bool online = false;
    bool reaper = false;
    bool no_reaper = false;
    std::optional<std::string> api_key;
    std::optional<std::string> current_org_id;
    std::optional<std::string> video_codec;
    bool operator==(const ProfileUpdate&) const = default;
};
struct ProfileGet {
    std::optional<std::string> name;
    bool operator==(const ProfileGet&) const = default;
};
struct ProfileDelete {
    std::string name;
    bool operator==(const ProfileDelete&) const = default;
};
struct ProfileList {
    bool operator==(const ProfileList&) const = default;
};

using ProfileCommand = std::variant<ProfileCreate, ProfileUpdate, ProfileGet, ProfileDelete, ProfileList>;

using CliCommand =
    std::variant<LaunchArgs, StopArgs, ResetArgs, StatusArgs, InstallArgs, UninstallArgs, ProfileCommand>;

struct Cli {
    CliCommand command;
};

// The parse ended the command line: help (status 0, standard output), a
// missing subcommand (the command's help, status 2, standard error) or a
// usage error (status 2, standard error).
struct ParseExit {
    int status = 0;
    bool to_stderr = false;
    std::string text;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// Whether help and error texts carry terminal colour codes.
struct OutputColours {
    bool stdout_colour = false;
    bool stderr_colour = false;
};

// Colour when the stream is a terminal, TERM is not "dumb" and NO_COLOR is
// unset or empty.
OutputColours detect_output_colours();

// The complete command definition (name "vessard").
std::unique_ptr<CLI::App> build_cli_command();
// Adds the five profile subcommands and their arguments to `profile`.
CLI::App* build_profile_subcommands(CLI::App* profile);

// Parses the process arguments (the first names the program; usage lines
// show its file-name part).
ParseOutcome parse_cli(const std::vector<std::string>& args, OutputColours colours = {});

// The help text of a command of the tree, as `-h` prints it.
std::string render_help(const CLI::App& command, std::string_view program, bool colour);

}  // namespace vessard::cli

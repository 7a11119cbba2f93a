/*
 * Runs one profile subcommand against a ProfileManager, chosen by the alternative the command
 * variant holds; listing is the fall-through when no other alternative matches. Results go to
 * standard output. Every store failure goes through exit_with_error, so a failing step never
 * returns to the caller.
 */
#include "vessard/src/cli/profile_command.hpp"

#include "vessard_shared/src/config/daemon_config.hpp"
#include "vessard_shared/src/config/profile.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vessard::cli {

namespace config = vessard_shared::config;
using config::profile::ProfileManager;

namespace {

[[noreturn]] void exit_with_error(std::string_view message) {
    // stdout is flushed first so that output already printed comes before the error message.
    std::fflush(stdout);
    std::fputs(fmt::format("{}\n", message).c_str(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Builds a DaemonConfig from the values given on the command line; any field not set here keeps a
// default-constructed DaemonConfig's value. update_profile receives the result as the overrides.
config::DaemonConfig overrides_of(const ProfileUpdate& u) {
    config::DaemonConfig c;
    c.storage_limit = u.storage_limit;
    c.bandwidth_limit = u.bandwidth_limit;
    c.spool_limit = u.spool_limit;
    c.path_to_store_record = u.storage_path;
    c.num_threads = u.num_threads;
    // The positive flag wins when both flags of a pair are set. With neither flag, the field is
    // left as constructed.
    if (u.wakelock) {
        c.keep_wakelock_while_upload = true;
    } else if (u.no_wakelock) {
        c.keep_wakelock_while_upload = false;
    }
    if (u.offline) {
        c.offline = true;
    } else if (u.online) {
        c.offline = false;
    }
    if (u.reaper) {
        c.recording_reaper = true;
    } else if (u.no_reaper) {
        c.recording_reaper = false;
    }
    c.api_key = u.api_key;
    c.current_org_id = u.current_org_id;
    c.video_codec = u.video_codec;
    return c;
}

}  // namespace

void profile_command(const ProfileCommand& command) {
    const ProfileManager profiles;

    if (const auto* create = std::get_if<ProfileCreate>(&command)) {
        if (auto created = profiles.create_profile(create->name); !created) exit_with_error(created.error().display());
        print(fmt::format("Created profile '{}'.\n", create->name));
        return;
    }
    if (const auto* update = std::get_if<ProfileUpdate>(&command)) {
        // Without a name, update and get act on the default profile.
        std::string name = update->name.value_or(std::string(kDefaultProfileName));
        if (auto updated = profiles.update_profile(name, overrides_of(*update)); !updated) {
            exit_with_error(updated.error().display());
        }
        print(fmt::format("Updated profile '{}'.\n", name));
        return;
    }
    if (const auto* get = std::get_if<ProfileGet>(&command)) {
        std::string name = get->name.value_or(std::string(kDefaultProfileName));
        auto stored = profiles.get_profile(std::string_view(name));
        if (!stored) exit_with_error(stored.error().display());
        auto json = config::to_pretty_json(*stored);
        if (!json) exit_with_error(json.error().display());
        print(fmt::format("{}\n", *json));
        return;
    }
    if (const auto* del = std::get_if<ProfileDelete>(&command)) {
        // The default profile is refused before the store is touched.
        if (del->name == kDefaultProfileName) {
            exit_with_error(fmt::format("Cannot delete default profile '{}'.", del->name));
        }
        if (auto deleted = profiles.delete_profile(del->name); !deleted) exit_with_error(deleted.error().display());
        print(fmt::format("Deleted profile '{}'.\n", del->name));
        return;
    }
    // Nothing else matched, so the command lists the profile names, one per line.
    auto names = profiles.list_profiles();
    if (names.empty()) {
        print("No profiles found.\n");
        return;
    }
    std::string out;
    for (const auto& n : names) out += n + "\n";
    print(out);
}

}  // namespace vessard::cli

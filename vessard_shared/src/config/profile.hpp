// Named configuration profiles: one YAML file per name in
// <home>/.korvalith/vessard/profiles. Log target: vessard_shared::config::profile.
//
// Profile files and their temporary files are created 0600 (they may hold
// the API key). Creation is atomic: the content is written to a temporary
// file and linked into place without replacing an existing profile. A name
// that is empty, ".", "..", or holds "/" or NUL is refused with an Io error
// before any file is touched.
#pragma once

#include "vessard_shared/src/config/daemon_config.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vessard_shared::config::profile {

class ProfileError {
public:
    enum class Kind { NotFound, AlreadyExists, Io, Yaml };

    static ProfileError not_found(std::string name);
    static ProfileError already_exists(std::string name);
    static ProfileError io(std::error_code code);
    static ProfileError io(std::error_code code, std::string message);  // own text
    static ProfileError yaml(YamlError error);

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }  // NotFound / AlreadyExists
    std::error_code io_error() const { return code_; }  // Io

    // "Profile '{}' not found.", "Profile '{}' already exists.", or the I/O
    // or YAML error's own text.
    std::string display() const;
    // NotFound("x"), AlreadyExists("x"), Io(...), Yaml(...)
    std::string debug() const;

private:
    Kind kind_ = Kind::Io;
    std::string name_;
    std::error_code code_;
    std::string text_;
};

// <home>/.korvalith/vessard/profiles
std::filesystem::path profiles_dir(const std::filesystem::path& home);

// The profile name of a directory entry: a regular file (links followed)
// named "<name>.yaml" (lower case); nothing otherwise.
std::optional<std::string> profile_name_from_entry(const std::filesystem::directory_entry& entry);

class ProfileManager {
public:
    // The store of the user's home directory. Throws std::runtime_error
    // "could not determine the user's home directory" when it is unknown.
    ProfileManager();
    // The store below the given home directory.
    explicit ProfileManager(const std::filesystem::path& home);
    // The store in the given profiles directory (in place of the home's).
    static ProfileManager with_profiles_dir(std::filesystem::path dir);

    const std::filesystem::path& profiles_dir() const { return dir_; }

    // With a name: the file's content as written (absent fields stay
    // absent); a missing file is NotFound. Without: the computed defaults.
    std::expected<DaemonConfig, ProfileError> get_profile(std::optional<std::string_view> name) const;
    // Sorted byte-wise; never fails (an unreadable directory is a WARN).
    std::vector<std::string> list_profiles() const;
    // Stores the computed defaults under a new name; AlreadyExists otherwise.
    std::expected<void, ProfileError> create_profile(std::string_view name) const;
    std::expected<void, ProfileError> delete_profile(std::string_view name) const;
    // Overlays `overrides` on the stored profile, rewrites it atomically and
    // returns the record now stored.
    std::expected<DaemonConfig, ProfileError> update_profile(std::string_view name,
                                                             const DaemonConfig& overrides) const;

    // Checks the name, creates the profiles directory and returns the file path.
    std::expected<std::filesystem::path, ProfileError> profile_path(std::string_view name) const;

private:
    struct FromDir {};
    ProfileManager(FromDir, std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

}  // namespace vessard_shared::config::profile

/*
 * Stores named daemon profiles as YAML files, one per name, in a per-user profiles directory.
 * ProfileManager maps a checked name to a path (creating the directory) and reads a file back into
 * a DaemonConfig. It lists names by scanning for .yaml files, creates a profile from the computed
 * defaults, and updates one by overlaying changes on its stored content. Writes go to a temporary
 * file that is written, synced and closed before it takes the profile's name, so readers see
 * either the old or the new whole file. Failures come back as ProfileError, whose kind decides the
 * text shown.
 */
#include "vessard_shared/src/config/profile.hpp"
#include "vessard_shared/src/error.hpp"

#include "vessard_shared/src/config/text.hpp"
#include "vessard_shared/src/log.hpp"
#include "vessard_shared/src/paths.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vessard_shared::config::profile {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "vessard_shared::config::profile";

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes a descriptor on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // close sets fd to -1 first, so the destructor never closes a descriptor a second time.
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now and reports a failed close.
    std::error_code close() {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0 ? std::error_code{} : last_error();
    }
};

std::error_code write_all(int fd, std::string_view data) {
    // write may accept only part of the data; the loop resumes after the bytes written and retries
    // when interrupted before writing.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes, syncs and closes: the content is on disk before the file is put
// in place, so a crash never leaves a truncated profile behind.
std::error_code finish_file(Fd& f, std::string_view data) {
    if (auto ec = write_all(f.fd, data)) return ec;
    if (::fsync(f.fd) != 0) return last_error();
    return f.close();
}

// A profile name becomes one file name in the profiles directory, and
// nothing else: it must not climb out of it or name the directory itself.
std::optional<ProfileError> check_name(std::string_view name) {
    // Example: "work" passes, while "../x" and "a/b" are refused for their slash, and ".." because
    // it names the parent directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return ProfileError::io(std::make_error_code(std::errc::invalid_argument),
                                fmt::format("invalid profile name {}: a profile name must not be empty, "
                                            "\".\" or \"..\", nor contain \"/\" or a NUL byte",
                                            text::debug_quoted(name)));
    return std::nullopt;
}

// Moves `from` to `to` unless `to` exists. EEXIST when it does.
std::error_code place_without_replacing(const fs::path& from, const fs::path& to) {
    // link fails with EEXIST when `to` exists, which gives the no-replace check and the move in
    // one step; on success both names refer to the file and the caller removes the temporary one.
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    const int link_errno = errno;
    if (link_errno == EEXIST) return {EEXIST, std::system_category()};
#ifdef RENAME_NOREPLACE
    // File systems without hard links can still rename without replacing.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return {EEXIST, std::system_category()};
#endif
    return {link_errno, std::system_category()};
}

}  // namespace

// ---- ProfileError ----

ProfileError ProfileError::not_found(std::string name) {
    ProfileError e;
    e.kind_ = Kind::NotFound;
    e.name_ = std::move(name);
    return e;
}

ProfileError ProfileError::already_exists(std::string name) {
    ProfileError e;
    e.kind_ = Kind::AlreadyExists;
    e.name_ = std::move(name);
    return e;
}

ProfileError ProfileError::io(std::error_code code) { return io(code, vessard_shared::os_error_text(code)); }

ProfileError ProfileError::io(std::error_code code, std::string message) {
    ProfileError e;
    e.kind_ = Kind::Io;
    e.code_ = code;
    e.text_ = std::move(message);
    return e;
}

ProfileError ProfileError::yaml(YamlError error) {
    ProfileError e;
    e.kind_ = Kind::Yaml;
    e.text_ = std::move(error.message);
    return e;
}

// Io and Yaml errors already carry their full message, so it is shown unchanged.
std::string ProfileError::display() const {
    switch (kind_) {
        case Kind::NotFound: return fmt::format("Profile '{}' not found.", name_);
        case Kind::AlreadyExists: return fmt::format("Profile '{}' already exists.", name_);
        case Kind::Io:
        case Kind::Yaml: break;
    }
    return text_;
}

std::string ProfileError::debug() const {
    switch (kind_) {
        case Kind::NotFound: return fmt::format("NotFound({})", text::debug_quoted(name_));
        case Kind::AlreadyExists: return fmt::format("AlreadyExists({})", text::debug_quoted(name_));
        case Kind::Io: return fmt::format("Io({})", text::debug_quoted(text_));
        case Kind::Yaml: break;
    }
    return fmt::format("Yaml({})", text::debug_quoted(text_));
}

// ---- free helpers ----

fs::path profiles_dir(const fs::path& home) { return home / ".korvalith" / "vessard" / "profiles"; }

std::optional<std::string> profile_name_from_entry(const fs::directory_entry& entry) {
    std::error_code ec;
    // is_regular_file follows symbolic links, so a link to a regular file is listed; directories
    // and failed lookups are skipped.
    if (!entry.is_regular_file(ec) || ec) return std::nullopt;
    const std::string file = entry.path().filename().native();
    // The last dot splits name from extension: "a.b.yaml" lists as "a.b", ".yaml" is skipped
    // because the dot is first, and the temporary "N.yaml.tmp" and ".profile-create-XXXXXX" files
    // are skipped as well.
    const auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;  // no extension
    if (std::string_view(file).substr(dot + 1) != "yaml") return std::nullopt;
    return text::lossy_utf8(std::string_view(file).substr(0, dot));
}

// ---- ProfileManager ----

ProfileManager::ProfileManager() {
    auto home = paths::home_dir();
    if (!home) throw std::runtime_error("could not determine the user's home directory");
    dir_ = config::profile::profiles_dir(*home);
}

ProfileManager::ProfileManager(const fs::path& home) : dir_(config::profile::profiles_dir(home)) {}

// Uses `dir` itself as the profiles directory, with no home lookup and no profiles subpath added.
ProfileManager ProfileManager::with_profiles_dir(fs::path dir) { return ProfileManager(FromDir{}, std::move(dir)); }

std::expected<fs::path, ProfileError> ProfileManager::profile_path(std::string_view name) const {
    if (auto bad = check_name(name)) return std::unexpected(*bad);
    std::error_code ec;
    // Every operation that takes a name creates the profiles directory as a side effect, reads and
    // deletes included.
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(ProfileError::io(ec));
    return dir_ / (std::string(name) + ".yaml");
}

std::expected<DaemonConfig, ProfileError> ProfileManager::get_profile(std::optional<std::string_view> name) const {
    if (!name) {
        // No name means the computed defaults, not a file; building them also creates the
        // recordings root.
        auto defaults = build_default_daemon_config();
        if (!defaults) return std::unexpected(ProfileError::io(defaults.error()));
        return *defaults;
    }
    auto path = profile_path(*name);
    if (!path) return std::unexpected(path.error());

    Fd f(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        // A missing file becomes NotFound with the name as given; other open errors keep their
        // errno.
        if (errno == ENOENT) return std::unexpected(ProfileError::not_found(std::string(*name)));
        return std::unexpected(ProfileError::io(last_error()));
    }
    std::string content;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ProfileError::io(last_error()));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    if (!text::valid_utf8(content))
        return std::unexpected(ProfileError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                                "stream did not contain valid UTF-8"));
    // A blank file is a profile with every field absent rather than a YAML error.
    if (text::is_blank(content)) return DaemonConfig{};
    auto config = parse_daemon_config_yaml(content);
    if (!config) return std::unexpected(ProfileError::yaml(config.error()));
    return *config;
}

std::vector<std::string> ProfileManager::list_profiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) {
        // A profiles directory that does not exist yet simply has no profiles, so it gets no
        // warning.
        if (ec != std::errc::no_such_file_or_directory)
            log::warn(kTarget, "failed to read profiles directory",
                      {{"error", vessard_shared::os_error_text(ec)}, {"dir", text::lossy_utf8(dir_.native())}});
        return names;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while advancing stops the scan; the names found so far are still returned.
        if (ec) break;
        if (auto name = profile_name_from_entry(*it)) names.push_back(std::move(*name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::expected<void, ProfileError> ProfileManager::create_profile(std::string_view name) const {
    auto path = profile_path(name);
    if (!path) return std::unexpected(path.error());
    auto config = build_default_daemon_config();
    if (!config) return std::unexpected(ProfileError::io(config.error()));
    auto yaml = to_yaml(*config);
    if (!yaml) return std::unexpected(ProfileError::yaml(yaml.error()));

    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link under the profile's name
    // counts as existing. This check gives the usual answer early; place_without_replacing still
    // catches a profile created after it.
    if (::lstat(path->c_str(), &st) == 0) return std::unexpected(ProfileError::already_exists(std::string(name)));

    // Write a private temporary file (mkstemp creates it 0600), then put it
    // in place without replacing a profile that appeared meanwhile.
    std::string tmp = (dir_ / ".profile-create-XXXXXX").native();
    // mkostemp replaces the XXXXXX in place inside `tmp`, so `tmp` then holds the real temporary
    // name used below. The file sits in the profiles directory, on the same file system as the
    // target, as link and rename require.
    Fd f(::mkostemp(tmp.data(), O_CLOEXEC));
    if (f.fd < 0) return std::unexpected(ProfileError::io(last_error()));
    std::error_code ec = finish_file(f, *yaml);
    if (!ec) ec = place_without_replacing(tmp, *path);
    ::unlink(tmp.c_str());
    if (ec == std::errc::file_exists) return std::unexpected(ProfileError::already_exists(std::string(name)));
    if (ec) return std::unexpected(ProfileError::io(ec));
    return {};
}

std::expected<void, ProfileError> ProfileManager::delete_profile(std::string_view name) const {
    auto path = profile_path(name);
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) != 0) {
        if (errno == ENOENT) return std::unexpected(ProfileError::not_found(std::string(name)));
        return std::unexpected(ProfileError::io(last_error()));
    }
    return {};
}

std::expected<DaemonConfig, ProfileError> ProfileManager::update_profile(std::string_view name,
                                                                         const DaemonConfig& overrides) const {
    auto path = profile_path(name);
    if (!path) return std::unexpected(path.error());
    // Reading goes through get_profile, so updating a profile that does not exist fails with
    // NotFound instead of creating it.
    auto config = get_profile(name);
    if (!config) return std::unexpected(config.error());
    config->overlay(overrides);
    auto yaml = to_yaml(*config);
    if (!yaml) return std::unexpected(ProfileError::yaml(yaml.error()));

    const fs::path tmp = path->native() + ".tmp";  // N.yaml.tmp
    // 0600 also when an earlier, failed update left the file behind with
    // other permissions; a symbolic link there is refused, not followed.
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) return std::unexpected(ProfileError::io(last_error()));
    // The mode given to open applies only when the file is newly created and is reduced by the
    // umask, so fchmod sets 0600 in every case.
    if (::fchmod(f.fd, 0600) != 0) return std::unexpected(ProfileError::io(last_error()));
    if (auto ec = finish_file(f, *yaml)) return std::unexpected(ProfileError::io(ec));
    // rename replaces the old profile file in one step, so a reader sees either the old content or
    // the new one.
    if (::rename(tmp.c_str(), path->c_str()) != 0) return std::unexpected(ProfileError::io(last_error()));
    // The merged record is returned, overrides included, as it was written.
    return *config;
}

}  // namespace vessard_shared::config::profile

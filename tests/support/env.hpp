// Environment overrides restored at the end of the scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace testkit {

// Sets (or, with nullopt, unsets) one variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Puts `dir` first on PATH for the scope.
class PathPrefix {
public:
    explicit PathPrefix(const std::filesystem::path& dir) : path_("PATH", prefixed(dir)) {}

private:
    static std::string prefixed(const std::filesystem::path& dir) {
        const char* old = std::getenv("PATH");
        return dir.string() + (old != nullptr ? ":" + std::string(old) : std::string());
    }
    ScopedEnv path_;
};

}  // namespace testkit

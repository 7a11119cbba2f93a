// Test helpers for the configuration tests: a private environment and a
// temporary directory that cleans up after itself.
#pragma once

#include "vessard_shared/src/config/daemon_config.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <system_error>

namespace vessard_test {

// Clears every variable the configuration reads and restores the whole set
// (and anything else set through it) when the scope ends.
class ScopedEnv {
public:
    ScopedEnv() {
        for (const char* name :
             {"HOME", "KORVALITH_DAEMON_PID_PATH", "KORVALITH_DAEMON_DB_PATH", "KORVALITH_DAEMON_RECORDINGS_ROOT",
              "KORVALITH_DAEMON_LOG_PATH", "KORVALITH_DAEMON_PROFILE", "KORVALITH_API_URL", "KVS_DEBUG",
              "KRV_STORAGE_LIMIT", "KRV_BANDWIDTH_LIMIT", "KRV_SPOOL_LIMIT", "KRV_PATH_TO_STORE_RECORD",
              "KRV_NUM_THREADS", "KRV_KEEP_WAKELOCK_WHILE_UPLOAD", "KRV_OFFLINE", "KRV_RECORDING_REAPER",
              "KRV_API_KEY", "KORVALITH_ORG_ID", "KRV_VIDEO_CODEC"})
            unset(name);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

}  // namespace vessard_test

namespace vessard_shared::config {
// Readable failure output for records.
inline void PrintTo(const DaemonConfig& c, std::ostream* os) { *os << c.debug(); }
}  // namespace vessard_shared::config

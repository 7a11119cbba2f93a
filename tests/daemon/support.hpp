// Helpers of the daemon tests: temporary directories, files, environment
// overrides and executable scripts.
#pragma once

#include "tests/support/env.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace daemon_test {

namespace fs = std::filesystem;

using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;
using testkit::write_script;

inline std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace daemon_test

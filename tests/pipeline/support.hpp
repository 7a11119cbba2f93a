// Small helpers of the pipeline tests: temporary directories and file I/O.
#pragma once

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace test_support {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace test_support

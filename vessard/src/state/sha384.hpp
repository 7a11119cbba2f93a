// SHA-384 (FIPS 180-4), for the checksums of the migration scripts.
#pragma once

#include <array>
#include <string_view>

namespace vessard::state {

std::array<unsigned char, 48> sha384(std::string_view data);

}  // namespace vessard::state

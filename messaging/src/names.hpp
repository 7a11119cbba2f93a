// Node and service names.
//
// Node name: 1 to 128 characters from letters, digits, '.', '_' and '-',
// not starting with '.' or '-' (so "korvalith-vessard-4242" is valid).
// Service name: 1 to 255 printable ASCII characters without blanks or '\',
// segments separated by single '/', no leading or trailing '/'.
#pragma once

#include <expected>
#include <string_view>

#include "messaging/src/error.hpp"

namespace tidepool {

std::expected<void, Error> validate_node_name(std::string_view name);
std::expected<void, Error> validate_service_name(std::string_view name);

}  // namespace tidepool

/*
 * Checks node and service names against the layer's rules and, on a violation, returns an
 * InvalidNodeName or InvalidServiceName error whose text gives the length or the offending
 * character. The checks run in order (length, then each character, then rules about position), so
 * the first rule that fails decides the message.
 */
#include "messaging/src/names.hpp"

#include <string>

namespace tidepool {
namespace {

// Only ASCII ranges are accepted, so every byte from 0x80 up fails whether char is signed or not.
bool node_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Printable non-blank ASCII is shown in quotes, as in 'x'; anything else is shown as two hex
// digits, so a space becomes "byte 0x20". The cast to unsigned char keeps high bytes in 0 to 255
// where char is signed.
std::string shown(char c) {
    if (c >= 0x21 && c <= 0x7e) return std::string("'") + c + "'";
    static const char* digits = "0123456789abcdef";
    auto u = static_cast<unsigned char>(c);
    return std::string("byte 0x") + digits[u >> 4] + digits[u & 15];
}

}  // namespace

std::expected<void, Error> validate_node_name(std::string_view name) {
    // Length is counted in bytes.
    if (name.empty() || name.size() > 128)
        return std::unexpected(Error(ErrorKind::InvalidNodeName, "node names have 1 to 128 characters, this one has " +
                                                                     std::to_string(name.size())));
    for (char c : name) {
        if (!node_char(c))
            return std::unexpected(Error(ErrorKind::InvalidNodeName,
                                         "node names may hold only letters, digits, '.', '_' and '-', not " + shown(c)));
    }
    // This runs after the character loop, so the name is known to be non-empty and to hold only
    // allowed characters.
    if (name.front() == '.' || name.front() == '-')
        return std::unexpected(Error(ErrorKind::InvalidNodeName, "node names may not start with " + shown(name.front())));
    return {};
}

std::expected<void, Error> validate_service_name(std::string_view name) {
    if (name.empty() || name.size() > 255)
        return std::unexpected(Error(ErrorKind::InvalidServiceName,
                                     "service names have 1 to 255 characters, this one has " + std::to_string(name.size())));
    for (char c : name) {
        // A byte from 0x80 up is negative when char is signed and above 0x7e when it is not, so it
        // fails either way; only 0x21 to 0x7e other than backslash passes.
        if (c < 0x21 || c > 0x7e || c == '\\')
            return std::unexpected(Error(ErrorKind::InvalidServiceName,
                                         "service names may hold only printable characters other than blanks and '\\', not " +
                                             shown(c)));
    }
    // For example, "a/" is rejected here, and "a//b" passes this check but is caught by the next
    // one.
    if (name.front() == '/' || name.back() == '/')
        return std::unexpected(Error(ErrorKind::InvalidServiceName, "service names may not start or end with '/'"));
    if (name.find("//") != std::string_view::npos)
        return std::unexpected(Error(ErrorKind::InvalidServiceName, "service names may not hold an empty segment ('//')"));
    return {};
}

}  // namespace tidepool

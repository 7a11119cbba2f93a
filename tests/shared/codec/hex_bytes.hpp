// Helpers shared by the codec tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "vessard_shared/src/ipc_messages.hpp"

namespace codec_test {

// "02 0A ff" -> {0x02, 0x0A, 0xFF}; blanks between bytes are optional.
inline vessard_shared::ipc::Bytes hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    vessard_shared::ipc::Bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v = nibble(c);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

}  // namespace codec_test

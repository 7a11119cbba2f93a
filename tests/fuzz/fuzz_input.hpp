// Taking a fuzz input apart: leading control bytes, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace fuzz_support {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size) {}

    // The next byte, or 0 when none is left.
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    // The bytes up to the first `separator` (which is consumed), or all that is left.
    std::string_view until(char separator) {
        const std::size_t at = rest_.find(separator);
        const std::string_view head = rest_.substr(0, at);
        rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
        return head;
    }
    std::string_view take(std::size_t n) {
        const std::string_view head = rest_.substr(0, n);
        rest_.remove_prefix(head.size());
        return head;
    }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

// A broken invariant: abort, which the fuzzer records as a crash and the corpus run as a failure.
inline void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace fuzz_support

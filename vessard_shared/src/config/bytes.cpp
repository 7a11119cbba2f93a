/*
 * Turns byte sizes as users write them into integers, and switch words into booleans. parse_bytes
 * trims and lowercases the input and accepts a plain digit string directly. Otherwise it splits
 * digits from unit letters, maps the unit to a power of 1024 and refuses products beyond the int64
 * range; every error message quotes the input exactly as given.
 */
#include "vessard_shared/src/config/bytes.hpp"

#include "vessard_shared/src/config/text.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace vessard_shared::config::env {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only; nothing on overflow.
std::optional<std::int64_t> read_decimal(std::string_view digits) {
    std::int64_t v = 0;
    // from_chars into int64 reports result_out_of_range for digit strings past 9223372036854775807
    // and invalid_argument on an empty view; either, or a stop before the end, gives nothing.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

}  // namespace

std::expected<std::int64_t, std::string> parse_bytes(std::string_view input) {
    const auto invalid = [&] { return std::unexpected(fmt::format("Invalid byte value: '{}'", input)); };
    const std::string l = text::lowercase_for_match(text::trim_unicode(input));

    // An empty string after trimming is not all digits, so it falls to the split below and fails
    // there for having no digits.
    bool all_digits = !l.empty();
    for (char c : l) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) {
        auto v = read_decimal(l);
        if (!v) return invalid();
        return *v;
    }

    // Digits wherever they stand make the number; everything else the unit.
    std::string digits, unit;
    for (char c : l) (is_ascii_digit(c) ? digits : unit).push_back(c);
    if (digits.empty() || unit.empty()) return invalid();
    auto n = read_decimal(digits);
    if (!n) return invalid();

    std::int64_t multiplier;
    if (unit == "b")
        multiplier = 1;
    else if (unit == "k" || unit == "kb")
        multiplier = std::int64_t{1} << 10;
    else if (unit == "m" || unit == "mb")
        multiplier = std::int64_t{1} << 20;
    else if (unit == "g" || unit == "gb")
        multiplier = std::int64_t{1} << 30;
    else
        return std::unexpected(fmt::format("Unknown byte unit in value: '{}'", input));

    // Dividing instead of multiplying keeps the check itself from overflowing: with g, max / 2^30
    // is 8589934591, so 8589934591g is accepted and 8589934592g is out of range.
    if (*n > std::numeric_limits<std::int64_t>::max() / multiplier)
        return std::unexpected(fmt::format("Byte value out of range: '{}'", input));
    return *n * multiplier;
}

bool parse_truthy(std::string_view value) {
    const std::string l = text::lowercase_for_match(value);
    return l == "true" || l == "yes" || l == "1" || l == "y";
}

}  // namespace vessard_shared::config::env

/*
 * Table tests for the two parsers of environment values. parse_bytes takes a count with an
 * optional unit, trims blanks around it and scales by powers of 1024; it returns either an int64
 * or one of three error texts, and each error text is compared exactly. parse_truthy accepts only
 * a fixed set of true words in any letter case, and it does not trim.
 */
#include "vessard_shared/src/config/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using vessard_shared::config::env::parse_bytes;
using vessard_shared::config::env::parse_truthy;

// The order of the error checks matters. A number that cannot be read gives "Invalid" even when
// the unit is unknown. The range is checked only after the unit is known: 8589934591 × 2^30 = 2^63
// − 2^30 still fits in an int64, but one more, or 2^53 × 1024 = 2^63, does not.
TEST(ParseBytes, CaseTable) {
    struct Case {
        std::string input;
        std::optional<std::int64_t> value;  // nullopt: error
        // Only read when value is nullopt; success rows leave it empty.
        std::string error;
    };
    const Case cases[] = {
        {"512", 512, ""},
        {"  512  ", 512, ""},
        {"0", 0, ""},
        {"0k", 0, ""},
        {"7b", 7, ""},
        {"1k", 1024, ""},
        {"1KB", 1024, ""},
        {"\t1kB\n", 1024, ""},
        {"3Mb", 3145728, ""},
        {"3m", 3145728, ""},
        {"10GB", 10737418240, ""},
        {"10G", 10737418240, ""},
        {"1k2", 12288, ""},                        // digits wherever they stand
        {"1\xE2\x84\xAA", 1024, ""},               // KELVIN SIGN lowercases to k
        {"\xC2\xA0" "10k\xE3\x80\x80", 10240, ""},  // Unicode white space is trimmed
        {"9223372036854775807", INT64_MAX, ""},
        {"8589934591g", 9223372035781033984, ""},
        {"", std::nullopt, "Invalid byte value: ''"},
        {"   ", std::nullopt, "Invalid byte value: '   '"},
        {"k", std::nullopt, "Invalid byte value: 'k'"},
        {"9223372036854775808", std::nullopt, "Invalid byte value: '9223372036854775808'"},
        // the number is read before the unit is looked at
        {"99999999999999999999x", std::nullopt, "Invalid byte value: '99999999999999999999x'"},
        {"12x", std::nullopt, "Unknown byte unit in value: '12x'"},
        {" 12X ", std::nullopt, "Unknown byte unit in value: ' 12X '"},
        {"10 GB", std::nullopt, "Unknown byte unit in value: '10 GB'"},  // the blank is part of the unit
        {"1.5g", std::nullopt, "Unknown byte unit in value: '1.5g'"},
        {"-5", std::nullopt, "Unknown byte unit in value: '-5'"},
        {"+5", std::nullopt, "Unknown byte unit in value: '+5'"},
        {"2kib", std::nullopt, "Unknown byte unit in value: '2kib'"},
        {"1t", std::nullopt, "Unknown byte unit in value: '1t'"},
        {"8589934592g", std::nullopt, "Byte value out of range: '8589934592g'"},
        {"9223372036854775807b", INT64_MAX, ""},
        {"9007199254740992k", std::nullopt, "Byte value out of range: '9007199254740992k'"},
    };
    for (const auto& c : cases) {
        const auto r = parse_bytes(c.input);
        if (c.value) {
            // This ASSERT ends the whole test at the first failing row, so later rows go
            // unreported until it passes.
            ASSERT_TRUE(r.has_value()) << "'" << c.input << "': " << r.error();
            EXPECT_EQ(*r, *c.value) << "'" << c.input << "'";
        } else {
            // gtest builds the streamed message only on failure, so *r is dereferenced only when r
            // unexpectedly holds a value.
            ASSERT_FALSE(r.has_value()) << "'" << c.input << "' gave " << *r;
            EXPECT_EQ(r.error(), c.error) << "'" << c.input << "'";
        }
    }
}

// Unlike parse_bytes, blanks are not trimmed here, so " yes" and "true " are false. Near misses
// such as "on" or "t" are false too.
TEST(ParseTruthy, OnlyTheFourTrueWordsInAnyCase) {
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"TRUE", true}, {"yes", true}, {"YeS", true}, {"1", true},   {"y", true},
        {"Y", true},    {" yes", false}, {"true ", false}, {"no", false}, {"0", false}, {"2", false},
        {"", false},    {"on", false},   {"t", false},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(parse_truthy(input), expected) << "'" << input << "'";
}

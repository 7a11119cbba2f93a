/*
 * A JSON reader over a text view that the record decoders drive token by token: it skips blanks,
 * reads literals, numbers, strings with escapes and UTF-8 checks, arrays and objects, and counts
 * nesting depth against kMaxDepth. Every error is thrown as a Failure whose message ends with the
 * line and column of the current position, found by rescanning the input up to pos_. Callers open
 * a container with begin_array or begin_object, loop on next_element or next_key (calling colon
 * before each member value), and check the end of the top-level text with finish. read_any builds
 * an nlohmann::json value for parts decoded later, and found_text names a parsed value's type in
 * the same words as the reader's own type errors.
 */
#include "vessard/src/api/strict_json.hpp"

#include "vessard_shared/src/config/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace vessard::api::strict_json {

namespace text = vessard_shared::config::text;

namespace {

// Only the four JSON whitespace characters count; a form feed is not a blank and fails where a
// value or token is expected.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex character, which read_hex4 rejects.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// For a number text the double type cannot hold: whether it is too large
// (rather than too small, which reads as zero). Decided by the decimal
// position of its first significant digit.
bool too_large_for_double(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    std::int64_t magnitude = 0;  // digits before the point, counted from the first significant one
    bool significant = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (text[i] != '0') significant = true;
        if (significant) ++magnitude;
    }
    // Each zero after the point lowers the magnitude by one until the first nonzero digit; digits
    // after it no longer change it.
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && is_digit(text[i]); ++i) {
            if (significant) continue;
            if (text[i] != '0') significant = true;
            else --magnitude;
        }
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            // Once the exponent reaches a billion, further digits are dropped, which keeps the sum
            // far inside the int64 range.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // The sum is the decimal position of the first significant digit: "1e400" gives 1 + 400 > 0
    // (too large), while "0.001e-400" gives -2 - 400 (too small, read as zero).
    return magnitude + exponent > 0;
}

}  // namespace

// The line is 1 plus the newlines before pos_, and the column is the byte count since that line's
// start. For `[1;`, the error at ';' is reported at column 3 because fail_at_next first consumed
// it.
void Reader::fail(std::string_view what) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos_; ++i) {
        if (in_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    throw Failure{fmt::format("{} at line {} column {}", what, line, pos_ - line_start)};
}

// Consumes the offending byte first, so the column names that byte's 1-based position instead of
// the position before it.
void Reader::fail_at_next(std::string_view what) {
    if (pos_ < in_.size()) bump();
    fail(what);
}

// The found value is consumed before failing, so the column falls just after it, e.g. past the
// closing quote of a string found where an array was expected.
void Reader::fail_invalid_type(std::string_view expected) {
    const std::string found = consume_for_type_error();
    fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Skips blanks as a side effect and returns the next byte as 0..255 or -1 at the end, so bytes of
// 0x80 and above never compare as negative.
int Reader::peek() {
    while (pos_ < in_.size() && is_blank(in_[pos_])) ++pos_;
    if (pos_ == in_.size()) return -1;
    return static_cast<unsigned char>(in_[pos_]);
}

// Depth counts open arrays and objects; going over kMaxDepth stops read_any and skip_value from
// recursing without bound. leave, called at each closing bracket, undoes it.
void Reader::enter() {
    bump();
    if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
}

// Containers consume only their opening bracket, and scalars are scanned whole; a malformed scalar
// fails with its own syntax error instead of the type error.
std::string Reader::consume_for_type_error() {
    switch (peek()) {
        case -1: fail("EOF while parsing a value");
        case 'n': expect_literal("null"); return "null";
        case 't': expect_literal("true"); return "boolean `true`";
        case 'f': expect_literal("false"); return "boolean `false`";
        case '"': read_string_into(nullptr); return "a string";
        case '[': bump(); return "a sequence";
        case '{': bump(); return "a map";
        default: break;
    }
    const int c = peek();
    // "1.5" and "1e3" are "floating point"; "-7" is "integer".
    if (c == '-' || is_digit(c)) return scan_number(nullptr) == Number::Integer ? "integer" : "floating point";
    fail_at_next("expected value");
}

// Compares raw bytes without peek, so "nul" at the end fails as EOF and "nope" fails with
// "expected ident".
void Reader::expect_literal(std::string_view word) {
    for (char expected : word) {
        if (pos_ == in_.size()) fail("EOF while parsing a value");
        if (in_[pos_] != expected) fail_at_next("expected ident");
        bump();
    }
}

// Follows the JSON number grammar: "01" fails at its second byte, "1." and "1e" need a digit, and
// a lone "-" at the end fails as EOF. Any fraction or exponent makes the kind Float, so "1e2" is
// Float although it is integral.
Reader::Number Reader::scan_number(std::string_view* text) {
    const std::size_t start = pos_;
    auto digit_ahead = [this] { return pos_ < in_.size() && is_digit(in_[pos_]); };
    // One or more digits, else the error at the byte that should be one.
    auto digits = [&] {
        if (pos_ == in_.size()) fail("EOF while parsing a value");
        if (!digit_ahead()) fail_at_next("invalid number");
        while (digit_ahead()) bump();
    };
    Number kind = Number::Integer;
    // The caller has already seen '-' or a digit here, so in_[pos_] is in range.
    if (in_[pos_] == '-') bump();
    if (pos_ < in_.size() && in_[pos_] == '0') {
        bump();
        if (digit_ahead()) fail_at_next("invalid number");
    } else {
        digits();
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
        bump();
        digits();
        kind = Number::Float;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        bump();
        if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) bump();
        digits();
        kind = Number::Float;
    }
    // `text` may be null when the caller needs only the kind or is skipping the value.
    if (text) *text = in_.substr(start, pos_ - start);
    return kind;
}

std::string Reader::read_string(std::string_view expected) {
    // A non-string is consumed before the error, giving e.g. "invalid type: integer, expected a
    // string".
    if (peek() != '"') fail_invalid_type(expected);
    std::string out;
    read_string_into(&out);
    return out;
}

bool Reader::read_optional_string(std::string& out, std::string_view expected) {
    // Only a leading 'n' is taken as null, so "nope" fails inside expect_literal instead of as a
    // type error.
    if (peek() == 'n') {
        expect_literal("null");
        return false;
    }
    out = read_string(expected);
    return true;
}

// With a null `out` the string is still fully checked, but nothing is built; skip_value and the
// type errors use this.
void Reader::read_string_into(std::string* out) {
    bump();  // the opening quote
    for (;;) {
        if (pos_ == in_.size()) fail("EOF while parsing a string");
        const auto b = static_cast<unsigned char>(in_[pos_]);
        if (b == '"') {
            bump();
            return;
        }
        if (b == '\\') {
            bump();
            read_escape(out);
        } else if (b < 0x20) {
            fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
        } else if (b < 0x80) {
            const std::size_t start = pos_;
            while (pos_ < in_.size()) {
                const auto c = static_cast<unsigned char>(in_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                bump();
            }
            if (out) out->append(in_.substr(start, pos_ - start));
        } else {
            // Bytes of 0x80 and above must form one sequence that decode_utf8 accepts; they are
            // copied as they are.
            read_utf8_sequence(out);
        }
    }
}

void Reader::read_escape(std::string* out) {
    if (pos_ == in_.size()) fail("EOF while parsing a string");
    const char c = in_[pos_];
    bump();
    char plain = 0;
    switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: fail("invalid escape");
    }
    if (plain) {
        if (out) *out += plain;
        return;
    }
    std::uint32_t cp = read_hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("invalid unicode code point");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed at once by an escaped trailing one.
        if (pos_ == in_.size()) fail("EOF while parsing a string");
        if (in_[pos_] != '\\') fail("lone leading surrogate in hex escape");
        bump();
        if (pos_ == in_.size()) fail("EOF while parsing a string");
        if (in_[pos_] != 'u') fail_at_next("lone leading surrogate in hex escape");
        bump();
        const std::uint32_t low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) text::append_utf8(*out, cp);
}

// Exactly four hex digits of either case; each byte is consumed before its check, so the column
// names the bad digit.
unsigned Reader::read_hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ == in_.size()) fail("EOF while parsing a string");
        const int digit = hex_value(in_[pos_]);
        bump();
        if (digit < 0) fail("invalid escape");
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

void Reader::read_utf8_sequence(std::string* out) {
    char32_t cp = 0;
    const std::size_t length = text::decode_utf8(in_, pos_, cp);
    // A length of 0 means decode_utf8 found no sequence it accepts at pos_.
    if (length == 0) fail_at_next("invalid unicode code point");
    if (out) out->append(in_.substr(pos_, length));
    pos_ += length;
}

// Integers stay exact where possible: int64 first, then uint64 for 9223372036854775808 up to
// 18446744073709551615; wider integers become doubles.
nlohmann::json Reader::read_any() {
    const int c = peek();
    switch (c) {
        case -1: fail("EOF while parsing a value");
        case 'n': expect_literal("null"); return nullptr;
        case 't': expect_literal("true"); return true;
        case 'f': expect_literal("false"); return false;
        case '"': {
            std::string s;
            read_string_into(&s);
            return s;
        }
        case '[': {
            begin_array("a sequence");
            nlohmann::json array = nlohmann::json::array();
            bool first = true;
            while (next_element(first)) array.push_back(read_any());
            return array;
        }
        case '{': {
            begin_object("a map");
            nlohmann::json object = nlohmann::json::object();
            bool first = true;
            std::string key;
            while (next_key(first, key)) {
                colon();
                // A repeated key overwrites the earlier one, so the object keeps the last value.
                object[key] = read_any();
            }
            return object;
        }
        default: break;
    }
    if (c != '-' && !is_digit(c)) fail_at_next("expected value");
    std::string_view text;
    const Number kind = scan_number(&text);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (kind == Number::Integer) {
        std::int64_t signed_value = 0;
        if (auto r = std::from_chars(first, last, signed_value); r.ec == std::errc() && r.ptr == last) {
            return signed_value;
        }
        std::uint64_t unsigned_value = 0;
        if (auto r = std::from_chars(first, last, unsigned_value); r.ec == std::errc() && r.ptr == last) {
            return unsigned_value;
        }
        // Wider than 64 bits: held as a double, like a number with an exponent.
    }
    double value = 0;
    const auto r = std::from_chars(first, last, value);
    if (r.ec == std::errc::result_out_of_range) {
        // An out-of-range result is split: "1e400" fails with "number out of range", while
        // "1e-400" and "-1e-400" read as 0.0 and -0.0.
        if (too_large_for_double(text)) fail("number out of range");
        value = text.front() == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
        fail("invalid number");
    }
    return value;
}

// Applies the same checks as read_any to a value, including depth and string validation, but
// builds nothing.
void Reader::skip_value() {
    const int c = peek();
    switch (c) {
        case -1: fail("EOF while parsing a value");
        case 'n': expect_literal("null"); return;
        case 't': expect_literal("true"); return;
        case 'f': expect_literal("false"); return;
        case '"': read_string_into(nullptr); return;
        case '[': {
            begin_array("a sequence");
            bool first = true;
            while (next_element(first)) skip_value();
            return;
        }
        case '{': {
            begin_object("a map");
            bool first = true;
            std::string key;
            while (next_key(first, key)) {
                colon();
                skip_value();
            }
            return;
        }
        default: break;
    }
    if (c != '-' && !is_digit(c)) fail_at_next("expected value");
    scan_number(nullptr);
}

// A non-array is consumed and reported as an invalid type expecting `expected`.
void Reader::begin_array(std::string_view expected) {
    if (peek() != '[') fail_invalid_type(expected);
    enter();
}

// `first` must start true for each array. "[1,]" fails with "trailing comma" at the ']', and the
// closing bracket calls leave to balance enter.
bool Reader::next_element(bool& first) {
    int c = peek();
    if (c == -1) fail("EOF while parsing a list");
    if (c == ']') {
        bump();
        leave();
        return false;
    }
    if (!first) {
        if (c != ',') fail_at_next("expected `,` or `]`");
        bump();
        c = peek();
        if (c == -1) fail("EOF while parsing a value");
        if (c == ']') fail_at_next("trailing comma");
    }
    first = false;
    return true;
}

// The next token must be ']'; any further element fails with "trailing characters".
void Reader::end_array_or_trailing() {
    const int c = peek();
    if (c == -1) fail("EOF while parsing a list");
    if (c != ']') fail_at_next("trailing characters");
    bump();
    leave();
}

void Reader::begin_object(std::string_view expected) {
    if (peek() != '{') fail_invalid_type(expected);
    enter();
}

// Works like next_element, but each member must start with a string key; `key` is cleared first so
// no earlier text remains, and colon must be called before the value.
bool Reader::next_key(bool& first, std::string& key) {
    int c = peek();
    if (c == -1) fail("EOF while parsing an object");
    if (c == '}') {
        bump();
        leave();
        return false;
    }
    if (!first) {
        if (c != ',') fail_at_next("expected `,` or `}`");
        bump();
        c = peek();
        if (c == -1) fail("EOF while parsing a value");
        if (c == '}') fail_at_next("trailing comma");
    }
    first = false;
    if (c != '"') fail_at_next("key must be a string");
    key.clear();
    read_string_into(&key);
    return true;
}

void Reader::colon() {
    const int c = peek();
    if (c == -1) fail("EOF while parsing an object");
    if (c != ':') fail_at_next("expected `:`");
    bump();
}

// Only blanks may remain after the top-level value.
void Reader::finish() {
    if (peek() != -1) fail_at_next("trailing characters");
}

// Uses the same words as consume_for_type_error, so errors from parsed values and from text read
// alike; both integer kinds are "integer".
std::string found_text(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: return "null";
        case Type::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Type::number_integer:
        case Type::number_unsigned: return "integer";
        case Type::number_float: return "floating point";
        case Type::string: return "a string";
        case Type::array: return "a sequence";
        case Type::object: return "a map";
        case Type::binary: return "a byte array";
        case Type::discarded: break;
    }
    // discarded falls through to the general wording "a value".
    return "a value";
}

}  // namespace vessard::api::strict_json

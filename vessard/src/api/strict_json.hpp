// A small strict JSON reader for the backend's replies, config.json and the
// notification stream. It reads the input once, front to back, and the record
// decoders drive it token by token, so a record is checked while it is read:
// duplicate and missing fields, wrong types, nesting deeper than 128 levels,
// anything after the value, and text that is not UTF-8.
//
// Every failure is "{what} at line {L} column {C}", where the position is the
// byte where reading stopped (1-based line, column in bytes within the line).
// Failure texts never quote the input: it may hold an API key or a token.
// Found values in type errors are named by kind only: "null",
// "boolean `true`", "boolean `false`", "integer", "floating point",
// "a string", "a sequence", "a map".
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vessard::api::strict_json {

inline constexpr int kMaxDepth = 128;

// Thrown by the reader and the decoders built on it; the public decoders
// catch it and return its message as a DecodeError.
struct Failure {
    std::string message;
};

class Reader {
public:
    explicit Reader(std::string_view input) : in_(input) {}

    // Fails with "{what} at line L column C" at the current position.
    [[noreturn]] void fail(std::string_view what) const;
    // Consumes the byte ahead (when there is one) and fails there, so the
    // position names the offending byte.
    [[noreturn]] void fail_at_next(std::string_view what);
    // Consumes the value ahead and fails with "invalid type: {found},
    // expected {expected}" at its end (at the bracket of an array or object).
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    // The next byte after blanks, not consumed; -1 at the end of the input.
    int peek();

    // Values. Each starts at the next byte after blanks and fails with an
    // invalid-type error naming `expected` when the value is of another kind.
    std::string read_string(std::string_view expected = "a string");
    // null gives false and leaves `out` alone.
    bool read_optional_string(std::string& out, std::string_view expected = "a string");
    // Any value, as a generic JSON value; in an object a repeated member
    // name keeps the later value.
    nlohmann::json read_any();
    void skip_value();

    // Arrays and objects. begin_* consumes the bracket (after checking that
    // it is one: else the invalid-type error naming `expected`).
    void begin_array(std::string_view expected);
    // True when another element follows (the reader stands before it);
    // false once the closing bracket is consumed.
    bool next_element(bool& first);
    // After the last element a record can hold: the closing bracket, else
    // "trailing characters".
    void end_array_or_trailing();

    void begin_object(std::string_view expected);
    // True with the next key read (the reader stands after it, before the
    // colon); false once the closing brace is consumed.
    bool next_key(bool& first, std::string& key);
    // The colon between a key and its value.
    void colon();

    // After the top-level value: only blanks may follow.
    void finish();

private:
    enum class Number { Integer, Float };

    void bump() { ++pos_; }
    void enter();
    void leave() { --depth_; }
    void read_string_into(std::string* out);
    void read_escape(std::string* out);
    unsigned read_hex4();
    void read_utf8_sequence(std::string* out);
    Number scan_number(std::string_view* text);
    void expect_literal(std::string_view word);
    std::string consume_for_type_error();

    std::string_view in_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// How a value already parsed is named in "invalid type: {found}, ...".
std::string found_text(const nlohmann::json& value);

// --- records ---------------------------------------------------------------
// A record is read from an object (keys compared exactly, unknown keys
// skipped, a repeated key "duplicate field `k`", a missing required key
// "missing field `k`" naming the first in declared order) or from an array
// holding its fields by position (a missing required element "invalid length
// N, expected {short_array}", an element past the last field "trailing
// characters"). Any other value is "invalid type: {found}, expected {name}".

template <typename R>
struct FieldSpec {
    std::string_view name;
    bool required;
    void (*read)(Reader&, R&);
};

template <typename R, std::size_t N>
struct RecordSpec {
    std::string_view name;         // "struct X"
    std::string_view short_array;  // "struct X with 2 elements"; empty when every key is optional
    // Leading elements the array form must hold even when their keys are optional.
    std::size_t min_elements;
    std::array<FieldSpec<R>, N> fields;
};

template <typename R, std::size_t N>
R read_record(Reader& reader, const RecordSpec<R, N>& spec) {
    R record{};
    const int next = reader.peek();
    if (next == '{') {
        reader.begin_object(spec.name);
        std::array<bool, N> seen{};
        bool first = true;
        std::string key;
        while (reader.next_key(first, key)) {
            std::size_t i = 0;
            while (i < N && spec.fields[i].name != key) ++i;
            if (i == N) {
                reader.colon();
                reader.skip_value();
                continue;
            }
            if (seen[i]) reader.fail(fmt::format("duplicate field `{}`", spec.fields[i].name));
            seen[i] = true;
            reader.colon();
            spec.fields[i].read(reader, record);
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (spec.fields[i].required && !seen[i]) reader.fail(fmt::format("missing field `{}`", spec.fields[i].name));
        }
        return record;
    }
    if (next == '[') {
        reader.begin_array(spec.name);
        bool first = true;
        for (std::size_t i = 0; i < N; ++i) {
            if (!reader.next_element(first)) {
                for (std::size_t j = i; j < N; ++j) {
                    if (spec.fields[j].required || j < spec.min_elements) {
                        reader.fail(fmt::format("invalid length {}, expected {}", i, spec.short_array));
                    }
                }
                return record;
            }
            spec.fields[i].read(reader, record);
        }
        reader.end_array_or_trailing();
        return record;
    }
    reader.fail_invalid_type(spec.name);
}

}  // namespace vessard::api::strict_json

// Text helpers of the configuration package: UTF-8 checks, Unicode white
// space, lowercasing for keyword matching, environment reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vessard_shared::config::text {

bool valid_utf8(std::string_view s);

// The length (1 to 4) of the UTF-8 sequence at s[i], with its code point in
// `cp`; 0 when the bytes there are not well-formed UTF-8 (overlong forms,
// surrogates and code points above U+10FFFF included). `i` < s.size().
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);
void append_utf8(std::string& out, char32_t cp);

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view s);

// Leading and trailing Unicode white space (White_Space property) removed.
std::string_view trim_unicode(std::string_view s);
bool is_blank(std::string_view s);

// Lowercasing for matching against ASCII keywords: ASCII letters, and the
// one non-ASCII letter whose lowercase form is ASCII (U+212A KELVIN SIGN ->
// 'k'). Every other character is kept.
std::string lowercase_for_match(std::string_view s);

// The value of an environment variable, or nothing when it is unset, empty
// or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// A text in double quotes with escapes, as debug output shows it.
std::string debug_quoted(std::string_view s);

// Appends `s` with the escapes of debug_quoted for its control characters
// (C0, DEL, C1: "\n", "\r", "\t", "\0", "\u{1b}", ...) and for bytes that
// are not UTF-8 ("\xff"); every other character, quotes and backslashes
// included, stays as it is. The result holds no line break and is UTF-8.
void append_escaped_controls(std::string& out, std::string_view s);

}  // namespace vessard_shared::config::text

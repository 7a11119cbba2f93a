/*
 * UTF-8 helpers built around one strict decoder, decode_utf8. Validation, lossy repair, trimming
 * and escaping all walk the text with it, advancing by the length it returns and treating 0 as one
 * bad byte. append_utf8 re-encodes the code points that the escaper keeps. Lowercasing works byte
 * by byte, and environment reads use the same UTF-8 check as the rest of the file.
 */
#include "vessard_shared/src/config/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace vessard_shared::config::text {
namespace {

bool is_white_space(char32_t c) {
    // These are the code points with the Unicode White_Space property, NEL, NBSP and the line and
    // paragraph separators among them.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, so the loop below never reads past the
    // end.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms fail against the smallest code point of their length: for C0 80, cp is 0,
    // which is below 0x80, so the result is 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// There is no range check: the length follows from the value alone, e.g. U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const auto n = decode_utf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const auto n = decode_utf8(s, i, cp);
        if (n == 0) {
            // Each bad byte gets its own U+FFFD and the scan resumes at the next byte, so two
            // stray bytes give two replacements.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim_unicode(std::string_view s) {
    char32_t cp;
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto n = decode_utf8(s, begin, cp);
        // An invalid sequence stops the trim and is kept as text.
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    s.remove_prefix(begin);
    // Walk back to the start of the last sequence and test it.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        // Backs up over at most three continuation bytes to reach the lead byte of the final
        // sequence.
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        const auto n = decode_utf8(s, start, cp);
        // The check start + n != s.size() catches a tail whose lead byte does not end exactly at
        // the end of the text, e.g. stray continuation bytes; such a tail is left untrimmed.
        if (n == 0 || start + n != s.size() || !is_white_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

std::string lowercase_for_match(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
            out.push_back('k');
            // Together with the loop's ++i, this skips all three bytes of the sign.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    // An empty value counts the same as an unset one.
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::string value(v);
    if (!valid_utf8(value)) return std::nullopt;
    return value;
}

namespace {

// Control characters (C0, DEL, C1) and bytes that are not UTF-8 as escapes;
// with `quoting`, also the quote and the backslash.
void append_escaped(std::string& out, std::string_view s, bool quoting) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const auto n = decode_utf8(s, i, cp);
        if (n == 0) {
            // A byte that starts no valid sequence is shown as \xNN in lower-case hex, and only
            // that one byte is consumed.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        i += n;
        if (quoting && (cp == '"' || cp == '\\')) {
            out += '\\';
            out += static_cast<char>(cp);
            continue;
        }
        switch (cp) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    append_utf8(out, cp);
        }
    }
}

bool plain_ascii(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
}

}  // namespace

void append_escaped_controls(std::string& out, std::string_view s) {
    // Most texts are printable ASCII: they are copied once, as they are.
    const auto first = static_cast<std::size_t>(std::find_if_not(s.begin(), s.end(), plain_ascii) - s.begin());
    out.append(s.substr(0, first));
    // Only the tail from the first byte that is not printable ASCII goes through the decoder;
    // multibyte characters in it are still kept as they are.
    if (first < s.size()) append_escaped(out, s.substr(first), false);
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    // Quotes and backslashes are escaped here as well, so the quotes that surround the result stay
    // unambiguous.
    append_escaped(out, s, true);
    out += '"';
    return out;
}

}  // namespace vessard_shared::config::text

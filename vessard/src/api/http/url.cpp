// URL checks. URLs are taken apart by libcurl's own parser, so the host that
// is checked is the host that libcurl connects to.
#include "vessard/src/api/http/url.hpp"

#include "vessard/src/api/http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace vessard::api::http {

namespace {

// Only ASCII letters are changed; other bytes, including UTF-8 sequences, are left untouched.
void lower_in_place(std::string& s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

// One part of a parsed URL, or none when it is missing.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    // A missing part and a libcurl error both give nullopt; the string libcurl allocates is copied
    // and then released with curl_free.
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

std::optional<UrlParts> parts_of(CURLU* url) {
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto host = url_part(url, CURLUPART_HOST);
    auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // A URL without a scheme or with an empty host gives no parts, and callers treat that as not
    // parseable.
    if (!scheme || !host || host->empty()) return std::nullopt;
    UrlParts parts;
    parts.scheme = std::move(*scheme);
    lower_in_place(parts.scheme);
    parts.host = std::move(*host);
    // The brackets of an IPv6 literal are stripped, so "[::1]" is stored as "::1"; url_origin adds
    // them back when it builds text.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    lower_in_place(parts.host);
    if (port) {
        try {
            unsigned long value = std::stoul(*port);
            // A port above 65535 or one that stoul cannot read makes the whole URL count as
            // unparsed rather than keeping a truncated port.
            if (value > 65535) return std::nullopt;
            parts.port = static_cast<std::uint16_t>(value);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return parts;
}

HttpError refused(std::string why) { return HttpError(HttpError::Kind::Refused, "URL refused: " + why); }

}  // namespace

void detail::ensure_curl_global() {
    // A function-local static runs curl_global_init once even when threads race here; its result
    // is not checked.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)init;
}

detail::UrlHandle detail::parse_curl_url(std::string_view url) {
    ensure_curl_global();
    UrlHandle handle(curl_url());
    // A null handle means curl_url could not allocate one; a text that does not parse is reported
    // in the same way, by resetting the handle below.
    if (!handle) return handle;
    std::string text(url);
    // Unknown schemes still parse, so that they are refused by name.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        handle.reset();
    }
    return handle;
}

std::expected<std::pair<detail::UrlHandle, UrlParts>, HttpError> detail::checked_url(std::string_view url) {
    auto handle = parse_curl_url(url);
    std::optional<UrlParts> parts;
    if (handle) parts = parts_of(handle.get());
    // When the parts are incomplete, the scheme alone is looked up so that a known non-web scheme
    // is named in the message instead of the generic refusal.
    if (!parts) {
        // A scheme without a host (file:///...) is refused by its scheme.
        auto scheme = handle ? url_part(handle.get(), CURLUPART_SCHEME) : std::nullopt;
        if (scheme) {
            lower_in_place(*scheme);
            if (*scheme != "http" && *scheme != "https") return std::unexpected(refused("scheme \"" + *scheme + "\" is not allowed"));
        }
        return std::unexpected(refused("not a valid http or https URL"));
    }
    if (parts->scheme == "https") return std::pair{std::move(handle), std::move(*parts)};
    if (parts->scheme != "http") return std::unexpected(refused("scheme \"" + parts->scheme + "\" is not allowed"));
    if (!is_loopback_host(parts->host)) {
        return std::unexpected(refused("plain http is allowed only to a loopback host, not \"" + parts->host + "\""));
    }
    return std::pair{std::move(handle), std::move(*parts)};
}

// Only parses; no scheme or host policy is applied here.
std::optional<UrlParts> parse_url(std::string_view url) {
    auto handle = detail::parse_curl_url(url);
    if (!handle) return std::nullopt;
    return parts_of(handle.get());
}

std::optional<std::string> url_origin(std::string_view url) {
    auto parts = parse_url(url);
    if (!parts) return std::nullopt;
    // After parts_of strips the brackets, a host that contains a colon is taken as an IPv6 literal
    // and put back in brackets so the port separator is not ambiguous.
    bool ipv6 = parts->host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + parts->host + "]" : parts->host;
    return parts->scheme + "://" + host + ":" + std::to_string(parts->port);
}

bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string text(host);
    lower_in_place(text);
    if (text == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

std::expected<void, HttpError> check_url_allowed(std::string_view url) {
    auto checked = detail::checked_url(url);
    if (!checked) return std::unexpected(checked.error());
    return {};
}

// Keeps only the RFC 3986 unreserved characters and percent-encodes every other byte with
// uppercase hex, slashes included, so "a b/c" becomes "a%20b%2Fc".
std::string escape_path_segment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

}  // namespace vessard::api::http

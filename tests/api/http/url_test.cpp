// The HTTP layer's values: which URLs may be fetched, how URLs are taken
// apart, escaped path segments, status texts, header lookups and shared bodies.
#include "vessard/src/api/http/client.hpp"

#include <gtest/gtest.h>

using namespace vessard::api::http;

// The rows below feed check_url_allowed. https passes for any host. Plain http passes only when
// the parsed host is loopback: a 127.x.y.z address, localhost in any case, or ::1. The listed
// non-http schemes, a string with no scheme, an empty host and text that is not a URL are all
// refused.
TEST(HttpUrl, OnlyHttpsAndLoopbackHttpAreAllowed) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://backend.example/api", true},
        {"HTTPS://Backend.Example:8443/x?y=1", true},
        {"http://127.0.0.1:8080/api", true},
        {"http://127.200.3.4/", true},
        {"http://localhost:9/x", true},
        {"http://LOCALHOST/", true},
        {"http://[::1]:8080/", true},
        {"http://example.com/api", false},
        {"http://10.0.0.1/", false},
        {"http://192.168.1.10:80/", false},
        {"http://0.0.0.0:80/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost.example.com/", false},
        // A user name that looks like a loopback host does not make the host one.
        {"http://127.0.0.1@example.com/", false},
        {"http://example.com#@127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/x", false},
        {"gopher://127.0.0.1:70/", false},
        {"dict://127.0.0.1:2628/", false},
        {"ldap://localhost/", false},
        {"127.0.0.1:8080/no-scheme", false},
        {"", false},
        {"https://", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto verdict = check_url_allowed(c.url);
        EXPECT_EQ(verdict.has_value(), c.allowed);
        // Whatever the reason, a refusal must be of kind Refused, and its display text must begin
        // with the fixed prefix.
        if (!verdict) {
            EXPECT_EQ(verdict.error().kind(), HttpError::Kind::Refused);
            EXPECT_TRUE(verdict.error().display().starts_with("URL refused: ")) << verdict.error().display();
        }
    }
}

// A refusal names only the scheme or the host. A token placed in the path or query, as in these
// inputs, must not appear in the message.
TEST(HttpUrl, RefusalNamesSchemeOrHostButNeverPathOrQuery) {
    auto scheme = check_url_allowed("ftp://127.0.0.1/upload?token=s3cret");
    ASSERT_FALSE(scheme);
    EXPECT_EQ(scheme.error().display(), "URL refused: scheme \"ftp\" is not allowed");
    auto host = check_url_allowed("http://Example.com/upload_id/s3cret?key=s3cret");
    ASSERT_FALSE(host);
    // The host is quoted after lower-casing, so "Example.com" is shown as "example.com".
    EXPECT_EQ(host.error().display(), "URL refused: plain http is allowed only to a loopback host, not \"example.com\"");
}

TEST(HttpUrl, PartsAndOrigins) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        std::uint16_t port;
        const char* origin;
    };
    const Case cases[] = {
        {"https://Api.Example.com/api/v1?q=1", "https", "api.example.com", 443, "https://api.example.com:443"},
        {"HTTP://127.0.0.1:8080/x", "http", "127.0.0.1", 8080, "http://127.0.0.1:8080"},
        {"http://localhost/", "http", "localhost", 80, "http://localhost:80"},
        {"http://[::1]:9000/a", "http", "::1", 9000, "http://[::1]:9000"},
        {"https://user:pw@storage.example:444/b", "https", "storage.example", 444, "https://storage.example:444"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parts = parse_url(c.url);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->scheme, c.scheme);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(url_origin(c.url), std::optional<std::string>(c.origin));
    }
    // The same origin however the URL spells it; another port is another origin.
    EXPECT_EQ(url_origin("https://a.example/x"), url_origin("HTTPS://A.EXAMPLE:443/y?z"));
    // The scheme and host match, but an explicit 8443 differs from the implied 443, so the origins
    // differ.
    EXPECT_NE(url_origin("https://a.example/x"), url_origin("https://a.example:8443/x"));
    // Empty, relative, hostless and scheme-less inputs give neither parts nor an origin.
    for (const char* bad : {"", "/relative/path", "https://", "no scheme here"}) {
        EXPECT_FALSE(parse_url(bad)) << bad;
        EXPECT_FALSE(url_origin(bad)) << bad;
    }
}

// Only exact loopback spellings count: a four-part 127 address, localhost in any case with no
// trailing dot, and ::1 whether bare, bracketed or fully expanded. The shorthand 127.1, the
// IPv4-mapped form, the unspecified address and names that merely start with a loopback host are
// rejected.
TEST(HttpUrl, LoopbackHosts) {
    for (const char* host : {"127.0.0.1", "127.255.255.254", "localhost", "LocalHost", "::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    for (const char* host : {"126.0.0.1", "128.0.0.1", "0.0.0.0", "10.0.0.1", "::", "::2", "::ffff:127.0.0.1",
                             "localhost.", "localhost.example", "127.0.0.1.example", "127.1", "", "example.com"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

// Every byte other than letters, digits and - . _ ~ becomes %XX in upper-case hex, so '/' turns
// into %2F and cannot start a new path level. A multi-byte character is escaped one byte at a
// time, and an empty segment stays empty.
TEST(HttpUrl, PathSegmentsEscapeEverythingButUnreservedBytes) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"org-1.A_b~", "org-1.A_b~"},
        {"a/b", "a%2Fb"},
        {"..", ".."},
        {"../x", "..%2Fx"},
        {"?q=1#f", "%3Fq%3D1%23f"},
        {"a b%", "a%20b%25"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_path_segment(c.in), c.out) << c.in;
}

// status_text joins the code with its standard phrase. A code with no known phrase gets the
// placeholder instead, even when it sits in a known class, as 299 does.
TEST(HttpStatus, TextsWithStandardPhrases) {
    struct Case {
        int status;
        const char* text;
    };
    const Case cases[] = {
        {200, "200 OK"},
        {308, "308 Permanent Redirect"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {504, "504 Gateway Timeout"},
        {599, "599 <unknown status code>"},
        {299, "299 <unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
    // For such a code reason_phrase gives an empty optional, so the placeholder text comes only
    // from status_text.
    EXPECT_FALSE(reason_phrase(599));
}

// Header names compare without regard to case. find points at the value of the first matching
// field, and set removes every field with that name, leaving one field with the new value.
TEST(HttpHeaders, NamesCompareWithoutCaseAndSetReplacesEveryField) {
    Headers h;
    h.add("Set-Cookie", "a");
    h.add("content-type", "text/plain");
    h.add("SET-COOKIE", "b");
    ASSERT_NE(h.find("Content-Type"), nullptr);
    EXPECT_EQ(*h.find("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(*h.find("set-cookie"), "a");  // the first of several
    EXPECT_FALSE(h.contains("Content-Length"));
    h.set("Set-Cookie", "c");
    // The two Set-Cookie fields collapse into one at index 0 holding "c". content-type follows it,
    // keeping the spelling it was added with.
    ASSERT_EQ(h.fields().size(), 2u);
    EXPECT_EQ(h.fields()[0].name, "Set-Cookie");
    EXPECT_EQ(h.fields()[0].value, "c");
    EXPECT_EQ(h.fields()[1].name, "content-type");
}

// Body::slice(buffer, offset, size) points into the shared buffer and holds a share of its
// ownership. The bytes therefore stay alive after the caller's pointer is reset, until the body
// itself is replaced.
TEST(HttpBody, SlicesShareTheBufferAndStayInsideIt) {
    auto buffer = std::make_shared<const std::vector<char>>(1000, 'x');
    auto body = Body::slice(buffer, 100, 900);
    EXPECT_EQ(body.data, buffer->data() + 100);  // no copy
    EXPECT_EQ(body.size, 900u);
    std::weak_ptr<const std::vector<char>> weak = buffer;
    buffer.reset();
    EXPECT_FALSE(weak.expired());  // the body keeps its bytes alive
    body = Body{};
    EXPECT_TRUE(weak.expired());

    auto again = std::make_shared<const std::vector<char>>(10, 'y');
    // A slice must end within the buffer. Offset 5 with size 6 ends at 11, past a 10-byte buffer;
    // offset 11 starts past it even with size 0; both throw. Offset 10 with size 0 is an empty
    // slice at the very end.
    EXPECT_THROW(Body::slice(again, 5, 6), std::out_of_range);
    EXPECT_THROW(Body::slice(again, 11, 0), std::out_of_range);
    EXPECT_EQ(Body::slice(again, 10, 0).size, 0u);
    // copy_of builds a body whose view() reads back the given text.
    EXPECT_EQ(Body::copy_of("abc").view(), "abc");
}
